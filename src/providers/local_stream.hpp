// Streaming a relay chat answer from the local model server: the compatible
// chat endpoint, or the native one when thinking mode is on.
//
// Every answer piece goes to `delta` as soon as its line has arrived, every
// piece of reasoning (thinking mode) to `thinking`; the answer is the pieces
// in arrival order, reasoning left out. At the end marker ("data: [DONE]",
// or a line with "done": true), or when the cancel flag is found set,
// `finish` receives the answer (a partial one after a cancel is handled like
// a whole one) and its result is returned. A body that ends before its end
// marker is cut: local_stream_cut_text, never a finished answer. An error
// text means nothing more was sent and the pending request metrics stay open.
//
// Blocking: run it on the blocking pool. The cancel flag is read before each
// received piece and each line.
#pragma once

#include <atomic>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/nlohmann_json.hpp"

#include "base/result.hpp"
#include "local_metrics/local_metrics.hpp"
#include "ollama/chat.hpp"
#include "ollama/runtime.hpp"

namespace tolvaranix::providers {

inline constexpr std::string_view local_stream_cut_text =
    "Réponse incomplète : le serveur de modèles local a fermé le flux avant la fin de la réponse. "
    "Réessayez votre question.";

struct LocalAnswerOutput {
    // Send failures are the caller's to ignore.
    std::function<void(std::string_view)> delta;
    std::function<void(std::string_view)> thinking;
    // Closes the request metrics, sends "chat.done", saves the exchange.
    std::function<Status(std::string answer)> finish;
};

Status stream_local_answer(ollama::OllamaRuntime& rt, local_metrics::MetricsRecorder& metrics,
                           const std::atomic<bool>& cancel, std::string_view model,
                           const std::vector<nlohmann::json>& messages, bool thinking, const LocalAnswerOutput& out);

}  // namespace tolvaranix::providers

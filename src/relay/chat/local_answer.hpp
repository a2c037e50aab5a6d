// A relay chat's answer streamed from the local model server: the pieces
// leave as "chat.delta" and, in thinking mode, the reasoning as
// "chat.thinking_delta", under the request's requestId; send failures do not
// stop the stream. The end goes to `finish` (the chat's closing step, which
// closes the request metrics, sends "chat.done" and saves the exchange) with
// the answer so far, and its result is returned. Blocking: run it on the
// blocking pool.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/nlohmann_json.hpp"

#include "local_metrics/local_metrics.hpp"
#include "ollama/runtime.hpp"
#include "records/relay.hpp"
#include "relay_outbound/chat_messages.hpp"

namespace tolvaranix::relay {

using FinishRelayChat = std::function<Status(const records::WsEnvelope&, const RelaySink&, std::string answer)>;

Status stream_local_answer(ollama::OllamaRuntime& rt, local_metrics::MetricsRecorder& metrics,
                           const records::WsEnvelope& envelope, const RelaySink& sink, const CancelFlag& cancel,
                           std::string_view model, const std::vector<nlohmann::json>& messages, bool thinking,
                           const FinishRelayChat& finish);

}  // namespace tolvaranix::relay

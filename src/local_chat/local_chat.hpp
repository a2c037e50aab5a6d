// The window's own chat (`local_chat`): a conversation sent to a local model,
// with excerpts of the chosen knowledge bases, its answer streamed back to
// the window as "local-chat-delta" events and closed by "local-chat-done"
// (also after `cancel_local_chat`); a model that is not installed gets one
// "local-chat-error". No queue, no routing, nothing saved.
//
// One process-wide cancel flag serves every local chat: a start clears it,
// `cancel_local_chat` sets it, and a streaming chat stops at its next line.
//
// Thread-safety: any thread; several chats may run at once (their pieces
// then reach the window interleaved).
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/nlohmann_json.hpp"

#include "base/result.hpp"
#include "ollama/chat.hpp"
#include "ollama/runtime.hpp"

namespace tolvaranix::local_chat {

inline constexpr std::size_t kLocalChatMessages = 20;

struct LocalChatServices {
    std::function<Status()> start_ollama;
    std::function<bool(std::string_view model)> is_model_installed;
    std::function<Result<ollama::ChatStream>(std::string_view model, const std::vector<nlohmann::json>& messages)>
        chat_stream;
    // Adds the output-format block after the leading system messages unless
    // one carries it already.
    std::function<void(std::vector<nlohmann::json>& messages)> ensure_output_formats_prompt;
    // The excerpts' system text for the question, or none.
    std::function<Result<std::optional<std::string>>(const std::vector<std::string>& context_ids,
                                                     std::string_view question)>
        retrieve_excerpts;
    std::function<void(std::string model)> begin_request_metrics;
    std::function<void(const nlohmann::json& value)> record_usage_metrics;
    std::function<void()> finish_request_metrics;
    // One window event with its JSON payload text; failures are the caller's to ignore.
    std::function<void(std::string_view event, std::string payload_json)> emit;

    // The model server (started when installed, never installed), the
    // output-format block, retrieval over the host store, the generation
    // metrics and `emit`; the host's server, or `runtime`'s.
    static LocalChatServices for_host(std::function<void(std::string_view, std::string)> emit);
    static LocalChatServices for_host(std::function<void(std::string_view, std::string)> emit,
                                      ollama::OllamaRuntime& runtime);
};

Status run_local_chat(std::string_view model, std::vector<nlohmann::json> messages,
                      const std::vector<std::string>& context_ids, const LocalChatServices& services);
void cancel_local_chat();

}  // namespace tolvaranix::local_chat

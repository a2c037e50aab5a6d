/*
 * Runs one chat turn against the model server: it checks that server and model are there, prepares
 * the messages, then reads the answer's stream line by line and passes its text pieces to the
 * window. The callbacks in LocalChatServices do the outside work, and for_host fills them with the
 * host's own. A failed server start or stream comes back in the returned Status, while a model
 * that is not installed is told by an event and returns success. Cancelling is a shared flag that
 * the reading loop polls.
 */
#include "local_chat/local_chat.hpp"

#include <atomic>
#include <optional>
#include <utility>

#include "context/rag/excerpts.hpp"
#include "context/rag/output_formats.hpp"
#include "context/store/host_store.hpp"
#include "local_metrics/local_metrics.hpp"
#include "records/messages.hpp"
#include "ollama/runtime.hpp"
#include "providers/stream_json.hpp"
#include "providers/stream_lines.hpp"

namespace tolvaranix::local_chat {
namespace {

std::atomic<bool>& cancel_flag() {
    static std::atomic<bool> flag{false};
    return flag;
}


// Events are a side effect of the chat: an empty `emit`, or one that throws, must not end the
// reading of the answer.
void emit_quietly(const LocalChatServices& services, std::string_view event, std::string payload) {
    if (!services.emit) return;
    try {
        services.emit(event, std::move(payload));
    } catch (...) {
    }
}

}  // namespace

void cancel_local_chat() { cancel_flag().store(true); }

Status run_local_chat(std::string_view model, std::vector<nlohmann::json> messages,
                      const std::vector<std::string>& context_ids, const LocalChatServices& services) {
    std::atomic<bool>& cancelled = cancel_flag();
    // Cleared before the server start, so a cancel that comes during start-up or retrieval is
    // still seen by the loop below, before its first chunk is read.
    cancelled.store(false);
    if (auto started = services.start_ollama(); !started) return fail(started.error());
    if (!services.is_model_installed(model)) {
        emit_quietly(services, "local-chat-error",
                     nlohmann::json{{"message", ollama::model_not_installed_text(model)}}.dump());
        return {};
    }
    // Trimmed before the system texts below are added, so those do not count toward the 20: of 25
    // messages the oldest 5 go.
    if (messages.size() > kLocalChatMessages) {
        messages.erase(messages.begin(), messages.end() - static_cast<std::ptrdiff_t>(kLocalChatMessages));
    }
    if (services.ensure_output_formats_prompt) services.ensure_output_formats_prompt(messages);
    if (!context_ids.empty() && services.retrieve_excerpts) {
        // Excerpts are optional: an error or no match leaves the messages as they are and the chat
        // goes on. Found text goes in at the very front, ahead of the output-format block.
        auto excerpts = services.retrieve_excerpts(context_ids, records::last_user_message_text(messages));
        if (excerpts && *excerpts) {
            messages.insert(messages.begin(), nlohmann::json{{"role", "system"}, {"content", **excerpts}});
        }
    }
    if (services.begin_request_metrics) services.begin_request_metrics(std::string(model));
    auto stream = services.chat_stream(model, messages);
    if (!stream) return fail(stream.error());

    // The same reading as the relay's: whole lines split on bytes, each
    // decoded on its own (an invalid byte becomes U+FFFD), a last line
    // without its line feed dropped.
    providers::LineSplitter lines;
    std::optional<std::string> broken;  // an error the server sent inside the answer
    bool ended = false;
    // Returning false stops the feed; `broken` then tells a server error from the normal ends,
    // [DONE] and a cancel.
    auto on_line = [&](std::string_view raw) {
        if (cancelled.load()) return false;
        if (!raw.starts_with("data: ")) return true;
        raw.remove_prefix(6);
        if (raw == "[DONE]") {
            ended = true;
            return false;
        }
        // Parsed without exceptions: text that is not JSON gives a discarded value, and its line
        // is skipped rather than ending the chat.
        const auto value = nlohmann::json::parse(providers::decode_line(raw), nullptr, false);
        if (value.is_discarded()) return true;
        if (const auto error = providers::detail::error_text_of(providers::detail::member(value, "error"))) {
            broken = *error;
            return false;
        }
        if (services.record_usage_metrics) services.record_usage_metrics(value);
        if (const auto* piece = providers::detail::delta_content(value))
            emit_quietly(services, "local-chat-delta", nlohmann::json{{"content", *piece}}.dump());
        return true;
    };
    while (!ended && !cancelled.load()) {
        auto chunk = stream->next_chunk();
        // Looked at before the chunk's own error, so a cancel during the wait ends as a normal
        // finish with "local-chat-done", not as a failure.
        if (cancelled.load()) break;
        if (!chunk) return fail(chunk.error());
        if (!*chunk) break;
        if (lines.feed(**chunk, on_line)) continue;
        if (broken) return fail(std::move(*broken));
        if (lines.overflowed()) return fail(std::string(providers::stream_line_too_long_text));
        break;
    }
    if (services.finish_request_metrics) services.finish_request_metrics();
    emit_quietly(services, "local-chat-done", "null");
    return {};
}

LocalChatServices LocalChatServices::for_host(std::function<void(std::string_view, std::string)> emit) {
    return for_host(std::move(emit), ollama::runtime());
}

LocalChatServices LocalChatServices::for_host(std::function<void(std::string_view, std::string)> emit,
                                              ollama::OllamaRuntime& runtime) {
    // The callbacks hold `runtime` by reference, so it must outlive the returned services and
    // their copies.
    LocalChatServices s;
    // A chat message never installs the server: that is for the window's
    // own install commands to ask.
    s.start_ollama = [&runtime] { return ollama::start_unattended(runtime); };
    s.is_model_installed = [&runtime](std::string_view model) { return runtime.is_model_installed(model); };
    s.chat_stream = [&runtime](std::string_view model, const std::vector<nlohmann::json>& messages) {
        return ollama::ollama_chat_stream(runtime, model, messages);
    };
    s.begin_request_metrics = [](std::string model) { local_metrics::metrics().begin_request_metrics(std::move(model)); };
    s.record_usage_metrics = [](const nlohmann::json& v) { local_metrics::metrics().record_usage_metrics(v); };
    s.finish_request_metrics = [] { local_metrics::metrics().finish_request_metrics(); };
    s.ensure_output_formats_prompt = [](std::vector<nlohmann::json>& m) { rag::ensure_output_formats_prompt(m); };
    s.retrieve_excerpts = [](const std::vector<std::string>& ids,
                             std::string_view question) -> Result<std::optional<std::string>> {
        // Built at the first retrieval and shared by every later one, whichever services object
        // asks.
        static const rag::RetrievalServices retrieval = rag::RetrievalServices::for_host();
        auto found = rag::retrieve_excerpts(store::host_context_store(), ids, question, {}, {}, retrieval);
        if (!found) return fail(found.error());
        if (!*found) return std::optional<std::string>();
        return std::optional<std::string>((*found)->system_text);
    };
    s.emit = std::move(emit);
    return s;
}

}  // namespace tolvaranix::local_chat

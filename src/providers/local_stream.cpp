#include "providers/local_stream.hpp"

#include <optional>

#include "base/unicode.hpp"
#include "providers/stream_json.hpp"
#include "providers/stream_lines.hpp"

namespace tolvaranix::providers {
namespace {

using detail::member;
using detail::text_at;

// One stream's reading: true while it goes on.
struct LocalReader {
    local_metrics::MetricsRecorder& metrics;
    const std::atomic<bool>& cancel;
    const LocalAnswerOutput& out;
    std::string answer;
    std::optional<std::string> error;  // the server broke the answer off
    bool ended = false;                // the end marker came

    bool plain_line(std::string_view line) {
        if (cancel.load()) return false;
        if (!line.starts_with("data: ")) return true;
        const std::string_view payload = line.substr(6);
        if (payload == "[DONE]") return ended = true, false;
        const auto value = nlohmann::json::parse(decode_line(payload), nullptr, false);
        if (value.is_discarded()) return true;
        if ((error = detail::error_text_of(member(value, "error")))) return false;
        metrics.record_usage_metrics(value);
        // An empty piece is still a piece.
        if (const auto* content = detail::delta_content(value)) piece(*content);
        return true;
    }

    bool thinking_line(std::string_view raw) {
        const std::string text = decode_line(raw);
        const std::string_view line = base::trim_ws(text);
        if (line.empty()) return true;
        if (cancel.load()) return false;
        const auto value = nlohmann::json::parse(line, nullptr, false);
        if (value.is_discarded()) return true;
        if ((error = detail::error_text_of(member(value, "error")))) return false;
        metrics.record_usage_metrics(value);
        // Reasoning first, then the answer piece of the same line.
        if (const auto* t = text_at(value, "message", "thinking"); t && !t->empty()) out.thinking(*t);
        if (const auto* c = text_at(value, "message", "content"); c && !c->empty()) piece(*c);
        const auto* done = member(value, "done");
        ended = done && done->is_boolean() && done->get<bool>();
        return !ended;
    }

    void piece(const std::string& text) {
        answer += text;
        out.delta(text);
    }
};

}  // namespace

Status stream_local_answer(ollama::OllamaRuntime& rt, local_metrics::MetricsRecorder& metrics,
                           const std::atomic<bool>& cancel, std::string_view model,
                           const std::vector<nlohmann::json>& messages, bool thinking, const LocalAnswerOutput& out) {
    metrics.begin_request_metrics(std::string(model));
    auto stream = thinking ? ollama::ollama_chat_stream_thinking(rt, model, messages)
                           : ollama::ollama_chat_stream(rt, model, messages);
    if (!stream) return fail(stream.error());

    LocalReader reader{metrics, cancel, out, {}};
    LineSplitter lines;
    auto on_line = [&](std::string_view line) { return thinking ? reader.thinking_line(line) : reader.plain_line(line); };
    for (;;) {
        auto chunk = stream->next_chunk();
        // A set flag finishes the stream before the chunk is looked at, a failed one too.
        if (cancel.load()) break;
        if (!chunk) return fail(chunk.error());
        if (!*chunk) break;
        if (!lines.feed(**chunk, on_line)) break;
    }
    // A cut answer is never finished as a whole one; a cancel keeps its part.
    if (!cancel.load()) {
        if (reader.error) return fail(std::move(*reader.error));
        if (lines.overflowed()) return fail(std::string(stream_line_too_long_text));
        // A last line without its line feed is dropped, its marker with it.
        if (!reader.ended) return fail(std::string(local_stream_cut_text));
    }
    return out.finish(std::move(reader.answer));
}

}  // namespace tolvaranix::providers

#include "relay/chat/local_answer.hpp"

#include "providers/local_stream.hpp"

namespace tolvaranix::relay {

Status stream_local_answer(ollama::OllamaRuntime& rt, local_metrics::MetricsRecorder& metrics,
                           const records::WsEnvelope& envelope, const RelaySink& sink, const CancelFlag& cancel,
                           std::string_view model, const std::vector<nlohmann::json>& messages, bool thinking,
                           const FinishRelayChat& finish) {
    const RequestId& id = envelope.request_id;
    providers::LocalAnswerOutput out;
    out.delta = [&](std::string_view text) { (void)send_chat_delta(sink, id, text); };
    out.thinking = [&](std::string_view text) { (void)send_chat_thinking_delta(sink, id, text); };
    out.finish = [&](std::string answer) { return finish(envelope, sink, std::move(answer)); };
    static const std::atomic<bool> never{false};
    return providers::stream_local_answer(rt, metrics, cancel ? *cancel : never, model, messages, thinking, out);
}

}  // namespace tolvaranix::relay

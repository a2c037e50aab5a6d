/*
 * Builds the chat and host status payloads and sends them through the envelope sender on the
 * caller's thread. An agent step instead leaves twice, as text in the answer's ordered queue and
 * as a message of its own from a spawned send.
 */
#include "relay_outbound/chat_messages.hpp"

#include <fmt/format.h>
#include "base/nlohmann_json.hpp"

namespace tolvaranix::relay {

Status send_chat_done(const RelaySink& sink, const RequestId& request_id) {
    return send_relay_envelope(sink, "chat.done", nlohmann::json::object(), request_id);
}

Status send_chat_error(const RelaySink& sink, const RequestId& request_id, std::string_view message) {
    return send_relay_envelope(sink, "chat.error", {{"message", std::string(message)}}, request_id);
}

Status send_chat_thinking_delta(const RelaySink& sink, const RequestId& request_id, std::string_view thinking) {
    return send_relay_envelope(sink, "chat.thinking_delta", {{"thinking", std::string(thinking)}}, request_id);
}

nlohmann::json host_status_message(const HostStatusSources& sources) {
    // Two separate reads, not one snapshot: a job may end between them.
    return {{"queueDepth", sources.chat_queue_len()}, {"status", sources.has_active_jobs() ? "busy" : "online"}};
}

Status send_host_status(const RelaySink& sink, const HostStatusSources& sources) {
    return send_relay_envelope(sink, "host.status", host_status_message(sources), std::nullopt);
}

std::string agent_step_line(std::uint32_t step, std::string_view tool, std::string_view status) {
    return fmt::format("Étape {} — `{}` ({})…\n", step, tool, status);
}

void report_agent_step(const AgentStepContext& context, std::uint32_t step, std::string_view tool,
                       std::string_view status) {
    // Queued with the answer's pieces, so the line keeps its place among them; the step message
    // below has no fixed order relative to it.
    context.deltas.post_chat_delta(agent_step_line(step, tool, status));
    // The views are copied because the spawned send may outlive the caller's text.
    send_chat_agent_step(context.sink, context.request_id, step, std::string(tool), std::string(status));
}

}  // namespace tolvaranix::relay

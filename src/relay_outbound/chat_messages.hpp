// The "chat." messages a web client receives about a chat request it sent
// through the relay, the host's "host.status" and the agent's step reporter.
//
// Every "chat." message carries the requestId of the "chat.start" or
// "playbook.run" it answers, copied unchanged (null stays null, an empty text
// stays empty); "host.status" carries null. Payloads are JSON values, so
// their keys leave in byte order. Each sender writes one frame under the
// sink's lock and answers the send error; nothing is retried or queued for
// a later connection.
//
// Thread-safety: everything here may be used from any thread.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "relay_outbound/outbound.hpp"

namespace tolvaranix::relay {

using CancelFlag = std::shared_ptr<std::atomic<bool>>;

Status send_chat_done(const RelaySink& sink, const RequestId& request_id);
Status send_chat_error(const RelaySink& sink, const RequestId& request_id, std::string_view message);
// "chat.thinking_delta" {"thinking": text}.
Status send_chat_thinking_delta(const RelaySink& sink, const RequestId& request_id, std::string_view thinking);

// What "host.status" reports, read when the message is built.
struct HostStatusSources {
    std::function<std::uint64_t()> chat_queue_len;
    std::function<bool()> has_active_jobs;
};
// {"queueDepth": waiting chats, "status": "busy" while a background job is
// queued or running, else "online"}; a running chat alone is not "busy".
nlohmann::json host_status_message(const HostStatusSources& sources);
Status send_host_status(const RelaySink& sink, const HostStatusSources& sources);

// "Étape 12 — `tool` (status)…" and a line feed.
std::string agent_step_line(std::uint32_t step, std::string_view tool, std::string_view status);

// What a tool-using chat's step callback needs: the request, its sink and
// the ordered sender of the chat's answer pieces.
struct AgentStepContext {
    RequestId request_id;
    RelaySink sink;
    const OrderedRelaySender& deltas;
};
// Posts the step line as a "chat.delta" of the answer and spawns the
// "chat.agent.step" send; never waits for the relay.
void report_agent_step(const AgentStepContext& context, std::uint32_t step, std::string_view tool,
                       std::string_view status);

}  // namespace tolvaranix::relay

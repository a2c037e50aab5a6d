// Relay handlers of the chat history kept in chat_history.db: "history.list",
// "history.get", "history.save", "history.delete", "history.fork" and
// "history.branches"; failures answer "history.error" {message}.
//
// A save writes the artifacts of its assistant messages into the creatives
// folder (those the thread already had are not written again) and logs
// "history.saved" to the activity log.
//
// Each handler sends exactly one reply, on the caller's thread.
#pragma once

#include "records/relay.hpp"
#include "relay/handlers/tool_services.hpp"
#include "relay_outbound/outbound.hpp"

namespace tolvaranix::relay_handlers {

inline constexpr std::uint32_t history_list_default_limit = 50;

void handle_history_list(const records::WsEnvelope& request, const relay::RelaySink& sink,
                         const ToolHandlerServices& services);
void handle_history_get(const records::WsEnvelope& request, const relay::RelaySink& sink,
                        const ToolHandlerServices& services);
void handle_history_save(const records::WsEnvelope& request, const relay::RelaySink& sink,
                         const ToolHandlerServices& services);
void handle_history_delete(const records::WsEnvelope& request, const relay::RelaySink& sink,
                           const ToolHandlerServices& services);
void handle_history_fork(const records::WsEnvelope& request, const relay::RelaySink& sink,
                         const ToolHandlerServices& services);
void handle_history_branches(const records::WsEnvelope& request, const relay::RelaySink& sink,
                             const ToolHandlerServices& services);

}  // namespace tolvaranix::relay_handlers

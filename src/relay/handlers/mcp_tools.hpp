// Relay handlers of the tool servers: "mcp.list" (the servers, never an
// error), "mcp.tools" (their tools) and "mcp.call" (one tool by its qualified
// name "mcp/<server id>/<tool name>"); failures answer "mcp.error" {message}.
//
// Listings and calls to external servers talk to the servers' processes on
// the caller's thread (a thread of the relay's MCP lane), each server under
// its own lock with its request deadline; the built-in tools run over the
// linked sources of the context store.
//
// Each handler sends exactly one reply, on the caller's thread.
#pragma once

#include "records/relay.hpp"
#include "relay/handlers/tool_services.hpp"
#include "relay_outbound/outbound.hpp"

namespace tolvaranix::relay_handlers {

void handle_mcp_list(const records::WsEnvelope& request, const relay::RelaySink& sink,
                     const ToolHandlerServices& services);
void handle_mcp_tools(const records::WsEnvelope& request, const relay::RelaySink& sink,
                      const ToolHandlerServices& services);
void handle_mcp_call(const records::WsEnvelope& request, const relay::RelaySink& sink,
                     const ToolHandlerServices& services);

}  // namespace tolvaranix::relay_handlers

// Relay handlers of the user memory ("memory.list", "memory.add",
// "memory.delete", "memory.setEnabled"; failures answer "memory.error"
// {message}) and of the playbook listing ("playbook.list", which cannot fail).
//
// The memory switch is written through the settings store's own setter: under
// its process-wide lock, and never over a settings.json it could not read.
//
// Each handler sends exactly one reply, on the caller's thread.
#pragma once

#include "records/relay.hpp"
#include "relay/handlers/handler_services.hpp"
#include "relay_outbound/outbound.hpp"

namespace tolvaranix::relay_handlers {

void handle_memory_list(const records::WsEnvelope& request, const relay::RelaySink& sink,
                        const RelayHandlerServices& services);
void handle_memory_add(const records::WsEnvelope& request, const relay::RelaySink& sink,
                       const RelayHandlerServices& services);
void handle_memory_delete(const records::WsEnvelope& request, const relay::RelaySink& sink,
                          const RelayHandlerServices& services);
void handle_memory_set_enabled(const records::WsEnvelope& request, const relay::RelaySink& sink,
                               const RelayHandlerServices& services);
void handle_playbook_list(const records::WsEnvelope& request, const relay::RelaySink& sink);

}  // namespace tolvaranix::relay_handlers

// Relay handlers of the projects ("project.list", "project.open"; failures
// answer "project.error" {message}) and of the background jobs ("job.start",
// acknowledged with "job.progress" or refused with "job.error" {message};
// "job.list", answered with "job.status").
//
// "project.open" stores the active project through the settings store's own
// setter. A "job.start" refused by the registry (the cap on agent runs
// started from the relay) answers "job.error" with the registry's text.
//
// Each handler sends exactly one reply, on the caller's thread.
#pragma once

#include "records/relay.hpp"
#include "relay/handlers/handler_services.hpp"
#include "relay_outbound/outbound.hpp"

namespace tolvaranix::relay_handlers {

void handle_project_list(const records::WsEnvelope& request, const relay::RelaySink& sink,
                         const RelayHandlerServices& services);
void handle_project_open(const records::WsEnvelope& request, const relay::RelaySink& sink,
                         const RelayHandlerServices& services);
void handle_job_start(const records::WsEnvelope& request, const relay::RelaySink& sink,
                      const RelayHandlerServices& services);
void handle_job_list(const records::WsEnvelope& request, const relay::RelaySink& sink,
                     const RelayHandlerServices& services);

}  // namespace tolvaranix::relay_handlers

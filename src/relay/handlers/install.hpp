// Fills a relay dispatcher's table with the handlers of this module: knowledge
// bases, memory, playbooks, projects and jobs with the chat queue's in-place
// entries ("chat.start", "playbook.run", "chat.cancel", "job.cancel"); and,
// through install_tool_relay_handlers, chat history, MCP tools, patches, diff
// review, model pulls, terminal runs and inline edits.
#pragma once

#include <memory>

#include "relay/dispatch.hpp"
#include "relay/handlers/handler_services.hpp"
#include "relay/handlers/tool_services.hpp"
#include "relay/session/relay_loops.hpp"
#include "relay/start_relay.hpp"

namespace tolvaranix::relay_handlers {

// What both installers put each handler with: `put(type, handler)` sets the
// dispatcher's entry for `type` to `handler` on the one shared copy of the
// services.
template <class Services>
auto handler_putter(relay::RelayDispatcher& dispatcher, std::shared_ptr<const Services> shared) {
    using Handler = void (*)(const records::WsEnvelope&, const relay::RelaySink&, const Services&);
    return [&dispatcher, shared = std::move(shared)](relay::RelayRequestType type, Handler handler) {
        dispatcher.set_handler(type, [shared, handler](records::WsEnvelope request, relay::RelaySink sink) {
            handler(request, sink, *shared);
        });
    };
}

// The chat queue's entries are on the process's chat sessions.
void install_relay_handlers(relay::RelayDispatcher& dispatcher, RelayHandlerServices services);

void install_tool_relay_handlers(relay::RelayDispatcher& dispatcher, ToolHandlerServices services);

// Both, on the process's dispatcher, with the for_host() services.
void install_host_relay_handlers();

// What the relay session and the heartbeat read of this host: the process's
// dispatcher, chat queue, jobs, models, store and metrics. The caller may
// change the timings before handing it on.
std::shared_ptr<relay::RelayServiceDeps> host_relay_service_deps();

// `services` with the heartbeat and the session loops on `deps`, set as the
// relay's start services.
void set_host_relay_start_services(relay::RelayStartServices services, std::shared_ptr<const relay::RelayServiceDeps> deps);

}  // namespace tolvaranix::relay_handlers

// Fills a relay dispatcher's table with the handlers of this module
// (knowledge bases, memory, playbooks, projects, jobs) and with the chat
// queue's in-place entries ("chat.start", "playbook.run", "chat.cancel",
// "job.cancel"). The entries of the other families (model pull, terminal,
// diff review, inline edit, patches, history, MCP) are left as they are:
// their modules fill them with relay::install_relay_handler.
#pragma once

#include "relay/dispatch.hpp"
#include "relay/handlers/handler_services.hpp"

namespace tolvaranix::relay_handlers {

// The chat queue's entries are on the process's chat sessions.
void install_relay_handlers(relay::RelayDispatcher& dispatcher, RelayHandlerServices services);

// On the process's dispatcher, with RelayHandlerServices::for_host().
void install_host_relay_handlers();

}  // namespace tolvaranix::relay_handlers

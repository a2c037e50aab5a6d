// Fills a relay dispatcher's table with the handlers of this module: knowledge
// bases, memory, playbooks, projects and jobs with the chat queue's in-place
// entries ("chat.start", "playbook.run", "chat.cancel", "job.cancel"); and,
// through install_tool_relay_handlers, chat history, MCP tools, patches, diff
// review, model pulls, terminal runs and inline edits.
#pragma once

#include "relay/dispatch.hpp"
#include "relay/handlers/handler_services.hpp"
#include "relay/handlers/tool_services.hpp"

namespace tolvaranix::relay_handlers {

// The chat queue's entries are on the process's chat sessions.
void install_relay_handlers(relay::RelayDispatcher& dispatcher, RelayHandlerServices services);

void install_tool_relay_handlers(relay::RelayDispatcher& dispatcher, ToolHandlerServices services);

// Both, on the process's dispatcher, with the for_host() services.
void install_host_relay_handlers();

}  // namespace tolvaranix::relay_handlers

#include <memory>
#include <utility>

#include "agent/inline_edit/inline_edit.hpp"
#include "relay/handlers/history.hpp"
#include "relay/handlers/install.hpp"
#include "relay/handlers/mcp_tools.hpp"
#include "relay/handlers/model_pull.hpp"
#include "relay/handlers/patch_review.hpp"
#include "terminal/terminal_run.hpp"

namespace tolvaranix::relay_handlers {

using relay::RelayRequestType;

void install_tool_relay_handlers(relay::RelayDispatcher& dispatcher, ToolHandlerServices services) {
    const auto shared = std::make_shared<const ToolHandlerServices>(std::move(services));
    const auto put = handler_putter(dispatcher, shared);
    put(RelayRequestType::history_list, handle_history_list);
    put(RelayRequestType::history_get, handle_history_get);
    put(RelayRequestType::history_save, handle_history_save);
    put(RelayRequestType::history_delete, handle_history_delete);
    put(RelayRequestType::history_fork, handle_history_fork);
    put(RelayRequestType::history_branches, handle_history_branches);
    put(RelayRequestType::mcp_list, handle_mcp_list);
    put(RelayRequestType::mcp_tools, handle_mcp_tools);
    put(RelayRequestType::mcp_call, handle_mcp_call);
    put(RelayRequestType::patch_preview, handle_patch_preview);
    put(RelayRequestType::patch_apply, handle_patch_apply);
    put(RelayRequestType::pr_review, handle_pr_review);
    put(RelayRequestType::model_pull, handle_model_pull);

    // The handlers of their own modules, on the same lanes.
    dispatcher.set_handler(RelayRequestType::terminal_exec, [shared](records::WsEnvelope request, relay::RelaySink sink) {
        terminal::run_terminal_command(request, std::move(sink), shared->terminal);
    });
    dispatcher.set_handler(RelayRequestType::inline_edit_preview,
                           [shared](records::WsEnvelope request, relay::RelaySink sink) {
                               inline_edit::preview_inline_edit(request, sink, shared->inline_edit);
                           });
    dispatcher.set_handler(RelayRequestType::inline_edit_apply,
                           [shared](records::WsEnvelope request, relay::RelaySink sink) {
                               inline_edit::apply_inline_edit(request, sink, shared->inline_edit);
                           });
}

}  // namespace tolvaranix::relay_handlers

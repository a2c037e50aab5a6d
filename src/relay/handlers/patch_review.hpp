// Relay handlers of code on this PC: "patch.preview" and "patch.apply" (a
// unified diff for one file of the linked sources; failures answer
// "patch.error" {message}) and "pr.review" (the local model's review of a
// pasted diff or of one collected from a linked repository; failures answer
// "pr.review.error" {message}).
//
// The target of a patch and the repository of a review are resolved by the
// patch and review services themselves: canonically, by whole components,
// inside an enabled linked source; ranges and model names that would read as
// options are refused there too. A successful apply adds one "agent_access"
// row to the audit log.
//
// Each handler sends exactly one reply, on the caller's thread.
#pragma once

#include "records/relay.hpp"
#include "relay/handlers/tool_services.hpp"
#include "relay_outbound/outbound.hpp"

namespace tolvaranix::relay_handlers {

void handle_patch_preview(const records::WsEnvelope& request, const relay::RelaySink& sink,
                          const ToolHandlerServices& services);
void handle_patch_apply(const records::WsEnvelope& request, const relay::RelaySink& sink,
                        const ToolHandlerServices& services);
void handle_pr_review(const records::WsEnvelope& request, const relay::RelaySink& sink,
                      const ToolHandlerServices& services);

}  // namespace tolvaranix::relay_handlers

#include "relay/handlers/patch_review.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "agent/patch.hpp"
#include "context/store/audit_log.hpp"
#include "relay/handlers/payload.hpp"

namespace tolvaranix::relay_handlers {

namespace {

struct PatchRequest {
    std::string_view patch;  // "" when absent
    std::string_view path;   // "" when absent or empty
};

// "contextIds" is read as a list but does not narrow the roots: a target is
// looked for in the enabled links of every base.
PatchRequest read_patch_request(const nlohmann::json& payload) {
    return {payload_text(payload, "patch").value_or(std::string_view()),
            payload_text(payload, "path").value_or(std::string_view())};
}

}  // namespace

void handle_patch_preview(const records::WsEnvelope& request, const relay::RelaySink& sink,
                          const ToolHandlerServices& services) {
    const auto r = read_patch_request(request.payload);
    auto preview = agent::preview_patch(*services.store, r.path, r.patch);
    if (!preview) {
        (void)reply_error(request, sink, "patch.error", preview.error());
        return;
    }
    (void)reply(request, sink, "patch.previewed", agent::write_patch_result(*preview));
}

void handle_patch_apply(const records::WsEnvelope& request, const relay::RelaySink& sink,
                        const ToolHandlerServices& services) {
    const auto r = read_patch_request(request.payload);
    if (auto applied = agent::apply_patch(*services.store, r.path, r.patch); !applied) {
        (void)reply_error(request, sink, "patch.error", applied.error());
        return;
    }
    std::optional<nlohmann::json> details;
    if (!r.path.empty()) details = nlohmann::json{{"path", std::string(r.path)}};
    store::append_audit_log(*services.store, store::AuditAction::AgentAccess, std::string("patch.apply"),
                            request.request_id, std::move(details));
    (void)reply(request, sink, "patch.applied", nlohmann::json{{"path", std::string(r.path)}});
}

void handle_pr_review(const records::WsEnvelope& request, const relay::RelaySink& sink,
                      const ToolHandlerServices& services) {
    auto answer = agent::handle_pr_review(request.payload, services.review);
    (void)reply(request, sink, answer.type, std::move(answer.payload));
}

}  // namespace tolvaranix::relay_handlers

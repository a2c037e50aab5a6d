#include "playbooks/playbooks.hpp"

#include <fmt/format.h>

#include <optional>
#include <utility>

#include "activity/notifications.hpp"
#include "agent/agent_loop.hpp"
#include "context/rag/output_formats.hpp"
#include "mcp/agent_services.hpp"
#include "providers/model_routing.hpp"
#include "context/store/host_store.hpp"
#include "context/store/links.hpp"
#include "lib/settings_store.hpp"
#include "ollama/runtime.hpp"
#include "records/messages.hpp"

namespace tolvaranix::playbooks {
namespace {

using chat_queue::format_agent_step_line;
using chat_queue::is_cloud_model;
using chat_queue::model_unavailable_text;

std::optional<std::string> payload_text(const nlohmann::json& payload, std::string_view key) {
    if (!payload.is_object()) return std::nullopt;
    const auto it = payload.find(key);
    if (it == payload.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

std::string fill_path(std::string_view prompt_template, std::string_view folder) {
    std::string out;
    constexpr std::string_view placeholder = "{path}";
    std::size_t from = 0;
    for (std::size_t at; (at = prompt_template.find(placeholder, from)) != std::string_view::npos;) {
        out.append(prompt_template.substr(from, at - from));
        out.append(folder);
        from = at + placeholder.size();
    }
    out.append(prompt_template.substr(from));
    return out;
}

const records::BuiltinPlaybook* find_playbook(std::string_view id) {
    for (const auto& row : records::builtin_playbooks())
        if (row.id == id) return &row;
    return nullptr;
}

// From the ordered sender on: the sender is drained before the run ends.
Status run_with_sender(relay::OrderedRelaySender& sender,
                       const std::string& playbook_id, const std::string& model,
                       const records::ChatStartPayload& folder_request, const chat_queue::CancelFlag& cancel,
                       const PlaybookServices& services) {
    const records::BuiltinPlaybook* row = find_playbook(playbook_id);
    if (!row) return fail(fmt::format("Playbook inconnu : {}", playbook_id));

    std::string folder;
    if (row->requires_link) {
        auto found = lib::resolve_playbook_folder(folder_request, services.links);
        if (!found) return fail(found.error());
        folder = std::move(*found);
    } else {
        if (!folder_request.path || folder_request.path->empty()) return fail("Chemin du dossier requis");
        // A folder the client names must still lie inside an enabled link.
        auto checked = lib::resolve_playbook_folder({folder_request.path, std::nullopt, {}}, services.links);
        if (!checked) return fail(checked.error());
        folder = std::move(*checked);
    }

    sender.post_chat_delta(fmt::format("**Playbook : {}**\n\n", row->name));
    const std::vector<nlohmann::json> conversation{
        nlohmann::json{{"role", "user"}, {"content", fill_path(row->prompt_template, folder)}}};
    const AgentStepCallback on_step = [&sender](std::uint32_t step, std::string_view tool, std::string_view status) {
        sender.post_chat_delta(format_agent_step_line(step, tool, status));
    };
    const chat_queue::CancelFlag flag = cancel;
    auto answer = services.run_agent_loop(model, conversation, folder_request.context_ids, on_step,
                                          [flag] { return flag && flag->load(); });
    if (!answer) return fail(answer.error());
    // A cancel after the loop's last check drops the answer; the run still succeeds.
    if (cancel && cancel->load()) return {};
    if (!answer->empty()) sender.post_chat_delta(fmt::format("\n\n---\n\n{}", *answer));
    if (services.notify_done) services.notify_done(fmt::format("Playbook « {} » terminé.", row->name));
    return {};
}

}  // namespace

Status run_playbook(const records::WsEnvelope& request, const relay::RelaySink& sink,
                    const chat_queue::CancelFlag& cancel, const PlaybookServices& services) {
    (void)relay::send_chat_delta(sink, request.request_id, "Chargement du modèle sur votre PC…\n\n");
    if (auto started = services.start_ollama(); !started) return fail(started.error());

    const auto playbook_id = payload_text(request.payload, "playbookId");
    if (!playbook_id || playbook_id->empty()) return fail("playbookId requis");
    std::string model = payload_text(request.payload, "model").value_or("");
    if (model.empty()) model = services.get_default_model();
    if (!services.is_model_available(model)) return fail(model_unavailable_text(model));
    if (!is_cloud_model(model)) {
        if (auto started = services.start_ollama(); !started) return fail(started.error());
    }

    records::ChatStartPayload folder_request;
    if (request.payload.is_object()) {
        if (const auto it = request.payload.find("contextIds"); it != request.payload.end()) {
            folder_request.context_ids = records::collect_json_strings(*it);
        }
    }
    folder_request.link_id = payload_text(request.payload, "linkId");
    folder_request.path = payload_text(request.payload, "path");

    relay::OrderedRelaySender sender(sink, request.request_id, {.stop_at_first_failure = true});
    Status outcome = run_with_sender(sender, *playbook_id, model, folder_request, cancel, services);
    sender.close_and_wait();
    return outcome;
}

AgentLoop host_agent_loop() {
    return [](std::string_view model, std::vector<nlohmann::json> conversation, std::vector<std::string> context_ids,
              AgentStepCallback on_step, std::function<bool()> cancelled) {
        static const agent::AgentServices services =
            mcp::make_agent_services(mcp::default_mcp_context(&store::host_context_store()), ollama::runtime(),
                                     [](std::vector<nlohmann::json>& m) { rag::ensure_output_formats_prompt(m); });
        return agent::run_agent_loop(model, std::move(conversation), std::move(context_ids), std::move(on_step),
                                     std::move(cancelled), services);
    };
}

PlaybookServices PlaybookServices::for_host() { return for_host(ollama::runtime()); }

PlaybookServices PlaybookServices::for_host(ollama::OllamaRuntime& model_server) {
    PlaybookServices s;
    s.start_ollama = [&model_server] { return ollama::start_unattended(model_server); };
    s.get_default_model = [] { return lib::get_default_model(); };
    s.is_model_available = [](std::string_view model) { return providers::is_model_available(model); };
    s.run_agent_loop = host_agent_loop();
    s.links.get_context_link = [](const std::string& id) {
        return store::get_context_link(store::host_context_store(), id);
    };
    s.links.list_knowledge_base_links = [](const std::string& kb) {
        return store::list_knowledge_base_links(store::host_context_store(), kb);
    };
    s.links.list_all_context_links = [] { return store::list_all_context_links(store::host_context_store()); };
    s.notify_done = [](std::string_view body) {
        activity::show_desktop_notification(activity::NotificationKind::agent_done, body);
    };
    return s;
}

}  // namespace tolvaranix::playbooks

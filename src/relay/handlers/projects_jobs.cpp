#include "relay/handlers/projects_jobs.hpp"

#include <optional>
#include <string>
#include <utility>

#include "base/json/record.hpp"
#include "jobs/job_request.hpp"
#include "lib/settings_store.hpp"
#include "projects/projects.hpp"
#include "relay/handlers/payload.hpp"

namespace tolvaranix::relay_handlers {

void handle_project_list(const records::WsEnvelope& request, const relay::RelaySink& sink,
                         const RelayHandlerServices& services) {
    (void)services.store->ensure_context_db();
    std::optional<std::string> active;
    if (auto id = lib::get_active_project_id()) active = std::move(*id);
    nlohmann::json projects = nlohmann::json::array();
    if (auto listed = projects::list_project_records(*services.store, active)) {
        projects = json::to_value(*listed);
    } else {
        note_store_error("project.list", listed.error());
    }
    (void)reply(request, sink, "project.list",
                nlohmann::json{{"activeProjectId", active ? nlohmann::json(*active) : nlohmann::json(nullptr)},
                               {"projects", std::move(projects)}});
}

void handle_project_open(const records::WsEnvelope& request, const relay::RelaySink& sink,
                         const RelayHandlerServices& services) {
    (void)services.store->ensure_context_db();
    const auto id = payload_text(request.payload, "id");
    if (!id || id->empty()) {
        (void)reply_error(request, sink, "project.error", "ID projet requis");
        return;
    }
    auto opened = projects::set_active_project(*services.store, std::string(*id));
    if (!opened) {
        (void)reply_error(request, sink, "project.error", opened.error());
        return;
    }
    (void)reply(request, sink, "project.opened",
                nlohmann::json{{"knowledgeBaseIds", opened->second}, {"project", json::to_value(opened->first)}});
}

void handle_job_start(const records::WsEnvelope& request, const relay::RelaySink& sink,
                      const RelayHandlerServices& services) {
    auto job = jobs::parse_job_request(request.payload);
    if (!job) {
        (void)reply_error(request, sink, "job.error", job.error());
        return;
    }
    auto id = services.start_job(std::move(*job));
    if (!id) {
        (void)reply_error(request, sink, "job.error", id.error());
        return;
    }
    (void)reply(request, sink, "job.progress",
                nlohmann::json{{"jobId", std::move(*id)},
                               {"message", "Tâche en file d'attente"},
                               {"progress", 0},
                               {"status", "queued"}});
}

void handle_job_list(const records::WsEnvelope& request, const relay::RelaySink& sink,
                     const RelayHandlerServices& services) {
    (void)reply(request, sink, "job.status", nlohmann::json{{"jobs", json::to_value(services.list_jobs())}});
}

}  // namespace tolvaranix::relay_handlers

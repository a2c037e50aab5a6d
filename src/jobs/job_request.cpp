#include "jobs/job_request.hpp"

#include <fmt/format.h>

#include "records/messages.hpp"

namespace tolvaranix::jobs {

using records::JobKind;
using records::JobRequest;

Result<JobRequest> parse_job_request(const nlohmann::json& payload) {
    auto text_of = [&](const char* key) -> const nlohmann::json* {
        if (!payload.is_object()) return nullptr;
        auto it = payload.find(key);
        return it != payload.end() && it->is_string() ? &*it : nullptr;
    };
    const nlohmann::json* kind_value = text_of("kind");
    const std::string kind = kind_value ? kind_value->get<std::string>() : std::string();

    JobRequest request;
    if (kind == "context.syncAll") {
        request.kind = JobKind::context_sync_all;
        return request;
    }
    if (kind == "context.sync") {
        request.kind = JobKind::context_sync;
        if (const auto* link = text_of("linkId")) request.link_id = link->get<std::string>();
        return request;
    }
    if (kind == "agent.run") {
        const auto* prompt = text_of("prompt");
        if (!prompt || prompt->get_ref<const std::string&>().empty()) return fail("prompt requis pour agent.run");
        request.kind = JobKind::agent_run;
        request.prompt = prompt->get<std::string>();
        auto ids = payload.find("contextIds");
        if (ids != payload.end() && ids->is_array()) request.context_ids = records::collect_json_strings(*ids);
        return request;
    }
    return fail(fmt::format("Type de tâche inconnu : {}", kind));
}

std::string_view registration_message(JobKind kind) {
    switch (kind) {
        case JobKind::context_sync: return "Indexation en file d'attente…";
        case JobKind::context_sync_all: return "Synchronisation en file d'attente…";
        case JobKind::agent_run: return "Agent en file d'attente…";
    }
    return "";
}

nlohmann::json job_progress_payload(const records::BackgroundJob& job) {
    nlohmann::json payload = nlohmann::json::object();
    payload["jobId"] = job.id;
    payload["kind"] = job.kind;
    payload["linkId"] = job.link_id ? nlohmann::json(*job.link_id) : nlohmann::json(nullptr);
    payload["message"] = job.message;
    payload["progress"] = job.progress;
    payload["status"] = job.status;
    return payload;
}

}  // namespace tolvaranix::jobs

// The work of each job kind and the reports around it. A job reports its
// start (event + relay "job.progress") and its end; in between its steps live
// in the registry, where the list and the host status read them, and a link
// sync's count of files also reaches the window as job updates.
#include <algorithm>
#include <chrono>
#include <cstddef>
#include <utility>

#include <fmt/format.h>

#include "base/unicode.hpp"
#include "jobs/job_registry.hpp"
#include "jobs/job_request.hpp"
#include "lib/settings.hpp"

namespace tolvaranix::jobs {

using records::JobKind;
using records::JobRequest;

namespace {

// The job whose task runs a link sync on this thread, while it runs.
struct SyncInJob {
    JobRegistry* registry;
    std::string id;
    std::uint8_t from;  // the job's progress when the sync began
    std::chrono::steady_clock::time_point last{};
};
thread_local SyncInJob* sync_in_job = nullptr;

constexpr std::string_view embedding_model = "nomic-embed-text";

NoticeTitle notice_title(std::string_view kind) {
    if (kind == records::job_kind_text(JobKind::context_sync)) return NoticeTitle::link_synced;
    if (kind == records::job_kind_text(JobKind::agent_run)) return NoticeTitle::agent_done;
    return NoticeTitle::indexing_done;
}

}  // namespace

void report_link_sync_progress(std::uint32_t done, std::uint32_t total) {
    SyncInJob* job = sync_in_job;
    if (!job || total == 0) return;
    const auto now = std::chrono::steady_clock::now();
    if (done != 0 && done < total && now - job->last < std::chrono::milliseconds(250)) return;
    job->last = now;
    const std::uint64_t span = 99u - std::min<std::uint8_t>(job->from, 99);
    const auto progress = static_cast<std::uint8_t>(job->from + span * std::min(done, total) / total);
    job->registry->step(job->id, fmt::format("Indexation : {} / {}", done, total), progress);
    if (auto snapshot = job->registry->snapshot(job->id))
        job->registry->emit_job_event("background-job-update", *snapshot);
}

void JobRegistry::step(std::string_view id, std::string_view message, std::uint8_t progress) {
    set_job_state(id, "running", message, progress);
    emit_host_status();
}

void JobRegistry::run_job(const std::string& id) {
    JobRequest request;
    Flag flag;
    {
        std::lock_guard lock(mutex_);
        auto it = entries_.find(id);
        if (it == entries_.end()) return;
        request = it->second.request;
        flag = it->second.cancel_requested;
    }
    // Cancelled, or the host quit, before its task got a thread.
    if (flag->load()) return update_job(id, {Outcome::Kind::cancelled, {}});
    step(id, "Démarrage…", 0);
    if (auto job = snapshot(id)) {
        emit_job_event("background-job-update", *job);
        send_relay("job.progress", job_progress_payload(*job));
    }

    Outcome outcome{Outcome::Kind::done, {}};
    switch (request.kind) {
        case JobKind::context_sync:
            if (!request.link_id) {
                outcome = run_sources_sync_job(id, flag);
                break;
            }
            prepare_store_and_embedding_model();
            step(id, "Indexation du lien…", 10);
            outcome = sync_link_in_job(id, *request.link_id, flag, 10);
            if (outcome.kind == Outcome::Kind::done) outcome.text = "Indexation terminée";
            break;
        case JobKind::context_sync_all:
            outcome = run_sources_sync_job(id, flag);
            break;
        case JobKind::agent_run:
            if (services_.start_model_server) services_.start_model_server();
            step(id, "Agent en cours…", 10);
            outcome = run_agent_job(id, request, flag);
            break;
    }
    update_job(id, outcome);
}

void JobRegistry::prepare_store_and_embedding_model() {
    if (services_.ensure_context_db) (void)services_.ensure_context_db();
    if (services_.is_model_installed && !services_.is_model_installed(embedding_model) && services_.pull_model)
        services_.pull_model(embedding_model);
}

JobRegistry::Outcome JobRegistry::run_sources_sync_job(const std::string& id, const Flag& flag) {
    prepare_store_and_embedding_model();
    step(id, "Synchronisation des sources liées…", 5);

    std::vector<records::ContextLink> links;
    if (services_.list_all_context_links) {
        if (auto listed = services_.list_all_context_links()) links = std::move(*listed);
    }
    std::erase_if(links, [](const records::ContextLink& l) { return !l.enabled; });
    const std::size_t n = std::max<std::size_t>(links.size(), 1);

    std::size_t failed = 0;
    std::string first_failure;
    for (std::size_t i = 0; i < links.size(); ++i) {
        if (flag->load()) break;
        const auto p = static_cast<std::uint8_t>(i * 100 / n);
        step(id, fmt::format("Indexation : {}", links[i].path), p);
        const auto sync_progress = static_cast<std::uint8_t>(std::min<std::size_t>(99, p + 10 / n));
        // One link's failure neither stops the others nor the job, but the
        // job's end tells it: files that wait for the server are not done.
        const Outcome synced = sync_link_in_job(id, links[i].id, flag, sync_progress);
        if (synced.kind != Outcome::Kind::error) continue;
        if (failed++ == 0) first_failure = fmt::format("{} : {}", links[i].path, synced.text);
    }
    if (flag->load()) return {Outcome::Kind::cancelled, {}};
    if (failed > 0)
        return {Outcome::Kind::error, fmt::format("Synchronisation terminée avec {} erreur(s). {}", failed, first_failure)};
    return {Outcome::Kind::done, "Synchronisation terminée"};
}

JobRegistry::Outcome JobRegistry::sync_link_in_job(const std::string& id, const std::string& link_id,
                                                   const Flag& flag, std::uint8_t progress) {
    if (flag->load()) return {Outcome::Kind::cancelled, {}};
    step(id, "Indexation en cours…", progress);
    // Once started, a link's sync runs to its end whatever the flag says.
    if (!services_.sync_link) return {Outcome::Kind::error, "Synchronisation des liens indisponible"};
    SyncInJob in_job{this, id, progress};
    set_syncing_link(id, link_id);
    struct Scope {
        JobRegistry* registry;
        const std::string& id;
        Scope(SyncInJob* job, JobRegistry* r, const std::string& i) : registry(r), id(i) { sync_in_job = job; }
        ~Scope() {
            sync_in_job = nullptr;
            registry->set_syncing_link(id, std::nullopt);
        }
    } scope(&in_job, this, id);
    if (auto synced = services_.sync_link(link_id); !synced) return {Outcome::Kind::error, synced.error()};
    return {Outcome::Kind::done, {}};
}

JobRegistry::Outcome JobRegistry::run_agent_job(const std::string& id, const JobRequest& request,
                                                const Flag& flag) {
    const std::string model = services_.get_default_model ? services_.get_default_model() : lib::default_model_id;
    const std::string system_text(agent_job_system_text);
    const std::string content =
        base::trim_ws(system_text).empty() ? request.prompt : system_text + "\n\n" + request.prompt;
    std::vector<nlohmann::json> conversation{{{"role", "user"}, {"content", content}}};

    AgentStepCallback on_step = [this, id](std::uint32_t n, std::string_view label, std::string_view status) {
        report_agent_job_step(id, agent_job_step_count, n, label, status);
    };
    auto answer = services_.run_agent_loop(model, std::move(conversation), request.context_ids, std::move(on_step),
                                           [flag] { return flag->load(); });
    if (answer) return {Outcome::Kind::done, std::move(*answer)};
    if (answer.error().is(ErrorKind::cancelled)) return {Outcome::Kind::cancelled, {}};
    return {Outcome::Kind::error, answer.error()};
}

void JobRegistry::report_agent_job_step(std::string_view id, std::uint32_t step_count, std::uint32_t step_number,
                                        std::string_view label, std::string_view status) {
    const std::string line = fmt::format("Étape {}/{} — {} ({})…\n", step_number, step_count, label, status);
    // The share of the steps taken; 99 at most, since only the end is 100.
    const std::uint64_t share = step_count == 0 ? 50 : std::uint64_t{step_number} * 100 / step_count;
    step(id, base::trim_ws(line), static_cast<std::uint8_t>(std::min<std::uint64_t>(99, share)));
}

void JobRegistry::update_job(const std::string& id, const Outcome& outcome) {
    std::string_view status = "done";
    std::string_view relay_type = "job.done";
    std::string message = outcome.text;
    if (outcome.kind == Outcome::Kind::cancelled) {
        status = "cancelled";
        relay_type = "job.cancelled";
        message = "Tâche annulée";
    } else if (outcome.kind == Outcome::Kind::error) {
        status = "error";
        relay_type = "job.error";
    }
    set_job_state(id, status, message, status == "done" ? 100 : 0);
    emit_host_status();

    if (auto job = snapshot(id)) {
        emit_job_event("background-job-update", *job);
        send_relay(relay_type, nlohmann::json{{"jobId", id}, {"message", message}});
        if (status == "done") {
            emit_job_event("background-job-done", *job);
            if (services_.show_desktop_notification)
                services_.show_desktop_notification(notice_title(job->kind), message);
        }
    }
    {
        // Out of the list and into the record in one hold: a reader of both
        // sees the job in one of them.
        std::lock_guard lock(mutex_);
        if (auto it = entries_.find(id); it != entries_.end()) {
            ended_.push_back(build_job_record(id, it->second));
            if (ended_.size() > ended_job_record_limit) ended_.pop_front();
            entries_.erase(it);
        }
    }
    for (const std::string& next : release_held_jobs()) spawn_task(next);
    emit_host_status();
}

}  // namespace tolvaranix::jobs

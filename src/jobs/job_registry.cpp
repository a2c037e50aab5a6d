/*
 * Keeps the jobs in entries_ behind mutex_ and decides whether a start joins a queued job, waits
 * behind a running one or is spawned at once. A job goes from start_job through spawn_task to
 * run_job; a held one stays queued until release_held_jobs hands back its id. Cancelling is
 * cooperative: it raises a flag shared with the entry and interrupts nothing. The host's hooks are
 * called with the mutex released, so they may query the registry.
 */
#include "jobs/job_registry.hpp"

#include <algorithm>
#include <utility>

#include "base/uuid.hpp"
#include "jobs/job_request.hpp"
#include "records/conversions.hpp"

namespace tolvaranix::jobs {

using records::JobKind;
using records::JobRequest;

namespace {

// A held job is "queued" and so active too; any other status text counts as ended.
bool is_active(const JobEntry& entry) { return entry.status == "queued" || entry.status == "running"; }

// Whether two requests sync the same target; a link-less "context.sync"
// counts as a sync of everything.
bool same_target(const JobRequest& request, const JobRequest& active) {
    // Agent runs never share a target, so they are neither merged nor held.
    if (request.kind == JobKind::agent_run) return false;
    if (request.kind == JobKind::context_sync && request.link_id)
        return active.kind == JobKind::context_sync && active.link_id == request.link_id;
    return active.kind == JobKind::context_sync_all;
}

}  // namespace

records::BackgroundJob build_job_record(const std::string& id, const JobEntry& entry) {
    records::BackgroundJob job;
    job.id = id;
    job.kind = std::string(records::job_kind_text(entry.request.kind));
    job.status = entry.status;
    job.message = entry.message;
    job.progress = entry.progress;
    // link_id is what was asked for, sync_link_id the link being worked on now, which
    // set_syncing_link changes.
    if (entry.request.kind == JobKind::context_sync) job.link_id = entry.request.link_id;
    job.sync_link_id = entry.syncing_link;
    return job;
}

JobRegistry::JobRegistry(JobServices services) : services_(std::move(services)) {}

Result<std::string> JobRegistry::start_job(JobRequest request, JobOrigin origin) {
    std::string id;
    records::BackgroundJob started;
    bool held = false;
    {
        // One hold for the search and the insertion, so two starts at once
        // cannot both register a job for one target.
        std::lock_guard lock(mutex_);
        // A queued sync of the same target has not read the disk yet, so it
        // will see whatever this request is about. A running one may already
        // have passed the changed file: the new job waits for it to end.
        bool wait_for_running = false;
        for (const auto& [other_id, entry] : entries_) {
            if (!same_target(request, entry.request)) continue;
            // Also finds a held job, as that is still "queued". With one sync running, a second
            // start is held, and a third gets the second's id and emits nothing.
            if (entry.status == "queued") return other_id;
            // The search goes on after a running match, because a queued one further along takes
            // precedence.
            if (is_active(entry)) wait_for_running = true;
        }
        if (origin == JobOrigin::relay && request.kind == JobKind::agent_run) {
            // Counts queued runs as well as running ones, under the same lock as the insertion, so
            // two starts at once cannot both take the last place.
            const auto running = std::count_if(entries_.begin(), entries_.end(), [](const auto& kv) {
                return is_active(kv.second) && kv.second.origin == JobOrigin::relay &&
                       kv.second.request.kind == JobKind::agent_run;
            });
            if (static_cast<std::size_t>(running) >= relay_agent_job_limit)
                return fail("Trop de tâches agent en cours (2 au maximum) : réessayez quand l'une d'elles sera terminée");
        }
        do {
            id = base::new_uuid_v4();
        } while (entries_.contains(id));
        JobEntry entry;
        entry.status = "queued";
        // Reads the kind before the request is moved away on the next line.
        entry.message = std::string(registration_message(request.kind));
        entry.request = std::move(request);
        entry.cancel_requested = std::make_shared<std::atomic<bool>>(false);
        entry.origin = origin;
        // Copied to the local because `entry` is moved into the map and the map may not be read
        // once the lock is gone.
        entry.held = held = wait_for_running;
        started = build_job_record(id, entry);
        entries_.emplace(id, std::move(entry));
    }
    emit_host_status();
    // Emitted before the task is spawned, so it always comes first.
    emit_job_event("background-job-started", started);
    // A held job is spawned by the end of the sync it waits for.
    if (!held) spawn_task(id);
    return id;
}

void JobRegistry::spawn_task(const std::string& id) {
    // After stop_all nothing new is spawned, released jobs included.
    if (stopping_.load()) return;
    // The id is captured by value, since the caller's string may be gone when the task runs.
    // `this` is captured bare, so the registry must outlive its tasks.
    if (services_.spawn) services_.spawn([this, id] { run_job(id); });
}

void JobRegistry::stop_all() {
    // Set before the flags are raised, so no spawn_task that begins later starts a task while the
    // active ones are being told to stop.
    stopping_.store(true);
    std::lock_guard lock(mutex_);
    for (auto& [id, entry] : entries_)
        if (is_active(entry)) entry.cancel_requested->store(true);
}

// Only clears the marks and returns the ids; spawning them is left to the caller, outside the
// lock.
std::vector<std::string> JobRegistry::release_held_jobs() {
    std::vector<std::string> released;
    std::lock_guard lock(mutex_);
    for (auto& [id, entry] : entries_) {
        if (!entry.held) continue;
        // Held jobs do not block each other, or two waiting for one target would wait forever. One
        // released earlier in this loop is no longer held and does block, so a target gets one job
        // at a time.
        const bool blocked = std::any_of(entries_.begin(), entries_.end(), [&](const auto& kv) {
            return kv.first != id && !kv.second.held && is_active(kv.second) &&
                   same_target(entry.request, kv.second.request);
        });
        if (blocked) continue;
        entry.held = false;
        released.push_back(id);
    }
    return released;
}

void JobRegistry::set_job_state(std::string_view id, std::string_view status, std::string_view message,
                                std::uint8_t progress) {
    std::lock_guard lock(mutex_);
    auto it = entries_.find(std::string(id));
    // An unknown id is ignored, so a late report on a removed job does no harm.
    if (it == entries_.end()) return;
    it->second.status = std::string(status);
    it->second.message = std::string(message);
    it->second.progress = progress;
}

void JobRegistry::set_syncing_link(const std::string& id, std::optional<std::string> link_id) {
    std::lock_guard lock(mutex_);
    if (auto it = entries_.find(id); it != entries_.end()) it->second.syncing_link = std::move(link_id);
}

bool JobRegistry::cancel_job(std::string_view id) {
    Flag flag;
    {
        std::lock_guard lock(mutex_);
        auto it = entries_.find(std::string(id));
        if (it == entries_.end() || !is_active(it->second)) return false;
        // The copy is used after the lock is released.
        flag = it->second.cancel_requested;
    }
    flag->store(true);
    // set_job_state locks mutex_ itself, so it must stay outside the block above. The job remains
    // active until its status changes again.
    set_job_state(id, "running", "Annulation…", 0);
    emit_host_status();
    return true;
}

bool JobRegistry::has_active_jobs() const {
    std::lock_guard lock(mutex_);
    return std::any_of(entries_.begin(), entries_.end(), [](const auto& kv) { return is_active(kv.second); });
}

std::vector<records::BackgroundJob> JobRegistry::list_jobs() const {
    std::lock_guard lock(mutex_);
    return records::collect_job_snapshots(entries_);
}

std::vector<records::BackgroundJob> JobRegistry::ended_jobs() const {
    std::lock_guard lock(mutex_);
    return {ended_.begin(), ended_.end()};
}

std::vector<records::BackgroundJob> JobRegistry::list_jobs_and_ended() const {
    std::lock_guard lock(mutex_);
    // Both lists are copied under one hold and so show the same moment. Calling list_jobs and
    // ended_jobs instead would lock twice.
    std::vector<records::BackgroundJob> out = records::collect_job_snapshots(entries_);
    out.insert(out.end(), ended_.begin(), ended_.end());
    return out;
}

std::optional<records::BackgroundJob> JobRegistry::snapshot(const std::string& id) const {
    std::lock_guard lock(mutex_);
    auto it = entries_.find(id);
    // Looks among the entries only; a job kept just in ended_ gives nullopt.
    if (it == entries_.end()) return std::nullopt;
    return build_job_record(id, it->second);
}

void JobRegistry::emit_host_status() {
    if (services_.emit_host_status) services_.emit_host_status();
}

void JobRegistry::emit_job_event(std::string_view event, const records::BackgroundJob& job) {
    if (services_.emit_job_event) services_.emit_job_event(event, job);
}

void JobRegistry::send_relay(std::string_view type, nlohmann::json payload) {
    // Without the hook the message is dropped silently.
    if (services_.send_relay_if_connected) services_.send_relay_if_connected(type, std::move(payload), std::nullopt);
}

}  // namespace tolvaranix::jobs

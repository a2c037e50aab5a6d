// The background job registry and its runner.
//
// A JobRegistry keeps the jobs that have not yet reported their end, keyed by
// id; start_job registers one (or answers the id of a matching active sync)
// and starts its task through JobServices::spawn; the task does the work of
// its kind, reports its end and moves the entry to a short record of ended
// jobs, where a reader that missed the end events still finds the outcome.
// The host has one registry (jobs.hpp); tests make their own with stand-in
// services.
//
// Thread-safety: every member may be called from any thread. One mutex guards
// the map; it is held for one access at a time (the de-duplication search,
// the agent cap and the insertion are one access) and never across a call out
// of this module. A job's cancel flag is an atomic read without the lock.
// The registry must outlive the tasks it started.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "jobs/job_services.hpp"
#include "records/job_records.hpp"

namespace tolvaranix::jobs {

// Who asked for a job: relay-started agent runs are capped.
enum class JobOrigin { host, relay };

// Agent runs started from the relay that may be active at once.
inline constexpr std::size_t relay_agent_job_limit = 2;
// Ended jobs kept with their outcome, the latest ones.
inline constexpr std::size_t ended_job_record_limit = 32;
inline constexpr std::uint32_t agent_job_step_count = 10;
inline constexpr std::string_view agent_job_system_text =
    "Tu es un assistant local Tolvaranix avec accès aux outils fichiers.";

struct JobEntry {
    std::string status;  // "queued", "running", "done", "error", "cancelled"
    std::string message;
    records::JobRequest request;
    std::shared_ptr<std::atomic<bool>> cancel_requested;
    std::uint8_t progress = 0;
    JobOrigin origin = JobOrigin::host;
    // A sync registered while a sync of the same target was running: its task
    // starts once that one has ended.
    bool held = false;
    // The link being synced by the task now.
    std::optional<std::string> syncing_link;
};

records::BackgroundJob build_job_record(const std::string& id, const JobEntry& entry);

// For a link sync run by a job's task, on that task's thread: the job's
// message becomes "Indexation : done / total" (reported at most every
// quarter second, and always at the last file). Elsewhere it does nothing.
void report_link_sync_progress(std::uint32_t done, std::uint32_t total);

class JobRegistry {
public:
    explicit JobRegistry(JobServices services);
    JobRegistry(const JobRegistry&) = delete;
    JobRegistry& operator=(const JobRegistry&) = delete;

    // The new job's id, or the id of a queued sync of the same target. A sync
    // asked for while one of its target runs is queued and starts when that
    // one ends (the running one may have passed the change already). Fails
    // only for a relay agent run past the cap.
    Result<std::string> start_job(records::JobRequest request, JobOrigin origin = JobOrigin::host);
    // An unknown id changes nothing.
    void set_job_state(std::string_view id, std::string_view status, std::string_view message,
                       std::uint8_t progress);
    // True when the job was active and is now marked for cancellation.
    bool cancel_job(std::string_view id);
    bool has_active_jobs() const;
    std::vector<records::BackgroundJob> list_jobs() const;
    // The last ended_job_record_limit jobs that ended, oldest first, each as
    // its end events told it: status "done", "error" or "cancelled" and its
    // message (the error's text for "error").
    std::vector<records::BackgroundJob> ended_jobs() const;
    // list_jobs() then ended_jobs(), read at one moment: a job is in one of
    // them from its start on, never in neither nor in both.
    std::vector<records::BackgroundJob> list_jobs_and_ended() const;
    // The host's quit: every active job is asked to stop as a cancel would,
    // and no task starts from then on (a job started later stays queued).
    void stop_all();

    // The step report of an agent job: the step line and progress from the
    // step number, then the host status.
    void report_agent_job_step(std::string_view id, std::uint32_t step_count, std::uint32_t step,
                               std::string_view label, std::string_view status);

private:
    // How a job's work ended.
    struct Outcome {
        enum class Kind { done, cancelled, error } kind;
        std::string text;
    };
    using Flag = std::shared_ptr<std::atomic<bool>>;

    void run_job(const std::string& id);
    void spawn_task(const std::string& id);
    // Held syncs whose target no longer runs: unheld, to be spawned.
    std::vector<std::string> release_held_jobs();
    Outcome run_sources_sync_job(const std::string& id, const Flag& flag);
    Outcome sync_link_in_job(const std::string& id, const std::string& link_id, const Flag& flag,
                             std::uint8_t progress);
    Outcome run_agent_job(const std::string& id, const records::JobRequest& request, const Flag& flag);
    void prepare_store_and_embedding_model();
    void update_job(const std::string& id, const Outcome& outcome);

    void step(std::string_view id, std::string_view message, std::uint8_t progress);
    void set_syncing_link(const std::string& id, std::optional<std::string> link_id);
    friend void report_link_sync_progress(std::uint32_t done, std::uint32_t total);
    std::optional<records::BackgroundJob> snapshot(const std::string& id) const;
    void emit_host_status();
    void emit_job_event(std::string_view event, const records::BackgroundJob& job);
    void send_relay(std::string_view type, nlohmann::json payload);

    JobServices services_;
    mutable std::mutex mutex_;
    std::map<std::string, JobEntry> entries_;  // guards: mutex_
    std::deque<records::BackgroundJob> ended_;  // guards: mutex_
    std::atomic<bool> stopping_{false};
};

}  // namespace tolvaranix::jobs

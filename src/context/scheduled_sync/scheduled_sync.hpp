// The scheduled sync: while the "scheduledSync" settings are enabled, every
// enabled linked source is synced at the minutes the schedule names, each run
// written as one JSON line of "sync-schedule.log" (the last 500 kept),
// announced by a desktop notice and summed up on stderr.
//
// The settings are read afresh in every cycle, so enabling, disabling or a new
// expression takes effect at the next wake-up without a restart. The clock
// and the sleep are services, so tests drive the loop on their own time.
//
// Thread-safety: one ScheduledSync runs one loop; is_schedule_due and
// run_once may be called from any thread. The last run minute has its own
// mutex, held only to compare and store the key; an atomic flag keeps two
// runs from syncing at once (the second one only logs).
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/record.hpp"
#include "base/result.hpp"
#include "lib/settings_parts.hpp"
#include "records/context_records.hpp"
#include "sync_schedule/cron.hpp"

namespace tolvaranix::scheduled_sync {

// A link as the store holds it after a run.
struct LinkSyncResult {
    std::string link_id;
    std::string path;
    std::string status;
    std::optional<std::string> last_sync_at;
    std::optional<std::string> error;
};

struct ScheduledSyncRun {
    std::string started_at;
    std::string finished_at;
    std::string cron;
    std::uint32_t links_total = 0;
    std::uint32_t links_ok = 0;
    std::uint32_t links_error = 0;
    std::vector<LinkSyncResult> links;
};

inline auto json_record(json::Tag<LinkSyncResult>) {
    return json::record<LinkSyncResult>(
        "LinkSyncResult", json::field("linkId", &LinkSyncResult::link_id), json::field("path", &LinkSyncResult::path),
        json::field("status", &LinkSyncResult::status), json::field("lastSyncAt", &LinkSyncResult::last_sync_at),
        json::field("error", &LinkSyncResult::error));
}

inline auto json_record(json::Tag<ScheduledSyncRun>) {
    return json::record<ScheduledSyncRun>(
        "ScheduledSyncRun", json::field("startedAt", &ScheduledSyncRun::started_at),
        json::field("finishedAt", &ScheduledSyncRun::finished_at), json::field("cron", &ScheduledSyncRun::cron),
        json::field("linksTotal", &ScheduledSyncRun::links_total),
        json::field("linksOk", &ScheduledSyncRun::links_ok),
        json::field("linksError", &ScheduledSyncRun::links_error), json::field("links", &ScheduledSyncRun::links));
}

struct ScheduledSyncTimings {
    std::chrono::seconds disabled_wait{60};
    std::chrono::seconds invalid_wait{300};
    std::chrono::seconds min_wait{30};
    std::chrono::seconds max_wait{86400};
};

struct ScheduledSyncServices {
    std::function<lib::ScheduledSyncSettings()> get_scheduled_sync;
    std::function<std::filesystem::path()> log_path;
    std::function<Result<std::vector<records::ContextLink>>()> list_all_context_links;
    std::function<Status(std::string_view link_id)> sync_link;
    // The notice titled "Indexation terminée", with this body.
    std::function<void(std::string_view body)> notify;
    // One line to stderr (the line feed is added here).
    std::function<void(std::string_view line)> warn;
    std::function<std::chrono::system_clock::time_point()> now;
    // False when the stop was asked during the wait.
    std::function<bool(std::chrono::seconds, std::stop_token)> sleep;
    ScheduledSyncTimings timings{};
};

// The settings getters, the host's store listing, the desktop notice, stderr,
// the system clock and the runtime sleep; the link sync is the caller's.
ScheduledSyncServices default_scheduled_sync_services();

// The notice of a run: every link up to date, its failures, and the links
// it passed over because a sync of theirs was already running.
std::string scheduled_run_notice(std::size_t failed, std::size_t passed_over);

// "2025-03-09T03:00": the local minute, zero-padded.
std::string minute_key(const sync_schedule::LocalDateTime& at);

// Appends the run as one compact line, then keeps the last 500 lines. Every
// failure is dropped; a log that is not UTF-8 is left as it is.
void append_sync_schedule_log(const std::filesystem::path& path, const ScheduledSyncRun& run);
inline constexpr std::size_t sync_log_max_lines = 500;

class ScheduledSync {
public:
    explicit ScheduledSync(ScheduledSyncServices services);

    // Cycles until the stop is asked.
    void run_loop(std::stop_token stop);
    // One cycle: reads the settings, runs a due minute, answers the wait.
    std::chrono::seconds run_cycle();
    // True once per matching local minute: the minute is then taken.
    bool is_schedule_due(const sync_schedule::CronSchedule& schedule);
    // Syncs the enabled links (unless a run already does), logs and notifies.
    void run_once();

private:
    std::vector<records::ContextLink> enabled_links();
    void warn(std::string_view line);

    ScheduledSyncServices services_;
    std::mutex minute_mutex_;
    std::optional<std::string> last_scheduled_minute_;  // guards: minute_mutex_
    std::atomic<bool> run_active_{false};
};

}  // namespace tolvaranix::scheduled_sync

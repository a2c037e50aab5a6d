// A link sync that no job runs (a window command's link) told to the window
// as a job's sync is told: "background-job-update" events of a running
// "context.sync" of the link, "Indexation en cours…" as soon as the link is
// stored, then "Indexation : done / total" at most once per period (the first
// and the last count always), then one update with the end ("done" or
// "error" with its text) and "background-job-done" on success, so that the
// view drops the count and reads the lists again. Nothing is registered:
// there is no job to list or cancel.
//
// Thread-safety: one sync at a time, on one thread (the syncing one).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "records/job_records.hpp"

namespace tolvaranix::jobs {

inline constexpr std::chrono::milliseconds kSyncProgressPeriod{250};

class LinkSyncProgress {
public:
    using Emit = std::function<void(std::string_view event, const records::BackgroundJob& job)>;
    using Now = std::function<std::chrono::steady_clock::time_point()>;

    // `emit` may be empty (nothing is told); `now` empty: the steady clock.
    explicit LinkSyncProgress(Emit emit, std::chrono::milliseconds period = kSyncProgressPeriod, Now now = {});

    // The link is stored and its sync begins.
    void started(std::string link_id);
    // Files handled so far out of those collected (the sync's own report).
    void report(std::uint32_t done, std::uint32_t total);
    // The sync's outcome; ends this link's reports.
    void ended(const Status& outcome);

private:
    void send(std::string_view status, std::string message, std::uint8_t progress);

    Emit emit_;
    std::chrono::milliseconds period_;
    Now now_;
    std::string job_id_;
    std::optional<std::string> link_id_;
    std::optional<std::chrono::steady_clock::time_point> last_;
};

}  // namespace tolvaranix::jobs

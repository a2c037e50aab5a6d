#include "jobs/link_sync_progress.hpp"

#include <algorithm>
#include <utility>

#include <fmt/format.h>

#include "base/uuid.hpp"
#include "records/job_records.hpp"

namespace tolvaranix::jobs {

namespace {

// As a job's link sync: the first tenth is the preparation, 100 only the end.
constexpr std::uint8_t kSyncFrom = 10;

}  // namespace

LinkSyncProgress::LinkSyncProgress(Emit emit, std::chrono::milliseconds period, Now now)
    : emit_(std::move(emit)), period_(period), now_(std::move(now)) {
    if (!now_) now_ = [] { return std::chrono::steady_clock::now(); };
}

void LinkSyncProgress::send(std::string_view status, std::string message, std::uint8_t progress) {
    if (!emit_ || !link_id_) return;
    records::BackgroundJob job;
    job.id = job_id_;
    job.kind = std::string(records::job_kind_text(records::JobKind::context_sync));
    job.status = std::string(status);
    job.message = std::move(message);
    job.progress = progress;
    job.link_id = link_id_;
    emit_("background-job-update", job);
    if (status == "done") emit_("background-job-done", job);
}

void LinkSyncProgress::started(std::string link_id) {
    link_id_ = std::move(link_id);
    job_id_ = base::new_uuid_v4();
    last_.reset();
    send("running", "Indexation en cours…", kSyncFrom);
}

void LinkSyncProgress::report(std::uint32_t done, std::uint32_t total) {
    if (!link_id_ || total == 0) return;
    const auto now = now_();
    const bool edge = done == 0 || done >= total;
    if (!edge && last_ && now - *last_ < period_) return;
    last_ = now;
    const std::uint64_t span = 99u - kSyncFrom;
    const auto progress = static_cast<std::uint8_t>(kSyncFrom + span * std::min(done, total) / total);
    send("running", fmt::format("Indexation : {} / {}", done, total), progress);
}

void LinkSyncProgress::ended(const Status& outcome) {
    if (!link_id_) return;
    if (outcome) send("done", "Indexation terminée", 100);
    else send("error", outcome.error(), 0);
    link_id_.reset();
}

}  // namespace tolvaranix::jobs

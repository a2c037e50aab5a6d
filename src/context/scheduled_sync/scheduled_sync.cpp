#include "context/scheduled_sync/scheduled_sync.hpp"

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <utility>

#include <fmt/format.h>

#include "activity/notifications.hpp"
#include "base/fs.hpp"
#include "base/runtime/runtime.hpp"
#include "base/time.hpp"
#include "base/unicode.hpp"
#include "context/store/host_store.hpp"
#include "context/store/links.hpp"
#include "lib/settings_store.hpp"

namespace tolvaranix::scheduled_sync {

namespace fs = std::filesystem;
using namespace std::chrono;
using sync_schedule::CronSchedule;

ScheduledSyncServices default_scheduled_sync_services() {
    ScheduledSyncServices s;
    s.get_scheduled_sync = lib::get_scheduled_sync;
    s.log_path = lib::sync_schedule_log_path;
    s.list_all_context_links = [] { return store::list_all_context_links(store::host_context_store()); };
    s.notify = [](std::string_view body) {
        activity::show_desktop_notification(activity::NotificationKind::indexing_done, body);
    };
    s.warn = [](std::string_view line) { fmt::print(stderr, "{}\n", line); };
    s.now = [] { return system_clock::now(); };
    s.sleep = [](seconds d, std::stop_token stop) { return runtime::sleep_for(d, std::move(stop)); };
    return s;
}

std::string minute_key(const sync_schedule::LocalDateTime& at) {
    return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}", at.year, at.month, at.day, at.hour, at.minute);
}

void append_sync_schedule_log(const fs::path& path, const ScheduledSyncRun& run) {
    std::error_code ec;
    fs::create_directories(path.parent_path(), ec);
    {
        std::ofstream out(path, std::ios::binary | std::ios::app);
        if (!out) return;
        out << json::write_record(run) << '\n';
        if (!out.flush()) return;
    }
    auto text = base::read_file(path);
    if (!text || !base::is_valid_utf8(*text)) return;

    std::vector<std::string_view> lines;
    std::string_view rest = *text;
    while (!rest.empty()) {
        const auto end = rest.find('\n');
        std::string_view line = rest.substr(0, end);
        if (end != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
        lines.push_back(line);
        rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    }
    if (lines.size() <= sync_log_max_lines) return;
    std::string kept;
    for (auto it = lines.end() - sync_log_max_lines; it != lines.end(); ++it) {
        kept.append(*it);
        kept.push_back('\n');
    }
    (void)base::write_file_atomic(path, kept);
}

ScheduledSync::ScheduledSync(ScheduledSyncServices services) : services_(std::move(services)) {}

void ScheduledSync::warn(std::string_view line) {
    if (services_.warn) services_.warn(line);
}

void ScheduledSync::run_loop(std::stop_token stop) {
    while (!stop.stop_requested()) {
        if (!services_.sleep(run_cycle(), stop)) return;
    }
}

seconds ScheduledSync::run_cycle() {
    const auto& t = services_.timings;
    const lib::ScheduledSyncSettings settings = services_.get_scheduled_sync();
    if (!settings.enabled) return t.disabled_wait;
    auto schedule = sync_schedule::parse_cron(settings.cron);
    if (!schedule) {
        warn(fmt::format("Sync planifiée — cron invalide : {}", schedule.error()));
        return t.invalid_wait;
    }
    const auto now = sync_schedule::to_local(services_.now());
    if (is_schedule_due(*schedule)) run_once();

    // The next matching minute after the one of `now` (taken before the run):
    // the minute just run never counts again.
    const auto next = sync_schedule::next_cron_run(*schedule, now);
    const auto target = next ? next->instant : now.instant + hours(24);
    const auto wait = std::chrono::ceil<seconds>(target - services_.now());
    return std::clamp(wait, t.min_wait, t.max_wait);
}

std::string scheduled_run_notice(std::size_t failed, std::size_t passed_over) {
    if (passed_over == 0) {
        return failed == 0 ? std::string("Toutes les sources liées sont à jour.")
                           : fmt::format("Synchronisation terminée avec {} erreur(s).", failed);
    }
    const std::string skipped = fmt::format("{} lien(s) ignoré(s) : synchronisation déjà en cours.", passed_over);
    if (failed == 0) return skipped + " Les autres sources liées sont à jour.";
    return fmt::format("Synchronisation terminée avec {} erreur(s). {}", failed, skipped);
}

bool ScheduledSync::is_schedule_due(const CronSchedule& schedule) {
    const auto now = sync_schedule::to_local(services_.now());
    if (!sync_schedule::cron_matches(schedule, now)) return false;
    std::string key = minute_key(now);
    std::lock_guard lock(minute_mutex_);
    if (last_scheduled_minute_ == key) return false;
    last_scheduled_minute_ = std::move(key);
    return true;
}

std::vector<records::ContextLink> ScheduledSync::enabled_links() {
    std::vector<records::ContextLink> links;
    if (services_.list_all_context_links) {
        if (auto listed = services_.list_all_context_links()) links = std::move(*listed);
    }
    std::erase_if(links, [](const records::ContextLink& l) { return !l.enabled; });
    return links;
}

void ScheduledSync::run_once() {
    ScheduledSyncRun run;
    run.cron = services_.get_scheduled_sync().cron;
    run.started_at = base::format_rfc3339(services_.now());

    if (!run_active_.exchange(true)) {
        std::size_t failed = 0;
        std::size_t passed_over = 0;
        for (const auto& link : enabled_links()) {
            if (!services_.sync_link) {
                ++failed;
                continue;
            }
            // A link some other sync holds right now is being brought up to
            // date: passed over, not a failure, and the notice says so.
            const Status synced = services_.sync_link(link.id);
            if (synced) continue;
            if (synced.error().is(ErrorKind::busy))
                ++passed_over;
            else
                ++failed;
        }
        run_active_.store(false);
        if (services_.notify) services_.notify(scheduled_run_notice(failed, passed_over));
    }

    for (auto& link : enabled_links()) {
        run.links.push_back(LinkSyncResult{std::move(link.id), std::move(link.path), std::move(link.last_sync_status),
                                           std::move(link.last_sync_at), std::move(link.last_sync_error)});
    }
    run.links_total = static_cast<std::uint32_t>(run.links.size());
    for (const auto& l : run.links) {
        if (l.status == "ready") ++run.links_ok;
        if (l.status == "error") ++run.links_error;
    }
    run.finished_at = base::format_rfc3339(services_.now());
    if (services_.log_path) append_sync_schedule_log(services_.log_path(), run);
    warn(fmt::format("Sync planifiée terminée — {} lien(s), {} ok, {} erreur(s)", run.links_total, run.links_ok,
                     run.links_error));
}

}  // namespace tolvaranix::scheduled_sync

/*
 * Starts and stops the two background threads of link sync, the scheduled loop and the folder
 * watcher. host_sync_service_parts() builds the callables, install_sync_service_parts() stores
 * them, and the first use of host_sync_services() moves them into a single starter, after which no
 * others are accepted. request_stop() only signals the threads, while stop(), also run by the
 * destructor, joins them.
 */
#include "context/watcher/sync_services.hpp"

#include <cstdio>
#include <memory>
#include <optional>
#include <utility>

#include <fmt/format.h>

#include "context/scheduled_sync/scheduled_sync.hpp"
#include "context/store/host_store.hpp"
#include "context/store/links.hpp"
#include "context/sync/collect_files.hpp"
#include "context/watcher/folder_watcher.hpp"
#include "lib/settings_store.hpp"

namespace tolvaranix::watcher {

SyncServiceStarter::SyncServiceStarter(SyncServiceParts parts) : parts_(std::move(parts)) {}

SyncServiceStarter::~SyncServiceStarter() { stop(); }

void SyncServiceStarter::start() {
    // The flag is not reset, so later calls do nothing, even after a stop.
    if (sync_services_started_.exchange(true)) return;
    // Runs before anything is queued or started here, so it meets no work from this start.
    if (parts_.recover_interrupted_work) parts_.recover_interrupted_work();
    if (stopping_.load()) return;
    if (parts_.queue_startup_sync_all) parts_.queue_startup_sync_all();
    std::lock_guard lock(threads_mutex_);
    // Checked again under the lock. request_stop() sets the flag before taking the same lock, so
    // either it is seen here or the new threads are seen there.
    if (stopping_.load()) return;
    if (!scheduled_loop_started_.exchange(true) && parts_.scheduled_sync_loop)
        scheduled_thread_ = std::jthread(parts_.scheduled_sync_loop);
    if (parts_.watch_linked_folders) watcher_thread_ = std::jthread(parts_.watch_linked_folders);
}

// Joins with threads_mutex_ held, so neither of the two threads may call it. A second call finds
// nothing joinable.
void SyncServiceStarter::stop() {
    std::lock_guard lock(threads_mutex_);
    for (auto* t : {&scheduled_thread_, &watcher_thread_}) {
        if (!t->joinable()) continue;
        t->request_stop();
        t->join();
    }
}

void SyncServiceStarter::request_stop() {
    stopping_.store(true);
    std::lock_guard lock(threads_mutex_);
    for (auto* t : {&scheduled_thread_, &watcher_thread_})
        if (t->joinable()) t->request_stop();
}

namespace {

std::mutex parts_mutex;
std::optional<SyncServiceParts> installed_parts;  // guards: parts_mutex
bool services_made = false;                       // guards: parts_mutex

SyncServiceStarter& host_sync_services() {
    // Made once; stopped and joined when the process exits.
    static SyncServiceStarter services([] {
        std::lock_guard lock(parts_mutex);
        services_made = true;
        // Without installed parts the callables are empty, and start() skips each of them.
        return installed_parts ? std::move(*installed_parts) : SyncServiceParts{};
    }());
    return services;
}

}  // namespace

// A second call before first use replaces the earlier parts.
bool install_sync_service_parts(SyncServiceParts parts) {
    std::lock_guard lock(parts_mutex);
    if (services_made) return false;
    installed_parts = std::move(parts);
    return true;
}

void start_sync_services() { host_sync_services().start(); }

// Called before any start, this makes the starter too: later parts are refused, and a later
// start() runs only the recovery step.
void stop_sync_services() { host_sync_services().request_stop(); }

SyncServiceParts host_sync_service_parts(std::function<Status(std::string_view link_id)> sync_link,
                                         std::function<void()> emit_host_status, QueueSyncJob queue_sync_job) {
    SyncServiceParts parts;
    parts.queue_startup_sync_all = [queue_sync_job] { queue_sync_job(std::nullopt); };

    auto schedule_services = scheduled_sync::default_scheduled_sync_services();
    schedule_services.sync_link = sync_link;
    // Shared because std::function needs copyable captures; the lambda keeps the object alive.
    auto schedule = std::make_shared<scheduled_sync::ScheduledSync>(std::move(schedule_services));
    parts.scheduled_sync_loop = [schedule](std::stop_token stop) { schedule->run_loop(std::move(stop)); };

    // Read once, so later changes of the settings do not reach this watcher.
    const lib::WatchLimits limits = lib::load_watch_limits();
    WatcherServices watch;
    watch.list_all_context_links = [] { return store::list_all_context_links(store::host_context_store()); };
    watch.queue_link_sync = [queue_sync_job](const std::string& link_id) { queue_sync_job(link_id); };
    watch.debounce_ms = [limits] { return limits.sync_debounce_ms; };
    watch.max_scan_depth = limits.max_scan_depth;
    watch.emit_host_status = std::move(emit_host_status);
    watch.warn = [](std::string_view line) { fmt::print(stderr, "{}\n", line); };
    watch.change_matters = [kinds = sync::FileKinds::for_host()](const records::ContextLink& link,
                                                                 const std::filesystem::path& path, bool folder) {
        return sync::change_reaches_link(link, path, folder, kinds);
    };
    auto watcher = std::make_shared<FolderWatcher>(std::move(watch));
    // A raw pointer: the watcher lives as long as a copy of the lambda below, and its destructor
    // clears the pointer.
    set_reported_watcher(watcher.get());
    parts.watch_linked_folders = [watcher](std::stop_token stop) { watcher->run(std::move(stop)); };
    return parts;
}

}  // namespace tolvaranix::watcher

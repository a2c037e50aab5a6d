// The start of the sync services: a sync of all linked sources, the scheduled
// sync loop and the folder watcher, started once per process however often
// the background services are (re)started.
//
// The loop and the watcher each get a thread of their own (they wait for
// hours, so they must not hold a pool thread); both end when the stop is
// asked, which the destructor does and waits for.
//
// Thread-safety: start() may be called from any thread, at the same time too.
#pragma once

#include <atomic>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <stop_token>
#include <string_view>
#include <thread>

#include "base/result.hpp"

namespace tolvaranix::watcher {

struct SyncServiceParts {
    // Work an ended process left half done (links "syncing", uploads
    // "indexing") set back; run first. The start-up runs it too: the two
    // calls share one run.
    std::function<void()> recover_interrupted_work;
    // start_job with "context.syncAll"; the id is dropped.
    std::function<void()> queue_startup_sync_all;
    std::function<void(std::stop_token)> scheduled_sync_loop;
    std::function<void(std::stop_token)> watch_linked_folders;
};

class SyncServiceStarter {
public:
    explicit SyncServiceStarter(SyncServiceParts parts);
    ~SyncServiceStarter();
    SyncServiceStarter(const SyncServiceStarter&) = delete;
    SyncServiceStarter& operator=(const SyncServiceStarter&) = delete;

    // The first call sets back interrupted work, then starts the three
    // services; later calls do nothing.
    void start();
    // Asks both threads to stop and waits for them.
    void stop();
    // The quit: both threads are asked to stop, not waited for, and a start
    // from then on starts nothing.
    void request_stop();

private:
    SyncServiceParts parts_;
    std::atomic<bool> sync_services_started_{false};
    std::atomic<bool> scheduled_loop_started_{false};
    std::atomic<bool> stopping_{false};
    std::mutex threads_mutex_;
    std::jthread scheduled_thread_;  // guards: threads_mutex_
    std::jthread watcher_thread_;    // guards: threads_mutex_
};

// The host's services: install the parts once at start-up, then
// start_sync_services() is what the start of the background services calls.
bool install_sync_service_parts(SyncServiceParts parts);
void start_sync_services();
// The host's quit: the scheduled loop and the watcher are asked to stop, and
// no start-up sync is queued from then on. Not waited for: the syncs they
// run stop at their next file and the exit keeps its deadline.
void stop_sync_services();

// How the services hand a sync to the job runner above them: one link's
// ("context.sync"), or every link's when none is named ("context.syncAll").
using QueueSyncJob = std::function<void(std::optional<std::string> link_id)>;

// The product's parts: the start-up sync and the watcher's syncs through
// `queue_sync_job`, the scheduled sync and the watcher on the host's store
// and settings. The link sync and the host status come from the caller.
SyncServiceParts host_sync_service_parts(std::function<Status(std::string_view link_id)> sync_link,
                                         std::function<void()> emit_host_status, QueueSyncJob queue_sync_job);

}  // namespace tolvaranix::watcher

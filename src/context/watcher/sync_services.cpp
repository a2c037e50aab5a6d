#include "context/watcher/sync_services.hpp"

#include <optional>
#include <utility>

namespace tolvaranix::watcher {

SyncServiceStarter::SyncServiceStarter(SyncServiceParts parts) : parts_(std::move(parts)) {}

SyncServiceStarter::~SyncServiceStarter() { stop(); }

void SyncServiceStarter::start() {
    if (sync_services_started_.exchange(true)) return;
    if (parts_.queue_startup_sync_all) parts_.queue_startup_sync_all();
    std::lock_guard lock(threads_mutex_);
    if (!scheduled_loop_started_.exchange(true) && parts_.scheduled_sync_loop)
        scheduled_thread_ = std::jthread(parts_.scheduled_sync_loop);
    if (parts_.watch_linked_folders) watcher_thread_ = std::jthread(parts_.watch_linked_folders);
}

void SyncServiceStarter::stop() {
    std::lock_guard lock(threads_mutex_);
    for (auto* t : {&scheduled_thread_, &watcher_thread_}) {
        if (!t->joinable()) continue;
        t->request_stop();
        t->join();
    }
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
        return installed_parts ? std::move(*installed_parts) : SyncServiceParts{};
    }());
    return services;
}

}  // namespace

bool install_sync_service_parts(SyncServiceParts parts) {
    std::lock_guard lock(parts_mutex);
    if (services_made) return false;
    installed_parts = std::move(parts);
    return true;
}

void start_sync_services() { host_sync_services().start(); }

}  // namespace tolvaranix::watcher

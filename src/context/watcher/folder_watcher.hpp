// The folder watcher: watches the path of every enabled link and queues the
// link's sync once the changes under it have been quiet for the debounce, or
// once its first change waited WatcherTimings::max_wait, however often its
// files change: a busy file never holds a link back. Changes to paths the
// sync would not take (a log, a download under way, an editor's side file)
// are not changes of the link. A link enabled again is queued the same way,
// for what changed while it was paused; so is a link whose folder is watched
// again after its watch went (the folder removed, moved away or unmounted,
// then back).
// It syncs nothing itself; the job registry de-duplicates what it queues.
//
// Links whose tree does not fit the watch limit fall back to a periodic scan
// (a fingerprint of names, sizes and times within the scan limits); the host
// status tells the user so through watch_fallback_note(), and of the links
// whose folder cannot be watched now (missing), watched again once it is back.
//
// Thread-safety: run() is the body of one thread; stop() and the fallback
// queries may be called from any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "context/watcher/inotify_tree.hpp"
#include "records/context_records.hpp"
#include "records/conversions.hpp"

namespace tolvaranix::watcher {

struct WatcherTimings {
    std::chrono::milliseconds receive_timeout{5000};
    // How often a link on the fallback is scanned.
    std::chrono::milliseconds scan_period{60000};
    InotifyLimits limits{};
    // The longest a link's first pending change waits for its sync.
    std::chrono::milliseconds max_wait{30000};
};

struct WatcherServices {
    std::function<Result<std::vector<records::ContextLink>>()> list_all_context_links;
    // Queues a "context.sync" job for the link (the answer is not needed).
    std::function<void(const std::string& link_id)> queue_link_sync;
    // Debounce and scan limits, read once when the watcher starts.
    std::function<std::uint64_t()> debounce_ms;
    std::uint32_t max_scan_depth = 8;
    std::uint32_t max_scan_entries = 50000;
    std::function<void()> emit_host_status;
    std::function<void(std::string_view line)> warn;
    // Whether a change at `path`, below the link's watched folder (a folder
    // when `folder`), may change what a sync of the link takes; empty: every
    // change may. A change of the watched folder itself always does.
    std::function<bool(const records::ContextLink& link, const std::filesystem::path& path, bool folder)>
        change_matters;
};

class FolderWatcher {
public:
    FolderWatcher(WatcherServices services, WatcherTimings timings = {});
    ~FolderWatcher();

    // Watches until the stop is asked; at once when inotify cannot be had.
    void run(std::stop_token stop);

    // Paths of the links scanned instead of watched, by path.
    std::vector<std::string> fallback_link_paths() const;
    // Paths of the enabled links whose folder is not watched now (missing, or
    // not a folder that can be watched), by path.
    std::vector<std::string> unwatched_link_paths() const;

private:
    struct Polled {
        std::string path;
        std::filesystem::path root;
        std::optional<std::uint64_t> fingerprint;
    };

    // A link as its watched path knows it; `file` is a file link's own path.
    struct WatchedLink {
        std::string id;
        std::string path;
        std::optional<std::filesystem::path> file;
        records::ContextLink record;
    };

    void refresh_link_watches();
    void note_change(const std::string& link_id, std::chrono::steady_clock::time_point now);
    std::vector<std::string> find_links_for_path(const std::filesystem::path& changed, bool folder) const;
    void fall_back(const std::string& link_id, const std::string& path, const std::filesystem::path& root);
    void scan_polled_links(std::chrono::steady_clock::time_point now);
    std::uint64_t fingerprint(const std::filesystem::path& root) const;

    WatcherServices services_;
    WatcherTimings timings_;
    std::unique_ptr<InotifyTree> tree_;  // the watcher thread's alone
    std::map<std::filesystem::path, std::vector<WatchedLink>> watched_link_paths_;
    records::WatcherChangeMap pending_link_changes_;  // the last change of each pending link
    records::WatcherChangeMap first_link_changes_;    // the first, of the same links
    std::chrono::steady_clock::time_point last_refresh_{};
    std::set<std::string> paused_link_ids_;  // disabled at the last listing
    std::chrono::steady_clock::time_point next_scan_{};

    mutable std::mutex polled_mutex_;
    std::map<std::string, Polled> polled_;  // link id -> scan state; guards: polled_mutex_
    std::map<std::string, std::string> unwatched_;  // link id -> path; guards: polled_mutex_
};

// The line the host status shows while some links are scanned instead of
// watched, or not watched until their folder is back; none while every link
// is watched (or no watcher runs).
std::optional<std::string> watch_fallback_note();
// The watcher the note reads; the sync services start sets it.
void set_reported_watcher(const FolderWatcher* watcher);

}  // namespace tolvaranix::watcher

// Recursive folder watching on inotify: one watch per folder of each watched
// tree, sub-folders added as they are created or moved in, watches dropped
// when their folder is removed or moved away, or when their tree is no longer
// wanted. A folder is watched once however many trees or refreshes name it.
// A root whose own watch went (its folder removed, moved away or unmounted)
// or whose path now names another folder (renamed back, made again, a disk
// mounted on it) is watched anew by the next watch_tree of it.
//
// The kernel caps the watches of a user (fs.inotify.max_user_watches, 8 192
// on older kernels); a tree that does not fit is given up whole and reported,
// so its owner can fall back to scanning it.
//
// Thread-safety: one thread uses a tree; only wake() may be called from
// another thread.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <limits>
#include <map>
#include <memory>
#include <set>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/result.hpp"
#include "base/unique_fd.hpp"

namespace tolvaranix::watcher {

struct InotifyLimits {
    // Our own bound below the kernel's; tests make it small.
    std::size_t max_watches = std::numeric_limits<std::size_t>::max();
};

enum class WatchOutcome {
    watched,
    watched_again,  // the root's watch had gone, or its path named another folder: what changed meanwhile was not seen
    missing,        // no folder at the path, or none that can be watched
    limit_reached,
};

struct TreeChanges {
    std::vector<std::filesystem::path> paths;           // in event order
    std::set<std::filesystem::path> folders;             // of paths, those the events named as folders
    std::vector<std::filesystem::path> overflowed_roots;  // trees given up for the limit
    bool woken = false;
};

class InotifyTree {
public:
    static Result<std::unique_ptr<InotifyTree>> create(InotifyLimits limits = {});
    InotifyTree(const InotifyTree&) = delete;
    InotifyTree& operator=(const InotifyTree&) = delete;

    // The folder and every folder below it (symbolic links not followed).
    // Watching a watched root again changes nothing.
    WatchOutcome watch_tree(const std::filesystem::path& root);
    // Drops the root's watches, except those another watched root covers.
    void unwatch_tree(const std::filesystem::path& root);
    const std::set<std::filesystem::path>& roots() const { return roots_; }

    // Waits up to `timeout` for events and answers the paths they name. A
    // lost-events signal from the kernel counts as a change of every root.
    TreeChanges read_changes(std::chrono::milliseconds timeout);
    // Ends a read_changes wait early; safe from any thread.
    void wake();

private:
    InotifyTree(base::UniqueFd inotify, base::UniqueFd wake, InotifyLimits limits);
    bool add_folder(const std::filesystem::path& folder);
    bool add_below(const std::filesystem::path& folder);
    void drop_below(const std::filesystem::path& folder);
    void forget_wd(int wd);
    const std::filesystem::path* root_of(const std::filesystem::path& path) const;
    void handle_new_folder(const std::filesystem::path& folder, TreeChanges& out);

    base::UniqueFd fd_;
    base::UniqueFd wake_fd_;
    InotifyLimits limits_;
    std::unordered_map<int, std::filesystem::path> by_wd_;
    std::map<std::filesystem::path, int> by_path_;
    std::set<std::filesystem::path> roots_;
    // Which folder (device, inode) each root's path named when it was watched.
    std::map<std::filesystem::path, std::pair<dev_t, ino_t>> root_folders_;
};

// True when `base` leads `path` by whole components ("/a/Docs" leads
// "/a/Docs/x.txt" and itself, not "/a/Docs2/x.txt").
bool path_leads(const std::filesystem::path& base, const std::filesystem::path& path);

}  // namespace tolvaranix::watcher

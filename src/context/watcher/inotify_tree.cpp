/*
 * Keeps one inotify watch per folder and turns the kernel's events back into paths. by_wd_ and
 * by_path_ mirror each other one to one and change together; roots_ says which trees are wanted,
 * and a root may stay there after its watch went, which is how the next watch_tree() knows to
 * watch it anew. read_changes() also maintains the watches, adding folders that appear and
 * dropping those that move away. An eventfd polled beside inotify lets wake() cut a wait short
 * from another thread.
 */
#include "context/watcher/inotify_tree.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <system_error>

#include <fmt/format.h>

#include "base/errno_text.hpp"

namespace tolvaranix::watcher {

namespace fs = std::filesystem;

namespace {

// IN_ONLYDIR makes the kernel refuse a path that is no folder. The two SELF events matter most for
// a root, whose parent may not be watched.
constexpr std::uint32_t watch_mask = IN_CREATE | IN_DELETE | IN_MODIFY | IN_CLOSE_WRITE | IN_MOVED_FROM |
                                     IN_MOVED_TO | IN_ATTRIB | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;

// Kernel pseudo file systems change all the time and are never indexed.
bool is_pseudo_root(const fs::path& p) {
    // Tested for folders found below a root or created later, not for the root itself. Whole
    // components count, so "/devices" is not taken for "/dev".
    static const std::array<fs::path, 3> pseudo = {"/proc", "/sys", "/dev"};
    return std::any_of(pseudo.begin(), pseudo.end(), [&](const fs::path& x) { return path_leads(x, p); });
}

}  // namespace

bool path_leads(const fs::path& base, const fs::path& path) {
    auto b = base.begin(), p = path.begin();
    for (; b != base.end(); ++b, ++p) {
        if (b->empty()) continue;  // a trailing separator
        // The end is tested before *p is read; a base longer than the path does not lead it.
        if (p == path.end() || *b != *p) return false;
    }
    return true;
}

Result<std::unique_ptr<InotifyTree>> InotifyTree::create(InotifyLimits limits) {
    // Non-blocking, so that the read loop in read_changes() ends when the queue is empty instead
    // of hanging there.
    base::UniqueFd fd(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
    if (fd.get() < 0) return fail(fmt::format("inotify indisponible : {}", base::errno_text()));
    base::UniqueFd wake(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
    if (wake.get() < 0) return fail(fmt::format("eventfd indisponible : {}", base::errno_text()));
    return std::unique_ptr<InotifyTree>(new InotifyTree(std::move(fd), std::move(wake), limits));
}

InotifyTree::InotifyTree(base::UniqueFd inotify, base::UniqueFd wake, InotifyLimits limits)
    : fd_(std::move(inotify)), wake_fd_(std::move(wake)), limits_(limits) {}

// False means only that a limit was hit, ours or the kernel's (ENOSPC). Other failures answer true
// without adding a watch, so a caller that needs this very folder must look in by_path_.
bool InotifyTree::add_folder(const fs::path& folder) {
    if (by_path_.contains(folder)) return true;
    if (by_wd_.size() >= limits_.max_watches) return false;
    const int wd = ::inotify_add_watch(fd_.get(), folder.c_str(), watch_mask);
    if (wd < 0) return errno != ENOSPC;  // gone or unreadable: nothing to watch there
    // The same folder under a second name keeps its first one.
    if (by_wd_.emplace(wd, folder).second) by_path_.emplace(folder, wd);
    return true;
}

// Walks with its own stack instead of recursion. On false, the watches added so far remain, and
// the caller has to drop them.
bool InotifyTree::add_below(const fs::path& folder) {
    std::vector<fs::path> pending{folder};
    while (!pending.empty()) {
        fs::path next = std::move(pending.back());
        pending.pop_back();
        // The watch comes before the listing: a sub-folder made in between is then either listed
        // or reported by an event. The other way round it could be missed.
        if (!add_folder(next)) return false;
        std::error_code ec;
        for (fs::directory_iterator it(next, ec), end; !ec && it != end; it.increment(ec)) {
            std::error_code type_ec;
            // symlink_status() does not follow links, so a link back up the tree cannot make the
            // walk endless.
            if (it->symlink_status(type_ec).type() != fs::file_type::directory) continue;
            if (!is_pseudo_root(it->path())) pending.push_back(it->path());
        }
    }
    return true;
}

WatchOutcome InotifyTree::watch_tree(const fs::path& root) {
    struct stat st {};
    if (::stat(root.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
        unwatch_tree(root);
        return WatchOutcome::missing;
    }
    // Device and inode together tell whether the path still names the same folder; after a rename
    // and a new folder of the same name, the path alone looks unchanged.
    const std::pair<dev_t, ino_t> folder{st.st_dev, st.st_ino};
    const bool known = roots_.contains(root);
    if (known) {
        if (by_path_.contains(root) && root_folders_[root] == folder) return WatchOutcome::watched;
        // What is left of the old folder's watches names another folder now.
        drop_below(root);
    }
    roots_.insert(root);
    root_folders_[root] = folder;
    if (!add_below(root)) {
        // Takes back the part of the tree that did fit, so a root is not left half watched.
        unwatch_tree(root);
        return WatchOutcome::limit_reached;
    }
    // add_folder() also answers true for a folder it could not watch, so the root's own watch is
    // checked here.
    if (!by_path_.contains(root)) {
        unwatch_tree(root);
        return WatchOutcome::missing;
    }
    return known ? WatchOutcome::watched_again : WatchOutcome::watched;
}

void InotifyTree::unwatch_tree(const fs::path& root) {
    // Erased first, or the root would count as covering its own folders below. With roots "/a" and
    // "/a/b", unwatching "/a" keeps the watches from "/a/b" down.
    roots_.erase(root);
    root_folders_.erase(root);
    std::vector<int> drop;
    for (const auto& [path, wd] : by_path_) {
        if (!path_leads(root, path)) continue;
        const bool kept = std::any_of(roots_.begin(), roots_.end(), [&](const fs::path& r) { return path_leads(r, path); });
        if (!kept) drop.push_back(wd);
    }
    for (int wd : drop) {
        ::inotify_rm_watch(fd_.get(), wd);
        forget_wd(wd);
    }
}

// Drops the watches whatever root covers them and leaves roots_ alone, unlike unwatch_tree(). The
// descriptors are collected first because forget_wd() erases from by_path_.
void InotifyTree::drop_below(const fs::path& folder) {
    std::vector<int> drop;
    for (const auto& [path, wd] : by_path_)
        if (path_leads(folder, path)) drop.push_back(wd);
    for (int wd : drop) {
        ::inotify_rm_watch(fd_.get(), wd);
        forget_wd(wd);
    }
}

void InotifyTree::forget_wd(int wd) {
    auto it = by_wd_.find(wd);
    // Normal after inotify_rm_watch: the kernel still sends IN_IGNORED for a watch already
    // forgotten here.
    if (it == by_wd_.end()) return;
    by_path_.erase(it->second);
    by_wd_.erase(it);
}

// The longest leading root wins. The pointer goes into roots_ and dies with that element.
const fs::path* InotifyTree::root_of(const fs::path& path) const {
    const fs::path* best = nullptr;
    for (const auto& r : roots_)
        if (path_leads(r, path) && (!best || r.native().size() > best->native().size())) best = &r;
    return best;
}

void InotifyTree::handle_new_folder(const fs::path& folder, TreeChanges& out) {
    if (is_pseudo_root(folder) || add_below(folder)) return;
    if (const fs::path* root = root_of(folder)) {
        // A copy, since unwatch_tree() erases the element that root points to.
        fs::path given_up = *root;
        unwatch_tree(given_up);
        out.overflowed_roots.push_back(std::move(given_up));
    }
}

TreeChanges InotifyTree::read_changes(std::chrono::milliseconds timeout) {
    TreeChanges out;
    std::array<pollfd, 2> fds{{{fd_.get(), POLLIN, 0}, {wake_fd_.get(), POLLIN, 0}}};
    const int ready = ::poll(fds.data(), fds.size(), static_cast<int>(timeout.count()));
    // A timeout and a failed or interrupted poll both answer no changes; the caller just waits
    // again.
    if (ready <= 0) return out;
    if (fds[1].revents & POLLIN) {
        std::uint64_t n = 0;
        // Reading resets the counter; left as it is, it would end each later wait at once.
        while (::read(wake_fd_.get(), &n, sizeof n) > 0) {
        }
        out.woken = true;
    }
    if (!(fds[0].revents & POLLIN)) return out;

    alignas(inotify_event) std::array<char, 64 * 1024> buffer;
    for (;;) {
        const ssize_t got = ::read(fd_.get(), buffer.data(), buffer.size());
        if (got <= 0) break;
        for (ssize_t at = 0; at < got;) {
            const auto* ev = reinterpret_cast<const inotify_event*>(buffer.data() + at);
            // Advanced before the branches that continue. len covers the name with its padding, so
            // an event with len 16 takes 32 bytes.
            at += static_cast<ssize_t>(sizeof(inotify_event) + ev->len);
            // Handled before the lookup, because a lost-events signal belongs to no watch.
            if (ev->mask & IN_Q_OVERFLOW) {
                out.paths.insert(out.paths.end(), roots_.begin(), roots_.end());
                continue;
            }
            if (ev->mask & IN_IGNORED) {
                forget_wd(ev->wd);
                continue;
            }
            auto dir = by_wd_.find(ev->wd);
            // Events of a dropped watch may still be queued. After a rename inside a tree, the old
            // watch's IN_MOVE_SELF ends here and leaves the new watch alone.
            if (dir == by_wd_.end()) continue;
            // A copy, because the drops below may erase the map entry it comes from.
            const fs::path path = ev->len > 0 ? dir->second / ev->name : dir->second;
            if (ev->mask & IN_ISDIR) {
                out.folders.insert(path);
                if (ev->mask & (IN_CREATE | IN_MOVED_TO)) handle_new_folder(path, out);
                // A watch follows the folder, not its name. Without the drop, adding the folder
                // under its new name would return the same descriptor and keep the old path.
                if (ev->mask & IN_MOVED_FROM) drop_below(path);
            }
            if (ev->mask & IN_MOVE_SELF) {
                out.paths.push_back(path);
                drop_below(fs::path(path));  // its name here is stale now
                continue;
            }
            out.paths.push_back(path);
        }
    }
    return out;
}

void InotifyTree::wake() {
    // The count stays until it is read, so a wake that comes before the poll is not lost.
    const std::uint64_t one = 1;
    (void)!::write(wake_fd_.get(), &one, sizeof one);
}

}  // namespace tolvaranix::watcher

/*
 * Turns file changes into queued link syncs. run() waits on an InotifyTree, maps each changed path
 * to the links that hold it, and stamps those links in two maps, one for the last change and one
 * for the first; a link leaves both when its sync is queued. Refreshes compare the enabled links
 * with the watched trees and sort them into watched, polled and missing ones. polled_ and
 * unwatched_ are also read by other threads, through the queries behind watch_fallback_note(), and
 * so need polled_mutex_; the rest of the changing state belongs to the thread in run().
 */
#include "context/watcher/folder_watcher.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <set>
#include <system_error>
#include <utility>

#include <fmt/format.h>
#include <fmt/ranges.h>

namespace tolvaranix::watcher {

namespace fs = std::filesystem;
using namespace std::chrono;

namespace {

std::atomic<const FolderWatcher*> reported{nullptr};

// The folder a link's changes show up in: a file link's parent folder.
std::optional<fs::path> watched_path_of(const std::string& link_path) {
    fs::path p = fs::path(link_path).lexically_normal();
    if (p.has_relative_path() && !p.has_filename()) p = p.parent_path();  // "/a/b/" -> "/a/b"
    std::error_code ec;
    // status() follows symbolic links, so a link to a folder counts as that folder. A path that is
    // absent or cannot be examined gives nullopt, and the refresh then lists its link as missing.
    const auto st = fs::status(p, ec);
    if (ec || !fs::exists(st)) return std::nullopt;
    // Watches sit on folders only, so "/a/b/x.txt" is heard through "/a/b".
    if (fs::is_regular_file(st) && p.has_parent_path()) return p.parent_path();
    return p;
}

// Folds the bytes into h one by one, wrapping modulo 2^64. Each step builds on the one before, so
// the order of the bytes counts too.
void mix(std::uint64_t& h, const void* data, std::size_t size) {
    const auto* b = static_cast<const unsigned char*>(data);
    for (std::size_t i = 0; i < size; ++i) h = (h ^ b[i]) * 1099511628211ull;
}

}  // namespace

FolderWatcher::FolderWatcher(WatcherServices services, WatcherTimings timings)
    : services_(std::move(services)), timings_(timings) {}

FolderWatcher::~FolderWatcher() {
    const FolderWatcher* self = this;
    // Clears the pointer only while it still names this watcher; one reported later stays.
    reported.compare_exchange_strong(self, nullptr);
}

void FolderWatcher::run(std::stop_token stop) {
    auto tree = InotifyTree::create(timings_.limits);
    if (!tree) return;  // the host goes on without folder watching
    tree_ = std::move(*tree);
    // Ends the wait in read_changes() at once on a stop, which would otherwise last up to
    // receive_timeout. The callback holds a raw pointer, so tree_ must be set before it and
    // outlive it; as a local it goes when run() returns, before the member.
    std::stop_callback wake(stop, [t = tree_.get()] { t->wake(); });

    refresh_link_watches();
    const std::uint64_t debounce = services_.debounce_ms ? services_.debounce_ms() : 3000;
    while (!stop.stop_requested()) {
        // Due links are looked at only after a wait ends. With the defaults, a lone change at 0 s
        // with a 3 s debounce is queued when the next wait times out, at about 5 s.
        const TreeChanges changes = tree_->read_changes(timings_.receive_timeout);
        const auto now = steady_clock::now();
        for (const auto& path : changes.paths)
            for (const std::string& link : find_links_for_path(path, changes.folders.contains(path)))
                note_change(link, now);
        // The tree has already dropped these roots, so their links would hear nothing more unless
        // they are polled from here on.
        for (const auto& root : changes.overflowed_roots) {
            if (auto it = watched_link_paths_.find(root); it != watched_link_paths_.end())
                for (const WatchedLink& link : it->second) fall_back(link.id, link.path, root);
        }
        scan_polled_links(now);

        auto due = records::collect_settled_link_ids(pending_link_changes_, now, debounce);
        // Catches links that never get quiet: a file written every second keeps resetting a 3 s
        // debounce, but its first change is 30 s old at some point and the link is queued then.
        // The find keeps a link that is also settled from being queued twice.
        for (const auto& [id, first] : first_link_changes_)
            if (now - first >= timings_.max_wait && std::find(due.begin(), due.end(), id) == due.end())
                due.push_back(id);
        // Both entries go together. A first change left behind would make the link due again on
        // each turn once max_wait had passed.
        for (const auto& id : due) {
            pending_link_changes_.erase(id);
            first_link_changes_.erase(id);
            if (services_.queue_link_sync) services_.queue_link_sync(id);
        }
        // Idle, after each wait; while changes come, at most once a wait, so
        // new links and folders back are watched meanwhile too.
        const bool idle = changes.paths.empty() && pending_link_changes_.empty();
        if (idle || now - last_refresh_ >= timings_.receive_timeout) refresh_link_watches();
    }
}

// Overwrites the last change but keeps the first, as try_emplace leaves an existing entry alone.
// Both maps thus hold the same links.
void FolderWatcher::note_change(const std::string& link_id, steady_clock::time_point now) {
    pending_link_changes_[link_id] = now;
    first_link_changes_.try_emplace(link_id, now);
}

void FolderWatcher::refresh_link_watches() {
    // Set before the listing, so a failed one is not repeated on each turn while changes stream
    // in.
    last_refresh_ = steady_clock::now();
    watched_link_paths_.clear();
    if (!services_.list_all_context_links) return;
    auto links = services_.list_all_context_links();
    if (!links) return;  // watches stay; events find no link until a listing works

    // Every link of a watched path hears its changes: two file links of one
    // folder, or a folder link and a link nested inside it.
    std::map<fs::path, std::vector<WatchedLink>> wanted;
    // A link enabled again missed what changed while it was paused: it is
    // queued like a change, and its sync reads only what changed.
    std::set<std::string> paused;
    // Enabled links whose folder is not watched after this refresh.
    std::map<std::string, std::string> missing;
    const auto now = steady_clock::now();
    for (const auto& link : *links) {
        if (!link.enabled) {
            paused.insert(link.id);
            continue;
        }
        // paused_link_ids_ still holds the previous successful listing here; it is replaced near
        // the end of the refresh.
        if (paused_link_ids_.contains(link.id)) note_change(link.id, now);
        auto root = watched_path_of(link.path);
        if (!root) {
            // A missing link stays out of `wanted`, so the steps below also drop its polling and,
            // if no other link needs it, its tree.
            missing.emplace(link.id, link.path);
            continue;
        }
        WatchedLink watched{link.id, link.path, std::nullopt, link};
        if (fs::path p = fs::path(link.path).lexically_normal(); p != *root) watched.file = std::move(p);
        wanted[*root].push_back(std::move(watched));
    }
    const auto wants = [&](const fs::path& root, const std::string& id) {
        auto it = wanted.find(root);
        return it != wanted.end() &&
               std::any_of(it->second.begin(), it->second.end(), [&](const WatchedLink& l) { return l.id == id; });
    };

    {
        std::lock_guard lock(polled_mutex_);
        // Polling ends when a link is gone, disabled, missing or now leads to another folder. In
        // the last case it counts as unpolled below and gets a new try at a real watch.
        std::erase_if(polled_, [&](const auto& kv) { return !wants(kv.second.root, kv.first); });
    }
    // Trees of links that went, were disabled or lost their folder.
    std::vector<fs::path> unwanted;
    // Collected first, because unwatch_tree() erases from the very set that roots() refers to.
    for (const auto& root : tree_->roots())
        if (!wanted.contains(root)) unwanted.push_back(root);
    for (const auto& root : unwanted) tree_->unwatch_tree(root);

    for (auto& [root, root_links] : wanted) {
        std::vector<const WatchedLink*> unpolled;
        {
            std::lock_guard lock(polled_mutex_);
            // A link on the fallback does not try for a watch again at each refresh, which would
            // walk a tree that is too large each time. A root with only polled links is skipped
            // whole.
            for (const WatchedLink& l : root_links)
                if (!polled_.contains(l.id)) unpolled.push_back(&l);
        }
        if (unpolled.empty()) continue;
        const WatchOutcome outcome = tree_->watch_tree(root);
        if (outcome == WatchOutcome::limit_reached) {
            // fall_back() locks polled_mutex_ itself, so the mutex must not be held here.
            for (const WatchedLink* l : unpolled) fall_back(l->id, l->path, root);
            continue;
        }
        for (const WatchedLink* l : unpolled) {
            // The path existed a moment ago but is no folder, cannot be watched, or has gone
            // since.
            if (outcome == WatchOutcome::missing) {
                missing.emplace(l->id, l->path);
                continue;
            }
            // A folder watched again: what changed while it was not went unseen.
            std::lock_guard lock(polled_mutex_);
            // unwatched_ is still the previous refresh's list, so a link found in it has just come
            // back. A link watched for the first time is in neither case and queues nothing.
            if (outcome == WatchOutcome::watched_again || unwatched_.contains(l->id)) note_change(l->id, now);
        }
    }
    watched_link_paths_ = std::move(wanted);
    paused_link_ids_ = std::move(paused);
    bool told;
    {
        std::lock_guard lock(polled_mutex_);
        told = missing != unwatched_;
        unwatched_ = std::move(missing);
    }
    // Called after the lock is released, since a status that asks for unwatched_link_paths() would
    // lock the same mutex again. It is told only when the set of missing links differs from the
    // last one.
    if (told && services_.emit_host_status) services_.emit_host_status();
}

std::vector<std::string> FolderWatcher::find_links_for_path(const fs::path& changed, bool folder) const {
    // Nested links all hold the changed file: each one is synced. A file link
    // only hears of its own file.
    std::vector<std::string> out;
    for (const auto& [root, root_links] : watched_link_paths_) {
        // With roots "/a" and "/a/b", a change of "/a/b/x" matches both, and the links of both are
        // answered.
        if (!path_leads(root, changed)) continue;
        // A change of the root itself skips change_matters for folder links. The roots that
        // read_changes() names after lost events reach them this way.
        const bool of_root = changed.lexically_normal() == root.lexically_normal();
        for (const WatchedLink& link : root_links) {
            if (link.file && *link.file != changed.lexically_normal()) continue;
            if (!link.file && !of_root && services_.change_matters &&
                !services_.change_matters(link.record, changed, folder))
                continue;
            out.push_back(link.id);
        }
    }
    return out;
}

void FolderWatcher::fall_back(const std::string& link_id, const std::string& path, const fs::path& root) {
    {
        std::lock_guard lock(polled_mutex_);
        // Leaves a link already polled with its fingerprint, and without a second warning.
        if (polled_.contains(link_id)) return;
    }
    // The first fingerprint is taken now, so a change right after the
    // fallback is already one.
    const std::uint64_t print = fingerprint(root);
    {
        std::lock_guard lock(polled_mutex_);
        polled_[link_id] = Polled{path, root, print};
    }
    if (services_.warn)
        services_.warn(fmt::format(
            "Surveillance de « {} » impossible : limite des surveillances de dossiers atteinte, analyse toutes les {} s",
            path, duration_cast<seconds>(timings_.scan_period).count()));
    if (services_.emit_host_status) services_.emit_host_status();
}

void FolderWatcher::scan_polled_links(steady_clock::time_point now) {
    if (now < next_scan_) return;
    // Checked once per turn of the loop, so a scan can come later than its period by up to one
    // wait. next_scan_ starts at the clock's epoch, which makes the first call scan at once.
    next_scan_ = now + timings_.scan_period;
    std::vector<std::pair<std::string, fs::path>> todo;
    {
        std::lock_guard lock(polled_mutex_);
        for (const auto& [id, p] : polled_) todo.emplace_back(id, p.root);
    }
    // Works on a copy so that each walk runs unlocked, then looks the link up again before
    // touching its state.
    for (const auto& [id, root] : todo) {
        const std::uint64_t print = fingerprint(root);
        std::lock_guard lock(polled_mutex_);
        auto it = polled_.find(id);
        if (it == polled_.end()) continue;
        // A difference is only noted as a change; it then goes through the same debounce as a
        // watched one. Storing the new value afterwards makes each difference count once.
        if (it->second.fingerprint && *it->second.fingerprint != print) note_change(id, now);
        it->second.fingerprint = print;
    }
}

// Hashes the path, size and modification time of the entries below root, not their contents. An
// empty root and an unreadable one both give the start value. Entries past max_scan_entries are
// not seen, so changes there go unnoticed.
std::uint64_t FolderWatcher::fingerprint(const fs::path& root) const {
    std::uint64_t h = 14695981039346656037ull;
    std::uint32_t entries = 0;
    std::error_code ec;
    fs::recursive_directory_iterator it(root, fs::directory_options::skip_permission_denied, ec), end;
    for (; !ec && it != end && entries < services_.max_scan_entries; it.increment(ec), ++entries) {
        // Direct children have depth 0. With a limit of 8, a folder at depth 8 is itself hashed
        // but not entered.
        if (it.depth() >= static_cast<int>(services_.max_scan_depth)) it.disable_recursion_pending();
        struct stat st {};
        // Looks at a symbolic link itself, not its target. An entry that vanished during the walk
        // is left out of the hash but still counts towards the limit.
        if (::lstat(it->path().c_str(), &st) != 0) continue;
        const std::string& name = it->path().native();
        mix(h, name.data(), name.size());
        // Same-width integers leave no padding, so no undefined bytes are hashed. The nanoseconds
        // tell apart two writes within one second that keep the size.
        const std::int64_t stamp[3] = {st.st_size, st.st_mtim.tv_sec, st.st_mtim.tv_nsec};
        mix(h, stamp, sizeof stamp);
    }
    return h;
}

std::vector<std::string> FolderWatcher::fallback_link_paths() const {
    std::lock_guard lock(polled_mutex_);
    std::vector<std::string> out;
    for (const auto& [id, p] : polled_) out.push_back(p.path);
    // The map is ordered by link id, so the paths need their own sort.
    std::sort(out.begin(), out.end());
    return out;
}

std::vector<std::string> FolderWatcher::unwatched_link_paths() const {
    std::lock_guard lock(polled_mutex_);
    std::vector<std::string> out;
    for (const auto& [id, path] : unwatched_) out.push_back(path);
    std::sort(out.begin(), out.end());
    return out;
}

void set_reported_watcher(const FolderWatcher* watcher) { reported.store(watcher); }

// Each query takes its own lock, so the two counts may come from slightly different moments. They
// count links, not folders: two file links in one missing folder count as two.
std::optional<std::string> watch_fallback_note() {
    const FolderWatcher* w = reported.load();
    if (!w) return std::nullopt;
    std::vector<std::string> parts;
    if (const auto paths = w->fallback_link_paths(); !paths.empty())
        parts.push_back(fmt::format(
            "Surveillance limitée : {} lien(s) analysé(s) périodiquement (limite de surveillance des dossiers atteinte)",
            paths.size()));
    if (const auto paths = w->unwatched_link_paths(); !paths.empty())
        parts.push_back(fmt::format(
            "Surveillance en attente : {} lien(s) dont le dossier est absent ou illisible, surveillé(s) de nouveau dès son retour",
            paths.size()));
    if (parts.empty()) return std::nullopt;
    return fmt::format("{}", fmt::join(parts, ". "));
}

}  // namespace tolvaranix::watcher

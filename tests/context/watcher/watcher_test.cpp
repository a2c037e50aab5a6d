/*
 * Runs the real FolderWatcher on temp folders and checks which folders it watches and which links
 * it queues. The fixture plays the rest of the program: the watcher's thread lists the links and
 * records queued ids and warnings through lambdas that share one mutex with the test body. A test
 * usually waits until the process holds the expected inotify watches, then changes files and polls
 * the queue, since an edit made before its watch exists raises no event. Syncs are recorded and
 * not run. Two tests do without the fixture: the path rule and the single start of the sync
 * services.
 */
#include <sys/mount.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <functional>

#include <atomic>
#include <fstream>
#include <mutex>
#include <set>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "context/sync/collect_files.hpp"
#include "context/watcher/folder_watcher.hpp"
#include "context/watcher/sync_services.hpp"
#include "support/private_mounts.hpp"
#include "support/rerun_in_child.hpp"
#include "support/stuck_work.hpp"
#include "support/temp_dir.hpp"

namespace tolvaranix::watcher {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono;
using testing::TempDir;

// Inodes of every inotify watch the process holds, from /proc/self/fdinfo.
std::vector<unsigned long> watched_inodes() {
    // An inotify line reads like "inotify wd:1 ino:2a sdev:...", with the inode in hexadecimal:
    // the text after the 5 characters of " ino:" is read in base 16, so 2a gives 42. The list
    // covers the whole process, so no one else may hold a watch while a test compares it.
    std::vector<unsigned long> out;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator("/proc/self/fdinfo", ec)) {
        std::ifstream in(e.path());
        for (std::string line; std::getline(in, line);) {
            if (!line.starts_with("inotify wd:")) continue;
            const auto at = line.find(" ino:");
            if (at != std::string::npos) out.push_back(std::stoul(line.substr(at + 5), nullptr, 16));
        }
    }
    // Sorted for the comparison with inodes_of, but duplicates stay: a folder watched twice makes
    // the two lists differ.
    std::sort(out.begin(), out.end());
    return out;
}

// The folders must exist when this runs: a failed stat fails the test for good, even inside a wait
// that would have succeeded on a later poll.
std::vector<unsigned long> inodes_of(const std::vector<fs::path>& folders) {
    std::vector<unsigned long> out;
    for (const auto& f : folders) {
        struct stat st {};
        EXPECT_EQ(::stat(f.c_str(), &st), 0) << f;
        out.push_back(st.st_ino);
    }
    std::sort(out.begin(), out.end());
    return out;
}

// The condition is asked a last time after the limit, so a thread that slept past it on a loaded
// machine does not fail for that alone.
template <class Pred>
bool wait_until(Pred pred, milliseconds limit = 5s) {
    const auto end = steady_clock::now() + limit;
    while (steady_clock::now() < end) {
        if (pred()) return true;
        std::this_thread::sleep_for(2ms);
    }
    return pred();
}

// Opening truncates, so an existing file is rewritten with the text. The stream is closed at the
// end of the statement, so the write is done on return.
void touch(const fs::path& p, const std::string& text = "x") {
    std::ofstream(p) << text;
}

class WatcherTest : public ::testing::Test {
protected:
    // Runs before the members are destroyed, also when an ASSERT left the test early: the thread's
    // lambdas use the mutex, the links and the queue.
    ~WatcherTest() override { stop(); }

    // The reference points into the vector and lasts until the next link is added or removed.
    // Writing through it takes no lock, so that is for links set up before start().
    records::ContextLink& add_link(std::string id, const fs::path& path, bool enabled = true) {
        std::lock_guard lock(mutex);
        records::ContextLink l;
        l.id = std::move(id);
        l.path = path.string();
        l.enabled = enabled;
        links.push_back(l);
        return links.back();
    }
    void remove_link(const std::string& id) {
        std::lock_guard lock(mutex);
        std::erase_if(links, [&](const auto& l) { return l.id == id; });
    }

    // The limits, the timings and sync_kinds are taken over here, so a test sets them first. The
    // debounce is read again at each call without a lock, so it has to be set before the thread
    // runs too.
    void start(InotifyLimits limits = {}) {
        timings.limits = limits;
        WatcherServices s;
        // Returns a copy made under the lock, so the watcher works on one steady list while a test
        // adds, removes or enables links.
        s.list_all_context_links = [this]() -> Result<std::vector<records::ContextLink>> {
            std::lock_guard lock(mutex);
            ++listings;
            return links;
        };
        // Only notes the id and the time. The time is what lets tests measure the debounce and
        // tell an edit's queueing from an earlier one.
        s.queue_link_sync = [this](const std::string& id) {
            std::lock_guard lock(mutex);
            queued.emplace_back(id, steady_clock::now());
        };
        s.debounce_ms = [this] { return static_cast<std::uint64_t>(debounce.count()); };
        s.emit_host_status = [this] { ++statuses; };
        s.warn = [this](std::string_view line) {
            std::lock_guard lock(mutex);
            warnings.emplace_back(line);
        };
        // The kinds are copied into the lambda. Without sync_kinds the service is left unset, and
        // a write to any file counts.
        if (sync_kinds)
            s.change_matters = [kinds = *sync_kinds](const records::ContextLink& link, const fs::path& path,
                                                     bool folder) {
                return sync::change_reaches_link(link, path, folder, kinds);
            };
        watcher = std::make_unique<FolderWatcher>(std::move(s), timings);
        thread = std::jthread([w = watcher.get()](std::stop_token stop) { w->run(stop); });
    }
    void stop() {
        // The test makes stop() harmless when start() was never called, as the destructor calls it
        // in every case.
        if (thread.joinable()) {
            thread.request_stop();
            tolvaranix::testing::join_or_abandon(thread, "le surveillant de dossiers ignore la demande d'arrêt");
        }
    }
    // When the link was first queued after `since`.
    std::optional<steady_clock::time_point> queued_after(const std::string& id, steady_clock::time_point since) {
        std::lock_guard lock(mutex);
        for (const auto& [q, at] : queued)
            if (q == id && at >= since) return at;
        return std::nullopt;
    }
    std::vector<std::string> queued_ids() {
        std::lock_guard lock(mutex);
        std::vector<std::string> out;
        for (const auto& q : queued) out.push_back(q.first);
        return out;
    }
    // An exact match: a missing watch, one too many or a doubled one all give false.
    bool watches_are(const std::vector<fs::path>& folders) {
        return watched_inodes() == inodes_of(folders);
    }

    TempDir dir;
    milliseconds debounce{60};
    WatcherTimings timings{10ms, 30ms, {}};
    // The sync's own rule of which changes matter; none: every change does.
    std::optional<sync::FileKinds> sync_kinds;
    std::mutex mutex;
    std::vector<records::ContextLink> links;                                  // guards: mutex
    std::vector<std::pair<std::string, steady_clock::time_point>> queued;     // guards: mutex
    std::vector<std::string> warnings;                                        // guards: mutex
    // Atomic, like the count of listings, because the tests read it without taking the mutex.
    std::atomic<int> statuses{0};
    std::atomic<int> listings{0};
    std::unique_ptr<FolderWatcher> watcher;
    std::jthread thread;
};

TEST(PathLeads, WholeComponents) {
    struct Case {
        const char* base;
        const char* path;
        bool leads;
    };
    // /a/Docs2 begins with the text /a/Docs but is another folder, so a plain prefix test would
    // get it wrong. A trailing slash on the base changes nothing, a path leads to itself, and a
    // parent is not led to by its child.
    for (const auto& c : std::vector<Case>{{"/a/Docs", "/a/Docs/x.txt", true},
                                           {"/a/Docs", "/a/Docs", true},
                                           {"/a/Docs/", "/a/Docs/x.txt", true},
                                           {"/a/Docs", "/a/Docs2/x.txt", false},
                                           {"/a/Docs", "/a", false},
                                           {"/", "/anything", true}})
        EXPECT_EQ(path_leads(c.base, c.path), c.leads) << c.base << " " << c.path;
}

TEST_F(WatcherTest, BurstOfWritesGivesOneSyncAfterTheDebounce) {
    fs::create_directories(dir / "docs/sub");
    add_link("l1", dir / "docs");
    debounce = 1000ms;  // well above any stall of a loaded machine between two writes
    start();
    ASSERT_TRUE(wait_until([&] { return watches_are({dir / "docs", dir / "docs/sub"}); }));
    // Odd numbers go to docs and even ones to docs/sub, so the burst comes through two watches and
    // must still count as one change of l1.
    for (int i = 0; i < 99; ++i) touch(dir / (i % 2 ? "docs" : "docs/sub") / fmt::format("f{}.txt", i));
    // Taken before the last write: the watcher cannot see it any earlier.
    const auto last_write = steady_clock::now();
    touch(dir / "docs" / "f99.txt");
    ASSERT_TRUE(wait_until([&] { return !queued_ids().empty(); }));
    // Three debounces of silence leave time for a second queueing to show, if there were one.
    std::this_thread::sleep_for(debounce * 3);
    EXPECT_EQ(queued_ids(), std::vector<std::string>{"l1"});
    std::lock_guard lock(mutex);
    // The debounce must run from the last write: counted from the first, the sync would come
    // earlier by the length of the burst.
    EXPECT_GE(queued.at(0).second - last_write, debounce);
}

// A paused link hears nothing; enabled again, it is queued once for what
// changed meanwhile, after the debounce like any change.
TEST_F(WatcherTest, ALinkEnabledAgainIsQueuedForWhatChangedWhilePaused) {
    fs::create_directories(dir / "docs");
    touch(dir / "docs/a.txt");
    add_link("l1", dir / "docs", false);
    start();
    ASSERT_TRUE(wait_until([&] { return listings >= 2; }, 10s));  // the watcher saw it paused
    touch(dir / "docs/a.txt", "modifié pendant la pause");
    const int after_edit = listings;
    // From a count of 5 this waits for 7: listing 6 comes after the edit, and its pass is over
    // once listing 7 starts. The empty queue below then means the edit was passed over, not that
    // it had not been looked at.
    ASSERT_TRUE(wait_until([&] { return listings >= after_edit + 2; }, 10s));
    EXPECT_TRUE(queued_ids().empty());
    const auto enabled_at = steady_clock::now();
    {
        std::lock_guard lock(mutex);
        links.front().enabled = true;
    }
    ASSERT_TRUE(wait_until([&] { return !queued_ids().empty(); }, 10s));
    std::this_thread::sleep_for(debounce * 3);
    EXPECT_EQ(queued_ids(), std::vector<std::string>{"l1"});
    std::lock_guard lock(mutex);
    // The wait counts from the enabling, although the edit itself is older than that.
    EXPECT_GE(queued.at(0).second - enabled_at, debounce);
}

TEST_F(WatcherTest, SubFoldersComeAndGo) {
    fs::create_directories(dir / "docs");
    // Made outside the link, so the tree arrives by a single rename with "deep" already in it: no
    // event tells of that sub-folder, and the watcher has to look for it.
    fs::create_directories(dir / "outside/tree/deep");
    add_link("l1", dir / "docs");
    start();
    ASSERT_TRUE(wait_until([&] { return watches_are({dir / "docs"}); }));
    fs::create_directory(dir / "docs/new");
    ASSERT_TRUE(wait_until([&] { return watches_are({dir / "docs", dir / "docs/new"}); }));
    // A tree moved in is watched whole.
    fs::rename(dir / "outside/tree", dir / "docs/tree");
    ASSERT_TRUE(wait_until(
        [&] { return watches_are({dir / "docs", dir / "docs/new", dir / "docs/tree", dir / "docs/tree/deep"}); }));
    // Removed or moved away: their watches go.
    fs::remove_all(dir / "docs/new");
    // An inotify watch follows the inode and not the path, so watches left on this tree would go
    // on hearing writes at its new place. They have to be taken off.
    fs::rename(dir / "docs/tree", dir / "outside/back");
    ASSERT_TRUE(wait_until([&] { return watches_are({dir / "docs"}); }));
    // The moved-away tree no longer queues anything.
    ASSERT_TRUE(wait_until([&] { return !queued_ids().empty(); }));
    std::this_thread::sleep_for(debounce * 3);
    // Counted after a quiet spell, so a queueing still due from the renames is not taken for one
    // caused by the write below.
    const auto before = queued_ids().size();
    touch(dir / "outside/back/deep/x.txt");
    std::this_thread::sleep_for(debounce * 3);
    EXPECT_EQ(queued_ids().size(), before);
}

TEST_F(WatcherTest, OneWatchPerFolderWhateverTheLinksAndRefreshes) {
    fs::create_directories(dir / "docs/sub");
    touch(dir / "docs/a.txt");
    fs::create_directories(dir / "other");
    add_link("folder", dir / "docs");
    add_link("nested", dir / "docs/sub");
    add_link("file", dir / "docs/a.txt");  // watched through its folder, like "folder"
    add_link("off", dir / "other", false);
    add_link("missing", dir / "nope");
    start();
    ASSERT_TRUE(wait_until([&] { return watches_are({dir / "docs", dir / "docs/sub"}); }));
    std::this_thread::sleep_for(100ms);  // many idle refreshes
    auto inodes = watched_inodes();
    // Two links lead to docs ("folder" and "file") and two to docs/sub ("folder" and "nested"),
    // yet each inode may appear once. A set as large as the list proves it.
    EXPECT_EQ(std::set<unsigned long>(inodes.begin(), inodes.end()).size(), inodes.size());
    EXPECT_TRUE(watches_are({dir / "docs", dir / "docs/sub"}));

    // Every link that holds the changed file is synced, nested ones too; a
    // file link only for its own file.
    const auto queued_set = [&] {
        // A multiset, because the order in which links are queued for one change is not fixed
        // while the number of times each is queued matters.
        const auto ids = queued_ids();
        return std::multiset<std::string>(ids.begin(), ids.end());
    };
    touch(dir / "docs/sub/x.txt");
    ASSERT_TRUE(wait_until([&] { return queued_set() == std::multiset<std::string>{"folder", "nested"}; }));
    touch(dir / "docs/b.txt");
    // Two entries from the write in docs/sub, plus one: b.txt concerns "folder" alone, as the file
    // link is for a.txt.
    ASSERT_TRUE(wait_until([&] { return queued_ids().size() == 3; }));
    EXPECT_EQ(queued_ids().back(), "folder");
    touch(dir / "docs/a.txt", "changé");
    // a.txt belongs to "folder" and to the file link, so the count goes from 3 to 5.
    ASSERT_TRUE(wait_until([&] { return queued_ids().size() == 5; }));
    EXPECT_EQ(queued_set(), (std::multiset<std::string>{"folder", "folder", "folder", "nested", "file"}));
    touch(dir / "other/x.txt");  // disabled link: nothing
    std::this_thread::sleep_for(debounce * 3);
    EXPECT_EQ(queued_ids().size(), 5u);

    // Links that go take their watches with them; a nested link keeps its own.
    remove_link("folder");
    remove_link("file");
    // docs/sub was covered by "folder" as well, and stays watched for "nested" after "folder" has
    // gone.
    ASSERT_TRUE(wait_until([&] { return watches_are({dir / "docs/sub"}); }));
    remove_link("nested");
    ASSERT_TRUE(wait_until([&] { return watched_inodes().empty(); }));
    // A link folder made later is watched from the next refresh.
    add_link("late", dir / "later");
    fs::create_directory(dir / "later");
    ASSERT_TRUE(wait_until([&] { return watches_are({dir / "later"}); }));
}

TEST_F(WatcherTest, PastTheWatchLimitALinkIsScannedAndSaysSo) {
    for (const char* sub : {"big/a", "big/b", "big/c/d", "small", "grow/one"}) fs::create_directories(dir / sub);
    add_link("big", dir / "big");
    add_link("grow", dir / "grow");
    add_link("small", dir / "small");
    // The folders big, a, b, c and c/d need 5 watches, one over the limit by themselves. The other
    // links take 2 and 1, which leaves one watch free for the later step.
    start(InotifyLimits{.max_watches = 4});
    set_reported_watcher(watcher.get());
    // "big" needs 5 watches and is given up whole; the other two fit.
    ASSERT_TRUE(wait_until([&] { return watches_are({dir / "grow", dir / "grow/one", dir / "small"}); }));
    EXPECT_EQ(watcher->fallback_link_paths(), std::vector<std::string>{(dir / "big").string()});
    EXPECT_EQ(watch_fallback_note(),
              "Surveillance limitée : 1 lien(s) analysé(s) périodiquement (limite de surveillance des dossiers atteinte)");
    EXPECT_GE(statuses.load(), 1);
    {
        std::lock_guard lock(mutex);
        // One warning in all: it must not come back with each refresh. The interval it names is in
        // whole seconds, and the test's timings lie below one second, hence the 0.
        ASSERT_EQ(warnings.size(), 1u);
        EXPECT_NE(warnings[0].find("analyse toutes les 0 s"), std::string::npos) << warnings[0];
    }
    // A change in the scanned link is found by the scan and queued once.
    touch(dir / "big/c/d/new.txt");
    ASSERT_TRUE(wait_until([&] { return queued_ids() == std::vector<std::string>{"big"}; }));

    // A sub-folder that no longer fits moves its link to the scan too.
    fs::create_directories(dir / "grow/two");
    // The free watch serves the first new folder; the second would be the fifth watch in use.
    // "grow" then gives up all of its watches, not just the new one, and only "small" keeps its
    // own.
    fs::create_directories(dir / "grow/three");
    ASSERT_TRUE(wait_until([&] { return watcher->fallback_link_paths().size() == 2; }));
    EXPECT_TRUE(watches_are({dir / "small"}));
    // The reported watcher is shared by the whole process through a plain pointer, so it is
    // cleared before the fixture destroys the watcher. Without one there is no note.
    set_reported_watcher(nullptr);
    EXPECT_FALSE(watch_fallback_note());
}

// A folder whose watch went (renamed away and back, removed and made again)
// is watched again, and the next edit in it queues its sync; while it is
// away, the host status says the link waits for it.
TEST_F(WatcherTest, AFolderBackAfterItsWatchWentIsWatchedAgain) {
    struct Case {
        const char* label;
        std::function<void(const fs::path&)> away;
        std::function<void(const fs::path&)> back;
        bool told;  // the status is seen telling of it before it is back
    };
    // A sibling name: the rename stays on one file system and takes the folder out of its link's
    // path.
    const auto aside = [](const fs::path& f) { return fs::path(f.string() + ".ailleurs"); };
    // The first two cases give the folder back at once, perhaps before the watcher has noticed
    // anything. A rename brings back the same inode, while a folder made again is a new one that
    // the old watch knows nothing of.
    const std::vector<Case> cases = {
        {"renommé puis rendu aussitôt", [&](const fs::path& f) { fs::rename(f, aside(f)); },
         [&](const fs::path& f) { fs::rename(aside(f), f); }, false},
        {"supprimé puis refait aussitôt", [](const fs::path& f) { fs::remove_all(f); },
         [](const fs::path& f) { fs::create_directories(f / "sous"); }, false},
        {"supprimé, signalé, puis refait", [](const fs::path& f) { fs::remove_all(f); },
         [](const fs::path& f) { fs::create_directories(f / "sous"); }, true},
    };
    std::vector<fs::path> folders;
    for (std::size_t i = 0; i < cases.size(); ++i) {
        folders.push_back(dir / fmt::format("docs{}", i));
        fs::create_directories(folders.back() / "sous");
        add_link(fmt::format("l{}", i), folders.back());
    }
    // The folders of all cases are compared together, so losing the watches of a folder that was
    // not touched fails as well.
    const auto all_watched = [&] {
        std::vector<fs::path> watched;
        for (const fs::path& f : folders) {
            watched.push_back(f);
            watched.push_back(f / "sous");
        }
        return watches_are(watched);
    };
    start();
    set_reported_watcher(watcher.get());
    ASSERT_TRUE(wait_until(all_watched));
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const Case& c = cases[i];
        const fs::path& folder = folders[i];
        c.away(folder);
        if (c.told) {
            // Waiting for the note makes sure the watcher has found the folder missing before it
            // is made again; the other cases do not fix that order.
            ASSERT_TRUE(wait_until([&] { return watch_fallback_note().has_value(); }, 10s)) << c.label;
            EXPECT_EQ(watch_fallback_note(), "Surveillance en attente : 1 lien(s) dont le dossier est absent ou "
                                             "illisible, surveillé(s) de nouveau dès son retour")
                << c.label;
        }
        c.back(folder);
        ASSERT_TRUE(wait_until(all_watched, 10s)) << c.label << " : dossier plus surveillé";
        EXPECT_TRUE(wait_until([&] { return !watch_fallback_note(); }))
            << c.label << " : " << watch_fallback_note().value_or("");
        // Lets the queueing caused by the folder's going and return pass first, so that one found
        // after "edited" comes from the edit.
        std::this_thread::sleep_for(debounce * 3);
        const auto edited = steady_clock::now();
        touch(folder / "sous" / "x.txt");
        EXPECT_TRUE(wait_until([&] { return queued_after(fmt::format("l{}", i), edited).has_value(); }, 10s))
            << c.label << " : la modification n'a pas été entendue";
    }
    set_reported_watcher(nullptr);
}

// The linked folder is a mount point: unmounted, the folder beneath is
// watched; mounted again, the disk is, and the next edit on it queues the
// link's sync. In a private mount namespace of a child process (root is
// needed; a CI run fails instead of skipping).
TEST_F(WatcherTest, AFolderUnmountedAndMountedAgainIsWatchedAgain) {
    if (!tolvaranix::testing::in_child()) {
        tolvaranix::testing::expect_child_passes();
        return;
    }
    if (auto why = tolvaranix::testing::enter_private_mounts()) GTEST_SKIP() << *why;
    const fs::path disk = dir / "disque";
    tolvaranix::testing::PrivateTmpfs first(disk, std::uint64_t{1} << 20);
    ASSERT_TRUE(first.mounted());
    // Made on the mounted disk, so it vanishes with the mount: the folder beneath is bare and
    // needs a single watch.
    fs::create_directories(disk / "sous");
    add_link("disque", disk);
    start();
    ASSERT_TRUE(wait_until([&] { return watches_are({disk, disk / "sous"}); }));
    // The mount is taken away behind the watcher's back. A detach succeeds even while the disk is
    // in use.
    ASSERT_EQ(::umount2(disk.c_str(), MNT_DETACH), 0) << std::strerror(errno);
    ASSERT_TRUE(wait_until([&] { return watches_are({disk}); }, 10s)) << "dossier sous le montage non surveillé";

    tolvaranix::testing::PrivateTmpfs again(disk, std::uint64_t{1} << 20);
    ASSERT_TRUE(again.mounted());
    // The second disk starts empty, so the sub-folder is made again, and both watches must now be
    // on the new disk's inodes.
    fs::create_directories(disk / "sous");
    ASSERT_TRUE(wait_until([&] { return watches_are({disk, disk / "sous"}); }, 10s)) << "disque remonté non surveillé";
    std::this_thread::sleep_for(debounce * 3);
    const auto edited = steady_clock::now();
    touch(disk / "sous" / "x.txt");
    EXPECT_TRUE(wait_until([&] { return queued_after("disque", edited).has_value(); }, 10s))
        << "la modification sur le disque remonté n'a pas été entendue";
    // The two mounts are locals and are destroyed before the fixture, so the watcher is stopped
    // here and does not run while they go.
    stop();
}

// A file written more often than the debounce never holds its link back: a
// log beside the notes is no change of the link, and a note written on and
// on is synced once its first change waited the longest wait; a link added
// meanwhile is watched and synced.
TEST_F(WatcherTest, ABusyFileDoesNotHoldItsLinkBack) {
    fs::create_directories(dir / "docs");
    fs::create_directories(dir / "plus-tard");
    touch(dir / "docs/note.md", "note");
    touch(dir / "docs/app.log", "début\n");
    for (const char* id : {"docs", "plus-tard"}) {
        records::ContextLink& l = add_link(id, dir / id);
        l.link_type = "folder";
        l.recursive = true;
        // "log" is not among them, so with the sync's own rule in force app.log is no change of
        // the link.
        l.allowed_extensions = {"md", "txt"};
        if (std::string_view(id) == "plus-tard") l.enabled = false;  // added later
    }
    sync_kinds = sync::FileKinds::for_host();
    // Longer than the 400 ms between two writes below, so a file being written never leaves a full
    // debounce of quiet. Such a file can only be released by the longest wait.
    debounce = 500ms;
    timings.max_wait = 5000ms;
    start();
    ASSERT_TRUE(wait_until([&] { return watches_are({dir / "docs"}); }));
    const auto written_every_400ms = [](const fs::path& file) {
        return std::jthread([file](std::stop_token stop) {
            for (int n = 0; !stop.stop_requested(); ++n) {
                // Opened and closed on each turn, so each line reaches the file as a write of its
                // own.
                std::ofstream(file, std::ios::app) << "ligne " << n << "\n";
                std::this_thread::sleep_for(400ms);
            }
        });
    };
    {
        std::jthread log = written_every_400ms(dir / "docs/app.log");
        std::this_thread::sleep_for(1s);
        const auto edited = steady_clock::now();
        touch(dir / "docs/note.md", "note modifiée");
        // The log had been running for a second when the note was edited. If it counted as a
        // change, the link would be held until 5 s after the first line, about 4 s after the edit.
        // Being queued within these 4 s means the note waited for its debounce alone.
        EXPECT_TRUE(wait_until([&] { return queued_after("docs", edited).has_value(); }, timings.max_wait - 1s))
            << "la note attend que le journal se taise";
    }
    // The writer was stopped and joined at the end of the block. This pause lets a queueing still
    // due from it pass before the second part starts.
    std::this_thread::sleep_for(debounce * 3);
    const auto first = steady_clock::now();
    std::jthread note = written_every_400ms(dir / "docs/note.md");
    {
        std::lock_guard lock(mutex);
        // The last link added is "plus-tard". The lock is needed, since the watcher's thread is
        // copying the list by now.
        links.back().enabled = true;
    }
    // The 3 s allowed are shorter than the longest wait of 5 s, so this passes only if the busy
    // link holds up neither the refresh nor the other link.
    ASSERT_TRUE(wait_until([&] { return watches_are({dir / "docs", dir / "plus-tard"}); }, 3s))
        << "un nouveau lien attend que l'autre soit synchronisé";
    const auto later_edit = steady_clock::now();
    touch(dir / "plus-tard/a.md");
    EXPECT_TRUE(wait_until([&] { return queued_after("plus-tard", later_edit).has_value(); }, 3s));
    ASSERT_TRUE(wait_until([&] { return queued_after("docs", first).has_value(); }, timings.max_wait + 5s))
        << "la note écrite sans cesse n'est jamais synchronisée";
    // The time is taken just before the writer starts. A queueing earlier than the longest wait
    // would mean that a gap between two lines was taken for the end of the writing; 100 ms of
    // slack are allowed.
    EXPECT_GE(*queued_after("docs", first) - first, timings.max_wait - 100ms);
}

TEST(SyncServiceStarter, StartsEachServiceOnce) {
    std::atomic<int> recoveries{0}, startup_jobs{0}, loops{0}, watchers{0};
    {
        // The start-up job adds 1 when the recovery has run exactly once before it and 100
        // otherwise, so the final check for 1 covers both the order and the number of calls.
        SyncServiceStarter services(SyncServiceParts{
            .recover_interrupted_work = [&] { ++recoveries; },
            // The interrupted syncs are set back before the start-up sync.
            .queue_startup_sync_all = [&] { startup_jobs += recoveries == 1 ? 1 : 100; },
            .scheduled_sync_loop =
                [&](std::stop_token stop) {
                    // Counted on entry, after which the loop lasts until it is asked to stop, as a
                    // real service would.
                    ++loops;
                    while (!stop.stop_requested()) std::this_thread::sleep_for(1ms);
                },
            .watch_linked_folders =
                [&](std::stop_token stop) {
                    ++watchers;
                    while (!stop.stop_requested()) std::this_thread::sleep_for(1ms);
                },
        });
        std::vector<std::jthread> callers;
        // Four threads race to start the services, and all but one must find the work taken.
        for (int i = 0; i < 4; ++i) callers.emplace_back([&] { services.start(); });
        // Destroying a jthread joins it, so the four calls have returned before the fifth, which
        // tries a start long after the first.
        callers.clear();
        services.start();
        // The loops count themselves from their own threads, perhaps after start() has returned,
        // so they are waited for.
        ASSERT_TRUE(wait_until([&] { return loops == 1 && watchers == 1; }));
    }  // stopped and joined here
    // Read once the services are destroyed, so a second loop that started late would have been
    // counted as well.
    EXPECT_EQ(recoveries.load(), 1);
    EXPECT_EQ(startup_jobs.load(), 1);
    EXPECT_EQ(loops.load(), 1);
    EXPECT_EQ(watchers.load(), 1);
}

}  // namespace
}  // namespace tolvaranix::watcher

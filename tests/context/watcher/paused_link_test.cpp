// A paused link and its edits, on the real store, sync and watcher: what
// changed while it was paused is indexed once it is enabled again, and
// nothing else is read.
#include <atomic>
#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "context/indexing/indexing_fixture.hpp"
#include "context/store/links.hpp"
#include "context/sync/link_sync.hpp"
#include "context/watcher/folder_watcher.hpp"

namespace tolvaranix::watcher {
namespace {

using namespace std::chrono;
using indexing::testing::IndexingTest;

// Asks every 5 ms, and once more after the limit, so a condition that came true during the last
// sleep still counts.
template <class Pred>
bool eventually(Pred pred, milliseconds limit) {
    const auto end = steady_clock::now() + limit;
    while (steady_clock::now() < end) {
        if (pred()) return true;
        std::this_thread::sleep_for(5ms);
    }
    return pred();
}

class PausedLink : public IndexingTest {
protected:
    // The watcher's lambdas use this object and the fixture's store, so the thread is joined
    // before any of them is destroyed, even when an ASSERT ended the test early.
    ~PausedLink() override {
        if (thread.joinable()) {
            thread.request_stop();
            thread.join();
        }
    }

    void start_watcher() {
        WatcherServices s;
        s.list_all_context_links = [this] {
            ++listings;
            return store::list_all_context_links(store);
        };
        // The job a change queues, run where it is queued.
        s.queue_link_sync = [this](const std::string& id) {
            (void)sync::sync_link(store, id, sync_services);
            // Counted once the sync has returned, so a test that sees the count rise can read what
            // the sync wrote.
            ++syncs;
        };
        s.debounce_ms = [] { return std::uint64_t{100}; };
        watcher = std::make_unique<FolderWatcher>(std::move(s), WatcherTimings{20ms, 60000ms, {}});
        thread = std::jthread([w = watcher.get()](std::stop_token stop) { w->run(stop); });
    }

    // Copied under the lock, because the syncs, and so their embeddings, run on the watcher's
    // thread.
    std::vector<std::string> embedded_now() {
        std::lock_guard lock(mutex);
        return embedded;
    }

    sync::SyncServices sync_services = [this] {
        auto s = sync::SyncServices::with_index(services());
        s.data_dir = [this] { return data_dir; };
        return s;
    }();
    std::atomic<int> listings{0};
    std::atomic<int> syncs{0};
    std::unique_ptr<FolderWatcher> watcher;
    std::jthread thread;
};

TEST_F(PausedLink, EditsMadeWhilePausedAreIndexedOnceEnabledAgainAndNothingElseIsRead) {
    write("a.txt", "Version d'avant la pause.");
    write("b.txt", "Un fichier qui ne change pas.");
    ASSERT_TRUE(sync::sync_link(store, link, sync_services));
    ASSERT_TRUE(store::update_context_link_enabled(store, link, false));
    start_watcher();
    // The second listing can only start once the first pass is over, so the paused link has been
    // seen by then.
    ASSERT_TRUE(eventually([&] { return listings >= 2; }, 10s));

    write("a.txt", "Version écrite pendant la pause, plus longue.");
    const int after_edit = listings;
    // The listing counted next may straddle nothing but the edit's end: from 7, listing 8 comes
    // after the edit and its pass is over when listing 9 starts.
    ASSERT_TRUE(eventually([&] { return listings >= after_edit + 2; }, 10s));
    EXPECT_EQ(syncs, 0) << "a paused link is not synced";
    {
        // Forgets the texts of the first sync, so the comparison below holds only what enabling
        // brought.
        std::lock_guard lock(mutex);
        embedded.clear();
    }

    ASSERT_TRUE(store::update_context_link_enabled(store, link, true));
    ASSERT_TRUE(eventually([&] { return syncs >= 1; }, 10s));
    // The unchanged b.txt must not be embedded again.
    EXPECT_EQ(embedded_now(), std::vector<std::string>{"Version écrite pendant la pause, plus longue."});
    EXPECT_EQ(store::get_context_link(store, link)->last_sync_status, "ready");
    std::this_thread::sleep_for(300ms);  // idle passes queue nothing more
    EXPECT_EQ(syncs, 1);
}

}  // namespace
}  // namespace tolvaranix::watcher

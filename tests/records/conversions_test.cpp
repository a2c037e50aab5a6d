#include "records/conversions.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <limits>
#include <map>
#include <string>
#include <vector>

namespace tolvaranix::records {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

std::vector<std::string> sorted(std::vector<std::string> v) {
    std::sort(v.begin(), v.end());
    return v;
}

TEST(CollectSettledLinkIds, AChangeExactlyOneDebounceOldHasSettled) {
    const Clock::time_point now = Clock::time_point(100h);
    const WatcherChangeMap changes = {
        {"quiet-2999", now - 2999ms},
        {"quiet-3000", now - 3000ms},
        {"quiet-3000-less-1ns", now - 3000ms + 1ns},
        {"quiet-3001", now - 3001ms},
        {"just-now", now},
        {"in-the-future", now + 5s},
        {"long-ago", now - 90h},
    };
    struct Case {
        std::uint64_t debounce_ms;
        std::vector<std::string> want;
    };
    const std::vector<Case> cases = {
        {3000, {"long-ago", "quiet-3000", "quiet-3001"}},
        {0,
         {"in-the-future", "just-now", "long-ago", "quiet-2999", "quiet-3000",
          "quiet-3000-less-1ns", "quiet-3001"}},
        {2999, {"long-ago", "quiet-2999", "quiet-3000", "quiet-3000-less-1ns", "quiet-3001"}},
        {std::numeric_limits<std::uint64_t>::max(), {}},
    };
    for (const auto& k : cases) {
        EXPECT_EQ(sorted(collect_settled_link_ids(changes, now, k.debounce_ms)), k.want)
            << k.debounce_ms;
    }
    EXPECT_EQ(changes.size(), 7u);
    EXPECT_TRUE(collect_settled_link_ids({}, now, 0).empty());
}

TEST(CollectSettledLinkIds, FollowsTheMapOrder) {
    const Clock::time_point now = Clock::time_point(1h);
    WatcherChangeMap changes;
    for (int i = 0; i < 50; ++i) changes.emplace("link-" + std::to_string(i), now - 10s);
    std::vector<std::string> map_order;
    for (const auto& [id, at] : changes) map_order.push_back(id);
    EXPECT_EQ(collect_settled_link_ids(changes, now, 3000), map_order);
}

// A registry entry of the jobs module, as far as its record builder reads it.
struct FakeJobEntry {
    std::string kind;
    std::string status;
    std::uint8_t progress = 0;
};

BackgroundJob build_job_record(const std::string& id, const FakeJobEntry& e) {
    BackgroundJob job;
    job.id = id;
    job.kind = e.kind;
    job.status = e.status;
    job.message = "m-" + id;
    job.progress = e.progress;
    return job;
}

TEST(CollectJobSnapshots, OneRecordPerEntryWhateverItsStatus) {
    const std::map<std::string, FakeJobEntry> registry = {
        {"j1", {"context.sync", "done", 100}},
        {"j2", {"agent.run", "running", 40}},
        {"j3", {"context.syncAll", "cancelled", 0}},
    };
    const auto jobs = collect_job_snapshots(registry);
    ASSERT_EQ(jobs.size(), 3u);
    EXPECT_EQ(jobs[0].id, "j1");
    EXPECT_EQ(jobs[0].status, "done");
    EXPECT_EQ(jobs[1].kind, "agent.run");
    EXPECT_EQ(jobs[1].progress, 40);
    EXPECT_EQ(jobs[2].message, "m-j3");
    EXPECT_TRUE(collect_job_snapshots(std::map<std::string, FakeJobEntry>{}).empty());
}

TEST(CollectScannedPaths, CopiesTheRelativePathsAsFound) {
    const std::vector<ScannedFile> files = {
        {"/src/notes/plan.md", "notes/plan.md", 1, 10},
        {"/src/b.txt", "b.txt", 2, 20},
        {"/src/x", "a\\b/../c", 3, 30},
        {"/src/y", "", 4, 0},
        {"/src/b.txt", "b.txt", 5, 20},
    };
    EXPECT_EQ(collect_scanned_paths(files),
              (std::vector<std::string>{"notes/plan.md", "b.txt", "a\\b/../c", "", "b.txt"}));
    EXPECT_TRUE(collect_scanned_paths({}).empty());
}

}  // namespace
}  // namespace tolvaranix::records

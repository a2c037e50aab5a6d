#include "context/store/scan_pool.hpp"

#include <atomic>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace tolvaranix::store {
namespace {

// Every task runs exactly once, whatever the number of helpers, batch size,
// nesting and callers at once; run returns only when all of them are done.
TEST(ScanPool, RunsEveryTaskOnceAndWaitsForThem) {
    for (const unsigned helpers : {0u, 1u, 3u}) {
        ScanPool pool(helpers);
        for (const std::size_t n : {std::size_t{0}, std::size_t{1}, std::size_t{2}, std::size_t{37}}) {
            std::vector<std::atomic<int>> runs(n);
            pool.run(n, [&](std::size_t i) { runs[i].fetch_add(1); });
            for (std::size_t i = 0; i < n; ++i) EXPECT_EQ(runs[i].load(), 1) << helpers << " " << n << " " << i;
        }
    }
}

TEST(ScanPool, NestedBatchesFromManyCallersAllFinish) {
    ScanPool pool(3);
    constexpr std::size_t outer = 5, inner = 9, callers = 4;
    std::vector<std::atomic<int>> runs(callers * outer * inner);
    std::vector<std::thread> threads;
    for (std::size_t c = 0; c < callers; ++c) {
        threads.emplace_back([&, c] {
            for (int round = 0; round < 20; ++round) {
                pool.run(outer, [&](std::size_t o) {
                    pool.run(inner, [&](std::size_t i) { runs[(c * outer + o) * inner + i].fetch_add(1); });
                });
            }
        });
    }
    for (auto& t : threads) t.join();
    for (const auto& r : runs) EXPECT_EQ(r.load(), 20);
}

TEST(ScanPool, HelpersShareALongBatch) {
    ScanPool pool(2);
    std::mutex m;
    std::set<std::thread::id> seen;
    std::atomic<int> waiting{0};
    // Each of the first three tasks holds on until three threads are in one:
    // only a pool whose helpers take part gets past it.
    pool.run(3, [&](std::size_t) {
        {
            std::lock_guard lock(m);
            seen.insert(std::this_thread::get_id());
        }
        waiting.fetch_add(1);
        while (waiting.load() < 3) std::this_thread::yield();
    });
    EXPECT_EQ(seen.size(), 3u);
}

}  // namespace
}  // namespace tolvaranix::store

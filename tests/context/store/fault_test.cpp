// Faults under the sealing VFS (a failed or cut write, a failed sync, at any
// point of a cycle or of the closing checkpoint) and real crashes (a child
// killed with SIGKILL at random moments): afterwards the database opens,
// passes integrity_check, and holds exactly the last committed cycle or the
// one before it; a cycle reported as successful is always there.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <random>
#include <thread>

#include <fmt/format.h>

#include "context/store/context_store.hpp"
#include "fault_vfs.hpp"
#include "killed_child.hpp"
#include "store_fixture.hpp"
#include "support/temp_dir.hpp"

namespace tolvaranix::store {
namespace {

namespace fs = std::filesystem;
using namespace tolvaranix::store::testing;
using tolvaranix::testing::TempDir;

#if defined(TLX_SANITIZED)
constexpr int kill_rounds = 60;  // each round forks an instrumented child
#else
constexpr int kill_rounds = 200;
#endif

// Cycle `i` sets the marker to i and adds 8 rows of filler (several pages),
// so a partly applied cycle would show as a count that does not match.
Status write_cycle(ContextStore& store, std::int64_t i) {
    return store.with_context_db([&](Db& db) -> Status {
        if (auto s = db.exec("CREATE TABLE IF NOT EXISTS filler(i INTEGER, b BLOB);"); !s) return s;
        if (auto s = write_marker(db, std::to_string(i)); !s) return s;
        auto n = db.execute(
            "WITH RECURSIVE n(k) AS (SELECT 1 UNION ALL SELECT k + 1 FROM n WHERE k < 8) "
            "INSERT INTO filler SELECT ?1, randomblob(400) FROM n",
            i);
        if (!n) return fail(n.error());
        return {};
    });
}

struct Seen {
    std::string integrity;
    std::int64_t marker = -1;
    std::int64_t filler = -1;
};

// What a fresh store over the plain VFS finds.
Seen inspect(const fs::path& dir) {
    ContextStore store(dir, std::make_shared<CountingKeyProvider>());
    auto seen = store.with_context_db_read([](Db& db) -> Result<Seen> {
        Seen out;
        auto ok = db.query_row("PRAGMA integrity_check", [](const Statement& r) { return r.get_text(0); });
        if (!ok) return fail(ok.error());
        out.integrity = *ok;
        auto marker = read_marker(db);
        if (!marker) return fail(marker.error());
        out.marker = std::stoll(*marker);
        auto rows = count_rows(db, "filler");
        if (!rows) return fail(rows.error());
        out.filler = *rows;
        return out;
    });
    EXPECT_TRUE(seen) << seen.error();
    return seen.value_or(Seen{});
}

void expect_whole_cycle(const Seen& seen, std::int64_t last_reported) {
    EXPECT_EQ(seen.integrity, "ok");
    EXPECT_TRUE(seen.marker == last_reported || seen.marker == last_reported + 1)
        << "marker " << seen.marker << " after " << last_reported;
    EXPECT_EQ(seen.filler, 8 * (seen.marker + 1)) << "a cycle is all there or not at all";
}

struct FaultCase {
    const char* name;
    std::function<void(FaultPlan&, std::int64_t n)> arm;
    int count;          // faults tried: n = 1 .. count
    bool during_close;  // armed for the store's closing checkpoint instead
};

TEST(Faults, EveryFailedWriteOrSyncLeavesTheLastOrThePreviousCycle) {
    const FaultCase cases[] = {
        {"failed write", [](FaultPlan& p, std::int64_t n) { p.fail_write = n; }, 24, false},
        {"cut write", [](FaultPlan& p, std::int64_t n) { p.fail_write = n, p.cut_write = true; }, 24, false},
        {"failed sync", [](FaultPlan& p, std::int64_t n) { p.fail_sync = n; }, 3, false},
        {"failed write in the closing checkpoint", [](FaultPlan& p, std::int64_t n) { p.fail_write = n; }, 12, true},
        {"cut write in the closing checkpoint",
         [](FaultPlan& p, std::int64_t n) { p.fail_write = n, p.cut_write = true; }, 12, true},
        {"failed sync in the closing checkpoint", [](FaultPlan& p, std::int64_t n) { p.fail_sync = n; }, 3, true},
    };
    FaultPlan& plan = fault_plan();
    for (const auto& c : cases) {
        TempDir tmp;
        std::int64_t committed = 0;
        {
            ContextStore store(faulty_config(tmp.path(), std::make_shared<CountingKeyProvider>()));
            ASSERT_TRUE(write_cycle(store, 0));
        }
        for (std::int64_t n = 1; n <= c.count; ++n) {
            SCOPED_TRACE(std::string(c.name) + " #" + std::to_string(n));
            bool reported = false;
            {
                ContextStore store(faulty_config(tmp.path(), std::make_shared<CountingKeyProvider>()));
                ASSERT_TRUE(store.ensure_context_db());
                plan.reset();
                if (!c.during_close) c.arm(plan, n);
                reported = static_cast<bool>(write_cycle(store, committed + 1));
                if (c.during_close) {
                    plan.reset();
                    c.arm(plan, n);
                }
            }
            plan.reset();
            const Seen seen = inspect(tmp.path());
            if (reported) {
                EXPECT_EQ(seen.marker, committed + 1) << "a reported success is durable";
            }
            expect_whole_cycle(seen, committed);
            committed = seen.marker;
        }
    }
}

TEST(Faults, ASmallCycleSyncsOnce) {
    TempDir tmp;
    ContextStore store(faulty_config(tmp.path(), std::make_shared<CountingKeyProvider>()));
    ASSERT_TRUE(write_cycle(store, 0));
    FaultPlan& plan = fault_plan();
    plan.reset();
    ASSERT_TRUE(write_cycle(store, 1));
    const std::int64_t syncs = plan.syncs;
    EXPECT_EQ(syncs, 1) << "one sync per small cycle";
    plan.reset();
}

TEST(Faults, AChildKilledAtRandomMomentsNeverLeavesAPartialCycle) {
    TempDir tmp;
    std::mt19937 rng(12345);
    std::int64_t committed = 0;
    {
        ContextStore first(tmp.path(), std::make_shared<CountingKeyProvider>());
        ASSERT_TRUE(write_cycle(first, 0));
    }
    for (int round = 0; round < kill_rounds; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        // The kill comes at a random moment after the child's first cycle, so
        // every round also lands somewhere inside a later one, however slow
        // the machine (an instrumented build can take longer than the window).
        const auto child = run_killed_child(tmp.path(), std::make_shared<CountingKeyProvider>(), committed, 1,
                                            std::chrono::microseconds(20000), rng,
                                            [](ContextStore& store, std::int64_t i) { return write_cycle(store, i); });
        ASSERT_TRUE(child);
        const std::int64_t reported = *child;

        const Seen seen = inspect(tmp.path());
        EXPECT_GE(seen.marker, reported) << "a reported cycle is durable";
        expect_whole_cycle(seen, reported);
        committed = seen.marker;
        if (::testing::Test::HasFailure()) break;
    }
    EXPECT_GT(committed, 10) << "the children got some cycles done";
}


// A write cycle larger than the page cache spills pages into the log before
// it commits, and rewrites spilled pages in place (a small cache makes that
// happen within a few thousand rows). Cases: the cycle on a fresh log, on a
// log that a checkpoint has just restarted (its first frame is rewritten),
// and after many earlier cycles; each must read back whole, before and after
// the log is checkpointed into the file.
TEST(Faults, ACycleLargerThanThePageCacheReadsBackWhole) {
    struct SpillCase {
        const char* name;
        int earlier_cycles;
        bool checkpoint_first;
    };
    const SpillCase cases[] = {
        {"fresh log", 0, false},
        {"restarted log", 1, true},
        {"after earlier cycles", 5, false},
    };
    constexpr int rows = 3000;
    constexpr int checkpoint_pages = 2000;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir tmp;
        auto keys = std::make_shared<CountingKeyProvider>();
        {
            ContextStoreConfig config{[d = tmp.path()] { return d; }, keys};
            config.checkpoint_pages = checkpoint_pages;
            ContextStore store(std::move(config));
            for (int i = 0; i < c.earlier_cycles; ++i) ASSERT_TRUE(write_cycle(store, i));
            if (c.checkpoint_first) {
                // Past the log size that checkpoints at commit: the next
                // cycle starts the log again from its first frame.
                ASSERT_TRUE(store.with_context_db([](Db& db) -> Status {
                    if (auto s = db.exec("CREATE TABLE ballast(b BLOB);"); !s) return s;
                    auto n = db.execute(
                        "WITH RECURSIVE n(k) AS (SELECT 1 UNION ALL SELECT k + 1 FROM n WHERE k < ?1) "
                        "INSERT INTO ballast SELECT randomblob(3000) FROM n",
                        checkpoint_pages + 100);
                    if (!n) return fail(n.error());
                    return {};
                }));
            }
            auto big = store.with_context_db([&](Db& db) -> Status {
                if (auto s = db.exec("PRAGMA cache_size = 20; CREATE TABLE IF NOT EXISTS big(k INTEGER PRIMARY KEY, "
                                     "v BLOB, n INTEGER);");
                    !s) {
                    return s;
                }
                auto n = db.execute(
                    "WITH RECURSIVE n(k) AS (SELECT 1 UNION ALL SELECT k + 1 FROM n WHERE k < ?1) "
                    "INSERT INTO big SELECT k, randomblob(700), 0 FROM n",
                    rows);
                if (!n) return fail(n.error());
                // The same pages again, several times, in one transaction.
                for (int pass = 1; pass <= 4; ++pass) {
                    auto u = db.execute("UPDATE big SET n = n + 1, v = randomblob(700) WHERE k % ?1 = 0", pass);
                    if (!u) return fail(u.error());
                }
                return db.exec("PRAGMA cache_size = -16384;");
            });
            ASSERT_TRUE(big) << big.error();
            auto check = store.with_context_db_read([](Db& db) -> Result<std::string> {
                return db.query_row("SELECT count(*) || ' ' || sum(n) || ' ' || sum(length(v)) FROM big",
                                    [](const Statement& r) { return r.get_text(0); });
            });
            ASSERT_TRUE(check) << check.error();
            EXPECT_EQ(*check, fmt::format("{} {} {}", rows, rows + rows / 2 + rows / 3 + rows / 4, rows * 700));
        }
        ContextStore reopened(tmp.path(), keys);
        auto again = reopened.with_context_db_read([](Db& db) -> Result<std::string> {
            auto ok = db.query_row("PRAGMA integrity_check", [](const Statement& r) { return r.get_text(0); });
            if (!ok) return fail(ok.error());
            auto n = db.query_row("SELECT count(*) FROM big", [](const Statement& r) { return r.get_int64(0); });
            if (!n) return fail(n.error());
            return *ok + " " + std::to_string(*n);
        });
        ASSERT_TRUE(again) << again.error();
        EXPECT_EQ(*again, fmt::format("ok {}", rows));
    }
}
}  // namespace
}  // namespace tolvaranix::store

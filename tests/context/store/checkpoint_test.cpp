// The log's checkpoint runs on the store's checkpoint thread: a commit that
// leaves the log long returns without waiting for it, reads go on beside it
// and the next write waits for it, so the log starts over and stays bounded;
// closing the store still copies the whole log into the file, and a process
// killed in the middle of such a checkpoint loses no committed cycle.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <random>
#include <thread>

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

// A log far shorter than the store's own, so that checkpoints come within
// a few cycles.
constexpr int checkpoint_pages = 2000;
constexpr int ballast_rows = checkpoint_pages + 100;  // a page each

ContextStoreConfig short_log(ContextStoreConfig config) {
    config.checkpoint_pages = checkpoint_pages;
    return config;
}

ContextStoreConfig short_log(const fs::path& dir, std::shared_ptr<platform::SealKeyProvider> keys) {
    return short_log(ContextStoreConfig{[dir] { return dir; }, std::move(keys)});
}

Result<std::int64_t> query_count(ContextStore& store, const char* sql) {
    return store.with_context_db_read(
        [&](Db& db) { return db.query_row(sql, [](const Statement& r) { return r.get_int64(0); }); });
}

TEST(Checkpoint, ALongCommitLeavesTheCheckpointToTheStoreThreadAndTheNextWriteWaitsForIt) {
    TempDir tmp;
    auto keys = std::make_shared<CountingKeyProvider>();
    MainWriteGate& gate = main_write_gate();
    {
        ContextStore store(short_log(faulty_config(tmp.path(), keys)));
        ASSERT_TRUE(store.with_context_db(
            [](Db& db) { return db.exec("CREATE TABLE ballast(b BLOB); CREATE TABLE notes(n INTEGER);"); }));
        gate.shut();
        struct Reopen {
            MainWriteGate& gate;
            ~Reopen() { gate.open(); }
        } reopen{gate};
        auto big = store.with_context_db([](Db& db) -> Status {
            auto n = db.execute(
                "WITH RECURSIVE n(k) AS (SELECT 1 UNION ALL SELECT k + 1 FROM n WHERE k < ?1) "
                "INSERT INTO ballast SELECT randomblob(3000) FROM n",
                ballast_rows);
            if (!n) return fail(n.error());
            return {};
        });
        EXPECT_TRUE(big) << big.error();
        const auto held = gate.wait_for_held(std::chrono::seconds(10));
        ASSERT_TRUE(held) << "no checkpoint after a commit past the log's limit";
        EXPECT_NE(*held, std::this_thread::get_id()) << "the committing thread checkpointed";

        // The checkpoint is held in the middle of writing the file: reads go
        // on, a write waits until it has copied the whole log.
        EXPECT_EQ(query_count(store, "SELECT count(*) FROM ballast").value_or(-1), ballast_rows);
        std::atomic<bool> written{false};
        std::thread writer([&] {
            for (int i = 1; i <= 3; ++i) {
                EXPECT_TRUE(store.with_context_db([&](Db& db) -> Status {
                    if (auto n = db.execute("INSERT INTO notes VALUES (?1)", i); !n) return fail(n.error());
                    return {};
                }));
            }
            written = true;
        });
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        EXPECT_FALSE(written) << "a write ran beside the checkpoint";
        gate.open();
        writer.join();
        EXPECT_EQ(query_count(store, "SELECT count(*) FROM notes").value_or(-1), 3);
    }
    EXPECT_FALSE(fs::exists(tmp.path() / (std::string(sealed_db_name) + "-wal")))
        << "closing copied the whole log into the file";

    ContextStore reopened(tmp.path(), keys);
    auto integrity = reopened.with_context_db_read([](Db& db) {
        return db.query_row("PRAGMA integrity_check", [](const Statement& r) { return r.get_text(0); });
    });
    EXPECT_EQ(integrity.value_or("?"), "ok");
    EXPECT_EQ(query_count(reopened, "SELECT count(*) FROM ballast").value_or(-1), ballast_rows);
    EXPECT_EQ(query_count(reopened, "SELECT sum(n) FROM notes").value_or(-1), 6);
}

// Cycle i adds row i and replaces the rows of the cycle before with
// `pages_per_cycle` rows of a page each: a few cycles take the log past the
// point where checkpoints start, and the file stays small.
constexpr int pages_per_cycle = 400;

Status big_cycle(ContextStore& store, std::int64_t i) {
    return store.with_context_db([&](Db& db) -> Status {
        if (auto s = db.exec("CREATE TABLE IF NOT EXISTS cycles(i INTEGER);"
                             "CREATE TABLE IF NOT EXISTS pages(i INTEGER, b BLOB);");
            !s) {
            return s;
        }
        if (auto s = db.exec("DELETE FROM pages;"); !s) return s;
        if (auto n = db.execute("INSERT INTO cycles VALUES (?1)", i); !n) return fail(n.error());
        auto n = db.execute(
            "WITH RECURSIVE n(k) AS (SELECT 1 UNION ALL SELECT k + 1 FROM n WHERE k < ?2) "
            "INSERT INTO pages SELECT ?1, randomblob(3000) FROM n",
            i, pages_per_cycle);
        if (!n) return fail(n.error());
        return {};
    });
}

// Many commits in a row, each replacing a few hundred pages: the log is
// checkpointed each time it reaches its limit and starts over from its first
// frame, so its file never holds more than the limit and the commit that
// crossed it, and nothing is lost on the way.
TEST(Checkpoint, ALongRunOfCommitsKeepsTheLogBounded) {
    TempDir tmp;
    auto keys = std::make_shared<CountingKeyProvider>();
    const fs::path wal = tmp.path() / (std::string(sealed_db_name) + "-wal");
    constexpr std::uintmax_t frame_bytes = 24 + 4096;
    // The limit and one commit past it (each about twice its pages), with
    // room for the tables' own pages.
    constexpr std::uintmax_t bound = (checkpoint_pages + 3 * pages_per_cycle) * frame_bytes;
    constexpr int cycles = 60;  // about twelve times the limit's worth of frames
    std::uintmax_t largest = 0;
    {
        ContextStore store(short_log(tmp.path(), keys));
        for (int i = 1; i <= cycles; ++i) {
            ASSERT_TRUE(big_cycle(store, i));
            std::error_code ec;
            largest = std::max(largest, fs::file_size(wal, ec));
        }
        EXPECT_LE(largest, bound) << "the log grew past its cap";
        EXPECT_EQ(query_count(store, "SELECT count(*) FROM cycles").value_or(-1), cycles);
        EXPECT_EQ(query_count(store, "SELECT count(*) FROM pages").value_or(-1), pages_per_cycle);
    }
    ContextStore reopened(tmp.path(), keys);
    auto integrity = reopened.with_context_db_read([](Db& db) {
        return db.query_row("PRAGMA integrity_check", [](const Statement& r) { return r.get_text(0); });
    });
    EXPECT_EQ(integrity.value_or("?"), "ok");
}

// The exit's close: the file then holds every commit and the log is empty,
// and work still running at exit can write nothing more.
TEST(Checkpoint, CloseCopiesTheLogIntoTheFileTruncatesItAndRefusesLaterCycles) {
    TempDir tmp;
    auto keys = std::make_shared<CountingKeyProvider>();
    const fs::path main = tmp.path() / std::string(sealed_db_name);
    const fs::path wal = tmp.path() / (std::string(sealed_db_name) + "-wal");
    ContextStore store(tmp.path(), keys);
    for (int i = 1; i <= 3; ++i) ASSERT_TRUE(big_cycle(store, i));
    std::error_code ec;
    ASSERT_GT(fs::file_size(wal, ec), 4096u) << "the log should hold the cycles before the close";
    ASSERT_TRUE(store.close());
    EXPECT_GT(fs::file_size(main), 4096u);
    const auto log = fs::file_size(wal, ec);
    EXPECT_TRUE(ec || log == 0) << log;
    const Status later = store.with_context_db([](Db& db) { return db.exec("CREATE TABLE later(x);"); });
    EXPECT_FALSE(later);
    EXPECT_TRUE(store.close());  // a second close has nothing to do

    ContextStore reopened(tmp.path(), keys);
    EXPECT_EQ(query_count(reopened, "SELECT count(*) FROM cycles").value_or(-1), 3);
}

TEST(Checkpoint, AChildKilledDuringCheckpointsNeverLosesACommittedCycle) {
    TempDir tmp;
    auto keys = std::make_shared<CountingKeyProvider>();
    std::mt19937 rng(2024);
    std::int64_t committed = 0;
    for (int round = 0; round < 10; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        // Past the child's sixth cycle its log has been checkpointed at
        // least once; the kill then lands anywhere in what follows.
        const auto child = run_killed_child(
            tmp.path(), keys, committed, 6, std::chrono::microseconds(60000), rng,
            [](ContextStore& store, std::int64_t i) { return big_cycle(store, i); }, checkpoint_pages);
        ASSERT_TRUE(child);
        const std::int64_t reported = *child;

        ContextStore store(tmp.path(), keys);
        auto integrity = store.with_context_db_read([](Db& db) {
            return db.query_row("PRAGMA integrity_check", [](const Statement& r) { return r.get_text(0); });
        });
        EXPECT_EQ(integrity.value_or("?"), "ok");
        const std::int64_t cycles = query_count(store, "SELECT count(*) FROM cycles").value_or(-1);
        const std::int64_t last = query_count(store, "SELECT max(i) FROM cycles").value_or(-1);
        const std::int64_t pages =
            query_count(store, "SELECT count(*) FROM pages WHERE i = (SELECT max(i) FROM cycles)").value_or(-1);
        EXPECT_EQ(query_count(store, "SELECT count(*) FROM pages").value_or(-1), pages);
        EXPECT_GE(last, reported) << "a reported cycle is durable";
        EXPECT_EQ(cycles, last) << "no cycle missing before the last";
        EXPECT_EQ(pages, pages_per_cycle) << "a cycle is all there or not at all";
        committed = last;
        if (::testing::Test::HasFailure()) break;
    }
}

}  // namespace
}  // namespace tolvaranix::store

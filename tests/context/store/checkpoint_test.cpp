// The log's checkpoint runs on the store's checkpoint thread: a commit that
// leaves the log long returns without waiting for it, cycles go on beside it,
// and closing the store still copies the whole log into the file.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "context/store/context_store.hpp"
#include "fault_vfs.hpp"
#include "store_fixture.hpp"
#include "support/temp_dir.hpp"

namespace tolvaranix::store {
namespace {

namespace fs = std::filesystem;
using namespace tolvaranix::store::testing;
using tolvaranix::testing::TempDir;

constexpr int ballast_rows = store_checkpoint_pages + 100;  // a page each

Result<std::int64_t> count_rows(ContextStore& store, const char* sql) {
    return store.with_context_db_read(
        [&](Db& db) { return db.query_row(sql, [](const Statement& r) { return r.get_int64(0); }); });
}

TEST(Checkpoint, ALongCommitLeavesTheCheckpointToTheStoreThreadAndCyclesGoOnBesideIt) {
    TempDir tmp;
    auto keys = std::make_shared<CountingKeyProvider>();
    MainWriteGate& gate = main_write_gate();
    {
        ContextStore store(faulty_config(tmp.path(), keys));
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

        // The checkpoint is held in the middle of writing the file.
        for (int i = 1; i <= 3; ++i) {
            EXPECT_TRUE(store.with_context_db([&](Db& db) -> Status {
                if (auto n = db.execute("INSERT INTO notes VALUES (?1)", i); !n) return fail(n.error());
                return {};
            }));
        }
        EXPECT_EQ(count_rows(store, "SELECT count(*) FROM notes").value_or(-1), 3);
        EXPECT_EQ(count_rows(store, "SELECT count(*) FROM ballast").value_or(-1), ballast_rows);
    }
    EXPECT_FALSE(fs::exists(tmp.path() / (std::string(sealed_db_name) + "-wal")))
        << "closing copied the whole log into the file";

    ContextStore reopened(tmp.path(), keys);
    auto integrity = reopened.with_context_db_read([](Db& db) {
        return db.query_row("PRAGMA integrity_check", [](const Statement& r) { return r.get_text(0); });
    });
    EXPECT_EQ(integrity.value_or("?"), "ok");
    EXPECT_EQ(count_rows(reopened, "SELECT count(*) FROM ballast").value_or(-1), ballast_rows);
    EXPECT_EQ(count_rows(reopened, "SELECT sum(n) FROM notes").value_or(-1), 6);
}

}  // namespace
}  // namespace tolvaranix::store

#include "context/store/sqlite.hpp"

#include <gtest/gtest.h>

#include <limits>

#include "support/temp_dir.hpp"

namespace tolvaranix::store {
namespace {

using tolvaranix::testing::TempDir;

Db memory_db() {
    auto db = Db::open_memory();
    EXPECT_TRUE(db) << db.error();
    return std::move(*db);
}

TEST(Sqlite, EveryConnectionEnforcesForeignKeys) {
    TempDir tmp;
    for (const bool in_memory : {true, false}) {
        auto opened = in_memory ? Db::open_memory() : Db::open(tmp / "a.db");
        ASSERT_TRUE(opened) << opened.error();
        Db& db = *opened;
        auto on = db.query_row("PRAGMA foreign_keys", [](const Statement& r) { return r.get_int64(0); });
        ASSERT_TRUE(on);
        EXPECT_EQ(*on, 1);
        ASSERT_TRUE(db.exec("CREATE TABLE p(id TEXT PRIMARY KEY);"
                            "CREATE TABLE c(p TEXT REFERENCES p(id) ON DELETE CASCADE);"
                            "INSERT INTO p VALUES('x'); INSERT INTO c VALUES('x');"));
        auto orphan = db.execute("INSERT INTO c VALUES(?1)", "missing");
        ASSERT_FALSE(orphan);
        EXPECT_EQ(orphan.error(), "FOREIGN KEY constraint failed");
        ASSERT_TRUE(db.execute("DELETE FROM p"));
        auto left = db.query_row("SELECT COUNT(*) FROM c", [](const Statement& r) { return r.get_int64(0); });
        EXPECT_EQ(left.value(), 0);
    }
}

TEST(Sqlite, TypedReadsRefuseOtherTypes) {
    Db db = memory_db();
    auto stmt = db.prepare("SELECT 7 AS i, 2.5 AS r, 'é' AS t, x'00ff' AS b, NULL AS n");
    ASSERT_TRUE(stmt);
    ASSERT_TRUE(stmt->step().value());
    const Statement& row = *stmt;

    EXPECT_EQ(row.get_int64(0).value(), 7);
    EXPECT_EQ(row.get_int32(0).value(), 7);
    EXPECT_EQ(row.get_text(2).value(), "é");
    EXPECT_EQ(row.get_blob(3).value(), (std::vector<std::uint8_t>{0x00, 0xff}));
    EXPECT_EQ(row.get_optional_text(4).value(), std::nullopt);
    EXPECT_EQ(row.get_optional_int64(4).value(), std::nullopt);
    EXPECT_EQ(row.get_optional_text(2).value(), "é");

    auto error_of = [](auto r) { return r ? std::string("(réussi)") : r.error(); };
    EXPECT_EQ(error_of(row.get_text(0)), "Invalid column type Integer at index: 0, name: i");
    EXPECT_EQ(error_of(row.get_text(3)), "Invalid column type Blob at index: 3, name: b");
    EXPECT_EQ(error_of(row.get_text(4)), "Invalid column type Null at index: 4, name: n");
    EXPECT_EQ(error_of(row.get_int64(1)), "Invalid column type Real at index: 1, name: r");
    EXPECT_EQ(error_of(row.get_int64(2)), "Invalid column type Text at index: 2, name: t");
    EXPECT_EQ(error_of(row.get_int64(4)), "Invalid column type Null at index: 4, name: n");
    EXPECT_EQ(error_of(row.get_blob(2)), "Invalid column type Text at index: 2, name: t");
    EXPECT_EQ(error_of(row.get_optional_text(0)), "Invalid column type Integer at index: 0, name: i");
    EXPECT_EQ(error_of(row.get_text(5)), "Invalid column index: 5");
    EXPECT_EQ(error_of(row.get_text(-1)), "Invalid column index: -1");
}

TEST(Sqlite, Int32ReadsCheckTheRangeAndTextMustBeUtf8) {
    Db db = memory_db();
    auto stmt = db.prepare("SELECT 2147483648, -2147483648, CAST(x'c328' AS TEXT)");
    ASSERT_TRUE(stmt);
    ASSERT_TRUE(stmt->step().value());
    auto big = stmt->get_int32(0);
    ASSERT_FALSE(big);
    EXPECT_EQ(big.error(), "Integer 2147483648 out of range at index 0");
    EXPECT_EQ(stmt->get_int32(1).value(), std::numeric_limits<std::int32_t>::min());
    auto bad = stmt->get_text(2);
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error(), "Conversion error from type Text at index: 2, invalid utf-8");
}

TEST(Sqlite, BindsEveryKindByIndex) {
    Db db = memory_db();
    ASSERT_TRUE(db.exec("CREATE TABLE t(a, b, d, e, f, g)"));
    const std::vector<std::uint8_t> blob{1, 2, 3};
    const std::optional<std::string> none;
    const std::optional<std::string> some = "opt";
    auto n = db.execute("INSERT INTO t VALUES (?1, ?2, ?3, ?4, ?5, ?6)", std::string_view("txt"),
                        std::int64_t{-5}, blob, none, some, true);
    ASSERT_TRUE(n) << n.error();
    EXPECT_EQ(*n, 1);
    auto types = db.query_row(
        "SELECT typeof(a)||typeof(b)||typeof(d)||typeof(e)||typeof(f)||typeof(g) FROM t",
        [](const Statement& r) { return r.get_text(0); });
    EXPECT_EQ(types.value(), "textintegerblobnulltextinteger");

    // An empty text is a text, not NULL; an empty blob is a blob.
    ASSERT_TRUE(db.execute("INSERT INTO t(a, d) VALUES (?1, ?2)", std::string(), std::vector<std::uint8_t>{}));
    auto empty = db.query_row("SELECT typeof(a)||typeof(d) FROM t WHERE rowid = 2",
                              [](const Statement& r) { return r.get_text(0); });
    EXPECT_EQ(empty.value(), "textblob");

    auto range = db.execute("INSERT INTO t(a) VALUES (?1)", 1, 2);
    ASSERT_FALSE(range);
    EXPECT_EQ(range.error(), "column index out of range");
}

TEST(Sqlite, QueryRowReportsNoRowsAndErrorsComeFromTheLibrary) {
    Db db = memory_db();
    ASSERT_TRUE(db.exec("CREATE TABLE t(id TEXT PRIMARY KEY)"));
    auto none = db.query_row("SELECT id FROM t WHERE id = ?1", [](const Statement& r) { return r.get_text(0); },
                             "x");
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error(), "Query returned no rows");

    auto bad = db.prepare("SELEC 1");
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error(), "near \"SELEC\": syntax error");

    ASSERT_TRUE(db.execute("INSERT INTO t VALUES (?1)", "a"));
    auto dup = db.execute("INSERT INTO t VALUES (?1)", "a");
    ASSERT_FALSE(dup);
    EXPECT_EQ(dup.error(), "UNIQUE constraint failed: t.id");

    auto batch = db.exec("INSERT INTO t VALUES ('b'); INSERT INTO nowhere VALUES (1); INSERT INTO t VALUES ('c');");
    ASSERT_FALSE(batch);
    EXPECT_EQ(batch.error(), "no such table: nowhere");
    auto count = db.query_row("SELECT COUNT(*) FROM t", [](const Statement& r) { return r.get_int64(0); });
    EXPECT_EQ(count.value(), 2) << "statements before the failing one stay applied";
}

TEST(Sqlite, StatementsRunAgainAfterReset) {
    Db db = memory_db();
    ASSERT_TRUE(db.exec("CREATE TABLE t(v INTEGER)"));
    auto insert = db.prepare("INSERT INTO t VALUES (?1)");
    ASSERT_TRUE(insert);
    for (int i = 0; i < 3; ++i) {
        ASSERT_TRUE(insert->bind_all(i));
        ASSERT_TRUE(insert->execute());
        insert->reset();
    }
    auto sum = db.query_row("SELECT SUM(v) FROM t", [](const Statement& r) { return r.get_int64(0); });
    EXPECT_EQ(sum.value(), 3);
    EXPECT_EQ(db.total_changes(), 3);
}

// A cached statement is the same one at every ask, handed back reset with
// no bindings left; one left part-way is reset by reset_busy_statements, so
// it holds no read open (a write on another connection then checkpoints whole).
TEST(Sqlite, CachedStatementsComeBackCleanAndNoneIsLeftStepping) {
    TempDir tmp;
    Db db = Db::open(tmp / "t.db").value();
    ASSERT_TRUE(db.exec("PRAGMA journal_mode = WAL; CREATE TABLE t(v INTEGER); INSERT INTO t VALUES (1), (2)"));
    auto first = db.cached("SELECT v FROM t WHERE ?1 IS NULL OR v = ?1 ORDER BY v");
    ASSERT_TRUE(first);
    ASSERT_TRUE((*first)->bind_all(2));
    ASSERT_TRUE((*first)->step().value());
    EXPECT_EQ((*first)->get_int64(0).value(), 2);

    auto again = db.cached("SELECT v FROM t WHERE ?1 IS NULL OR v = ?1 ORDER BY v");
    ASSERT_TRUE(again);
    EXPECT_EQ(*again, *first);
    ASSERT_TRUE((*again)->step().value()) << "reset, its binding gone: every row again";
    EXPECT_EQ((*again)->get_int64(0).value(), 1);

    db.reset_busy_statements();
    Db writer = Db::open(tmp / "t.db").value();
    ASSERT_TRUE(writer.exec("INSERT INTO t VALUES (3)"));
    auto log = writer.query_row("PRAGMA wal_checkpoint(PASSIVE)", [](const Statement& r) -> Result<std::int64_t> {
        auto total = r.get_int64(1);
        auto copied = r.get_int64(2);
        if (!total || !copied) return fail("checkpoint");
        return *total - *copied;
    });
    EXPECT_EQ(log.value(), 0) << "no reader holds back the checkpoint";
}

}  // namespace
}  // namespace tolvaranix::store

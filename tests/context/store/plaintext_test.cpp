// No plaintext byte of the database reaches the disk: a known marker is
// written in many rows, through a legacy migration (with the full-text
// re-keying, which builds a temp table), normal cycles, a large sort, a failed
// cycle, a failed commit and a crash, with SQLite's temp folders pointed at a
// watched folder; then every file there is searched for the marker.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include "context/store/context_store.hpp"
#include "context/store/schema.hpp"
#include "context/store/sealed_vfs.hpp"
#include "fault_vfs.hpp"
#include "store_fixture.hpp"
#include "support/rerun_in_child.hpp"
#include "support/temp_dir.hpp"

namespace tolvaranix::store {
namespace {

namespace fs = std::filesystem;
using namespace tolvaranix::store::testing;
using tolvaranix::testing::in_child;
using tolvaranix::testing::rerun_in_child;
using tolvaranix::testing::TempDir;

const std::string marker = "zq-plaintext-marker-4711";

std::vector<std::string> files_with_marker(const fs::path& root) {
    std::vector<std::string> found;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec)) {
        if (!it->is_regular_file()) continue;
        if (file_bytes(it->path()).find(marker) != std::string::npos) found.push_back(it->path().string());
    }
    return found;
}

// An earlier install's context.db: marker chunks, and full-text triggers of
// the scanning form, which the first cycle re-keys through a temp table.
void make_legacy_plaintext(const fs::path& path) {
    auto db = Db::open(path);
    ASSERT_TRUE(db);
    ASSERT_TRUE(init_context_schema(*db));
    ASSERT_TRUE(db->exec("INSERT INTO knowledge_bases(id, name, created_at) VALUES ('kb', 'Base', 'now');"
                         "INSERT INTO documents(id, knowledge_base_id, filename, filepath, status)"
                         " VALUES ('d', 'kb', 'f.txt', '/f.txt', 'ready');"));
    ASSERT_TRUE(db->execute("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 500) "
                            "INSERT INTO chunks(id, document_id, chunk_index, content) "
                            "SELECT 'c' || i, 'd', i, ?1 || ' ' || i FROM n",
                            marker));
    ASSERT_TRUE(db->exec("DROP TRIGGER chunks_fts_ai;"
                         "CREATE TRIGGER chunks_fts_ai AFTER INSERT ON chunks BEGIN SELECT 1; END;"));
}

Status insert_notes(Db& db, int count) {
    if (auto s = db.exec("CREATE TABLE IF NOT EXISTS notes(t TEXT);"); !s) return s;
    auto n = db.execute("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < ?2) "
                        "INSERT INTO notes SELECT ?1 || hex(randomblob(150)) FROM n",
                        marker, count);
    if (!n) return fail(n.error());
    return {};
}

TEST(Plaintext, NoMarkerByteReachesTheDisk) {
    if (!in_child()) {
        TempDir watched;
        const auto run = rerun_in_child({{"SQLITE_TMPDIR", watched.path().string()},
                                         {"TMPDIR", watched.path().string()},
                                         {"TLX_WATCHED", watched.path().string()}});
        EXPECT_EQ(run.exit_code, 0) << run.output;
        EXPECT_EQ(files_with_marker(watched.path()), std::vector<std::string>{});
        return;
    }
    const fs::path watched = std::getenv("TLX_WATCHED");
    const fs::path data = watched / "data";
    fs::create_directories(data);
    make_legacy_plaintext(data / "context.db");
    auto keys = std::make_shared<CountingKeyProvider>();
    {
        ContextStore store(faulty_config(data, keys));
        ASSERT_TRUE(store.ensure_context_db());
        ASSERT_FALSE(fs::exists(data / "context.db"));
        auto hits = store.with_context_db_read([](Db& db) {
            return db.query_row("SELECT count(*) FROM chunks_fts WHERE chunks_fts MATCH ?1",
                                [](const Statement& r) { return r.get_int64(0); }, "\"" + marker + "\"");
        });
        EXPECT_EQ(hits.value_or(-1), 500) << "the full-text rows came through the re-keying";

        for (int i = 0; i < 4; ++i) ASSERT_TRUE(store.with_context_db([](Db& db) { return insert_notes(db, 6000); }));
        // A sort far larger than any in-memory threshold of a temp file.
        auto sorted = store.with_context_db_read([](Db& db) {
            return db.query_row("SELECT count(*) FROM (SELECT t FROM notes ORDER BY substr(t, 30) || t DESC)",
                                [](const Statement& r) { return r.get_int64(0); });
        });
        EXPECT_EQ(sorted.value_or(-1), 24000);
        auto grouped = store.with_context_db_read([](Db& db) {
            return db.query_row("SELECT count(*) FROM (SELECT DISTINCT t FROM notes)",
                                [](const Statement& r) { return r.get_int64(0); });
        });
        EXPECT_EQ(grouped.value_or(-1), 24000);
        // A failed cycle, and a cycle whose commit fails.
        EXPECT_FALSE(store.with_context_db([](Db& db) -> Status {
            if (auto s = insert_notes(db, 500); !s) return s;
            return fail("échec voulu");
        }));
        fault_plan().fail_all = true;
        EXPECT_FALSE(store.with_context_db([](Db& db) { return insert_notes(db, 500); }));
        fault_plan().fail_all = false;
    }
    // A crash in the middle of writing.
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        ContextStore store(data, keys);
        for (;;) {
            if (!store.with_context_db([](Db& db) { return insert_notes(db, 200); })) ::_exit(3);
        }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(60));
    ::kill(pid, SIGKILL);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    {
        ContextStore store(data, keys);
        auto ok = store.with_context_db_read([](Db& db) {
            return db.query_row("PRAGMA integrity_check", [](const Statement& r) { return r.get_text(0); });
        });
        EXPECT_EQ(ok.value_or(ok.error()), "ok");
        EXPECT_EQ(files_with_marker(watched), std::vector<std::string>{}) << "while the log still holds the crash";
    }
    EXPECT_EQ(files_with_marker(watched), std::vector<std::string>{});
}

// The store never leaves WAL mode, and a connection that tries must not put a
// page image in the clear into a rollback journal: the journal may hold its
// header, never a page, so the switch (which rewrites page 1) is refused, the
// connection stays in WAL mode, and its writes are sealed as usual.
TEST(Plaintext, RollbackJournalModesNeverHoldAPageInTheClear) {
    for (const char* mode : {"DELETE", "TRUNCATE", "PERSIST"}) {
        SCOPED_TRACE(mode);
        TempDir tmp;
        auto keys = std::make_shared<CountingKeyProvider>();
        {
            ContextStore store(tmp.path(), keys);
            ASSERT_TRUE(store.with_context_db([](Db& db) { return insert_notes(db, 200); }));
        }
        const fs::path path = tmp / "context.db.enc";
        auto key = keys->seal_key(platform::KeyUse::open_existing);
        ASSERT_TRUE(key) << key.error();
        auto vfs = SealedVfs::create(*key);
        ASSERT_TRUE(vfs) << vfs.error();
        std::vector<Status> steps;
        {
            auto db = Db::open(path, Db::default_flags, (*vfs)->name());
            ASSERT_TRUE(db) << db.error();
            int reserve = sealed_page_reserve;
            sqlite3_file_control(db->handle(), "main", SQLITE_FCNTL_RESERVE_BYTES, &reserve);
            steps.push_back(db->exec(std::string("PRAGMA journal_mode = ") + mode + ";"));
            // Pages that hold the marker are changed inside an open
            // transaction: their old images are what a journal would keep.
            steps.push_back(db->exec("BEGIN; UPDATE notes SET t = 'effacé';"));
            EXPECT_EQ(files_with_marker(tmp.path()), std::vector<std::string>{}) << "during the transaction";
            steps.push_back(db->exec("COMMIT;"));
            EXPECT_EQ(files_with_marker(tmp.path()), std::vector<std::string>{}) << "after the commit";
        }
        EXPECT_EQ(files_with_marker(tmp.path()), std::vector<std::string>{}) << "after the close";
        // Switching the mode already needs a page image of page 1.
        EXPECT_FALSE(steps[0]) << "a journal page was written";
        const bool changed = steps[1] && steps[2];

        ContextStore again(tmp.path(), keys);
        auto kept = again.with_context_db_read([](Db& db) {
            return db.query_row("SELECT count(*) FROM notes WHERE t <> 'effacé'",
                                [](const Statement& r) { return r.get_int64(0); });
        });
        EXPECT_EQ(kept.value_or(-1), changed ? 0 : 200) << "what was reported committed is what is there";
    }
}

}  // namespace
}  // namespace tolvaranix::store

/*
 * Runs whole store cycles on temporary folders and checks what they return, what they leave on
 * disk and who has to wait for whom. Most tests share a fixture with one folder, one counting key
 * provider and one store, and drive it through a short write cycle and a short read cycle around a
 * marker value. Where the content of the file matters rather than what a store holds in memory, a
 * second store is opened on the same folder. Faults are switched on through a plan that lives
 * outside the fixture, so a test that sets it must reset it. The last tests use key providers that
 * lose the key, time out or block.
 */
#include "context/store/context_store.hpp"

#include <sys/file.h>
#include <sys/stat.h>
#include <fcntl.h>
#include <time.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>

#include "support/fixed_seal_key.hpp"
#include "support/memory_credential_store.hpp"
#include "platform/seal/keyring_seal_key.hpp"
#include "fault_vfs.hpp"
#include "store_fixture.hpp"
#include "support/temp_dir.hpp"

namespace tolvaranix::store {
namespace {

namespace fs = std::filesystem;
using namespace tolvaranix::store::testing;
using tolvaranix::testing::TempDir;

// The member order matters: the store is built last from the folder and the keys, and destroyed
// first, so its remaining work still finds the folder there.
class CycleTest : public ::testing::Test {
protected:
    fs::path sealed() const { return tmp / "context.db.enc"; }

    // Success means that the work and the sealing after it both went well; a failure of either
    // comes back here.
    Status put(ContextStore& s, std::string_view value) {
        return s.with_context_db([&](Db& db) { return write_marker(db, value); });
    }
    // Also fails when the database has no marker table, which some tests use to recognise a newly
    // built database.
    Result<std::string> get(ContextStore& s) {
        return s.with_context_db_read([](Db& db) { return read_marker(db); });
    }

    TempDir tmp;
    // Shared with the other stores a test opens, so that they can read the same file and their key
    // requests add up in the same counters.
    std::shared_ptr<CountingKeyProvider> keys = std::make_shared<CountingKeyProvider>();
    ContextStore store{faulty_config(tmp.path(), keys)};
};

TEST_F(CycleTest, FirstUseLeavesTheSealedFileAndNoPlaintext) {
    ASSERT_TRUE(store.ensure_context_db());
    EXPECT_TRUE(fs::is_directory(tmp / "context"));
    ASSERT_TRUE(fs::exists(sealed()));
    // Looks at the start of the raw file: the sealed format's own mark has to be there, where a
    // plain database would begin with SQLite's header.
    EXPECT_EQ(file_bytes(sealed()).rfind("TLXPAGE1", 0), 0u);
    EXPECT_TRUE(plaintext_files(tmp.path()).empty());
    EXPECT_FALSE(fs::exists(tmp / "context.db.enc.tmp"));
    EXPECT_EQ(keys->creations.load(), 1);
}

TEST_F(CycleTest, NoPlaintextOnDiskEvenDuringTheWork) {
    ASSERT_TRUE(store.ensure_context_db());
    // Lists the files from inside the work, while the cycle is open and a write has already been
    // made. A check after the cycle alone would miss a plaintext that existed for its duration.
    auto seen = store.with_context_db([&](Db& db) -> Result<std::vector<std::string>> {
        if (auto s = write_marker(db, "x"); !s) return fail(s.error());
        return plaintext_files(tmp.path());
    });
    ASSERT_TRUE(seen) << seen.error();
    EXPECT_TRUE(seen->empty());
    EXPECT_TRUE(plaintext_files(tmp.path()).empty());
}

TEST_F(CycleTest, IdleReadsNeitherRewriteNorDecryptAgain) {
    ASSERT_TRUE(put(store, "one"));
    const std::string bytes = file_bytes(sealed());
    // Equal bytes do not prove that nothing was written, as the same content could have been
    // written again. The modification time shows that.
    const auto mtime = mtime_ns(sealed());
    const int calls = keys->calls;

    for (int i = 0; i < 20; ++i) ASSERT_EQ(get(store).value(), "one");
    ASSERT_TRUE(store.ensure_context_db());
    ASSERT_TRUE(store.with_context_db([](Db& db) { return count_rows(db, "marker"); }));  // a write cycle that only reads
    EXPECT_EQ(keys->calls.load(), calls) << "nothing decrypted or sealed again";
    EXPECT_EQ(file_bytes(sealed()), bytes);
    EXPECT_EQ(mtime_ns(sealed()), mtime);

    // A store that has never seen the file (another process, a restart)
    // decrypts it once and still writes nothing.
    ContextStore other(tmp.path(), keys);
    ASSERT_EQ(get(other).value(), "one");
    ASSERT_TRUE(other.ensure_context_db());
    // Exactly one more request for the key, although the second store ran two operations.
    EXPECT_EQ(keys->calls.load(), calls + 1);
    EXPECT_EQ(file_bytes(sealed()), bytes);
    EXPECT_EQ(mtime_ns(sealed()), mtime);
}

// The count works because the schema is there for the reader, yet no sealed file may appear:
// reading alone gives no reason to make one.
TEST_F(CycleTest, ReadingAnEmptyFolderCreatesNothingOnDisk) {
    auto n = store.with_context_db_read([](Db& db) { return count_rows(db, "audit_log"); });
    ASSERT_TRUE(n) << n.error();
    EXPECT_EQ(*n, 0);
    EXPECT_FALSE(fs::exists(sealed()));
    EXPECT_TRUE(plaintext_files(tmp.path()).empty());
}

// Two stores take turns on one file. Each already holds content when the other writes, so it must
// notice the change instead of answering from what it read before.
TEST_F(CycleTest, AChangeMadeElsewhereIsSeenAtTheNextCycle) {
    ContextStore other(tmp.path(), keys);
    ASSERT_TRUE(put(store, "one"));
    ASSERT_EQ(get(other).value(), "one");
    ASSERT_TRUE(put(other, "two"));
    EXPECT_EQ(get(store).value(), "two");
    ASSERT_TRUE(put(store, "three"));
    EXPECT_EQ(get(other).value(), "three");
}

TEST_F(CycleTest, ReadCyclesRefuseWrites) {
    ASSERT_TRUE(put(store, "kept"));
    const std::string bytes = file_bytes(sealed());
    auto s = store.with_context_db_read([](Db& db) { return write_marker(db, "sneaked"); });
    ASSERT_FALSE(s);
    // This is SQLite's own message, so the write is refused by the connection and not by a check
    // around the work.
    EXPECT_EQ(s.error(), "attempt to write a readonly database");
    EXPECT_EQ(get(store).value(), "kept");
    EXPECT_EQ(file_bytes(sealed()), bytes);
    ASSERT_TRUE(put(store, "written")) << "the connection is writable again afterwards";
    EXPECT_EQ(get(store).value(), "written");
}

// The inner cycle belongs to another store, so the refusal depends on the thread and not on the
// store. Waiting instead would never end, since this thread itself holds the lock.
TEST_F(CycleTest, NestedCycleFailsAtOnce) {
    ASSERT_TRUE(store.ensure_context_db());
    ContextStore other(tmp.path(), keys);
    auto outer = store.with_context_db([&](Db&) -> Result<std::string> {
        auto inner = other.with_context_db_read([](Db&) -> Status { return {}; });
        if (inner) return std::string("imbriqué accepté");
        // Returned as the outer cycle's value, not as its failure, so the outer cycle ends well
        // and the message can be compared.
        return inner.error();
    });
    ASSERT_TRUE(outer);
    EXPECT_EQ(*outer, "Un cycle de context.db est déjà ouvert sur ce fil : cycle imbriqué refusé");
    EXPECT_TRUE(store.ensure_context_db()) << "the store is usable afterwards";
}

TEST_F(CycleTest, FailedWorkKeepsItsEarlierStatementsSealed) {
    ASSERT_TRUE(put(store, "before"));
    auto s = store.with_context_db([](Db& db) -> Status {
        // Runs outside any explicit transaction, so SQLite commits it at once. The failure
        // reported on the next line does not undo it.
        if (auto w = write_marker(db, "partial"); !w) return w;
        return fail("échec de l'opération");
    });
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error(), "échec de l'opération");
    // A new store has to read the file, which shows that the change was sealed and not merely kept
    // in the first store's memory.
    ContextStore fresh_view(tmp.path(), keys);
    EXPECT_EQ(get(fresh_view).value(), "partial");
}

TEST_F(CycleTest, TransactionLeftOpenIsRolledBack) {
    ASSERT_TRUE(put(store, "before"));
    auto s = store.with_context_db([](Db& db) -> Status {
        // The work itself reports success here. The error comes from the cycle, which finds the
        // transaction still open when the work returns.
        if (auto b = db.exec("BEGIN;"); !b) return b;
        return write_marker(db, "uncommitted");
    });
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error(), "Transaction laissée ouverte dans context.db : elle a été annulée");
    EXPECT_EQ(get(store).value(), "before");
}

TEST_F(CycleTest, ExceptionsFromTheWorkBecomeErrors) {
    ASSERT_TRUE(store.ensure_context_db());
    // The text of what() is added to the message, and the later put shows that the exception left
    // no lock behind.
    auto s = store.with_context_db([](Db&) -> Status { throw std::runtime_error("boum"); });
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error(), "Erreur inattendue pendant une opération sur context.db : boum");
    EXPECT_TRUE(put(store, "after"));
}

TEST_F(CycleTest, SealingFailureAfterGoodWorkLosesTheChangeVisibly) {
    ASSERT_TRUE(put(store, "sealed"));
    const std::string bytes = file_bytes(sealed());
    // Switched on for this one put and off again before any assertion: an ASSERT that left the
    // test early would otherwise leave later tests with failing writes.
    fault_plan().fail_all = true;
    auto s = put(store, "lost");
    fault_plan().fail_all = false;
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error(), "CryptProtectData: disk I/O error");
    EXPECT_EQ(file_bytes(sealed()), bytes);
    // The store must also drop the change from memory, otherwise it would go on showing content
    // that is not in the file.
    EXPECT_EQ(get(store).value(), "sealed") << "the next operation does not see the change";
    EXPECT_TRUE(plaintext_files(tmp.path()).empty());
}

TEST_F(CycleTest, BothFailingReportsTheWorkAndLogsTheSealing) {
    ASSERT_TRUE(put(store, "sealed"));
    fault_plan().fail_all = true;
    ::testing::internal::CaptureStderr();
    // write_marker still succeeds with the faults on, because the disk is needed only when the
    // change is persisted. So both errors occur in one cycle: the caller gets the work's error,
    // and the other goes to the log.
    auto s = store.with_context_db([](Db& db) -> Status {
        if (auto w = write_marker(db, "lost"); !w) return w;
        return fail("échec de l'opération");
    });
    const std::string err = ::testing::internal::GetCapturedStderr();
    fault_plan().fail_all = false;
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error(), "échec de l'opération");
    EXPECT_EQ(err, "context.db DPAPI persist failed: CryptProtectData: disk I/O error\n");
    EXPECT_EQ(get(store).value(), "sealed");
}

TEST_F(CycleTest, WrongKeyFailsEveryCycleAndLeavesTheFile) {
    ASSERT_TRUE(put(store, "mine"));
    const std::string bytes = file_bytes(sealed());
    ContextStore stranger(tmp.path(), std::make_shared<CountingKeyProvider>(0x13));
    // The second round shows that a refusal changes nothing: the store neither accepts the file
    // later nor replaces it, for a preparation or for a write.
    for (int i = 0; i < 2; ++i) {
        auto e = stranger.ensure_context_db();
        ASSERT_FALSE(e);
        EXPECT_EQ(e.error(), "CryptUnprotectData: fichier scellé avec une autre clé que celle de cet utilisateur");
        auto w = put(stranger, "theirs");
        ASSERT_FALSE(w);
        EXPECT_EQ(w.error().rfind("CryptUnprotectData: ", 0), 0u);
    }
    EXPECT_EQ(file_bytes(sealed()), bytes);
    // The owner of the key can still read the file after all the failed cycles.
    EXPECT_EQ(get(store).value(), "mine");
}

TEST_F(CycleTest, SchemaFailureLeavesTheSealedFileAlone) {
    {
        auto plain = Db::open(tmp / "context.db");
        // A view takes the name of a table the schema needs, so creating an index on it fails with
        // SQLite's own message.
        ASSERT_TRUE(plain && plain->exec("CREATE VIEW documents AS SELECT 1 AS id;"));
    }
    auto first = store.ensure_context_db();
    ASSERT_FALSE(first);
    EXPECT_EQ(first.error(), "views may not be indexed");
    // The earlier build's file was sealed as it was, and nothing else.
    ASSERT_TRUE(fs::exists(sealed()));
    EXPECT_TRUE(plaintext_files(tmp.path()).empty());
    // Taken after the first failure: migrating the plaintext had already succeeded by then, and a
    // further failing cycle must leave the result byte for byte as it is.
    const std::string bytes = file_bytes(sealed());
    auto again = get(store);
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error(), "views may not be indexed");
    EXPECT_EQ(file_bytes(sealed()), bytes);
}

TEST_F(CycleTest, AnotherProcessHoldingTheLockTimesOut) {
    ASSERT_TRUE(store.ensure_context_db());
    // A cycle's lock is exclusive: even a shared holder keeps it out (one
    // process could otherwise delete another's half-built database).
    for (const int held : {LOCK_EX, LOCK_SH}) {
        SCOPED_TRACE(held == LOCK_EX ? "held exclusive" : "held shared");
        // flock ties a lock to the opening of the file, not to the process, so a descriptor opened
        // here conflicts with the store's own just as another process would.
        const int fd = ::open((tmp / "context.db.lock").c_str(), O_RDWR | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::flock(fd, held), 0);
        // A short timeout keeps the test quick, and the same 30 ms must appear in the message
        // below.
        ContextStore impatient(
            ContextStoreConfig{[&] { return tmp.path(); }, keys, {.lock_timeout = std::chrono::milliseconds(30)}});
        auto s = impatient.ensure_context_db();
        ::close(fd);
        ASSERT_FALSE(s);
        EXPECT_EQ(s.error(), "context.db est utilisé par un autre processus : délai de 30 ms dépassé");
        // Closing the descriptor released the lock, so the same store now gets through: a timeout
        // is not remembered.
        EXPECT_TRUE(impatient.ensure_context_db());
    }
}

// Preparing a store already prepared runs no cycle, so it does not queue
// behind a long cycle of another thread; a store never prepared still does.
TEST_F(CycleTest, PreparingAgainDoesNotWaitForOtherCycles) {
    ASSERT_TRUE(store.ensure_context_db());
    ContextStore other(tmp.path(), keys);
    // Never prepared, so unlike `store` it has a cycle to run and must wait for the holder.
    ContextStore fresh(tmp.path(), keys);
    std::promise<void> opened, release;
    // Opens a cycle and keeps it open until `release` is set. From here to the join no fatal
    // assertion may be used, because destroying a thread that is still joinable ends the program.
    std::thread holder([&] {
        (void)other.with_context_db([&](Db&) -> Status {
            opened.set_value();
            release.get_future().wait();
            return {};
        });
    });
    // Without this wait the two preparations could start before the holder has its cycle, and the
    // result would depend on timing.
    opened.get_future().wait();
    auto again = std::async(std::launch::async, [&] { return store.ensure_context_db(); });
    auto first = std::async(std::launch::async, [&] { return fresh.ensure_context_db(); });
    // The 30 seconds are a limit for a stuck call, not an expected duration. The 100 ms on the
    // next line work the other way round: that call is expected to be still waiting when they end.
    const bool again_ready = again.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
    const bool first_ready = first.wait_for(std::chrono::milliseconds(100)) == std::future_status::ready;
    release.set_value();
    holder.join();
    EXPECT_TRUE(again_ready) << "a second preparation waited for the open cycle";
    EXPECT_TRUE(again.get());
    EXPECT_FALSE(first_ready) << "a first preparation must run its cycle";
    EXPECT_TRUE(first.get());
}

TEST_F(CycleTest, AFileRemovedOrMovedAfterPreparationIsPreparedAgain) {
    ASSERT_TRUE(put(store, "one"));
    ASSERT_TRUE(store.ensure_context_db());
    // Deletes the sealed file behind the store's back. Remembering "already prepared" is not
    // enough; the store has to see that the file is gone.
    remove_plain_context_db(sealed());
    ASSERT_TRUE(store.ensure_context_db());
    EXPECT_TRUE(fs::exists(sealed())) << "removed after preparation, not built again";
    EXPECT_FALSE(get(store)) << "the new database has no marker table";

    TempDir second;
    fs::path current = tmp.path();
    // The function captures `current` by reference, so assigning to it moves the data folder under
    // a living store.
    ContextStore moving(ContextStoreConfig{[&] { return current; }, keys});
    ASSERT_TRUE(moving.ensure_context_db());
    current = second.path();
    ASSERT_TRUE(moving.ensure_context_db());
    EXPECT_TRUE(fs::exists(second / "context.db.enc"));
    EXPECT_TRUE(fs::is_directory(second / "context"));
}

// The store keeps its lock file open between cycles: the lock itself must be
// free between them, and a lock file removed meanwhile must not leave the
// store locking a file nobody else can see.
TEST_F(CycleTest, TheLockIsFreeBetweenCyclesAndFollowsARemovedLockFile) {
    ContextStore patient(ContextStoreConfig{[&] { return tmp.path(); }, keys, {.lock_timeout = std::chrono::milliseconds(30)}});
    ASSERT_TRUE(put(patient, "before"));
    const fs::path lock = tmp / "context.db.lock";
    // In the first round the store's open descriptor and the path name the same file. In the
    // second the path names a new file, and a store that kept its old descriptor would lock
    // something no one else can reach.
    for (bool removed : {false, true}) {
        SCOPED_TRACE(removed ? "lock file removed" : "lock file kept");
        if (removed) {
            ASSERT_TRUE(fs::remove(lock));
        }
        // O_CREAT makes the file again in the round that removed it, and has no effect in the
        // other.
        const int fd = ::open(lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        ASSERT_GE(fd, 0);
        EXPECT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0) << "no cycle runs, so nobody holds the lock";
        // Fails after 30 ms because this thread's descriptor holds the lock; once that is closed,
        // the same read succeeds.
        auto s = get(patient);
        EXPECT_FALSE(s) << "another holder of the lock file keeps the cycle out";
        ::close(fd);
        EXPECT_EQ(get(patient).value(), "before");
    }
}

// A cycle skips its look at the folder's files while the folder's own time
// says that no entry of it changed since a look found nothing to do: each
// change that look catches must still be caught at the next cycle, once
// the folder's time has long settled.
TEST_F(CycleTest, ChangesInASettledFolderAreSeenAtTheNextCycle) {
    // Brings `store` to the state in which it skips its look at the files. An ASSERT in here
    // leaves just the lambda, so a failure is recorded but the test goes on.
    auto settle = [&] {
        // An hour back: a time old enough to vouch for the folder.
        const struct timespec times[2] = {{0, UTIME_OMIT}, {::time(nullptr) - 3600, 0}};
        ASSERT_EQ(::utimensat(AT_FDCWD, tmp.path().c_str(), times, 0), 0);
        ASSERT_TRUE(get(store)) << "a look that finds nothing vouches for the folder";
        // The first read may still look at the files; this one can already rely on the folder's
        // time.
        ASSERT_TRUE(get(store));
    };
    ASSERT_TRUE(put(store, "scellé"));

    SCOPED_TRACE("a plaintext put beside the sealed file is dropped");
    settle();
    {
        // Creating the file changes the folder's modification time, which is what must bring the
        // look back.
        auto plain = Db::open(tmp / "context.db");
        ASSERT_TRUE(plain);
        ASSERT_TRUE(plain->exec("CREATE TABLE ancienne (x);"));
    }
    EXPECT_EQ(get(store).value(), "scellé");
    EXPECT_FALSE(fs::exists(tmp / "context.db"));

    SCOPED_TRACE("another sealed file put in its place is the one read");
    TempDir other_dir;
    {
        // Sealed with the same keys, so `store` can open the file once it is put in place.
        ContextStore other(faulty_config(other_dir.path(), keys));
        ASSERT_TRUE(put(other, "autre"));
    }
    settle();
    // Copied under another name first, so that the rename swaps the sealed file in one step and
    // never shows a half-written one.
    fs::copy_file(other_dir / "context.db.enc", tmp / "context.db.enc.copie");
    fs::rename(tmp / "context.db.enc.copie", sealed());
    EXPECT_EQ(get(store).value(), "autre");

    SCOPED_TRACE("a removed lock file is made again, and its holder keeps the cycle out");
    ContextStore patient(ContextStoreConfig{[&] { return tmp.path(); }, keys, {.lock_timeout = std::chrono::milliseconds(30)}});
    ASSERT_TRUE(get(patient));
    // settle() works through `store`, but `patient` has to gain its own trust in the folder, so
    // the same steps are repeated for it.
    const struct timespec back[2] = {{0, UTIME_OMIT}, {::time(nullptr) - 3600, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, tmp.path().c_str(), back, 0), 0);
    ASSERT_TRUE(get(patient));
    ASSERT_TRUE(get(patient));
    ASSERT_TRUE(fs::remove(tmp / "context.db.lock"));
    // Made again and locked here before the store runs, so a store that trusted the old folder
    // time would lock the removed file and get through.
    const int fd = ::open((tmp / "context.db.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0);
    EXPECT_FALSE(get(patient)) << "the new lock file's holder keeps the cycle out";
    ::close(fd);
    EXPECT_EQ(get(patient).value(), "autre");
}

TEST_F(CycleTest, TheDataFolderIsAskedAgainAtEveryCycle) {
    TempDir second;
    fs::path current = tmp.path();
    ContextStore moving(ContextStoreConfig{[&] { return current; }, keys});
    ASSERT_TRUE(put(moving, "first folder"));
    current = second.path();
    EXPECT_FALSE(get(moving)) << "a new folder starts without the marker table";
    ASSERT_TRUE(put(moving, "second folder"));
    // Going back shows that the move had not touched the first folder: its content is read again,
    // not that of the second.
    current = tmp.path();
    EXPECT_EQ(get(moving).value(), "first folder");
    EXPECT_TRUE(fs::exists(second / "context.db.enc"));
}

TEST_F(CycleTest, ForeignKeysAreEnforcedInsideCycles) {
    auto s = store.with_context_db([](Db& db) -> Status {
        // SQLite checks foreign keys only on connections where that is turned on, so the refusal
        // of a document without its base shows that cycles do so.
        auto n = db.execute("INSERT INTO documents (id, knowledge_base_id, filename, filepath) VALUES (?1, ?2, ?3, ?4)",
                            "d", "no-such-base", "f", "/f");
        if (!n) return fail(n.error());
        return {};
    });
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error(), "FOREIGN KEY constraint failed");
}

TEST_F(CycleTest, ImagesOfManyChunksRoundTripThroughTheFile) {
    auto grown = store.with_context_db([](Db& db) -> Status {
        // 8 * 1024 * 1024 = 8,388,608 bytes, or 2048 pages of 4096, so the content is spread over
        // far more than a few pages of the file.
        return db.exec("CREATE TABLE big(b BLOB); INSERT INTO big VALUES (zeroblob(8 * 1024 * 1024));");
    });
    ASSERT_TRUE(grown) << grown.error();
    ContextStore again(tmp.path(), keys);
    auto n = again.with_context_db_read([](Db& db) -> Result<std::int64_t> {
        return db.query_row("SELECT length(b) FROM big", [](const Statement& r) { return r.get_int64(0); });
    });
    EXPECT_EQ(n.value(), 8 * 1024 * 1024);
}

TEST_F(CycleTest, PostedWritesLandInOrderBeforeAnyLaterCycle) {
    ASSERT_TRUE(store.ensure_context_db());
    ASSERT_TRUE(store.with_context_db([](Db& db) { return db.exec("CREATE TABLE seq(n INTEGER);"); }));
    // Each posted write checks that the ones before it landed.
    for (int i = 0; i < 50; ++i) {
        // `i` is captured by value because the write may run after the loop has moved on. Write 7,
        // for example, must find exactly 7 rows; a write out of order adds none, so the final
        // count would fall short of 50.
        store.post_write([i](Db& db) -> Status {
            auto count = db.query_row("SELECT count(*) FROM seq", [](const Statement& r) { return r.get_int64(0); });
            if (!count || *count != i) return fail("ordre");
            auto n = db.execute("INSERT INTO seq VALUES (?1)", i);
            if (!n) return fail(n.error());
            return {};
        });
    }
    // A cycle started after the posts, here from another thread, sees all of them.
    Result<std::int64_t> seen = fail("pas lu");
    std::thread reader([&] {
        seen = store.with_context_db_read(
            [](Db& db) { return db.query_row("SELECT count(*) FROM seq", [](const Statement& r) { return r.get_int64(0); }); });
    });
    // The join also makes it correct to read `seen` here, as the reader thread writes it without a
    // lock.
    reader.join();
    ASSERT_TRUE(seen) << seen.error();
    EXPECT_EQ(*seen, 50);
}

TEST_F(CycleTest, DestroyingTheStoreRunsWhatIsStillPosted) {
    {
        // The inner scope ends right after the posts, so the destructor meets writes that are
        // still waiting and has to run them, in order, up to "19".
        ContextStore s(faulty_config(tmp.path(), keys));
        ASSERT_TRUE(s.ensure_context_db());
        for (int i = 0; i < 20; ++i) s.post_write([i](Db& db) { return write_marker(db, std::to_string(i)); });
    }
    ContextStore again(faulty_config(tmp.path(), keys));
    EXPECT_EQ(get(again).value(), "19");
}

TEST_F(CycleTest, AStoreDestroyedInsideACycleDropsItsPostedWritesWithoutHanging) {
    ASSERT_TRUE(put(store, "avant"));
    ::testing::internal::CaptureStderr();
    // The writer of `inner` needs the cycle lock this thread holds.
    ASSERT_TRUE(store.with_context_db([&](Db&) -> Status {
        // Destroyed before the work returns, while this thread still holds the cycle lock. Waiting
        // for the posted writes would block for ever, so they are given up and the loss is logged.
        ContextStore inner(faulty_config(tmp.path(), keys));
        inner.post_write([](Db& db) { return write_marker(db, "a"); });
        inner.post_write([](Db& db) { return write_marker(db, "b"); });
        return {};
    }));
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("perdue(s) à la fermeture"), std::string::npos) << err;
    // The dropped writes must not land later either, once the lock is free again.
    EXPECT_EQ(get(store).value(), "avant");
}

TEST(CycleKeys, NoKeyIsCreatedWhileASealedFileExists) {
    TempDir tmp;
    TempDir config;
    platform::MemoryCredentialStore keyring;
    // Gives each store a new provider over the same keyring and key file, as a new process would
    // have, so nothing can come from a provider's memory.
    auto provider = [&] {
        return std::make_shared<platform::KeyringSealKeyProvider>(
            platform::KeyringSealKeyOptions{.keyring = &keyring, .key_file = config / "seal.key"});
    };
    {
        ContextStore store(tmp.path(), provider());
        ASSERT_TRUE(store.ensure_context_db());
    }
    ASSERT_EQ(keyring.size(), 1u);
    {
        ContextStore store(tmp.path(), provider());
        EXPECT_TRUE(store.ensure_context_db()) << "a later process finds the key";
    }
    // Takes the key away while the sealed file stays. A new key could not open that file, so the
    // store has to report the missing key instead of making one.
    ASSERT_TRUE(keyring.remove("app.tolvaranix.runner", "context-seal-key"));
    const std::string bytes = file_bytes(tmp / "context.db.enc");
    ContextStore store(tmp.path(), provider());
    auto s = store.ensure_context_db();
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().rfind("CryptUnprotectData: clé de scellement introuvable", 0), 0u) << s.error();
    EXPECT_EQ(keyring.size(), 0u);
    // The key file is the other place where a new key could have been put, so it is checked as
    // well as the keyring.
    EXPECT_FALSE(fs::exists(config / "seal.key"));
    EXPECT_EQ(file_bytes(tmp / "context.db.enc"), bytes);
}

// A keyring that did not answer in time is told as such by the store, for a
// new store and for one already sealed: the caller can tell a wait that ran
// out from a failure.
TEST(CycleKeys, AKeyThatTimedOutKeepsItsKindThroughTheStore) {
    class SilentKeys final : public platform::SealKeyProvider {
    public:
        Result<platform::SealKey> seal_key(platform::KeyUse) override {
            return fail(ErrorKind::timed_out, "le trousseau ne répond pas");
        }
    };
    TempDir tmp;
    const auto silent = std::make_shared<SilentKeys>();
    // The prefix follows the state of the folder: the first round starts without a sealed file and
    // fails on the sealing side, the second on the reading side.
    for (const char* prefix : {"CryptProtectData: ", "CryptUnprotectData: "}) {
        SCOPED_TRACE(prefix);
        ContextStore store(tmp.path(), silent);
        auto s = store.ensure_context_db();
        ASSERT_FALSE(s);
        EXPECT_EQ(s.error().text(), std::string(prefix) + "le trousseau ne répond pas");
        // Checked apart from the text: adding a prefix to the message must not lose the kind.
        EXPECT_EQ(s.error().kind(), ErrorKind::timed_out);
        // The second round finds a sealed file.
        ContextStore sealed(tmp.path(), std::make_shared<tolvaranix::testing::FixedSealKeyProvider>(std::uint8_t{7}));
        ASSERT_TRUE(sealed.ensure_context_db());
    }
}

// A keyring that takes its time (silent, or waiting for its unlock) holds no
// lock: while a cycle and a posted write wait for the key, another store's
// cycles run, and the quit's close ends at once; the waiting work then finds
// the store closed.
TEST(CycleKeys, AWaitForTheKeyHoldsNoLockTheQuitNeeds) {
    // Blocks every request for the key until release() is called, then hands it on to a fixed key.
    class SlowKeys final : public platform::SealKeyProvider {
    public:
        Result<platform::SealKey> seal_key(platform::KeyUse use) override {
            // Counted before the wait, so the test can tell that a caller has arrived and is about
            // to block.
            ++asked;
            std::unique_lock lock(mutex);
            cv.wait(lock, [&] { return released; });
            return inner.seal_key(use);
        }
        // May be called more than once, as the test and its guard both do: the flag simply stays
        // set. It is set under the mutex so that a waiter cannot miss the notification.
        void release() {
            {
                std::lock_guard lock(mutex);
                released = true;
            }
            cv.notify_all();
        }
        // Atomic because the test reads it without taking the mutex.
        std::atomic<int> asked{0};

    private:
        std::mutex mutex;  // guards: released
        std::condition_variable cv;
        bool released = false;
        tolvaranix::testing::FixedSealKeyProvider inner{std::uint8_t{9}};
    };
    TempDir tmp, other_dir;
    const auto slow = std::make_shared<SlowKeys>();
    ContextStore store(tmp.path(), slow);
    auto waiting = std::async(std::launch::async, [&] { return store.ensure_context_db(); });
    // Never left waiting by a failed check: the future's end would wait for it.
    struct Release {
        SlowKeys& keys;
        ~Release() { keys.release(); }
    } release_at_end{*slow};
    // Polls for up to 3000 * 10 ms = 30 seconds, and stops as soon as the store has asked for its
    // key.
    for (int i = 0; i < 3000 && slow->asked == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_GE(slow->asked, 1);
    // Adds a posted write behind the blocked preparation, so the close meets both kinds of waiting
    // work.
    store.post_write([](Db& db) { return db.exec("SELECT 1;"); });

    ContextStore other(other_dir.path(), std::make_shared<tolvaranix::testing::FixedSealKeyProvider>(std::uint8_t{3}));
    auto other_cycle = std::async(std::launch::async, [&] { return other.ensure_context_db(); });
    const bool other_ran = other_cycle.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
    // Called while the key is still held back. Its result is collected before release(), so an end
    // in time cannot be owed to the key's arrival.
    auto closing = std::async(std::launch::async, [&] { return store.close(); });
    const bool closed_in_time = closing.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
    // Comes before the assertions: the futures still open here would otherwise have to wait for a
    // key that is held back.
    slow->release();
    EXPECT_TRUE(other_ran) << "another store's cycle waited on the keyring";
    EXPECT_TRUE(other_cycle.get());
    ASSERT_TRUE(closed_in_time) << "the close waited on the keyring";
    EXPECT_TRUE(closing.get());
    // The key has arrived by now, but the store is closed, so the preparation must fail with that
    // reason and not carry on.
    auto late = waiting.get();
    ASSERT_FALSE(late);
    EXPECT_EQ(late.error().text(), "context.db est fermé : le programme s'arrête");
    // Lets the posted write come to its end first, so that it cannot make the file after the check
    // below.
    store.wait_for_posted_writes();
    EXPECT_FALSE(fs::exists(tmp / "context.db.enc")) << "nothing made once closed";
}

}  // namespace
}  // namespace tolvaranix::store

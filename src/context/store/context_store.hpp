// ContextStore: context.db, sealed at rest, and the cycle every operation on
// it runs in.
//
// What a caller can rely on:
// - A cycle (with_context_db, with_context_db_read) hands the work the
//   store's one connection; cycles of the whole process never overlap (one
//   mutex), nor across processes (an flock on "context.db.lock").
// - A write cycle is one transaction: BEGIN/COMMIT/ROLLBACK the work runs
//   through Db::exec become a savepoint inside it. What the work changed is
//   committed even when it then fails, as each of its statements would have
//   been; a transaction of its own left open is rolled back. The cycle
//   reports success only once its commit is durable, and nothing after the
//   commit can turn it into a failure. A cycle that changed nothing writes
//   nothing; a read cycle's connection is query-only.
// - A posted write (post_write: an audit row nobody waits for) runs in a
//   write cycle of its own on the store's writer thread, in posting order,
//   and every cycle of the same store object started after the post, on any
//   thread, waits for it first, so whoever reads through it next sees it.
//   An idle write (post_idle_write: only what can be made again) waits
//   until the store's cycles pause, and neither holds later cycles back nor
//   outlives the store. The store's destruction runs what is left.
// - No plaintext byte of the database reaches the disk, a crash never loses
//   a committed cycle, and a write costs the pages it changes. How the file
//   is sealed and checkpointed, and what a cycle does with the files an
//   earlier install or a crash left: context_store.cpp.
//
// Thread-safety: any thread may run cycles on any store. A cycle started from
// inside a cycle on the same thread fails at once instead of deadlocking. The
// Db handed to the work must not be kept past the work.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>

#include "base/fs.hpp"
#include "base/result.hpp"
#include "context/store/sqlite.hpp"
#include "platform/seal/seal_key.hpp"

namespace tolvaranix::store {

inline constexpr const char* context_db_name = "context.db";
inline constexpr const char* sealed_db_name = "context.db.enc";
inline constexpr const char* sealed_temp_name = "context.db.enc.tmp";
inline constexpr const char* lock_file_name = "context.db.lock";
// SQLite's page cache of the store's connection (KiB), and the log size
// (pages) at which a commit asks the checkpoint thread to copy the log into
// the file, the next write cycle waiting for that copy.
inline constexpr int store_cache_kib = 16384;
inline constexpr int store_checkpoint_pages = 16000;

struct ContextStoreTimings {
    // Longest wait for a cycle of another process to end.
    std::chrono::milliseconds lock_timeout{30000};
    // How long the store's cycles must have paused before an idle write runs.
    std::chrono::milliseconds idle_write_delay{1000};
};

struct ContextStoreConfig {
    // The data folder; asked again at every cycle, since the user can move it.
    std::function<std::filesystem::path()> data_dir;
    std::shared_ptr<platform::SealKeyProvider> keys;
    ContextStoreTimings timings{};
    // The SQLite VFS the sealing layer stacks on; empty: "unix". Tests put a
    // fault-injecting layer here.
    std::string base_vfs{};
    // Syncs a database built under the temp name before it is renamed into
    // place, then the folder; null: fsync. Tests make it fail.
    base::detail::SyncFd sync_fd = nullptr;
    // The log size (pages) that starts a checkpoint; tests make it small.
    int checkpoint_pages = store_checkpoint_pages;
};

class ContextStore {
public:
    explicit ContextStore(ContextStoreConfig config);
    ContextStore(std::filesystem::path data_dir, std::shared_ptr<platform::SealKeyProvider> keys);
    ~ContextStore();
    ContextStore(const ContextStore&) = delete;
    ContextStore& operator=(const ContextStore&) = delete;

    // One cycle around `work(Db&) -> Result<T>`, in one transaction. A
    // transaction the work opens itself must be closed again. The result is
    // the work's, or the cycle's error; when the work succeeded but the
    // commit failed, the commit's error (and the change is gone); when both
    // failed, the work's error, after one stderr line
    // "context.db DPAPI persist failed: " with the commit's error.
    template <class F>
    auto with_context_db(F&& work) -> std::invoke_result_t<F&, Db&> {
        return run_typed(Mode::write, work);
    }

    // One cycle that may only read: writes fail inside the work, and the
    // database is never written (but for a schema upgrade on the first cycle
    // of a connection, which a later build may need once).
    template <class F>
    auto with_context_db_read(F&& work) -> std::invoke_result_t<F&, Db&> {
        return run_typed(Mode::read, work);
    }

    // Queues `work` for a write cycle on the writer thread and returns at
    // once. The cycle's outcome goes nowhere: a work that must report a
    // failure does so itself.
    void post_write(std::function<Status(Db&)> work);
    // Waits until every write posted so far has run.
    void wait_for_posted_writes();

    // Queues `work` for a write cycle on the writer thread once no cycle of
    // this store has started for the idle delay. Later cycles do not wait
    // for it, and the store's destruction drops what has not run: for work
    // that only saves what can be made again.
    void post_idle_write(std::function<Status(Db&)> work);
    // Runs the idle writes queued so far without the delay, and waits for them.
    void run_idle_writes();

    // Creates D/context, then runs an empty write cycle (which creates,
    // migrates and upgrades the database as needed). Once that succeeded,
    // later calls run no cycle while the store's connection stays open on the
    // same file of the same folder: they neither wait for other cycles nor
    // touch the database.
    Status ensure_context_db();

    // Waits for the posted writes, then closes the connection, which copies
    // the log into the file and truncates it; every later cycle fails. The
    // program's exit calls it: the file on disk then holds every commit, and
    // work still running at exit can write nothing more.
    Status close();

private:
    enum class Mode { read, write, prepare };

    template <class F>
    auto run_typed(Mode mode, F& work) -> std::invoke_result_t<F&, Db&> {
        using R = std::invoke_result_t<F&, Db&>;
        std::optional<R> out;
        Status status = run_cycle(mode, [&](Db& db) -> Status {
            out.emplace(work(db));
            if (out->has_value()) return {};
            return fail(out->error());
        });
        if (!status) return fail(status.error());
        return std::move(*out);
    }

    Status run_cycle(Mode mode, const std::function<Status(Db&)>& work);
    void start_writer();

    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// Deletes `path` and the "-journal", "-wal" and "-shm" files beside it;
// failures are ignored.
void remove_plain_context_db(const std::filesystem::path& path);

}  // namespace tolvaranix::store

// ContextStore: context.db, sealed at rest, and the cycle every operation on
// it runs in.
//
// On disk the database exists only as "context.db.enc" (platform/seal). A
// cycle takes the process-wide store lock and an flock on "context.db.lock",
// settles whatever an earlier build or a crash left beside the sealed file,
// then gives the work a connection to the database image held in memory.
// The image is decrypted once and kept while the sealed file keeps its
// identity (device, inode, size, mtime and the seal's random stream header),
// so a cycle costs a few system calls plus the work itself. A write cycle
// that changed the database reseals it (temp file, fsync, rename, fsync of
// the folder); a cycle that changed nothing writes nothing, and
// with_context_db_read never writes at all (its connection is query-only).
// No plaintext copy of the database is ever written to disk.
//
// Files left by earlier builds or by a crash, in the data folder D:
//   D/context.db (+ -journal, -wal, -shm) without a sealed file: opened once
//     by SQLite (so its journal is replayed), sealed, then deleted;
//   D/context.db beside a sealed file that opens: dropped unread, as those
//     builds did; the sealed file is the last good content;
//   beside a sealed file that is empty or cut short, a valid D/context.db is
//     taken as the last good content and sealed in its place; beside a
//     sealed file that is foreign, damaged or under another key, nothing is
//     deleted and the cycle fails with the unsealing error;
//   side files with no database, and a partial "context.db.enc.tmp": deleted.
//
// Thread-safety: any thread may run cycles on any store; cycles of the whole
// process never overlap (one mutex), nor across processes (the flock). A cycle
// started from inside a cycle on the same thread fails at once instead of
// deadlocking. The Db handed to the work must not be kept past the work.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <type_traits>

#include "base/result.hpp"
#include "context/store/sqlite.hpp"
#include "platform/seal/seal_key.hpp"

namespace tolvaranix::store {

inline constexpr const char* context_db_name = "context.db";
inline constexpr const char* sealed_db_name = "context.db.enc";
inline constexpr const char* sealed_temp_name = "context.db.enc.tmp";
inline constexpr const char* lock_file_name = "context.db.lock";

struct ContextStoreTimings {
    // Longest wait for a cycle of another process to end.
    std::chrono::milliseconds lock_timeout{30000};
};

struct ContextStoreConfig {
    // The data folder; asked again at every cycle, since the user can move it.
    std::function<std::filesystem::path()> data_dir;
    std::shared_ptr<platform::SealKeyProvider> keys;
    ContextStoreTimings timings{};
};

class ContextStore {
public:
    explicit ContextStore(ContextStoreConfig config);
    ContextStore(std::filesystem::path data_dir, std::shared_ptr<platform::SealKeyProvider> keys);
    ~ContextStore();
    ContextStore(const ContextStore&) = delete;
    ContextStore& operator=(const ContextStore&) = delete;

    // One cycle around `work(Db&) -> Result<T>`. The work's statements each
    // commit on their own unless it opens a transaction itself, which it must
    // close again. The result is the work's, or the cycle's error; when the
    // work succeeded but resealing failed, the resealing error (and the change
    // is gone); when both failed, the work's error, after one stderr line
    // "context.db DPAPI persist failed: " with the resealing error.
    template <class F>
    auto with_context_db(F&& work) -> std::invoke_result_t<F&, Db&> {
        return run_typed(Mode::write, work);
    }

    // One cycle that may only read: writes fail inside the work, and the
    // sealed file is never touched.
    template <class F>
    auto with_context_db_read(F&& work) -> std::invoke_result_t<F&, Db&> {
        return run_typed(Mode::read, work);
    }

    // Creates D/context, then runs an empty write cycle (which creates,
    // upgrades and seals the database as needed).
    Status ensure_context_db();

private:
    enum class Mode { read, write };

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

    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// Deletes `path` and the "-journal", "-wal" and "-shm" files beside it;
// failures are ignored.
void remove_plain_context_db(const std::filesystem::path& path);

}  // namespace tolvaranix::store

// How the store keeps context.db.
//
// On disk the database is "context.db.enc": an SQLite database in WAL mode
// whose pages, and the page images of its "-wal" log, are each sealed by
// SealedVfs (AES-256-GCM, bound to the page number and to the database's
// random id). Memory is the bounded page cache of one connection, not the
// database size. Temporary storage stays in memory, and the "-shm" index
// holds only frame numbers.
//
// A cycle takes the process-wide store lock and the flock, settles what an
// earlier install or a crash left, then gives the work the store's one
// long-lived connection (opened at the first cycle, kept while the file keeps
// its identity, used only inside cycles). A write cycle's transaction is
// BEGIN IMMEDIATE … COMMIT with synchronous=FULL: one fsync of the log.
//
// A commit that leaves the log 16000 pages long (about 64 MiB) hands a
// checkpoint to the connection's checkpoint thread and returns: that thread
// copies the log into the file on a connection of its own (a passive
// checkpoint copies only what every reader is past, takes no write lock and
// waits for nothing; SQLite's own locks order it with every connection of
// every process). Read cycles go on beside it; the next write cycle waits
// for it before it takes the cycle lock, so that the log, copied whole,
// starts over from its first frame and stays bounded. One checkpoint per
// log cycle copies each page once however many commits of the cycle
// rewrote it, and each copy costs an unsealing and a sealing. Closing the
// connection (the store's destruction) stops the thread, then checkpoints
// whatever is left. The next connection after a crash replays the log.
//
// Files in the data folder D:
//   D/context.db (+ -journal, -wal, -shm) without a sealed file: an earlier
//     install's plaintext; opened once by SQLite (its journal is replayed),
//     copied into a new sealed database (VACUUM INTO through the sealing VFS,
//     into "context.db.enc.tmp", synced, renamed into place), then deleted;
//   D/context.db beside a sealed file that opens: dropped unread; beside one
//     that is empty or cut short, a valid plaintext is taken as the last good
//     content; beside one that is foreign, damaged or under another key,
//     nothing is deleted and the cycle fails with the unsealing error;
//   a whole-image "context.db.enc" of a development build ("TLXSEAL"): refused
//     with a clear text and left untouched;
//   plaintext side files with no database, and a "context.db.enc.tmp" (a
//     database being built when a cycle was interrupted): deleted.
// A new database is also built under the temp name, so "context.db.enc"
// always starts with a whole first page.
//   D/context.db.room: room kept for a full disk (see keep_room below).

#include "base/unique_fd.hpp"
#include "base/errno_text.hpp"
#include "context/store/context_store.hpp"

#include <fcntl.h>
#if defined(__GLIBC__)
#include <malloc.h>
#endif
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <time.h>
#include <unistd.h>

#include <sqlite3.h>

#include <fmt/format.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "context/store/schema.hpp"
#include "context/store/sealed_segments.hpp"
#include "context/store/sealed_vfs.hpp"

namespace tolvaranix::store {
namespace fs = std::filesystem;
using platform::KeyUse;

namespace {

using base::UniqueFd;

// One cycle at a time in the whole process, whatever the store object: every
// cycle of a data folder acts on the same files.
std::timed_mutex& cycle_mutex() {
    static std::timed_mutex mutex;  // guards: the span of one cycle
    return mutex;
}
thread_local bool cycle_open_on_this_thread = false;
thread_local bool on_store_writer = false;

const std::string protect_prefix = "CryptProtectData: ";

std::string errno_text(int err) { return base::errno_text(err); }

// Room for the store's own small writes once the disk is full: a file of
// room_bytes, made by a connection while the disk has plenty free, given
// back when a write cycle finds the disk full, so that the cycles telling
// of the failure (a link's status, a document's) still find room. A log's
// frames that a failed commit wrote are written over by the next commit, so
// what the failing writes took of it stays room too.
constexpr const char* room_file_name = "context.db.room";
constexpr off_t room_bytes = 256 * 1024;
constexpr std::uint64_t room_free_before_keeping = 16 * room_bytes;

void keep_room(const fs::path& dir) {
    const fs::path path = dir / room_file_name;
    struct stat st {};
    if (::lstat(path.c_str(), &st) == 0) return;
    struct statvfs disk {};
    if (::statvfs(dir.c_str(), &disk) != 0 ||
        std::uint64_t{disk.f_bavail} * disk.f_frsize < room_free_before_keeping)
        return;
    UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (fd.get() < 0) return;
    if (::posix_fallocate(fd.get(), 0, room_bytes) != 0) ::unlink(path.c_str());
}

void give_room(const fs::path& dir, const Status& cycle) {
    if (!cycle && cycle.error().is(ErrorKind::disk_full)) ::unlink((dir / room_file_name).c_str());
}

bool file_exists(const fs::path& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
}

void remove_with_side_files(const fs::path& path) {
    ::unlink(path.c_str());
    for (const char* suffix : {"-journal", "-wal", "-shm"}) ::unlink((path.string() + suffix).c_str());
}

void sync_folder(const fs::path& dir, base::detail::SyncFd sync = ::fsync) {
    if (UniqueFd folder(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)); folder.get() >= 0) {
        sync(folder.get());
    }
}

// The plaintext test: at least 16 bytes, starting with the SQLite header.
bool passes_plaintext_test(const fs::path& path) {
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd.get() < 0) return false;
    std::uint8_t head[sizeof sqlite_magic];
    std::size_t got = 0;
    while (got < sizeof head) {
        const ssize_t r = ::read(fd.get(), head + got, sizeof head - got);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) return false;
        got += static_cast<std::size_t>(r);
    }
    return std::memcmp(head, sqlite_magic, sizeof sqlite_magic) == 0;
}

// A file name as an SQLite URI naming `vfs`, for VACUUM INTO.
std::string vfs_uri(const fs::path& path, const char* vfs) {
    std::string out = "file:";
    for (const unsigned char c : path.string()) {
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '/' || c == '.' ||
            c == '-' || c == '_') {
            out.push_back(static_cast<char>(c));
        } else {
            out += fmt::format("%{:02X}", c);
        }
    }
    return out + "?vfs=" + vfs;
}

// Why a sealed file cannot be opened, judged from its clear part.
std::optional<std::string> unopenable(const SealedFileProbe& probe, const fs::path& path) {
    switch (probe.kind) {
        case SealedFileKind::missing:
        case SealedFileKind::sealed_pages: return std::nullopt;
        case SealedFileKind::empty: return unprotect_prefix + "fichier scellé vide (0 octet)";
        case SealedFileKind::truncated:
            return fmt::format("{}fichier scellé tronqué ({} octets)", unprotect_prefix, probe.size);
        case SealedFileKind::whole_image:
            return fmt::format(
                "{}{} est une image scellée d'une version de développement, format qui n'est plus lu : "
                "le fichier est laissé en place",
                unprotect_prefix, path.string());
        case SealedFileKind::sqlite_plain:
        case SealedFileKind::foreign:
            return unprotect_prefix + "ce fichier n'a pas été scellé par Tolvaranix (en-tête inconnu)";
    }
    return std::nullopt;
}

// True when the database's log holds frames: they supersede the file's own
// pages, which a checkpoint cut short may have left half written.
bool log_has_frames(const fs::path& path) {
    struct stat st {};
    return ::stat((path.string() + "-wal").c_str(), &st) == 0 && st.st_size > 32;
}

// A checkpoint cut short can leave a partial page at the end of the file;
// the log still holds that page whole.
bool cut_under_log(const SealedFileProbe& probe, const fs::path& path) {
    return probe.kind == SealedFileKind::truncated && probe.head.page_size != 0 &&
           probe.size >= probe.head.page_size && log_has_frames(path);
}

// A file cut at a page boundary: its first page announces more pages than it
// holds, and no log can hold the missing ones.
bool shorter_than_announced(const fs::path& path, const SealedFileProbe& probe, std::uint32_t pages) {
    return std::uint64_t{pages} * probe.head.page_size > probe.size && !log_has_frames(path);
}

// The data folder's lock file, held open across cycles so that a cycle only
// takes and drops the flock. Used under cycle_mutex() only. Reopened when the
// folder changes, or when the file was removed under it: a lock on a removed
// file would exclude nobody.
class LockFile {
public:
    // Takes the flock; with `check_link`, also makes sure the file locked is
    // still the folder's (a caller that knows the folder unchanged skips it).
    Status lock(const fs::path& dir, std::chrono::milliseconds timeout, bool check_link = true) {
        deadline_ = std::chrono::steady_clock::now() + timeout;
        timeout_ = timeout;
        if (fd_.get() >= 0 && dir_ != dir) fd_ = UniqueFd();
        if (fd_.get() < 0) {
            if (auto s = open(dir); !s) return s;
        }
        if (auto s = take(deadline_, timeout_); !s) return s;
        return check_link ? keep_linked() : Status{};
    }

    // With the flock held: when the file was removed meanwhile, the lock
    // moves to a new one at the same place, under the same deadline.
    Status keep_linked() {
        for (;;) {
            struct stat st {};
            if (::fstat(fd_.get(), &st) != 0 || st.st_nlink > 0) return {};
            ::flock(fd_.get(), LOCK_UN);
            fd_ = UniqueFd();
            if (auto s = open(dir_); !s) return s;
            if (auto s = take(deadline_, timeout_); !s) return s;
        }
    }

    void unlock() {
        if (fd_.get() >= 0) ::flock(fd_.get(), LOCK_UN);
    }

private:
    Status open(const fs::path& dir) {
        std::error_code ec;
        fs::create_directories(dir, ec);
        if (ec) return fail(fmt::format("Impossible de créer le dossier {} : {}", dir.string(), base::errno_text(ec)));
        const fs::path path = dir / lock_file_name;
        fd_ = UniqueFd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
        if (fd_.get() < 0) return fail(fmt::format("Impossible d'ouvrir {} : {}", path.string(), errno_text(errno)));
        dir_ = dir;
        return {};
    }

    Status take(std::chrono::steady_clock::time_point deadline, std::chrono::milliseconds timeout) {
        auto pause = std::chrono::microseconds(50);
        for (;;) {
            if (::flock(fd_.get(), LOCK_EX | LOCK_NB) == 0) return {};
            if (errno == EINTR) continue;
            if (errno != EWOULDBLOCK) {
                return fail(fmt::format("Impossible de verrouiller {} : {}", (dir_ / lock_file_name).string(),
                                        errno_text(errno)));
            }
            if (std::chrono::steady_clock::now() >= deadline) {
                return fail(fmt::format("context.db est utilisé par un autre processus : délai de {} ms dépassé",
                                        timeout.count()));
            }
            std::this_thread::sleep_for(pause);
            pause = std::min<std::chrono::microseconds>(pause * 2, std::chrono::milliseconds(2));
        }
    }

    UniqueFd fd_;
    fs::path dir_;
    std::chrono::steady_clock::time_point deadline_{};
    std::chrono::milliseconds timeout_{};
};

// What a folder's own inode says of its entries: any file created, removed
// or renamed in it moves its modification time.
struct FolderStamp {
    dev_t dev = 0;
    ino_t ino = 0;
    timespec mtime{};
    timespec ctime{};

    bool operator==(const FolderStamp& o) const {
        return dev == o.dev && ino == o.ino && mtime.tv_sec == o.mtime.tv_sec && mtime.tv_nsec == o.mtime.tv_nsec &&
               ctime.tv_sec == o.ctime.tv_sec && ctime.tv_nsec == o.ctime.tv_nsec;
    }
};

std::optional<FolderStamp> read_folder_stamp(const fs::path& dir) {
    struct stat st {};
    if (::stat(dir.c_str(), &st) != 0) return std::nullopt;
    return FolderStamp{st.st_dev, st.st_ino, st.st_mtim, st.st_ctim};
}

// A stamp vouches for the folder only once its time is older than the file
// system's timestamp step: a change made within the same step as the
// stamp's own could leave the same time behind. A time with a fraction of a
// second comes from a file system whose step is the kernel's clock tick (at
// most 10 ms); a whole second may be FAT's 2 s step.
bool stamp_settled(const FolderStamp& stamp) {
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME, &now);
    const std::int64_t step_ns = stamp.mtime.tv_nsec != 0 ? 100'000'000 : 3'000'000'000;
    const std::int64_t age_ns = (static_cast<std::int64_t>(now.tv_sec) - stamp.mtime.tv_sec) * 1'000'000'000 +
                                (now.tv_nsec - stamp.mtime.tv_nsec);
    return age_ns >= step_ns;
}

template <class F>
struct ScopeExit {
    F f;
    ~ScopeExit() { f(); }
};
template <class F>
ScopeExit(F) -> ScopeExit<F>;

// The open, reserve and journal settings every sealed connection gets.
Result<Db> open_sealed_db(const fs::path& path, const SealedVfs& vfs) {
    auto db = Db::open(path, Db::default_flags, vfs.name());
    if (!db) return fail(db.error());
    int reserve = sealed_page_reserve;
    sqlite3_file_control(db->handle(), "main", SQLITE_FCNTL_RESERVE_BYTES, &reserve);
    return db;
}

}  // namespace

void remove_plain_context_db(const fs::path& path) { remove_with_side_files(path); }

// Closed while a checkpoint asked for by a commit runs: the next write cycle
// waits for it before it takes the cycle lock (read cycles go on meanwhile),
// so that the log starts over from its first frame.
class CheckpointGate {
public:
    void close() {
        std::lock_guard lock(mutex_);
        closed_ = true;
    }
    void open() {
        {
            std::lock_guard lock(mutex_);
            closed_ = false;
        }
        opened_.notify_all();
    }
    // Bounded: a checkpoint stuck in I/O delays a write, never stops it.
    void wait() {
        std::unique_lock lock(mutex_);
        opened_.wait_for(lock, std::chrono::seconds(5), [&] { return !closed_; });
    }

private:
    std::mutex mutex_;  // guards: closed_
    std::condition_variable opened_;
    bool closed_ = false;
};

struct ContextStore::Impl {
    // The checkpoint thread of one connection. It opens a connection of its
    // own at the first request, through a sealing VFS of its own under the
    // same key, so its faults never become a cycle's: pages it copies into
    // the file are sealed afresh under its session key, as any checkpoint's.
    // A checkpoint that fails or stops short leaves the log whole; the next
    // one, or the closing one, copies the rest.
    class Checkpointer {
    public:
        Checkpointer(fs::path path, std::unique_ptr<SealedVfs> vfs, CheckpointGate& gate)
            : path_(std::move(path)), vfs_(std::move(vfs)), gate_(gate) {}
        Checkpointer(const Checkpointer&) = delete;
        Checkpointer& operator=(const Checkpointer&) = delete;
        // Lets a running checkpoint end, then closes the thread's connection.
        ~Checkpointer() {
            {
                std::lock_guard lock(mutex_);
                stopping_ = true;
            }
            wake_.notify_one();
            if (thread_.joinable()) thread_.join();
            gate_.open();
        }

        // Inside a cycle: wakes the thread and returns, with the gate closed
        // until the checkpoint has run; false when the thread has no
        // connection.
        bool request() {
            if (!db_ && !open()) return false;
            {
                std::lock_guard lock(mutex_);
                wanted_ = true;
                gate_.close();
            }
            wake_.notify_one();
            return true;
        }

        // Inside a cycle: waits until the checkpoint asked for has run.
        void settle() {
            std::unique_lock lock(mutex_);
            idle_.wait(lock, [&] { return !wanted_ && !running_; });
        }

    private:
        bool open() {
            auto db = open_sealed_db(path_, *vfs_);
            // The read opens the log: a connection checkpoints only a log it
            // has opened.
            if (!db || !db->exec("PRAGMA synchronous = FULL; PRAGMA query_only = 1; PRAGMA schema_version;")) {
                (void)vfs_->take_fault();
                return false;
            }
            db_.emplace(std::move(*db));
            thread_ = std::thread([this] { run(); });
            return true;
        }

        void run() {
            std::unique_lock lock(mutex_);
            for (;;) {
                wake_.wait(lock, [&] { return stopping_ || wanted_; });
                if (stopping_) return;
                wanted_ = false;
                running_ = true;
                lock.unlock();
                (void)sqlite3_wal_checkpoint_v2(db_->handle(), "main", SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
                (void)vfs_->take_fault();
                lock.lock();
                running_ = false;
                if (!wanted_) gate_.open();
                idle_.notify_all();
            }
        }

        fs::path path_;
        std::unique_ptr<SealedVfs> vfs_;  // declared before db_: outlives it
        CheckpointGate& gate_;
        std::optional<Db> db_;            // the thread's alone once it runs
        std::mutex mutex_;                // guards: wanted_, running_, stopping_
        std::condition_variable wake_;
        std::condition_variable idle_;
        bool wanted_ = false;
        bool running_ = false;
        bool stopping_ = false;
        std::thread thread_;
    };

    struct Connection {
        Connection(fs::path d, std::unique_ptr<SealedVfs> v, Db opened)
            : dir(std::move(d)), vfs(std::move(v)), db(std::move(opened)) {}
        fs::path dir;
        std::unique_ptr<SealedVfs> vfs;  // declared before db: outlives it
        Db db;
        ~Connection() {
            // Closing checkpoints the log as any writer would.
            if (query_only) (void)db.exec("PRAGMA query_only = 0;");
        }
        dev_t dev = 0;
        ino_t ino = 0;
        bool schema_ready = false;
        bool query_only = false;  // set by read cycles, cleared by write cycles: only a change costs a statement
        int log_pages = 0;  // the log's size after the last commit, from SQLite's WAL hook
        bool settle_checkpoint = false;  // the next write cycle first waits for the checkpoint thread
        // Declared after db: stops, and closes its connection, before db
        // closes, so that db's close is the last one and checkpoints the log.
        std::unique_ptr<Checkpointer> checkpointer;
    };

    ContextStoreConfig config;
    std::atomic<bool> closed{false};  // set once by close(), before the last connection goes
    CheckpointGate checkpoint_gate;    // declared before conn: outlives its checkpoint thread
    std::unique_ptr<Connection> conn;  // used only inside a cycle, under cycle_mutex()
    LockFile lock_file;                // likewise
    // The data folder as the last full look at it found it, once that look
    // left nothing to settle and the connection open on its file: while the
    // folder's stamp stays the same, no entry in it changed, so a cycle
    // needs neither to look for a plaintext nor at the sealed file's
    // identity nor at the lock file's. Likewise under cycle_mutex().
    struct QuietFolder {
        fs::path dir;
        FolderStamp stamp;
    };
    std::optional<QuietFolder> quiet;
    Status set_query_only(Connection& c, bool on);

    // The file a cycle of this store last prepared with its schema current,
    // on the connection still open: preparing it again needs no cycle.
    struct Prepared {
        fs::path dir;
        dev_t dev = 0;
        ino_t ino = 0;
    };
    std::mutex prepared_mutex;  // guards: prepared
    std::optional<Prepared> prepared;

    // Posted writes. `posted` counts the queued ones and the one running.
    std::mutex post_mutex;  // guards: queue, posted, stopping, writer (its start)
    std::condition_variable post_wake;
    std::condition_variable post_drained;
    std::deque<std::function<Status(Db&)>> queue;
    std::size_t posted = 0;
    std::deque<std::function<Status(Db&)>> idle_queue;
    std::size_t idle_posted = 0;  // queued idle writes and the one running
    bool idle_now = false;        // run the idle writes without waiting for a pause
    std::condition_variable idle_drained;
    // When this store's last cycle started or ended.
    std::atomic<std::chrono::steady_clock::rep> last_cycle{0};
    bool stopping = false;
    std::atomic<bool> abandon{false};  // the writer gives up waiting for the cycle lock
    std::thread writer;
    // Threads asking for the seal key before their cycle (under post_mutex):
    // the quit's close never waits on the keyring through a posted write.
    std::size_t key_waits = 0;
    // A seal key was had once: the provider keeps it, later asks are quick.
    std::atomic<bool> key_had{false};
    // The key asked for before this cycle, handed to its first need (under
    // the cycle lock, for the span of one cycle).
    std::optional<platform::SealKey> cycle_key;

    Result<std::optional<platform::SealKey>> fetch_key_before_cycle(Mode mode);
    Result<platform::SealKey> seal_key(KeyUse use);

    Result<platform::SealKey> key_for_new(const fs::path& dir);
    Status build_database(const fs::path& dir, const platform::SealKey& key, const fs::path* plaintext);
    Status migrate_plaintext(const fs::path& dir);
    Status settle_plaintext(const fs::path& dir);
    Result<std::unique_ptr<Connection>> open_connection(const fs::path& dir);
    Status run_schema_step(Connection& c, Mode mode);
    Status write_cycle(Connection& c, const std::function<Status(Db&)>& work);
    Status read_cycle(Connection& c, const std::function<Status(Db&)>& work);
    Status fault_or(Connection& c, Status s);
    void checkpoint_after_commit(Connection& c);
    void drop_connection();
    void note_prepared();
    bool still_prepared(const fs::path& dir);
};

// Outside the cycle lock: the seal key is asked for here, before a cycle
// that may need it, so that a keyring that takes its time (a silent one, one
// waiting for its unlock) holds no lock the other cycles and the quit need.
// A key the provider then keeps is handed out at once inside the cycle. A
// keyring that could not give it fails the cycle here.
Result<std::optional<platform::SealKey>> ContextStore::Impl::fetch_key_before_cycle(Mode mode) {
    const std::optional<platform::SealKey> none;
    if (key_had || !config.keys || !config.data_dir) return none;
    const fs::path dir = config.data_dir();
    if (dir.empty()) return none;
    const bool sealed = file_exists(dir / sealed_db_name);
    // A read of a folder with no database yet needs no key, and makes none.
    if (!sealed && mode == Mode::read && !file_exists(dir / context_db_name)) return none;
    {
        std::lock_guard lock(post_mutex);
        ++key_waits;
    }
    post_drained.notify_all();
    auto key = config.keys->seal_key(sealed ? KeyUse::open_existing : KeyUse::create_if_missing);
    {
        std::lock_guard lock(post_mutex);
        --key_waits;
    }
    if (key) {
        key_had = true;
        return std::optional<platform::SealKey>(std::move(*key));
    }
    // The cycle tells any other failure, where it finds it.
    const ErrorKind kind = key.error().kind();
    if (kind != ErrorKind::timed_out && kind != ErrorKind::locked && kind != ErrorKind::unreachable) return none;
    return fail(kind, (sealed ? unprotect_prefix : protect_prefix) + key.error());
}

// Under the cycle lock: the key asked for before the cycle, once, else the provider's.
Result<platform::SealKey> ContextStore::Impl::seal_key(KeyUse use) {
    if (cycle_key) {
        platform::SealKey key = *cycle_key;
        cycle_key.reset();
        return key;
    }
    return config.keys->seal_key(use);
}

// Under the cycle lock.
void ContextStore::Impl::drop_connection() {
    quiet.reset();
    conn.reset();
    std::lock_guard lock(prepared_mutex);
    prepared.reset();
}

// Under the cycle lock, after a write cycle that left the schema current.
void ContextStore::Impl::note_prepared() {
    if (!conn || !conn->schema_ready) return;
    std::lock_guard lock(prepared_mutex);
    prepared = Prepared{conn->dir, conn->dev, conn->ino};
}

// Outside any cycle: the same folder, and the file there is still the one
// the connection opened (a file removed or put in its place needs a cycle).
bool ContextStore::Impl::still_prepared(const fs::path& dir) {
    std::lock_guard lock(prepared_mutex);
    if (!prepared || prepared->dir != dir) return false;
    struct stat st {};
    return ::stat((dir / sealed_db_name).c_str(), &st) == 0 && st.st_dev == prepared->dev &&
           st.st_ino == prepared->ino;
}

Result<platform::SealKey> ContextStore::Impl::key_for_new(const fs::path& dir) {
    // Only a folder without any sealed file may get a new key.
    const KeyUse use = file_exists(dir / sealed_db_name) ? KeyUse::open_existing : KeyUse::create_if_missing;
    auto key = seal_key(use);
    if (!key) return fail(key.error().kind(), protect_prefix + key.error());
    return key;
}

// Builds a sealed database under the temp name, empty or copied from
// `plaintext`, syncs it and renames it into place.
Status ContextStore::Impl::build_database(const fs::path& dir, const platform::SealKey& key,
                                          const fs::path* plaintext) {
    const fs::path tmp = dir / sealed_temp_name;
    const fs::path target = dir / sealed_db_name;
    remove_with_side_files(tmp);
    auto drop = [&](std::string text) -> Status {
        remove_with_side_files(tmp);
        return fail(std::move(text));
    };
    {
        UniqueFd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
        if (fd.get() < 0) return fail(fmt::format("Impossible d'écrire {} : {}", tmp.string(), errno_text(errno)));
    }
    auto vfs = SealedVfs::create(key, config.base_vfs);
    if (!vfs) return drop(vfs.error());
    if (plaintext) {
        auto plain = Db::open(*plaintext);
        if (!plain) return drop(plain.error());
        // The first read replays a hot journal left by an interrupted write.
        if (auto s = plain->exec("SELECT count(*) FROM sqlite_master;"); !s) return drop(s.error());
        // VACUUM INTO gives the copy the reserve asked of its source; the
        // backup API would copy pages that have no room for a seal.
        int reserve = sealed_page_reserve;
        sqlite3_file_control(plain->handle(), "main", SQLITE_FCNTL_RESERVE_BYTES, &reserve);
        auto copied = plain->execute("VACUUM INTO ?1", vfs_uri(tmp, (*vfs)->name()));
        if (!copied) {
            auto fault = (*vfs)->take_fault();
            return drop(protect_prefix + fault.value_or(copied.error()));
        }
    }
    {
        auto db = open_sealed_db(tmp, **vfs);
        if (!db) return drop(protect_prefix + db.error());
        // Not yet in place: the switch to WAL needs no rollback journal.
        auto s = db->exec("PRAGMA page_size = 4096; PRAGMA journal_mode = OFF; PRAGMA journal_mode = WAL;"
                          "PRAGMA synchronous = FULL;");
        if (s) s = db->exec("PRAGMA wal_checkpoint(TRUNCATE);");
        if (!s) return drop(protect_prefix + (*vfs)->take_fault().value_or(s.error()));
    }
    const base::detail::SyncFd sync = config.sync_fd ? config.sync_fd : ::fsync;
    {
        UniqueFd fd(::open(tmp.c_str(), O_RDWR | O_CLOEXEC));
        if (fd.get() < 0 || sync(fd.get()) != 0) {
            return drop(fmt::format("Impossible d'écrire {} : {}", tmp.string(), errno_text(errno)));
        }
    }
    if (::rename(tmp.c_str(), target.c_str()) != 0) {
        return drop(fmt::format("Impossible de remplacer {} : {}", target.string(), errno_text(errno)));
    }
    remove_with_side_files(tmp);
    // What was kept beside the database it replaces belongs to that one.
    remove_side_files(dir);
    sync_folder(dir, sync);
    return {};
}

Status ContextStore::Impl::migrate_plaintext(const fs::path& dir) {
    const fs::path plain = dir / context_db_name;
    auto key = key_for_new(dir);
    if (!key) return fail(key.error());
    if (auto s = build_database(dir, *key, &plain); !s) return s;
    remove_plain_context_db(plain);
    return {};
}

Status ContextStore::Impl::settle_plaintext(const fs::path& dir) {
    const fs::path plain = dir / context_db_name;
    if (!file_exists(plain)) {
        // Side files without their database only hold stray plaintext pages;
        // looked for when the connection is (re)opened.
        if (!conn) {
            for (const char* suffix : {"-journal", "-wal", "-shm"}) ::unlink((plain.string() + suffix).c_str());
        }
        return {};
    }
    const fs::path sealed = dir / sealed_db_name;
    auto probe = probe_sealed_file(sealed);
    if (!probe) return fail(probe.error());
    if (probe->kind == SealedFileKind::missing) {
        if (passes_plaintext_test(plain)) return migrate_plaintext(dir);
        std::error_code ec;
        if (fs::file_size(plain, ec) == 0 && !ec) {
            remove_plain_context_db(plain);
            return {};
        }
        return fail(fmt::format("{} n'est pas une base SQLite : le fichier est laissé en place", plain.string()));
    }
    // A plaintext beside the sealed file is dropped, but only once the sealed
    // file is known to open: until then it may be the only good copy.
    if (probe->kind == SealedFileKind::sealed_pages || cut_under_log(*probe, sealed)) {
        auto key = seal_key(KeyUse::open_existing);
        const bool ours = key && key->id() == probe->head.key_id;
        auto pages = ours ? check_first_page(sealed, probe->head, *key) : Result<std::uint32_t>(0u);
        if (ours && !pages && log_has_frames(sealed)) pages = 0u;
        if (ours && pages && !shorter_than_announced(sealed, *probe, *pages)) {
            remove_plain_context_db(plain);
            return {};
        }
        if (!ours || !pages) return {};  // the open reports why
    }
    const bool cut = probe->kind == SealedFileKind::empty || probe->kind == SealedFileKind::truncated ||
                     probe->kind == SealedFileKind::sealed_pages;
    if (cut && passes_plaintext_test(plain)) {
        fmt::print(stderr, "{} est vide ou tronqué : la base est reprise depuis {}\n", sealed.string(),
                   plain.string());
        return migrate_plaintext(dir);
    }
    return {};  // the open reports why the sealed file is refused
}

Result<std::unique_ptr<ContextStore::Impl::Connection>> ContextStore::Impl::open_connection(const fs::path& dir) {
    const fs::path path = dir / sealed_db_name;
    auto probe = probe_sealed_file(path);
    if (!probe) return fail(probe.error());
    if (auto why = unopenable(*probe, path); why && !cut_under_log(*probe, path)) return fail(*why);
    auto key = seal_key(KeyUse::open_existing);
    if (!key) return fail(key.error().kind(), unprotect_prefix + key.error());
    if (key->id() != probe->head.key_id) {
        return fail(unprotect_prefix + "fichier scellé avec une autre clé que celle de cet utilisateur");
    }
    auto pages = check_first_page(path, probe->head, *key);
    if (!pages && !log_has_frames(path)) return fail(pages.error());
    if (!pages) pages = 0u;  // the log's copy of page 1 is the one SQLite reads
    if (shorter_than_announced(path, *probe, *pages)) {
        return fail(fmt::format("{}fichier scellé tronqué ({} octets sur {})", unprotect_prefix, probe->size,
                                std::uint64_t{*pages} * probe->head.page_size));
    }

    auto vfs = SealedVfs::create(*key, config.base_vfs);
    if (!vfs) return fail(vfs.error());
    auto checkpoint_vfs = SealedVfs::create(*key, config.base_vfs);
    if (!checkpoint_vfs) return fail(checkpoint_vfs.error());
    auto db = open_sealed_db(path, **vfs);
    if (!db) return fail(unprotect_prefix + db.error());
    auto c = std::make_unique<Connection>(dir, std::move(*vfs), std::move(*db));
    const std::string settings = fmt::format(
        "PRAGMA journal_mode = WAL; PRAGMA synchronous = FULL; PRAGMA cache_size = -{};", store_cache_kib);
    if (auto s = c->db.exec(settings); !s) {
        return fail(c->vfs->take_fault().value_or(unprotect_prefix + s.error()));
    }
    // In place of SQLite's own checkpoint at commit: the hook only notes the
    // log's size, and the cycle decides once the commit is durable.
    sqlite3_wal_hook(
        c->db.handle(),
        [](void* pages, sqlite3*, const char*, int frames) {
            *static_cast<int*>(pages) = frames;
            return SQLITE_OK;
        },
        &c->log_pages);
    c->checkpointer = std::make_unique<Checkpointer>(path, std::move(*checkpoint_vfs), checkpoint_gate);
    c->db.set_side_files(std::make_shared<const SideFiles>(SideFiles{dir, *key, config.sync_fd}));
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0) {
        c->dev = st.st_dev;
        c->ino = st.st_ino;
    }
    return c;
}

Status ContextStore::Impl::fault_or(Connection& c, Status s) {
    if (s) {
        (void)c.vfs->take_fault();
        return s;
    }
    if (auto fault = c.vfs->take_fault()) return fail(*fault);
    return s;
}

// The schema is brought up to date once per connection. In a read cycle the
// step is rolled back when it changed nothing, so only a real upgrade writes.
Status ContextStore::Impl::run_schema_step(Connection& c, Mode mode) {
    if (c.schema_ready) return {};
    Db& db = c.db;
    const bool own_transaction = mode == Mode::read;
    auto version = [&]() -> std::int64_t {
        auto v = db.query_row("PRAGMA schema_version", [](const Statement& r) { return r.get_int64(0); });
        return v.value_or(-1);
    };
    if (own_transaction) {
        if (auto s = db.exec("BEGIN IMMEDIATE;"); !s) return fault_or(c, s);
    }
    const std::int64_t before = version();
    const std::int64_t changes = db.total_changes();
    Status s = init_context_schema(db);
    if (!own_transaction) return fault_or(c, s);
    if (!s) {
        (void)db.exec("ROLLBACK;");
        return fault_or(c, s);
    }
    const bool changed = version() != before || db.total_changes() != changes;
    s = db.exec(changed ? "COMMIT;" : "ROLLBACK;");
    if (!s) {
        if (!db.autocommit()) (void)db.exec("ROLLBACK;");
        return fault_or(c, s);
    }
    c.schema_ready = true;
    return {};
}

namespace {

Status run_work(Db& db, const std::function<Status(Db&)>& work) {
    try {
        return work(db);
    } catch (const std::exception& e) {
        return fail(fmt::format("Erreur inattendue pendant une opération sur context.db : {}", e.what()));
    } catch (...) {
        return fail("Erreur inattendue pendant une opération sur context.db");
    }
}

const char* left_open_text = "Transaction laissée ouverte dans context.db : elle a été annulée";

}  // namespace

Status ContextStore::Impl::set_query_only(Connection& c, bool on) {
    if (c.query_only == on) return {};
    auto stmt = c.db.cached(on ? "PRAGMA query_only = 1" : "PRAGMA query_only = 0");
    if (!stmt) return fail(stmt.error());
    auto done = (*stmt)->execute();
    (*stmt)->reset();
    if (!done) return fail(done.error());
    c.query_only = on;
    return {};
}

Status ContextStore::Impl::read_cycle(Connection& c, const std::function<Status(Db&)>& work) {
    if (!c.schema_ready) {
        if (auto s = set_query_only(c, false); !s) return s;
        if (auto s = run_schema_step(c, Mode::read); !s) return s;
    }
    Db& db = c.db;
    if (auto s = set_query_only(c, true); !s) return s;
    Status result = run_work(db, work);
    db.reset_busy_statements();
    if (!db.autocommit()) {
        (void)db.exec("ROLLBACK;");
        if (result) result = fail(left_open_text);
    }
    return fault_or(c, result);
}

Status ContextStore::Impl::write_cycle(Connection& c, const std::function<Status(Db&)>& work) {
    Db& db = c.db;
    if (c.settle_checkpoint) {
        c.checkpointer->settle();
        c.settle_checkpoint = false;
    }
    if (auto s = set_query_only(c, false); !s) return s;
    if (auto s = db.exec("BEGIN IMMEDIATE;"); !s) return fault_or(c, s);
    Status result = run_schema_step(c, Mode::write);
    if (!result) {
        (void)db.exec("ROLLBACK;");
        return result;
    }
    db.begin_outer_transaction();
    result = run_work(db, work);
    db.reset_busy_statements();
    if (db.end_outer_transaction()) {
        (void)db.exec("ROLLBACK TO tlx_work; RELEASE tlx_work;");
        if (result) result = fail(left_open_text);
    }
    result = fault_or(c, result);
    if (sqlite3_get_autocommit(db.handle())) return result;  // the library ended it after an I/O error

    c.log_pages = 0;
    Status committed = db.exec("COMMIT;");
    if (!committed) {
        if (!sqlite3_get_autocommit(db.handle())) (void)db.exec("ROLLBACK;");
        const auto fault = c.vfs->take_fault();
        // A full disk is no sealing fault: it is told as what it is, with its kind.
        const Error why = !fault && committed.error().is(ErrorKind::disk_full)
                              ? Error(ErrorKind::disk_full,
                                      fmt::format("Écriture dans context.db impossible : {}", committed.error().text()))
                              : Error(protect_prefix + fault.value_or(committed.error()));
        drop_connection();  // the next cycle starts again from what the disk holds
        if (result) return fail(why);
        fmt::print(stderr, "context.db DPAPI persist failed: {}\n", why);
        return result;
    }
    c.schema_ready = true;
    // Bookkeeping after a durable commit never fails the cycle: the log's
    // checkpoint, then a read that takes the log's new read mark now, so
    // that the next read cycle writes nothing, not even in the index.
    checkpoint_after_commit(c);
    (void)db.exec("PRAGMA schema_version;");
    (void)c.vfs->take_fault();
    return result;
}

// The log starts over from its first frame only when a write begins on a log
// copied whole, which a checkpoint still running beside that write is not:
// the next write cycle waits for the checkpoint first. Checkpoints asked for
// more often, beside the writes, copied a page that many commits rewrite
// (b-tree interior and index pages, full-text segments) once per checkpoint
// and left the log growing. A log that could not start over (a reader of
// another process kept it) asks again at every commit: each of those copies
// only what was added since. A thread that cannot open its connection leaves
// the checkpoint to the commit, as SQLite's own would.
void ContextStore::Impl::checkpoint_after_commit(Connection& c) {
    if (c.log_pages < config.checkpoint_pages) return;
    if (!c.checkpointer->request()) {
        (void)sqlite3_wal_checkpoint_v2(c.db.handle(), "main", SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
        return;
    }
    c.settle_checkpoint = true;
}

ContextStore::ContextStore(ContextStoreConfig config) : impl_(std::make_unique<Impl>()) {
    impl_->config = std::move(config);
}

ContextStore::ContextStore(fs::path data_dir, std::shared_ptr<platform::SealKeyProvider> keys)
    : ContextStore(ContextStoreConfig{[dir = std::move(data_dir)] { return dir; }, std::move(keys)}) {}

void ContextStore::post_write(std::function<Status(Db&)> work) {
    std::lock_guard lock(impl_->post_mutex);
    impl_->queue.push_back(std::move(work));
    ++impl_->posted;
    start_writer();
    impl_->post_wake.notify_one();
}

void ContextStore::post_idle_write(std::function<Status(Db&)> work) {
    std::lock_guard lock(impl_->post_mutex);
    if (impl_->stopping) return;
    impl_->idle_queue.push_back(std::move(work));
    ++impl_->idle_posted;
    start_writer();
    impl_->post_wake.notify_one();
}

void ContextStore::run_idle_writes() {
    if (on_store_writer) return;
    std::unique_lock lock(impl_->post_mutex);
    impl_->idle_now = true;
    impl_->post_wake.notify_one();
    impl_->idle_drained.wait(lock, [&] { return impl_->idle_posted == 0 || impl_->stopping; });
    impl_->idle_now = false;
}

// Called with post_mutex held.
void ContextStore::start_writer() {
    if (impl_->writer.joinable()) return;
    impl_->writer = std::thread([this] {
        on_store_writer = true;
        using Clock = std::chrono::steady_clock;
        std::unique_lock lock(impl_->post_mutex);
        for (;;) {
            if (!impl_->queue.empty()) {
                auto next = std::move(impl_->queue.front());
                impl_->queue.pop_front();
                lock.unlock();
                (void)with_context_db(next);
                lock.lock();
                if (--impl_->posted == 0) impl_->post_drained.notify_all();
                continue;
            }
            if (impl_->stopping) {
                // What only saves what can be made again is dropped.
                impl_->idle_posted -= impl_->idle_queue.size();
                impl_->idle_queue.clear();
                impl_->idle_drained.notify_all();
                return;
            }
            if (impl_->idle_queue.empty()) {
                impl_->post_wake.wait(lock);
                continue;
            }
            const auto due = Clock::time_point(Clock::duration(impl_->last_cycle.load())) +
                             impl_->config.timings.idle_write_delay;
            if (!impl_->idle_now && Clock::now() < due) {
                impl_->post_wake.wait_until(lock, due);
                continue;
            }
            auto next = std::move(impl_->idle_queue.front());
            impl_->idle_queue.pop_front();
            lock.unlock();
            (void)with_context_db(next);
            lock.lock();
            if (--impl_->idle_posted == 0) impl_->idle_drained.notify_all();
        }
    });
}

void ContextStore::wait_for_posted_writes() {
    if (on_store_writer) return;
    std::unique_lock lock(impl_->post_mutex);
    impl_->post_drained.wait(lock, [&] { return impl_->posted == 0; });
}

ContextStore::~ContextStore() {
    if (!impl_) return;
    {
        std::lock_guard lock(impl_->post_mutex);
        impl_->stopping = true;
    }
    impl_->post_wake.notify_one();
    if (impl_->writer.joinable()) {
        if (cycle_open_on_this_thread) {
            // The writer would need the cycle lock this thread holds.
            std::lock_guard lock(impl_->post_mutex);
            if (!impl_->queue.empty()) {
                fmt::print(stderr, "context.db: {} écriture(s) différée(s) perdue(s) à la fermeture\n",
                           impl_->queue.size());
                impl_->posted -= impl_->queue.size();
                impl_->queue.clear();
            }
            impl_->abandon = true;
        }
        impl_->writer.join();
    }
    if (!impl_->conn) return;
    // Closing checkpoints the log: done under the same locks as a cycle.
    if (cycle_open_on_this_thread) {
        impl_->conn.reset();
        return;
    }
    std::lock_guard lock(cycle_mutex());
    auto locked = impl_->lock_file.lock(impl_->conn->dir, impl_->config.timings.lock_timeout);
    impl_->conn.reset();
    if (locked) impl_->lock_file.unlock();
}

Status ContextStore::close() {
    if (cycle_open_on_this_thread) return fail("Un cycle de context.db est ouvert sur ce fil : fermeture refusée");
    {
        // A write that waits for the keyring's answer is not waited for: it
        // then finds the store closed.
        std::unique_lock lock(impl_->post_mutex);
        impl_->post_drained.wait(lock, [&] { return impl_->posted == 0 || impl_->key_waits > 0; });
    }
    std::lock_guard lock(cycle_mutex());
    impl_->closed = true;
    if (!impl_->conn) return {};
    auto locked = impl_->lock_file.lock(impl_->conn->dir, impl_->config.timings.lock_timeout);
    // The checkpoint thread stops first, so that this copy waits for nobody.
    impl_->conn->checkpointer.reset();
    Status truncated = impl_->conn->db.exec("PRAGMA wal_checkpoint(TRUNCATE);");
    impl_->drop_connection();
    if (locked) impl_->lock_file.unlock();
    if (truncated) return truncated;
    // The log stays on disk with every commit: the next opening replays it.
    return fail(truncated.error().kind(),
                fmt::format("copie du journal dans la base impossible ({}), le journal est gardé et repris au "
                            "prochain lancement",
                            truncated.error().text()));
}


namespace {

// A cycle whose statements used this much more heap than is left in use at
// its end (a large sort, a large result) hands the freed pages back: the
// allocator would keep its many small blocks for good otherwise.
constexpr sqlite3_int64 heap_give_back_bytes = sqlite3_int64{32} << 20;

void give_back_cycle_heap() {
    sqlite3_int64 now = 0, peak = 0;
    if (sqlite3_status64(SQLITE_STATUS_MEMORY_USED, &now, &peak, 0) != SQLITE_OK) return;
    if (peak - now < heap_give_back_bytes) return;
#if defined(__GLIBC__)
    ::malloc_trim(0);
#endif
}

}  // namespace

Status ContextStore::run_cycle(Mode mode, const std::function<Status(Db&)>& work) {
    if (cycle_open_on_this_thread) {
        return fail("Un cycle de context.db est déjà ouvert sur ce fil : cycle imbriqué refusé");
    }
    wait_for_posted_writes();
    auto fetched = impl_->fetch_key_before_cycle(mode);
    if (!fetched) return fail(fetched.error());
    if (mode != Mode::read) impl_->checkpoint_gate.wait();
    if (on_store_writer) {
        while (!cycle_mutex().try_lock_for(std::chrono::milliseconds(20))) {
            if (impl_->abandon) return fail("Fermeture de context.db pendant l'attente d'un cycle");
        }
    } else {
        cycle_mutex().lock();
    }
    std::lock_guard lock(cycle_mutex(), std::adopt_lock);
    if (impl_->closed) return fail("context.db est fermé : le programme s'arrête");
    cycle_open_on_this_thread = true;
    impl_->last_cycle = std::chrono::steady_clock::now().time_since_epoch().count();
    // The peak of SQLite's heap from here on: cycles never overlap.
    sqlite3_int64 heap_now = 0, heap_peak = 0;
    sqlite3_status64(SQLITE_STATUS_MEMORY_USED, &heap_now, &heap_peak, 1);
    impl_->cycle_key = std::move(*fetched);
    ScopeExit close_cycle{[this] {
        impl_->cycle_key.reset();
        cycle_open_on_this_thread = false;
        impl_->last_cycle = std::chrono::steady_clock::now().time_since_epoch().count();
        give_back_cycle_heap();
    }};

    if (!impl_->config.keys) return fail("Aucune clé de scellement configurée pour context.db");
    const fs::path dir = impl_->config.data_dir ? impl_->config.data_dir() : fs::path{};
    if (dir.empty()) return fail("Dossier de données introuvable");
    if (auto s = impl_->lock_file.lock(dir, impl_->config.timings.lock_timeout, false); !s) return s;
    ScopeExit release_lock{[this] { impl_->lock_file.unlock(); }};

    auto& conn = impl_->conn;
    // Read under the lock, before any look: a change made after it moves the stamp.
    const std::optional<FolderStamp> stamp = read_folder_stamp(dir);
    if (conn && conn->dir == dir && stamp && impl_->quiet && impl_->quiet->dir == dir && impl_->quiet->stamp == *stamp) {
        if (mode == Mode::read) return impl_->read_cycle(*conn, work);
        Status s = impl_->write_cycle(*conn, work);
        if (s && mode == Mode::prepare) impl_->note_prepared();
        give_room(dir, s);
        return s;
    }
    impl_->quiet.reset();
    if (auto s = impl_->lock_file.keep_linked(); !s) return s;
    if (conn && conn->dir != dir) impl_->drop_connection();
    if (!conn) {
        // Only a cycle (under this lock) builds a database under the temp
        // name: one found now is a leftover of an interrupted build.
        remove_with_side_files(dir / sealed_temp_name);
    }
    if (auto s = impl_->settle_plaintext(dir); !s) return s;

    const fs::path sealed = dir / sealed_db_name;
    struct stat st {};
    const bool exists = ::stat(sealed.c_str(), &st) == 0;
    if (conn && (!exists || st.st_dev != conn->dev || st.st_ino != conn->ino)) impl_->drop_connection();
    if (!conn) {
        if (!exists) {
            if (mode == Mode::read) {
                // Nothing to read yet, and a read creates nothing on disk.
                auto db = Db::open_memory();
                if (!db) return fail(db.error());
                if (auto s = init_context_schema(*db); !s) return s;
                if (auto s = db->exec("PRAGMA query_only = 1;"); !s) return s;
                return run_work(*db, work);
            }
            // A log left without its database cannot belong to the new one.
            for (const char* suffix : {"-wal", "-shm"}) ::unlink((sealed.string() + suffix).c_str());
            auto key = impl_->key_for_new(dir);
            if (!key) return fail(key.error());
            if (auto s = impl_->build_database(dir, *key, nullptr); !s) return s;
        }
        auto opened = impl_->open_connection(dir);
        if (!opened) return fail(opened.error());
        conn = std::move(*opened);
        keep_room(dir);
    }
    if (stamp && stamp_settled(*stamp)) impl_->quiet = Impl::QuietFolder{dir, *stamp};
    if (mode == Mode::read) return impl_->read_cycle(*conn, work);
    Status s = impl_->write_cycle(*conn, work);
    if (s && mode == Mode::prepare) impl_->note_prepared();
    give_room(dir, s);
    return s;
}

Status ContextStore::ensure_context_db() {
    const fs::path dir = impl_->config.data_dir ? impl_->config.data_dir() : fs::path{};
    if (dir.empty()) return fail("Dossier de données introuvable");
    std::error_code ec;
    fs::create_directories(dir / "context", ec);
    if (ec) {
        return fail(fmt::format("Impossible de créer le dossier {} : {}", (dir / "context").string(), base::errno_text(ec)));
    }
    // Once prepared, the file only needs a look: an empty write cycle would
    // queue behind every cycle of a long sync and its checkpoint wait.
    if (impl_->still_prepared(dir)) return {};
    return run_cycle(Mode::prepare, [](Db&) -> Status { return {}; });
}

}  // namespace tolvaranix::store

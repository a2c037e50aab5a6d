#include "base/unique_fd.hpp"
#include "context/store/context_store.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <sqlite3.h>

#include <fmt/format.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <thread>

#include "context/store/schema.hpp"
#include "platform/seal/seal.hpp"

namespace tolvaranix::store {
namespace fs = std::filesystem;
using platform::KeyUse;

namespace {

using base::UniqueFd;
using base::write_all;

// One cycle at a time in the whole process, whatever the store object: every
// cycle of a data folder acts on the same files.
std::mutex& cycle_mutex() {
    static std::mutex mutex;  // guards: the span of one cycle
    return mutex;
}
thread_local bool cycle_open_on_this_thread = false;

const std::string protect_prefix = "CryptProtectData: ";
const std::string unprotect_prefix = "CryptUnprotectData: ";

std::string errno_text(int err) { return std::strerror(err); }


struct SqliteFree {
    void operator()(unsigned char* p) const { sqlite3_free(p); }
};
using SqliteBuffer = std::unique_ptr<unsigned char, SqliteFree>;


Status pread_all(int fd, std::uint8_t* p, std::size_t n, off_t offset, const fs::path& path) {
    while (n > 0) {
        const ssize_t r = ::pread(fd, p, n, offset);
        if (r < 0 && errno == EINTR) continue;
        if (r < 0) return fail(fmt::format("Impossible de lire {} : {}", path.string(), errno_text(errno)));
        if (r == 0) return fail(fmt::format("{}fichier scellé raccourci pendant la lecture", unprotect_prefix));
        p += r;
        n -= static_cast<std::size_t>(r);
        offset += r;
    }
    return {};
}

bool file_exists(const fs::path& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
}

// What identifies one sealed file: a rename gives a new inode and mtime, and
// every seal a new random stream header, so equal stamps mean equal bytes.
struct SealedStamp {
    bool exists = false;
    dev_t dev = 0;
    ino_t ino = 0;
    off_t size = 0;
    std::int64_t mtime_ns = 0;
    std::array<std::uint8_t, 24> stream{};
    bool operator==(const SealedStamp&) const = default;
};

SealedStamp stamp_of(const struct stat& st, std::span<const std::uint8_t> head) {
    SealedStamp s;
    s.exists = true;
    s.dev = st.st_dev;
    s.ino = st.st_ino;
    s.size = st.st_size;
    s.mtime_ns = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
    if (head.size() >= platform::seal_header_size) std::memcpy(s.stream.data(), head.data() + 32, s.stream.size());
    return s;
}

struct SealedFile {
    UniqueFd fd;
    struct stat st {};
    std::vector<std::uint8_t> head;
};

// Opens the sealed file and reads its header bytes; none when it is absent.
Result<std::optional<SealedFile>> open_sealed(const fs::path& path) {
    SealedFile file{UniqueFd(::open(path.c_str(), O_RDONLY | O_CLOEXEC))};
    if (file.fd.get() < 0) {
        if (errno == ENOENT) return std::optional<SealedFile>{};
        return fail(fmt::format("Impossible de lire {} : {}", path.string(), errno_text(errno)));
    }
    if (::fstat(file.fd.get(), &file.st) != 0) {
        return fail(fmt::format("Impossible de lire {} : {}", path.string(), errno_text(errno)));
    }
    const auto size = static_cast<std::uint64_t>(file.st.st_size);
    file.head.resize(std::min<std::uint64_t>(size, platform::seal_header_size));
    if (auto s = pread_all(file.fd.get(), file.head.data(), file.head.size(), 0, path); !s) return fail(s.error());
    return std::optional<SealedFile>(std::move(file));
}

Result<SealedStamp> stamp_sealed(const fs::path& path) {
    auto file = open_sealed(path);
    if (!file) return fail(file.error());
    if (!*file) return SealedStamp{};
    return stamp_of((*file)->st, (*file)->head);
}

// What tells whether the database changed: its size, the change counter
// SQLite bumps on every commit that wrote a page, and the rows changed.
struct DbStamp {
    sqlite3_int64 size = 0;
    std::uint32_t counter = 0;
    std::int64_t changes = 0;
    bool operator==(const DbStamp&) const = default;
};

DbStamp db_stamp(const Db& db) {
    DbStamp s;
    const unsigned char* p = sqlite3_serialize(db.handle(), "main", &s.size, SQLITE_SERIALIZE_NOCOPY);
    if (p && s.size >= 28) {
        s.counter = (std::uint32_t{p[24]} << 24) | (std::uint32_t{p[25]} << 16) | (std::uint32_t{p[26]} << 8) | p[27];
    }
    s.changes = db.total_changes();
    return s;
}

constexpr char sqlite_magic[16] = {'S', 'Q', 'L', 'i', 't', 'e', ' ', 'f', 'o', 'r', 'm', 'a', 't', ' ', '3', '\0'};

bool has_sqlite_header(const unsigned char* p, std::size_t n) {
    return n >= sizeof sqlite_magic && std::memcmp(p, sqlite_magic, sizeof sqlite_magic) == 0;
}

// The plaintext test: at least 16 bytes, starting with the SQLite header.
bool passes_plaintext_test(const fs::path& path) {
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd.get() < 0) return false;
    unsigned char head[sizeof sqlite_magic];
    std::size_t got = 0;
    while (got < sizeof head) {
        const ssize_t r = ::read(fd.get(), head + got, sizeof head - got);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) return false;
        got += static_cast<std::size_t>(r);
    }
    return has_sqlite_header(head, got);
}

// An image in memory cannot run in WAL mode; the header bytes that say so are
// set back to the rollback journal, as "PRAGMA journal_mode=DELETE" would.
void normalize_image(unsigned char* p, std::size_t n) {
    if (n < 20) return;
    if (p[18] == 2) p[18] = 1;
    if (p[19] == 2) p[19] = 1;
}

// A large image is touched page by page while it is decrypted; huge pages
// spare most of those faults. Only whole 2 MiB spans inside the block are
// advised, and a refusal changes nothing.
void advise_huge_pages(unsigned char* p, std::size_t n) {
    constexpr std::uintptr_t huge = std::uintptr_t{2} << 20;
    const auto begin = (reinterpret_cast<std::uintptr_t>(p) + huge - 1) & ~(huge - 1);
    const auto end = (reinterpret_cast<std::uintptr_t>(p) + n) & ~(huge - 1);
    if (end > begin) ::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
}

// Takes ownership of `buffer` (from sqlite3_malloc64, may be null for a new
// database) and serves it as the connection's main database.
Result<Db> open_image(unsigned char* buffer, sqlite3_int64 size) {
    auto db = Db::open_memory();
    if (!db) {
        sqlite3_free(buffer);
        return fail(db.error());
    }
    const int rc = sqlite3_deserialize(db->handle(), "main", buffer, size, size,
                                       SQLITE_DESERIALIZE_FREEONCLOSE | SQLITE_DESERIALIZE_RESIZEABLE);
    if (rc != SQLITE_OK) return fail(db->error_message());
    // The library caps a growable image at 1 GiB unless told otherwise.
    sqlite3_int64 limit = sqlite3_int64{1} << 46;
    sqlite3_file_control(db->handle(), "main", SQLITE_FCNTL_SIZE_LIMIT, &limit);
    return db;
}

// Seals `plain` into D/context.db.enc through a temp file: the old sealed
// file stays whole until the new one is complete and synced.
Result<SealedStamp> write_sealed(const fs::path& dir, const platform::SealKey& key,
                                 std::span<const std::uint8_t> plain) {
    const fs::path tmp = dir / sealed_temp_name;
    const fs::path target = dir / sealed_db_name;
    UniqueFd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    if (fd.get() < 0) return fail(fmt::format("Impossible d'écrire {} : {}", tmp.string(), errno_text(errno)));
    auto drop = [&](std::string text) -> std::unexpected<std::string> {
        ::unlink(tmp.c_str());
        return fail(std::move(text));
    };
    auto header = platform::seal_stream(key, plain, [&](std::span<const std::uint8_t> bytes) -> Status {
        if (!write_all(fd.get(), bytes.data(), bytes.size())) {
            return fail(fmt::format("Impossible d'écrire {} : {}", tmp.string(), errno_text(errno)));
        }
        return {};
    });
    if (!header) return drop(header.error());
    if (::fsync(fd.get()) != 0 || fd.close_now() != 0) {
        return drop(fmt::format("Impossible d'écrire {} : {}", tmp.string(), errno_text(errno)));
    }
    if (::rename(tmp.c_str(), target.c_str()) != 0) {
        return drop(fmt::format("Impossible de remplacer {} : {}", target.string(), errno_text(errno)));
    }
    if (UniqueFd folder(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)); folder.get() >= 0) {
        ::fsync(folder.get());
    }
    auto stamp = stamp_sealed(target);
    if (!stamp) return fail(stamp.error());
    return *stamp;
}

Result<platform::SealKey> key_for_sealing(platform::SealKeyProvider& keys, const fs::path& dir) {
    // Only a folder without any sealed file may get a new key.
    const KeyUse use = file_exists(dir / sealed_db_name) ? KeyUse::open_existing : KeyUse::create_if_missing;
    auto key = keys.seal_key(use);
    if (!key) return fail(protect_prefix + key.error());
    return key;
}

class FileLock {
public:
    static Result<FileLock> acquire(const fs::path& path, std::chrono::milliseconds timeout) {
        UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
        if (fd.get() < 0) return fail(fmt::format("Impossible d'ouvrir {} : {}", path.string(), errno_text(errno)));
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        auto pause = std::chrono::microseconds(50);
        for (;;) {
            if (::flock(fd.get(), LOCK_EX | LOCK_NB) == 0) return FileLock(std::move(fd));
            if (errno == EINTR) continue;
            if (errno != EWOULDBLOCK) {
                return fail(fmt::format("Impossible de verrouiller {} : {}", path.string(), errno_text(errno)));
            }
            if (std::chrono::steady_clock::now() >= deadline) {
                return fail(fmt::format("context.db est utilisé par un autre processus : délai de {} ms dépassé",
                                        timeout.count()));
            }
            std::this_thread::sleep_for(pause);
            pause = std::min<std::chrono::microseconds>(pause * 2, std::chrono::milliseconds(2));
        }
    }

private:
    explicit FileLock(UniqueFd fd) : fd_(std::move(fd)) {}
    UniqueFd fd_;  // closing it releases the lock
};

template <class F>
struct ScopeExit {
    F f;
    ~ScopeExit() { f(); }
};
template <class F>
ScopeExit(F) -> ScopeExit<F>;

}  // namespace

void remove_plain_context_db(const fs::path& path) {
    ::unlink(path.c_str());
    for (const char* suffix : {"-journal", "-wal", "-shm"}) ::unlink((path.string() + suffix).c_str());
}

struct ContextStore::Impl {
    struct Image {
        fs::path dir;
        Db db;
        SealedStamp source;                 // the sealed file this image matches
        std::optional<DbStamp> sealed_at;   // the database as last sealed; none: never sealed
    };

    ContextStoreConfig config;
    std::unique_ptr<Image> image;  // used only inside a cycle, under cycle_mutex()

    Result<std::unique_ptr<Image>> load_image(const fs::path& dir);
    Status seal_plaintext_file(const fs::path& dir);
    Status settle_plaintext(const fs::path& dir);
    Status seal_image(const fs::path& dir);
};

Result<std::unique_ptr<ContextStore::Impl::Image>> ContextStore::Impl::load_image(const fs::path& dir) {
    const fs::path path = dir / sealed_db_name;
    auto opened = open_sealed(path);
    if (!opened) return fail(opened.error());

    std::unique_ptr<Image> img;
    if (!*opened) {
        auto db = open_image(nullptr, 0);
        if (!db) return fail(db.error());
        img.reset(new Image{dir, std::move(*db), SealedStamp{}, std::nullopt});
    } else {
        SealedFile& file = **opened;
        auto header = platform::parse_seal_header(file.head, static_cast<std::uint64_t>(file.st.st_size));
        if (!header) return fail(header.error());
        if (header->plain_size == 0) return fail(unprotect_prefix + "le fichier scellé ne contient aucune base");
        auto key = config.keys->seal_key(KeyUse::open_existing);
        if (!key) return fail(unprotect_prefix + key.error());

        const auto size = header->plain_size;
        SqliteBuffer buffer(static_cast<unsigned char*>(sqlite3_malloc64(size)));
        if (!buffer) return fail(fmt::format("{}mémoire insuffisante ({} octets)", unprotect_prefix, size));
        advise_huge_pages(buffer.get(), size);
        off_t offset = platform::seal_header_size;
        auto unsealed = platform::unseal_stream(
            *key, *header,
            [&](std::span<std::uint8_t> dest) -> Status {
                auto s = pread_all(file.fd.get(), dest.data(), dest.size(), offset, path);
                offset += static_cast<off_t>(dest.size());
                return s;
            },
            std::span<std::uint8_t>(buffer.get(), size));
        if (!unsealed) return fail(unsealed.error());
        if (!has_sqlite_header(buffer.get(), size)) {
            return fail(unprotect_prefix + "le contenu déchiffré n'est pas une base SQLite");
        }
        normalize_image(buffer.get(), size);
        auto db = open_image(buffer.release(), static_cast<sqlite3_int64>(size));
        if (!db) return fail(db.error());
        const DbStamp loaded = db_stamp(*db);
        img.reset(new Image{dir, std::move(*db), stamp_of(file.st, file.head), loaded});
    }
    if (auto s = init_context_schema(img->db); !s) return fail(s.error());
    return img;
}

Status ContextStore::Impl::seal_plaintext_file(const fs::path& dir) {
    const fs::path plain = dir / context_db_name;
    SqliteBuffer bytes;
    sqlite3_int64 size = 0;
    {
        auto file = Db::open(plain);
        if (!file) return fail(file.error());
        // The first read replays a hot journal left by an interrupted write.
        if (auto s = file->exec("SELECT count(*) FROM sqlite_master;"); !s) return s;
        bytes.reset(sqlite3_serialize(file->handle(), "main", &size, 0));
        if (!bytes) return fail(fmt::format("Impossible de lire {} : {}", plain.string(), file->error_message()));
    }
    normalize_image(bytes.get(), static_cast<std::size_t>(size));
    auto key = key_for_sealing(*config.keys, dir);
    if (!key) return fail(key.error());
    auto sealed = write_sealed(dir, *key, std::span<const std::uint8_t>(bytes.get(), static_cast<std::size_t>(size)));
    if (!sealed) return fail(sealed.error());
    remove_plain_context_db(plain);
    return {};
}

Status ContextStore::Impl::settle_plaintext(const fs::path& dir) {
    const fs::path plain = dir / context_db_name;
    if (!file_exists(plain)) {
        // Side files without their database only hold stray plaintext pages.
        for (const char* suffix : {"-journal", "-wal", "-shm"}) ::unlink((plain.string() + suffix).c_str());
        return {};
    }
    const fs::path sealed = dir / sealed_db_name;
    if (!file_exists(sealed)) {
        if (passes_plaintext_test(plain)) return seal_plaintext_file(dir);
        std::error_code ec;
        if (fs::file_size(plain, ec) == 0 && !ec) {
            remove_plain_context_db(plain);
            return {};
        }
        return fail(fmt::format("{} n'est pas une base SQLite : le fichier est laissé en place", plain.string()));
    }

    // A plaintext beside the sealed file is dropped, but only once the sealed
    // file is known to open: until then it may be the only good copy.
    auto stamp = stamp_sealed(sealed);
    if (!stamp) return fail(stamp.error());
    if (image && image->dir == dir && image->source == *stamp) {
        remove_plain_context_db(plain);
        return {};
    }
    image.reset();
    auto loaded = load_image(dir);
    if (loaded) {
        image = std::move(*loaded);
        remove_plain_context_db(plain);
        return {};
    }
    auto file = open_sealed(sealed);
    const bool cut = file && *file && platform::seal_is_truncated((*file)->head, (*file)->st.st_size);
    if (cut && passes_plaintext_test(plain)) {
        fmt::print(stderr, "{} est vide ou tronqué : la base est reprise depuis {}\n", sealed.string(),
                   plain.string());
        return seal_plaintext_file(dir);
    }
    return fail(loaded.error());
}

Status ContextStore::Impl::seal_image(const fs::path& dir) {
    Image& img = *image;
    const DbStamp now = db_stamp(img.db);
    sqlite3_int64 size = 0;
    SqliteBuffer copy;
    const unsigned char* data = sqlite3_serialize(img.db.handle(), "main", &size, SQLITE_SERIALIZE_NOCOPY);
    if (!data) {
        copy.reset(sqlite3_serialize(img.db.handle(), "main", &size, 0));
        data = copy.get();
        if (!data) return fail(protect_prefix + "base illisible pour le scellement");
    }
    auto key = key_for_sealing(*config.keys, dir);
    if (!key) return fail(key.error());
    auto stamp = write_sealed(dir, *key, std::span<const std::uint8_t>(data, static_cast<std::size_t>(size)));
    if (!stamp) return fail(stamp.error());
    img.source = *stamp;
    img.sealed_at = now;
    return {};
}

ContextStore::ContextStore(ContextStoreConfig config) : impl_(std::make_unique<Impl>()) {
    impl_->config = std::move(config);
}

ContextStore::ContextStore(fs::path data_dir, std::shared_ptr<platform::SealKeyProvider> keys)
    : ContextStore(ContextStoreConfig{[dir = std::move(data_dir)] { return dir; }, std::move(keys)}) {}

ContextStore::~ContextStore() = default;

Status ContextStore::run_cycle(Mode mode, const std::function<Status(Db&)>& work) {
    if (cycle_open_on_this_thread) {
        return fail("Un cycle de context.db est déjà ouvert sur ce fil : cycle imbriqué refusé");
    }
    std::lock_guard lock(cycle_mutex());
    cycle_open_on_this_thread = true;
    ScopeExit close_cycle{[] { cycle_open_on_this_thread = false; }};

    if (!impl_->config.keys) return fail("Aucune clé de scellement configurée pour context.db");
    const fs::path dir = impl_->config.data_dir ? impl_->config.data_dir() : fs::path{};
    if (dir.empty()) return fail("Dossier de données introuvable");
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec) return fail(fmt::format("Impossible de créer le dossier {} : {}", dir.string(), ec.message()));

    auto file_lock = FileLock::acquire(dir / lock_file_name, impl_->config.timings.lock_timeout);
    if (!file_lock) return fail(file_lock.error());
    // Only a cycle (under this lock) writes the temp file: one found now is a
    // leftover of an interrupted seal.
    ::unlink((dir / sealed_temp_name).c_str());

    if (impl_->image && impl_->image->dir != dir) impl_->image.reset();
    if (auto s = impl_->settle_plaintext(dir); !s) return s;
    auto stamp = stamp_sealed(dir / sealed_db_name);
    if (!stamp) return fail(stamp.error());
    if (!impl_->image || impl_->image->source != *stamp) {
        impl_->image.reset();
        auto loaded = impl_->load_image(dir);
        if (!loaded) return fail(loaded.error());
        impl_->image = std::move(*loaded);
    }

    Db& db = impl_->image->db;
    const DbStamp before = db_stamp(db);
    if (mode == Mode::read) {
        if (auto s = db.exec("PRAGMA query_only = 1;"); !s) return s;
    }
    Status result;
    try {
        result = work(db);
    } catch (const std::exception& e) {
        result = fail(fmt::format("Erreur inattendue pendant une opération sur context.db : {}", e.what()));
    } catch (...) {
        result = fail("Erreur inattendue pendant une opération sur context.db");
    }
    if (mode == Mode::read) (void)db.exec("PRAGMA query_only = 0;");
    if (!db.autocommit()) {
        (void)db.exec("ROLLBACK;");
        if (result) result = fail("Transaction laissée ouverte dans context.db : elle a été annulée");
    }

    if (mode == Mode::read) {
        // Nothing a read cycle did may linger unsealed into a later cycle.
        if (db_stamp(db) != before) impl_->image.reset();
        return result;
    }
    const auto& sealed_at = impl_->image->sealed_at;
    if (sealed_at && *sealed_at == db_stamp(db)) return result;

    Status sealed = impl_->seal_image(dir);
    if (sealed) return result;
    // The change exists only in memory now; the next cycle starts again from
    // the sealed file, as the caller was told.
    impl_->image.reset();
    if (result) return sealed;
    fmt::print(stderr, "context.db DPAPI persist failed: {}\n", sealed.error());
    return result;
}

Status ContextStore::ensure_context_db() {
    const fs::path dir = impl_->config.data_dir ? impl_->config.data_dir() : fs::path{};
    if (dir.empty()) return fail("Dossier de données introuvable");
    std::error_code ec;
    fs::create_directories(dir / "context", ec);
    if (ec) {
        return fail(fmt::format("Impossible de créer le dossier {} : {}", (dir / "context").string(), ec.message()));
    }
    return with_context_db([](Db&) -> Status { return {}; });
}

}  // namespace tolvaranix::store

/*
 * Puts an encrypting layer between SQLite and another VFS, so that database pages and WAL page
 * images reach disk sealed and come back as SQLite wrote them. SQLite enters through x_open;
 * x_read and x_write then route by file kind to the main-file or WAL functions. These share one
 * State per VFS, whose mutex guards the page keys, the first recorded fault and the list of open
 * databases. A WAL or journal takes its DbInfo from that list, so the main file has to be open
 * first. The probing functions at the end read a file without going through SQLite.
 */
#include "context/store/sealed_vfs.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/evp.h>
#include <sodium.h>

#include <fmt/format.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <list>
#include <unordered_set>
#include <mutex>
#include <new>
#include <vector>

#include "base/errno_text.hpp"
#include "base/unique_fd.hpp"

namespace tolvaranix::store {
namespace {

using Id8 = std::array<std::uint8_t, 8>;

// Only compared by probe_sealed_file, which reports such a file by its own kind; nothing here
// writes it.
constexpr std::uint8_t whole_image_magic[8] = {'T', 'L', 'X', 'S', 'E', 'A', 'L', 0};
// Covers SQLite's 16-byte magic, whose place is taken by our magic and the database id, plus
// header bytes 16 to 23, where SQLite keeps the page size and the reserve.
constexpr std::size_t clear_head = 24;   // page 1 bytes kept in clear
constexpr std::size_t nonce_size = 12;
constexpr std::size_t tag_size = 16;
// Offsets inside the reserved bytes at the end of a page: nonce 0 to 11, tag 12 to 27, session 28
// to 35 and, on page 1, the key id 36 to 43.
constexpr std::size_t trailer_nonce = 0;
constexpr std::size_t trailer_tag = 12;
constexpr std::size_t trailer_session = 28;
constexpr std::size_t trailer_key_id = 36;
// Equal to trailer_session on purpose: the nonce and tag are inputs of GCM itself, so the
// associated data begins right after them and runs to the end of the reserve.
constexpr std::size_t trailer_meta = 28;  // authenticated trailer bytes start here
// This and the frame header size are fixed by SQLite's WAL format.
constexpr std::size_t wal_header_size = 32;
constexpr std::size_t frame_header_size = 24;
constexpr std::size_t cipher_cache = 16;

std::uint32_t get_be32(const std::uint8_t* p) {
    return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3];
}

void put_be32(std::uint8_t* p, std::uint32_t v) {
    p[0] = static_cast<std::uint8_t>(v >> 24);
    p[1] = static_cast<std::uint8_t>(v >> 16);
    p[2] = static_cast<std::uint8_t>(v >> 8);
    p[3] = static_cast<std::uint8_t>(v);
}

// SQLite stores the page size as two big-endian bytes at offset 16: 0x10 0x00 gives 4096. As 65536
// does not fit in 16 bits, it is written as 1.
std::uint32_t header_page_size(const std::uint8_t* page) {
    const std::uint32_t v = (std::uint32_t{page[16]} << 8) | page[17];
    return v == 1 ? 65536 : v;
}

// A power of two has a single bit set, so p & (p - 1) is zero for 4096 but not for 5000. The size
// read from a file must pass here before it is used to divide or to size buffers.
bool valid_page_size(std::uint32_t p) { return p >= 1024 && p <= 65536 && (p & (p - 1)) == 0; }

// AES-256-GCM under one page key; the key schedule is set up once.
class PageCipher {
public:
    // A failed allocation or key set-up only leaves ok_ false; seal and open then refuse, which
    // callers see as a page that could not be sealed or opened.
    explicit PageCipher(const std::uint8_t* key) : enc_(EVP_CIPHER_CTX_new()), dec_(EVP_CIPHER_CTX_new()) {
        ok_ = enc_ && dec_ && EVP_EncryptInit_ex(enc_, EVP_aes_256_gcm(), nullptr, key, nullptr) == 1 &&
              EVP_DecryptInit_ex(dec_, EVP_aes_256_gcm(), nullptr, key, nullptr) == 1;
    }
    ~PageCipher() {
        EVP_CIPHER_CTX_free(enc_);
        EVP_CIPHER_CTX_free(dec_);
    }
    PageCipher(const PageCipher&) = delete;
    PageCipher& operator=(const PageCipher&) = delete;

    // GCM output is as long as its input, so out needs n bytes and the tag goes elsewhere. The
    // caller must supply a nonce not yet used under this key, since a repeat breaks GCM's secrecy
    // and authentication.
    bool seal(const std::uint8_t* nonce, std::span<const std::uint8_t> aad, const std::uint8_t* in, std::size_t n,
              std::uint8_t* out, std::uint8_t* tag) {
        int len = 0;
        return ok_ && EVP_EncryptInit_ex(enc_, nullptr, nullptr, nullptr, nonce) == 1 &&
               EVP_EncryptUpdate(enc_, nullptr, &len, aad.data(), static_cast<int>(aad.size())) == 1 &&
               EVP_EncryptUpdate(enc_, out, &len, in, static_cast<int>(n)) == 1 &&
               EVP_EncryptFinal_ex(enc_, out + len, &len) == 1 &&
               EVP_CIPHER_CTX_ctrl(enc_, EVP_CTRL_GCM_GET_TAG, static_cast<int>(tag_size), tag) == 1;
    }

    // out is filled before the tag is checked by the final call, so when this returns false its
    // content is unauthenticated and must not be passed on.
    bool open(const std::uint8_t* nonce, std::span<const std::uint8_t> aad, const std::uint8_t* in, std::size_t n,
              std::uint8_t* out, const std::uint8_t* tag) {
        int len = 0;
        std::uint8_t t[tag_size];
        std::memcpy(t, tag, tag_size);
        return ok_ && EVP_DecryptInit_ex(dec_, nullptr, nullptr, nullptr, nonce) == 1 &&
               EVP_DecryptUpdate(dec_, nullptr, &len, aad.data(), static_cast<int>(aad.size())) == 1 &&
               EVP_DecryptUpdate(dec_, out, &len, in, static_cast<int>(n)) == 1 &&
               EVP_CIPHER_CTX_ctrl(dec_, EVP_CTRL_GCM_SET_TAG, static_cast<int>(tag_size), t) == 1 &&
               EVP_DecryptFinal_ex(dec_, out + len, &len) == 1;
    }

private:
    EVP_CIPHER_CTX* enc_;
    EVP_CIPHER_CTX* dec_;
    bool ok_ = false;
};

// A keyed BLAKE2b digest of `label` || the parts.
template <std::size_t N>
std::array<std::uint8_t, N> derive(const platform::SealKey& key, std::string_view label,
                                   std::initializer_list<std::span<const std::uint8_t>> parts) {
    // The digest length N is itself a BLAKE2b parameter. The parts are hashed back to back without
    // their lengths, which stays unambiguous as long as each label is used with parts of fixed
    // size, as the 8-byte ids here are.
    std::array<std::uint8_t, N> out{};
    crypto_generichash_state st;
    crypto_generichash_init(&st, key.data(), platform::SealKey::size, N);
    crypto_generichash_update(&st, reinterpret_cast<const unsigned char*>(label.data()), label.size());
    for (auto part : parts) crypto_generichash_update(&st, part.data(), part.size());
    crypto_generichash_final(&st, out.data(), N);
    return out;
}

// What the pages of one database file share.
struct DbInfo {
    std::string path;
    // Goes into the page key and the clear head of page 1, so a page copied from another database
    // does not open in this one.
    Id8 db_id{};
    // Taken from the file's header by read_db_info, or set by the first page write on an empty
    // file.
    std::uint32_t page_size = 0;  // 0: nothing written yet
    bool foreign = false;         // the file does not start like ours
    std::array<std::uint8_t, 32> mask_key{};
};

// The page keys of one seal key: the current session's, and a few recent ones
// for reading pages other sessions sealed.
class PageKeys {
public:
    explicit PageKeys(const platform::SealKey& key) : key_(key) { new_session(); }

    const platform::SealKey& seal_key() const { return key_; }

    // The session to seal the next page under.
    Id8 next_session() {
        // Checked before counting, so one session seals at most session_page_limit pages. This
        // bounds how many random 96-bit nonces are drawn under one key, and with it the chance of
        // a repeat.
        if (count_ >= session_page_limit) new_session();
        ++count_;
        return session_;
    }
    std::uint64_t count() const { return count_; }

    // 12 random bytes; drawn from the system 4 KiB at a time (one getrandom
    // per page costs more than the page's encryption).
    void nonce(std::uint8_t* out) {
        // 4092 is 341 times 12, so the pool is used up without a remainder. pool_used_ starts at
        // the pool's size, which makes the first call fill it.
        if (pool_used_ + nonce_size > pool_.size()) {
            randombytes_buf(pool_.data(), pool_.size());
            pool_used_ = 0;
        }
        std::memcpy(out, pool_.data() + pool_used_, nonce_size);
        // Clears the slot just handed out, so the pool keeps no copy of a nonce in use.
        sodium_memzero(pool_.data() + pool_used_, nonce_size);
        pool_used_ += nonce_size;
    }

    // Returns the cipher of one database and session, deriving it on a miss. The list is kept in
    // order of use, most recent first, and the 17th entry pushes out the last one. The pointer
    // belongs to the cache and holds only until a later call evicts it, so callers use it at once,
    // under the State mutex.
    PageCipher* cipher(const Id8& db_id, const Id8& session) {
        for (auto it = cache_.begin(); it != cache_.end(); ++it) {
            if (it->db_id == db_id && it->session == session) {
                cache_.splice(cache_.begin(), cache_, it);
                return cache_.front().cipher.get();
            }
        }
        auto k = derive<32>(key_, "tolvaranix page key v1", {db_id, session});
        cache_.push_front(Entry{db_id, session, std::make_unique<PageCipher>(k.data())});
        sodium_memzero(k.data(), k.size());
        if (cache_.size() > cipher_cache) cache_.pop_back();
        return cache_.front().cipher.get();
    }

private:
    void new_session() {
        // The session id is stored in the trailer of each page sealed under it, so a reader can
        // derive the same key later from the seal key, the database id and this value.
        randombytes_buf(session_.data(), session_.size());
        count_ = 0;
    }
    struct Entry {
        Id8 db_id;
        Id8 session;
        std::unique_ptr<PageCipher> cipher;
    };
    platform::SealKey key_;
    Id8 session_{};
    std::uint64_t count_ = 0;
    std::list<Entry> cache_;
    std::array<std::uint8_t, 4092> pool_{};
    std::size_t pool_used_ = pool_.size();
};

// The authenticated data of a page: its number, the WAL frame's salts and
// index when it is one, page 1's clear bytes, and the trailer's metadata.
std::size_t page_aad(std::uint8_t* out, std::uint32_t pgno, std::span<const std::uint8_t> extra,
                     const std::uint8_t* page, std::uint32_t usable) {
    // page is the sealed image in both directions. When sealing, its clear head and trailer
    // metadata must therefore be filled in before this runs, or the reader would compute different
    // associated data and the tag would not match.
    std::size_t n = 0;
    put_be32(out, pgno);
    n += 4;
    if (!extra.empty()) std::memcpy(out + n, extra.data(), extra.size());
    n += extra.size();
    if (pgno == 1) {
        std::memcpy(out + n, page, clear_head);
        n += clear_head;
    }
    std::memcpy(out + n, page + usable + trailer_meta, sealed_page_reserve - trailer_meta);
    n += sealed_page_reserve - trailer_meta;
    return n;
}

// Seals page `pgno` (`size` bytes, as SQLite wrote it) into `out`.
bool seal_page(PageKeys& keys, const DbInfo& db, std::uint32_t pgno, std::span<const std::uint8_t> extra,
               const std::uint8_t* in, std::uint8_t* out, std::uint32_t size) {
    const std::uint32_t usable = size - sealed_page_reserve;
    std::size_t start = 0;
    if (pgno == 1) {
        // Only a page 1 that keeps our reserve may be written: anything else
        // would leave no room for the seal.
        if (std::memcmp(in, sqlite_magic, sizeof sqlite_magic) != 0 || in[20] != sealed_page_reserve ||
            header_page_size(in) != size) {
            return false;
        }
        // The SQLite magic is a constant that open_page can put back, so overwriting it loses
        // nothing. Encryption of page 1 begins only after these 24 bytes.
        std::memcpy(out, sealed_page_magic.data(), sealed_page_magic.size());
        std::memcpy(out + 8, db.db_id.data(), db.db_id.size());
        std::memcpy(out + 16, in + 16, 8);
        start = clear_head;
    }
    std::uint8_t* t = out + usable;
    // Whatever SQLite had in the reserve is dropped. Zeroing first gives defined values to trailer
    // bytes that are not set below, such as the key id on pages other than 1, which are still
    // authenticated.
    std::memset(t, 0, sealed_page_reserve);
    keys.nonce(t + trailer_nonce);
    // May start a new session, so the cipher is looked up with the returned id, the same one that
    // goes into the trailer.
    const Id8 session = keys.next_session();
    std::memcpy(t + trailer_session, session.data(), session.size());
    if (pgno == 1) std::memcpy(t + trailer_key_id, keys.seal_key().id().data(), 8);
    // The page number takes 4 bytes, a WAL binding 12 and page 1's head 24, which leaves 40 for
    // the trailer metadata. A larger reserve or binding has to be weighed against this size.
    std::uint8_t aad[80];
    const std::size_t n = page_aad(aad, pgno, extra, out, usable);
    PageCipher* c = keys.cipher(db.db_id, session);
    return c->seal(t + trailer_nonce, {aad, n}, in + start, usable - start, out + start, t + trailer_tag);
}

// Opens a sealed page into `out` as SQLite wrote it; false when it does not
// authenticate.
bool open_page(PageKeys& keys, const DbInfo& db, std::uint32_t pgno, std::span<const std::uint8_t> extra,
               const std::uint8_t* raw, std::uint8_t* out, std::uint32_t size) {
    const std::uint32_t usable = size - sealed_page_reserve;
    std::size_t start = 0;
    if (pgno == 1) {
        // These clear fields are compared first to turn away a page 1 of another database or
        // layout; they are authenticated as well, through page_aad.
        if (std::memcmp(raw, sealed_page_magic.data(), sealed_page_magic.size()) != 0 ||
            std::memcmp(raw + 8, db.db_id.data(), db.db_id.size()) != 0 || raw[20] != sealed_page_reserve ||
            header_page_size(raw) != size) {
            return false;
        }
        start = clear_head;
    }
    const std::uint8_t* t = raw + usable;
    Id8 session;
    // The session comes from the page before anything is verified. An altered value merely selects
    // another key, under which the tag fails.
    std::memcpy(session.data(), t + trailer_session, session.size());
    std::uint8_t aad[80];
    const std::size_t n = page_aad(aad, pgno, extra, raw, usable);
    PageCipher* c = keys.cipher(db.db_id, session);
    if (!c->open(t + trailer_nonce, {aad, n}, raw + start, usable - start, out + start, t + trailer_tag)) {
        return false;
    }
    if (pgno == 1) {
        std::memcpy(out, sqlite_magic, sizeof sqlite_magic);
        std::memcpy(out + 16, raw + 16, 8);
    }
    // SQLite gets the reserve back as zeros, not as our trailer; the original bytes there were not
    // kept by seal_page.
    std::memset(out + usable, 0, sealed_page_reserve);
    return true;
}

// Decides how reads and writes are treated: main seals whole pages, wal seals the page inside each
// frame, and journal passes bytes through but refuses page images.
enum class Kind { main, wal, journal };

}  // namespace

// The registered sqlite3_vfs points at this object and at its name, and open files point back at
// it, so it must keep its address and outlive them.
struct SealedVfs::State {
    sqlite3_vfs vfs{};
    std::string name;
    sqlite3_vfs* base = nullptr;
    std::mutex mutex;  // guards: keys, fault, dbs
    PageKeys keys;
    std::optional<std::string> fault;
    std::vector<std::shared_ptr<DbInfo>> dbs;  // main files open through this VFS

    explicit State(const platform::SealKey& key) : keys(key) {}

    // Keeps the first fault until take_fault collects it, so follow-on errors do not hide the
    // cause. It takes the mutex itself, and std::mutex is not recursive: callers have to release
    // theirs first.
    void record_fault(std::string text) {
        std::lock_guard lock(mutex);
        if (!fault) fault = std::move(text);
    }
};

namespace {

using State = SealedVfs::State;

// Lives in raw memory allocated by SQLite, built by placement new in x_open and destroyed by hand
// in x_close. The buffers belong to one open file, so they are used outside the State mutex.
struct SealedFile {
    sqlite3_file io;  // first: SQLite sees this
    State* state = nullptr;
    Kind kind = Kind::main;
    std::shared_ptr<DbInfo> db;
    sqlite3_file* inner = nullptr;
    std::vector<std::uint8_t> raw;  // one sealed page or frame
    std::vector<std::uint8_t> plain;
    // WAL: the frame header written last, for the page write that follows.
    std::int64_t last_frame = -1;
    // The page write carries neither page number nor salts, yet the seal is bound to both, so they
    // are remembered from the header.
    std::uint32_t last_pgno = 0;
    std::array<std::uint8_t, 8> last_salts{};
    // From the WAL header, once it has been read or written; while 0, wal_page falls back on the
    // main file's page size.
    std::uint32_t wal_page_size = 0;
    // Frames whose page was sealed while their header had no salts yet: a
    // transaction that rewrites a spilled page in place writes the headers
    // of its later frames without salts, and fills them in at commit.
    std::unordered_set<std::uint32_t> unsalted;
};

// The wrapped VFS's own file object follows ours in the same allocation, so our size is rounded up
// to a multiple of 16 to keep it aligned: 200 bytes become 208.
constexpr std::size_t file_slot = (sizeof(SealedFile) + 15) & ~std::size_t{15};

SealedFile* as_sealed(sqlite3_file* f) { return reinterpret_cast<SealedFile*>(f); }

// Messages name only the last part of the path.
std::string file_label(const DbInfo& db) {
    const auto slash = db.path.find_last_of('/');
    return slash == std::string::npos ? db.path : db.path.substr(slash + 1);
}

int inner_read(SealedFile* f, void* buf, int amt, sqlite3_int64 off) {
    return f->inner->pMethods->xRead(f->inner, buf, amt, off);
}

int inner_write(SealedFile* f, const void* buf, int amt, sqlite3_int64 off) {
    return f->inner->pMethods->xWrite(f->inner, buf, amt, off);
}

sqlite3_int64 inner_size(SealedFile* f) {
    sqlite3_int64 size = 0;
    if (f->inner->pMethods->xFileSize(f->inner, &size) != SQLITE_OK) return -1;
    return size;
}

// --- main database file ---

int main_read(SealedFile* f, void* buf, int amt, sqlite3_int64 off) {
    DbInfo& db = *f->db;
    const std::uint32_t size = db.page_size;
    if (size == 0) return inner_read(f, buf, amt, off);  // nothing written yet: SQLite sees an empty file
    // With 4096-byte pages, a read of 16 bytes at offset 8216 gives page 2 and within 24, that is
    // SQLite's page 3, as its numbers start at 1.
    const sqlite3_int64 page = off / size;
    const sqlite3_int64 within = off % size;
    if (within + amt > size) return SQLITE_IOERR_READ;
    const auto pgno = static_cast<std::uint32_t>(page + 1);
    f->raw.resize(size);
    f->plain.resize(size);
    // The whole page is read even for a few bytes, because the tag can only be checked over all of
    // it.
    int rc = inner_read(f, f->raw.data(), static_cast<int>(size), page * size);
    if (rc == SQLITE_IOERR_SHORT_READ) {
        // At or past the end, SQLite expects a zero-filled buffer along with the short-read code.
        // A page that begins inside the file but stops early is damage instead.
        if (inner_size(f) <= page * size) {
            std::memset(buf, 0, static_cast<std::size_t>(amt));
            return SQLITE_IOERR_SHORT_READ;
        }
        f->state->record_fault(
            fmt::format("{}fichier scellé tronqué ({} : page {} incomplète)", unprotect_prefix, file_label(db), pgno));
        return SQLITE_CORRUPT;
    }
    if (rc != SQLITE_OK) return rc;
    bool opened = false;
    {
        // The cipher cache and its contexts are shared by all files of this VFS. The lock ends
        // with this block because record_fault below takes it again.
        std::lock_guard lock(f->state->mutex);
        opened = !db.foreign && open_page(f->state->keys, db, pgno, {}, f->raw.data(), f->plain.data(), size);
    }
    if (!opened && pgno == 1 && off == 0 && amt <= 100 && !db.foreign) {
        // The header read made when the file is opened only learns the page
        // size and reserve, both in the clear part; page 1 itself is read
        // (and authenticated) again before use, from the log when a
        // checkpoint cut short left the file's copy half written.
        std::memset(buf, 0, static_cast<std::size_t>(amt));
        auto* out = static_cast<std::uint8_t*>(buf);
        std::memcpy(out, sqlite_magic, std::min<std::size_t>(sizeof sqlite_magic, static_cast<std::size_t>(amt)));
        if (amt >= static_cast<int>(clear_head)) std::memcpy(out + 16, f->raw.data() + 16, 8);
        return SQLITE_OK;
    }
    // Files marked foreign end here too: open_page is not even tried for them, so none of their
    // page content reaches SQLite.
    if (!opened) {
        f->state->record_fault(fmt::format("{}fichier scellé endommagé (authentification refusée) : page {} de {}",
                                           unprotect_prefix, pgno, file_label(db)));
        return SQLITE_CORRUPT;
    }
    std::memcpy(buf, f->plain.data() + within, static_cast<std::size_t>(amt));
    return SQLITE_OK;
}

int main_write(SealedFile* f, const void* buf, int amt, sqlite3_int64 off) {
    DbInfo& db = *f->db;
    const auto size = static_cast<std::uint32_t>(amt);
    // The first write to an empty file fixes the page size. From then on only whole, aligned pages
    // are accepted, as a partial one could not be sealed.
    if (db.page_size == 0 && valid_page_size(size) && off % size == 0) db.page_size = size;
    if (size != db.page_size || off % size != 0) return SQLITE_IOERR_WRITE;
    const auto pgno = static_cast<std::uint32_t>(off / size + 1);
    f->raw.resize(size);
    bool sealed = false;
    {
        // Sealing goes into f->raw because buf is SQLite's own page and has to stay clear. If it
        // fails, nothing has been written yet.
        std::lock_guard lock(f->state->mutex);
        sealed = seal_page(f->state->keys, db, pgno, {}, static_cast<const std::uint8_t*>(buf), f->raw.data(), size);
    }
    if (!sealed) return SQLITE_IOERR_WRITE;
    return inner_write(f, f->raw.data(), amt, off);
}

// --- WAL ---

std::uint32_t wal_page(SealedFile* f) { return f->wal_page_size ? f->wal_page_size : f->db->page_size; }

// Bytes 16..23 of a frame header hold SQLite's checksums of the clear page:
// kept masked on disk.
void mask_checksums(const DbInfo& db, std::uint8_t* header, std::uint32_t frame) {
    // The mask depends on the salts and the frame index, so equal checksums look different in
    // different frames. Being an XOR, the same call masks and unmasks, provided the salts at
    // offset 8 are already in place and the same both times.
    std::uint8_t input[12];
    std::memcpy(input, header + 8, 8);
    put_be32(input + 8, frame);
    std::uint8_t mask[8];
    crypto_generichash(mask, sizeof mask, input, sizeof input, db.mask_key.data(), db.mask_key.size());
    for (int i = 0; i < 8; ++i) header[16 + i] ^= mask[i];
}

// The salts and frame index a WAL page image is bound to.
std::array<std::uint8_t, 12> frame_binding(const std::uint8_t* salts, std::uint32_t frame) {
    // SQLite changes the salts when it restarts the log, so a page left over from an earlier run
    // does not open under a new header, nor does one moved to another frame.
    std::array<std::uint8_t, 12> out{};
    std::memcpy(out.data(), salts, 8);
    put_be32(out.data() + 8, frame);
    return out;
}

// Opens the page of a whole raw frame into f->plain.
bool open_frame(SealedFile* f, std::uint32_t frame, std::uint32_t size) {
    // Expects f->raw to hold header and page, and f->plain to have room for one page. Page number
    // and salts are clear on disk, so no unmasking is needed here. Number 0 is refused, as SQLite
    // counts pages from 1.
    const std::uint8_t* header = f->raw.data();
    const std::uint32_t pgno = get_be32(header);
    if (pgno == 0) return false;
    const auto binding = frame_binding(header + 8, frame);
    std::lock_guard lock(f->state->mutex);
    return open_page(f->state->keys, *f->db, pgno, binding, f->raw.data() + frame_header_size, f->plain.data(), size);
}

int wal_read(SealedFile* f, void* buf, int amt, sqlite3_int64 off) {
    if (off < static_cast<sqlite3_int64>(wal_header_size)) {
        // The header is clear; its checksums alone are read when the first
        // frame's are computed again.
        if (off + amt > static_cast<sqlite3_int64>(wal_header_size)) return SQLITE_IOERR_READ;
        const int rc = inner_read(f, buf, amt, off);
        // Offset 8 of the WAL header holds the page size, without which no frame can be located.
        if (rc == SQLITE_OK && off == 0 && amt >= 12) f->wal_page_size = get_be32(static_cast<std::uint8_t*>(buf) + 8);
        return rc;
    }
    const std::uint32_t size = wal_page(f);
    if (!valid_page_size(size)) return SQLITE_IOERR_READ;
    const std::int64_t frame_size = frame_header_size + size;
    const std::int64_t rel = off - static_cast<std::int64_t>(wal_header_size);
    // With 4096-byte pages a frame takes 4120 bytes. A read at offset 4176 has rel 4144, hence
    // frame 1 counted from 0, and within 24, which is where its page begins.
    const auto frame = static_cast<std::uint32_t>(rel / frame_size);
    const std::int64_t within = rel % frame_size;
    const sqlite3_int64 frame_off = off - within;
    auto* out = static_cast<std::uint8_t*>(buf);

    if (within == 0 && amt == static_cast<int>(frame_header_size)) {
        const int rc = inner_read(f, out, amt, off);
        if (rc == SQLITE_OK) mask_checksums(*f->db, out, frame);
        return rc;
    }
    if (within == 16 && amt == 8) {
        // The checksums of one frame, which a transaction that rewrote a
        // spilled page chains on from.
        std::uint8_t header[frame_header_size];
        // The whole header is fetched for these 8 bytes, since the mask is computed from the salts
        // next to them.
        const int rc = inner_read(f, header, sizeof header, frame_off);
        if (rc != SQLITE_OK) return rc;
        mask_checksums(*f->db, header, frame);
        std::memcpy(out, header + 16, 8);
        return SQLITE_OK;
    }
    // Whole frames are what SQLite reads to rebuild its index or recompute checksums; a page alone
    // is read once the index points to its frame. The two cases treat a failed seal differently
    // below.
    const bool whole = within == 0 && amt == frame_size;
    const bool page_only = within == static_cast<std::int64_t>(frame_header_size) && amt == static_cast<int>(size);
    if (!whole && !page_only) return SQLITE_IOERR_READ;

    f->raw.resize(static_cast<std::size_t>(frame_size));
    f->plain.resize(size);
    // Even when only the page is wanted the header is read with it, because it supplies the page
    // number and salts the seal is bound to.
    const int rc = inner_read(f, f->raw.data(), static_cast<int>(frame_size), frame_off);
    if (rc == SQLITE_IOERR_SHORT_READ) {
        std::memset(out, 0, static_cast<std::size_t>(amt));
        return rc;
    }
    if (rc != SQLITE_OK) return rc;
    const bool opened = open_frame(f, frame, size);
    // A frame that does not open is an ordinary find at the end of a log cut short by a crash, so
    // no fault is recorded. The spoiled checksum makes recovery stop there and keep the frames
    // before it.
    if (whole) {
        std::memcpy(out, f->raw.data(), frame_header_size);
        mask_checksums(*f->db, out, frame);
        if (opened) {
            std::memcpy(out + frame_header_size, f->plain.data(), size);
        } else {
            // Read as an interrupted write: the checksum cannot match.
            for (int i = 16; i < 24; ++i) out[i] = static_cast<std::uint8_t>(~out[i]);
            std::memset(out + frame_header_size, 0, size);
        }
        return SQLITE_OK;
    }
    // Here SQLite asks for a frame its index already lists, so a failure is reported as damage and
    // not as the end of the log.
    if (!opened) {
        f->state->record_fault(fmt::format("{}journal WAL endommagé (authentification refusée) : trame {} de {}-wal",
                                           unprotect_prefix, frame + 1, file_label(*f->db)));
        return SQLITE_CORRUPT;
    }
    std::memcpy(out, f->plain.data(), size);
    return SQLITE_OK;
}

// Tells a header whose salts are still to be filled in from a finished one.
bool no_salts(const std::uint8_t* salts) {
    static constexpr std::uint8_t zero[8] = {};
    return std::memcmp(salts, zero, sizeof zero) == 0;
}

// The header of a frame whose page was sealed without salts gets them: the
// page is sealed again, bound to them.
int reseal_frame(SealedFile* f, std::uint32_t frame, std::uint32_t pgno, const std::uint8_t* salts,
                 sqlite3_int64 page_off, std::uint32_t size) {
    f->raw.resize(size);
    f->plain.resize(size);
    if (inner_read(f, f->raw.data(), static_cast<int>(size), page_off) != SQLITE_OK) return SQLITE_IOERR_WRITE;
    static constexpr std::uint8_t zero[8] = {};
    bool sealed = false;
    {
        std::lock_guard lock(f->state->mutex);
        // The order matters: opening fills f->plain under the zero salts, then sealing overwrites
        // f->raw with a fresh nonce and the real salts. If the page does not open, nothing is
        // sealed or written.
        sealed = open_page(f->state->keys, *f->db, pgno, frame_binding(zero, frame), f->raw.data(), f->plain.data(),
                           size) &&
                 seal_page(f->state->keys, *f->db, pgno, frame_binding(salts, frame), f->plain.data(), f->raw.data(),
                           size);
    }
    sodium_memzero(f->plain.data(), f->plain.size());
    if (!sealed) return SQLITE_IOERR_WRITE;
    return inner_write(f, f->raw.data(), static_cast<int>(size), page_off);
}

int wal_write(SealedFile* f, const void* buf, int amt, sqlite3_int64 off) {
    const auto* in = static_cast<const std::uint8_t*>(buf);
    if (off == 0 && amt == static_cast<int>(wal_header_size)) {
        // A new WAL header starts a new log, so what was remembered about the frames of the
        // previous one no longer applies.
        f->wal_page_size = get_be32(in + 8);
        f->last_frame = -1;
        f->unsalted.clear();
        return inner_write(f, buf, amt, off);
    }
    const std::uint32_t size = wal_page(f);
    if (!valid_page_size(size) || off < static_cast<sqlite3_int64>(wal_header_size)) return SQLITE_IOERR_WRITE;
    const std::int64_t frame_size = frame_header_size + size;
    const std::int64_t rel = off - static_cast<std::int64_t>(wal_header_size);
    const auto frame = static_cast<std::uint32_t>(rel / frame_size);
    const std::int64_t within = rel % frame_size;

    if (within == 0 && amt == static_cast<int>(frame_header_size)) {
        // The masking is done on a copy, as SQLite's buffer is const.
        std::uint8_t header[frame_header_size];
        std::memcpy(header, in, sizeof header);
        // Remembered before masking, for the page write that normally comes next. last_frame tells
        // that write whether these values are really its own.
        f->last_frame = frame;
        f->last_pgno = get_be32(header);
        std::memcpy(f->last_salts.data(), header + 8, 8);
        // Only a frame still listed as unsalted is sealed again, and erase takes it off the list
        // in the same step. The page goes to disk before the header; between the two writes the
        // frame does not open and reads as interrupted.
        if (!no_salts(header + 8) && f->unsalted.erase(frame) != 0 && f->last_pgno != 0) {
            const int rc = reseal_frame(f, frame, f->last_pgno, header + 8, off + amt, size);
            if (rc != SQLITE_OK) return rc;
        }
        mask_checksums(*f->db, header, frame);
        return inner_write(f, header, amt, off);
    }
    // One tag covers the whole page, so a write of part of a page, or across frames, cannot be
    // sealed and is refused.
    if (within != static_cast<std::int64_t>(frame_header_size) || amt != static_cast<int>(size)) {
        return SQLITE_IOERR_WRITE;
    }
    if (f->last_frame != frame) {
        // A page written again in place: its header is already on disk.
        std::uint8_t header[frame_header_size];
        const int rc = inner_read(f, header, sizeof header, off - static_cast<sqlite3_int64>(frame_header_size));
        if (rc != SQLITE_OK) return SQLITE_IOERR_WRITE;
        f->last_frame = frame;
        // Page number and salts are not masked on disk, so they can be taken from the header as it
        // is.
        f->last_pgno = get_be32(header);
        std::memcpy(f->last_salts.data(), header + 8, 8);
    }
    if (f->last_pgno == 0) return SQLITE_IOERR_WRITE;
    // Keeps the list in step with the binding used just below: a page sealed under zero salts must
    // be found again when its header gets real ones, and one rewritten under real salts must not.
    if (no_salts(f->last_salts.data())) {
        f->unsalted.insert(frame);
    } else {
        f->unsalted.erase(frame);
    }
    const auto binding = frame_binding(f->last_salts.data(), frame);
    f->raw.resize(size);
    bool sealed = false;
    {
        std::lock_guard lock(f->state->mutex);
        sealed = seal_page(f->state->keys, *f->db, f->last_pgno, binding, in, f->raw.data(), size);
    }
    if (!sealed) return SQLITE_IOERR_WRITE;
    return inner_write(f, f->raw.data(), amt, off);
}

// --- io methods ---

int x_close(sqlite3_file* file) {
    SealedFile* f = as_sealed(file);
    // The inner file is closed while f still exists. Any WAL handle still open keeps the DbInfo
    // through its shared_ptr after it has left the list.
    const int rc = f->inner->pMethods ? f->inner->pMethods->xClose(f->inner) : SQLITE_OK;
    if (f->kind == Kind::main) {
        std::lock_guard lock(f->state->mutex);
        std::erase(f->state->dbs, f->db);
    }
    // Runs the destructor only; the memory itself belongs to SQLite.
    f->~SealedFile();
    return rc;
}

int x_read(sqlite3_file* file, void* buf, int amt, sqlite3_int64 off) {
    SealedFile* f = as_sealed(file);
    switch (f->kind) {
        case Kind::main: return main_read(f, buf, amt, off);
        case Kind::wal: return wal_read(f, buf, amt, off);
        case Kind::journal: return inner_read(f, buf, amt, off);
    }
    return SQLITE_IOERR_READ;
}

int x_write(sqlite3_file* file, const void* buf, int amt, sqlite3_int64 off) {
    SealedFile* f = as_sealed(file);
    switch (f->kind) {
        case Kind::main: return main_write(f, buf, amt, off);
        case Kind::wal: return wal_write(f, buf, amt, off);
        case Kind::journal:
            // The header may be written; a page image never is.
            if (off != 0 && static_cast<std::uint32_t>(amt) == f->db->page_size) return SQLITE_IOERR_WRITE;
            return inner_write(f, buf, amt, off);
    }
    return SQLITE_IOERR_WRITE;
}

// The seal fits in the page's reserve, so a sealed page is as long as a clear one. Sizes and
// offsets therefore mean the same on both sides, and this and the following calls pass straight
// through.
int x_truncate(sqlite3_file* file, sqlite3_int64 size) {
    SealedFile* f = as_sealed(file);
    return f->inner->pMethods->xTruncate(f->inner, size);
}
int x_sync(sqlite3_file* file, int flags) {
    SealedFile* f = as_sealed(file);
    return f->inner->pMethods->xSync(f->inner, flags);
}
int x_file_size(sqlite3_file* file, sqlite3_int64* size) {
    SealedFile* f = as_sealed(file);
    return f->inner->pMethods->xFileSize(f->inner, size);
}
int x_lock(sqlite3_file* file, int level) {
    SealedFile* f = as_sealed(file);
    return f->inner->pMethods->xLock(f->inner, level);
}
int x_unlock(sqlite3_file* file, int level) {
    SealedFile* f = as_sealed(file);
    return f->inner->pMethods->xUnlock(f->inner, level);
}
int x_check_reserved(sqlite3_file* file, int* out) {
    SealedFile* f = as_sealed(file);
    return f->inner->pMethods->xCheckReservedLock(f->inner, out);
}
int x_file_control(sqlite3_file* file, int op, void* arg) {
    SealedFile* f = as_sealed(file);
    // Memory-mapped reads would hand SQLite the sealed bytes.
    if (op == SQLITE_FCNTL_MMAP_SIZE) {
        // Reports a mapping limit of 0 whatever was asked for, without passing the request on to
        // the inner file.
        if (arg) *static_cast<sqlite3_int64*>(arg) = 0;
        return SQLITE_OK;
    }
    return f->inner->pMethods->xFileControl(f->inner, op, arg);
}
int x_sector_size(sqlite3_file* file) {
    SealedFile* f = as_sealed(file);
    return f->inner->pMethods->xSectorSize(f->inner);
}
int x_device_characteristics(sqlite3_file* file) {
    SealedFile* f = as_sealed(file);
    return f->inner->pMethods->xDeviceCharacteristics(f->inner);
}
// The shared WAL index holds page numbers and frame positions, not page content, so it goes
// through unchanged.
int x_shm_map(sqlite3_file* file, int region, int size, int extend, void volatile** out) {
    SealedFile* f = as_sealed(file);
    return f->inner->pMethods->xShmMap(f->inner, region, size, extend, out);
}
int x_shm_lock(sqlite3_file* file, int offset, int n, int flags) {
    SealedFile* f = as_sealed(file);
    return f->inner->pMethods->xShmLock(f->inner, offset, n, flags);
}
void x_shm_barrier(sqlite3_file* file) {
    SealedFile* f = as_sealed(file);
    f->inner->pMethods->xShmBarrier(f->inner);
}
int x_shm_unmap(sqlite3_file* file, int del) {
    SealedFile* f = as_sealed(file);
    return f->inner->pMethods->xShmUnmap(f->inner, del);
}

// Version 2: no xFetch, so SQLite never reads the file through a mapping.
const sqlite3_io_methods sealed_methods = {
    2,           x_close,         x_read,           x_write,      x_truncate,
    x_sync,      x_file_size,     x_lock,           x_unlock,     x_check_reserved,
    x_file_control, x_sector_size, x_device_characteristics, x_shm_map, x_shm_lock,
    x_shm_barrier, x_shm_unmap,   nullptr,          nullptr,
};

std::shared_ptr<DbInfo> read_db_info(State* st, sqlite3_file* inner, const char* name) {
    auto db = std::make_shared<DbInfo>();
    db->path = name;
    sqlite3_int64 size = 0;
    if (inner->pMethods->xFileSize(inner, &size) != SQLITE_OK) return nullptr;
    if (size == 0) {
        // A new file gets its random id here, before any page exists; page_size stays 0 until the
        // first write, and seal_page later stores the id in page 1.
        randombytes_buf(db->db_id.data(), db->db_id.size());
    } else {
        std::uint8_t head[clear_head]{};
        const int rc = inner->pMethods->xRead(inner, head, sizeof head, 0);
        // A file shorter than the clear head is not a read error; it falls through to the foreign
        // case below.
        if (rc != SQLITE_OK && rc != SQLITE_IOERR_SHORT_READ) return nullptr;
        if (rc == SQLITE_OK && std::memcmp(head, sealed_page_magic.data(), 8) == 0 &&
            valid_page_size(header_page_size(head))) {
            std::memcpy(db->db_id.data(), head + 8, 8);
            db->page_size = header_page_size(head);
        } else {
            db->foreign = true;
            // Any valid non-zero size will do: 0 would make main_read treat the file as empty and
            // pass its bytes through.
            db->page_size = 4096;
        }
    }
    // Depends only on the seal key and database id, so a log left by an earlier process can be
    // unmasked after reopening.
    db->mask_key = derive<32>(st->keys.seal_key(), "tolvaranix wal checksum mask v1", {db->db_id});
    return db;
}

int x_open(sqlite3_vfs* vfs, sqlite3_filename name, sqlite3_file* file, int flags, int* out_flags) {
    State* st = static_cast<State*>(vfs->pAppData);
    // SQLite calls xClose on a file whose pMethods is set, even when opening failed, so it stays
    // null until the object is complete.
    file->pMethods = nullptr;
    Kind kind;
    if (flags & SQLITE_OPEN_MAIN_DB) {
        kind = Kind::main;
    } else if (flags & SQLITE_OPEN_WAL) {
        kind = Kind::wal;
    } else if (flags & SQLITE_OPEN_MAIN_JOURNAL) {
        kind = Kind::journal;
    } else {
        return SQLITE_CANTOPEN;  // temporary files stay in memory
    }
    if (!name) return SQLITE_CANTOPEN;

    std::shared_ptr<DbInfo> db;
    if (kind != Kind::main) {
        // SQLite's file name strings carry the database name with them; this finds it from the WAL
        // or journal name, and it must match the path under which the main file was opened.
        const char* main_name = sqlite3_filename_database(name);
        std::lock_guard lock(st->mutex);
        for (const auto& d : st->dbs) {
            if (main_name && d->path == main_name) db = d;
        }
        if (!db) return SQLITE_CANTOPEN;
    }
    // SQLite allocated szOsFile bytes, which SealedVfs::create sets to our rounded size plus that
    // of the inner file.
    auto* f = new (file) SealedFile{};
    f->state = st;
    f->kind = kind;
    f->inner = reinterpret_cast<sqlite3_file*>(reinterpret_cast<char*>(file) + file_slot);
    f->inner->pMethods = nullptr;
    const int rc = st->base->xOpen(st->base, name, f->inner, flags, out_flags);
    if (rc != SQLITE_OK) {
        // By the same rule, an inner open that failed but left its methods set still has to be
        // closed.
        if (f->inner->pMethods) f->inner->pMethods->xClose(f->inner);
        f->~SealedFile();
        file->pMethods = nullptr;
        return rc;
    }
    if (kind == Kind::main) {
        // The header is read through the inner file, and the database joins the list only if that
        // worked, so failures need no removal from it.
        db = read_db_info(st, f->inner, name);
        if (!db) {
            f->inner->pMethods->xClose(f->inner);
            f->~SealedFile();
            file->pMethods = nullptr;
            return SQLITE_CANTOPEN;
        }
        std::lock_guard lock(st->mutex);
        st->dbs.push_back(db);
    }
    f->db = std::move(db);
    f->io.pMethods = &sealed_methods;
    return SQLITE_OK;
}

State* state_of(sqlite3_vfs* vfs) { return static_cast<State*>(vfs->pAppData); }

int x_delete(sqlite3_vfs* vfs, const char* name, int sync_dir) {
    // Forwarded calls pass the base VFS itself, since its functions expect their own structure and
    // not ours.
    sqlite3_vfs* b = state_of(vfs)->base;
    return b->xDelete(b, name, sync_dir);
}
int x_access(sqlite3_vfs* vfs, const char* name, int flags, int* out) {
    sqlite3_vfs* b = state_of(vfs)->base;
    return b->xAccess(b, name, flags, out);
}
int x_full_pathname(sqlite3_vfs* vfs, const char* name, int n, char* out) {
    sqlite3_vfs* b = state_of(vfs)->base;
    return b->xFullPathname(b, name, n, out);
}
// Loading extensions through this VFS is turned off: opening yields no handle and looking up a
// symbol yields null.
void* x_dl_open(sqlite3_vfs*, const char*) { return nullptr; }
void x_dl_error(sqlite3_vfs*, int n, char* out) {
    if (n > 0) std::snprintf(out, static_cast<std::size_t>(n), "extensions are not loaded here");
}
void (*x_dl_sym(sqlite3_vfs*, void*, const char*))(void) { return nullptr; }
void x_dl_close(sqlite3_vfs*, void*) {}
int x_randomness(sqlite3_vfs* vfs, int n, char* out) {
    sqlite3_vfs* b = state_of(vfs)->base;
    return b->xRandomness(b, n, out);
}
int x_sleep(sqlite3_vfs* vfs, int us) {
    sqlite3_vfs* b = state_of(vfs)->base;
    return b->xSleep(b, us);
}
int x_current_time(sqlite3_vfs* vfs, double* out) {
    sqlite3_vfs* b = state_of(vfs)->base;
    return b->xCurrentTime(b, out);
}
int x_last_error(sqlite3_vfs* vfs, int n, char* out) {
    sqlite3_vfs* b = state_of(vfs)->base;
    return b->xGetLastError ? b->xGetLastError(b, n, out) : 0;
}
int x_current_time64(sqlite3_vfs* vfs, sqlite3_int64* out) {
    sqlite3_vfs* b = state_of(vfs)->base;
    // The 64-bit clock exists only from VFS interface 2 on. Otherwise the time in days is
    // multiplied by the 86400000 milliseconds of a day, so 0.5 becomes 43200000.
    if (b->iVersion >= 2 && b->xCurrentTimeInt64) return b->xCurrentTimeInt64(b, out);
    double now = 0;
    const int rc = b->xCurrentTime(b, &now);
    *out = static_cast<sqlite3_int64>(now * 86400000.0);
    return rc;
}

// Gives each instance its own registered name, since SQLite finds a VFS by name. The first one
// ends in 1.
std::atomic<int> vfs_counter{0};

}  // namespace

SealedVfs::SealedVfs(std::unique_ptr<State> state) : state_(std::move(state)) {}

// Unregistering does not close connections; they must be closed before, because their files point
// into the State freed right after this.
SealedVfs::~SealedVfs() { sqlite3_vfs_unregister(&state_->vfs); }

Result<std::unique_ptr<SealedVfs>> SealedVfs::create(const platform::SealKey& key, const std::string& base) {
    // Has to precede the State, whose PageKeys draws a random session id as soon as it is built.
    if (!platform::sodium_ready()) return fail(unprotect_prefix + "libsodium ne s'initialise pas");
    sqlite3_vfs* inner = sqlite3_vfs_find(base.empty() ? "unix" : base.c_str());
    if (!inner) return fail(fmt::format("Système de fichiers SQLite introuvable : {}", base.empty() ? "unix" : base));
    auto st = std::make_unique<State>(key);
    st->name = fmt::format("tolvaranix-sealed-{}", ++vfs_counter);
    st->base = inner;
    sqlite3_vfs& v = st->vfs;
    // Interface 2 adds xCurrentTimeInt64 and leaves out the system-call hooks of interface 3.
    v.iVersion = 2;
    v.szOsFile = static_cast<int>(file_slot) + inner->szOsFile;
    v.mxPathname = inner->mxPathname;
    // Points into the heap-allocated State, so moving the unique_ptr into the SealedVfs leaves
    // this and pAppData valid.
    v.zName = st->name.c_str();
    v.pAppData = st.get();
    v.xOpen = x_open;
    v.xDelete = x_delete;
    v.xAccess = x_access;
    v.xFullPathname = x_full_pathname;
    v.xDlOpen = x_dl_open;
    v.xDlError = x_dl_error;
    v.xDlSym = x_dl_sym;
    v.xDlClose = x_dl_close;
    v.xRandomness = x_randomness;
    v.xSleep = x_sleep;
    v.xCurrentTime = x_current_time;
    v.xGetLastError = x_last_error;
    v.xCurrentTimeInt64 = x_current_time64;
    // The 0 keeps it from becoming the default, so only connections that ask for this name are
    // sealed.
    if (sqlite3_vfs_register(&v, 0) != SQLITE_OK) return fail("Impossible d'enregistrer le VFS de scellement");
    return std::unique_ptr<SealedVfs>(new SealedVfs(std::move(st)));
}

const char* SealedVfs::name() const { return state_->name.c_str(); }

std::optional<std::string> SealedVfs::take_fault() {
    // Taking the fault also clears it, which lets the next one be recorded.
    std::lock_guard lock(state_->mutex);
    return std::exchange(state_->fault, std::nullopt);
}

namespace {

// A file read through the system VFS: closing it never drops the POSIX locks
// that connections of this process hold on the same file.
class BaseFile {
public:
    static Result<std::unique_ptr<BaseFile>> open(const std::filesystem::path& path) {
        sqlite3_vfs* vfs = sqlite3_vfs_find("unix");
        if (!vfs) return fail(std::string("Système de fichiers SQLite introuvable : unix"));
        auto f = std::unique_ptr<BaseFile>(new BaseFile(vfs, path));
        int out = 0;
        const int rc = vfs->xOpen(vfs, f->name_.data(), f->file(), SQLITE_OPEN_READONLY | SQLITE_OPEN_MAIN_DB, &out);
        if (rc != SQLITE_OK) {
            // Keeps the destructor from calling xClose on a file that did not open.
            f->file()->pMethods = nullptr;
            return fail(fmt::format("Impossible de lire {} : {}", path.string(), sqlite3_errstr(rc)));
        }
        return f;
    }
    ~BaseFile() {
        if (file()->pMethods) file()->pMethods->xClose(file());
    }
    sqlite3_int64 size() {
        sqlite3_int64 n = 0;
        return file()->pMethods->xFileSize(file(), &n) == SQLITE_OK ? n : -1;
    }
    // The bytes read; fewer at the end of the file.
    std::size_t read(std::uint8_t* out, std::size_t n, sqlite3_int64 off) {
        const sqlite3_int64 total = size();
        if (total <= off) return 0;
        // Clipped to the file's end so that xRead is not asked for more than exists: 24 bytes at
        // offset 90 of a 100-byte file become 10. A failed read gives 0, just like the end of the
        // file.
        const auto have = static_cast<std::size_t>(std::min<sqlite3_int64>(total - off, static_cast<sqlite3_int64>(n)));
        return file()->pMethods->xRead(file(), out, static_cast<int>(have), off) == SQLITE_OK ? have : 0;
    }

private:
    // The 16 spare bytes leave room for file() to round the address up to a multiple of 16, which
    // a char buffer does not promise by itself.
    BaseFile(sqlite3_vfs* vfs, const std::filesystem::path& path) : storage_(static_cast<std::size_t>(vfs->szOsFile) + 16) {
        name_ = path.string();
        name_.append(4, '\0');  // SQLite's file names end with several NULs
        file()->pMethods = nullptr;
    }
    sqlite3_file* file() {
        auto addr = (reinterpret_cast<std::uintptr_t>(storage_.data()) + 15) & ~std::uintptr_t{15};
        return reinterpret_cast<sqlite3_file*>(addr);
    }
    std::vector<char> storage_;
    std::string name_;
};

}  // namespace

Result<SealedFileProbe> probe_sealed_file(const std::filesystem::path& path) {
    SealedFileProbe probe;
    struct stat st {};
    // Checked first so that an absent file yields the default probe and not an error.
    if (::stat(path.c_str(), &st) != 0) {
        if (errno == ENOENT) return probe;
        return fail(fmt::format("Impossible de lire {} : {}", path.string(), base::errno_text()));
    }
    auto file = BaseFile::open(path);
    if (!file) return fail(file.error());
    probe.size = static_cast<std::uint64_t>(std::max<sqlite3_int64>((*file)->size(), 0));
    if (probe.size == 0) {
        probe.kind = SealedFileKind::empty;
        return probe;
    }
    std::uint8_t head[clear_head]{};
    const std::size_t n = (*file)->read(head, sizeof head, 0);
    // Requires the full magic to have been read, so a shorter file cannot match by its first
    // bytes.
    auto starts = [&](const std::uint8_t* magic, std::size_t len) {
        return n >= len && std::memcmp(head, magic, len) == 0;
    };
    if (starts(whole_image_magic, sizeof whole_image_magic)) {
        probe.kind = SealedFileKind::whole_image;
        return probe;
    }
    if (starts(sqlite_magic, sizeof sqlite_magic)) {
        probe.kind = SealedFileKind::sqlite_plain;
        return probe;
    }
    // Compares only as much of the magic as the file has. Five bytes that agree with its start
    // count as a truncated sealed file, while any difference makes the file foreign.
    const std::size_t have = std::min(n, sealed_page_magic.size());
    if (have == 0 || std::memcmp(head, sealed_page_magic.data(), have) != 0) {
        probe.kind = SealedFileKind::foreign;
        return probe;
    }
    if (n < clear_head) {
        probe.kind = SealedFileKind::truncated;
        return probe;
    }
    const std::uint32_t size = header_page_size(head);
    if (!valid_page_size(size) || head[20] != sealed_page_reserve) {
        probe.kind = SealedFileKind::foreign;
        return probe;
    }
    probe.head.page_size = size;
    std::memcpy(probe.head.db_id.data(), head + 8, 8);
    // The key id lies in the trailer of page 1, in clear, so a caller can learn which key sealed
    // the file without having it. Nothing in the probe is authenticated; check_first_page does
    // that.
    if ((*file)->read(probe.head.key_id.data(), 8, size - sealed_page_reserve + trailer_key_id) != 8) {
        probe.kind = SealedFileKind::truncated;
        return probe;
    }
    // Sealed files consist of whole pages: 8292 bytes with 4096-byte pages leave 100 over and
    // count as truncated.
    probe.kind = probe.size % size != 0 ? SealedFileKind::truncated : SealedFileKind::sealed_pages;
    return probe;
}

Result<std::uint32_t> check_first_page(const std::filesystem::path& path, const SealedFileHead& head,
                                       const platform::SealKey& key) {
    auto file = BaseFile::open(path);
    if (!file) return fail(file.error());
    std::vector<std::uint8_t> raw(head.page_size), plain(head.page_size);
    if ((*file)->read(raw.data(), raw.size(), 0) != raw.size()) return fail(unprotect_prefix + "fichier scellé tronqué");
    // A fresh PageKeys is enough for reading, since the session is taken from the page itself.
    PageKeys keys(key);
    DbInfo db;
    db.db_id = head.db_id;
    const bool ok = open_page(keys, db, 1, {}, raw.data(), plain.data(), head.page_size);
    // Offset 28 of SQLite's header holds the database size in pages, big-endian. It is read before
    // the wipe and returned only if page 1 authenticated.
    const std::uint32_t pages = get_be32(plain.data() + 28);
    sodium_memzero(plain.data(), plain.size());
    if (!ok) return fail(unprotect_prefix + "fichier scellé endommagé (authentification refusée) : page 1");
    return pages;
}

}  // namespace tolvaranix::store

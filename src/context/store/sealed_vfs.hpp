// SealedVfs: an SQLite VFS, stacked on another one ("unix" by default), that
// seals every page of a database file and every page image of its WAL with
// AES-256-GCM, so that no page reaches the disk in the clear.
//
// A page of P bytes keeps its last `sealed_page_reserve` bytes for us (SQLite's
// per-page reserved space):
//   [0, P-48)        the page, encrypted (page 1: from byte 24, see below)
//   [P-48, P-36)     random 96-bit nonce
//   [P-36, P-20)     GCM tag
//   [P-20, P-12)     session id: which page key sealed this page
//   [P-12, P-4)      page 1: id of the seal key; other pages: zero
//   [P-4, P)         zero
// Page 1 keeps its first 24 bytes in clear, so the page size and the reserve
// can be known before anything is decrypted: bytes 0..7 are our magic
// "TLXPAGE1" in place of SQLite's, 8..15 the database's random id, 16..23
// SQLite's own header bytes. Reading gives SQLite back its magic.
//
// The authenticated data of each page is its page number and, for a WAL frame,
// the frame's salts and index; the key is derived from the seal key, the
// database id and the session id (BLAKE2b), so a page moved to another place,
// into another database or into another WAL frame fails to open. The 8-byte
// checksums of WAL frame headers (computed by SQLite over the clear page) are
// masked with a keyed digest so they tell nothing about the content.
//
// Page keys and rotation: each SealedVfs draws a fresh random session id (a
// fresh page key) when created and again after `session_page_limit` seals,
// so no key ever seals more than 2^31 pages with random nonces.
//
// A page that fails authentication is never handed to SQLite: the read fails
// (SQLITE_CORRUPT) and the fault text ("CryptUnprotectData: …") is kept for
// take_fault(). A WAL frame read whole (log recovery) that fails is reported
// to SQLite as a frame whose checksum does not match, which ends the log there
// as an interrupted write does.
//
// Only main databases and their WAL are served; a rollback journal may hold
// its header but never a page, and temporary files are refused (temp_store is
// kept in memory). Thread-safety: one connection per SealedVfs, used by one
// thread at a time; create and destroy from any thread.
#pragma once

#include <sqlite3.h>

#include <array>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "base/result.hpp"
#include "platform/seal/seal_key.hpp"

namespace tolvaranix::store {

// The first 16 bytes of every plain SQLite database file.
inline constexpr std::uint8_t sqlite_magic[16] = {'S', 'Q', 'L', 'i', 't', 'e', ' ', 'f',
                                                  'o', 'r', 'm', 'a', 't', ' ', '3', 0};
// What every error about unsealing the store starts with.
inline const std::string unprotect_prefix = "CryptUnprotectData: ";

inline constexpr int sealed_page_reserve = 48;
inline constexpr std::uint64_t session_page_limit = std::uint64_t{1} << 31;
inline constexpr std::array<std::uint8_t, 8> sealed_page_magic = {'T', 'L', 'X', 'P', 'A', 'G', 'E', '1'};

class SealedVfs {
public:
    // Registers a uniquely named VFS over `base` (empty: "unix").
    static Result<std::unique_ptr<SealedVfs>> create(const platform::SealKey& key, const std::string& base = {});
    ~SealedVfs();
    SealedVfs(const SealedVfs&) = delete;
    SealedVfs& operator=(const SealedVfs&) = delete;

    const char* name() const;
    // The first authentication failure since the last call.
    std::optional<std::string> take_fault();

    struct State;

private:
    explicit SealedVfs(std::unique_ptr<State> state);
    std::unique_ptr<State> state_;
};

// What the clear part of a sealed database file says, read without the key.
struct SealedFileHead {
    std::uint32_t page_size = 0;
    std::array<std::uint8_t, 8> db_id{};
    platform::SealKey::Id key_id{};
};

// truncated: shorter than its first page, or not a whole number of pages
// (the head, and the key id once page 1 is whole, are still filled in).
enum class SealedFileKind { missing, empty, sealed_pages, whole_image, sqlite_plain, foreign, truncated };

struct SealedFileProbe {
    SealedFileKind kind = SealedFileKind::missing;
    SealedFileHead head;
    std::uint64_t size = 0;
};

// Looks at the first page of `path` without decrypting anything.
Result<SealedFileProbe> probe_sealed_file(const std::filesystem::path& path);

// Decrypts page 1 of a probed file to prove the key and the page are good;
// returns the database size in pages that page 1 announces.
Result<std::uint32_t> check_first_page(const std::filesystem::path& path, const SealedFileHead& head, const platform::SealKey& key);

}  // namespace tolvaranix::store

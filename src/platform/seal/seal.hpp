// The sealed form of a file at rest: XChaCha20-Poly1305 (libsodium's
// secretstream) under a SealKey, in chunks so that neither side needs a second
// copy of a large database in memory.
//
// Layout, little-endian:
//   0   8  magic "TLXSEAL\0"
//   8   2  format version (1)
//   10  2  flags (0)
//   12  8  key id (SealKey::id)
//   20  8  plaintext size
//   28  4  chunk size (4 KiB .. 16 MiB)
//   32 24  secretstream header (random per seal: it also tells two seals apart)
//   56     the chunks: each up to `chunk size` bytes of plaintext plus 17 bytes;
//          the last one, possibly empty, carries the final tag
// The first 32 bytes are authenticated with the first chunk, and the file size
// is fixed by the header, so a truncated, extended or foreign file is refused
// before anything is decrypted.
//
// Errors start with "CryptProtectData: " or "CryptUnprotectData: " (the names
// the rest of the program knows these failures by). Stateless, thread-safe.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <span>
#include <vector>

#include "base/result.hpp"
#include "platform/seal/seal_key.hpp"

namespace tolvaranix::platform {

inline constexpr std::size_t seal_header_size = 56;
inline constexpr std::uint32_t seal_default_chunk = 1u << 20;

struct SealHeader {
    std::uint16_t version = 1;
    SealKey::Id key_id{};
    std::uint64_t plain_size = 0;
    std::uint32_t chunk_size = seal_default_chunk;
    std::array<std::uint8_t, 24> stream{};
};

// Exact size of the sealed form of `plain_size` bytes.
std::uint64_t sealed_size_for(std::uint64_t plain_size, std::uint32_t chunk_size = seal_default_chunk);

// Reads and checks the first bytes of a sealed file of `file_size` bytes:
// magic, version, flags, chunk size, and that the file has exactly the size its
// header announces. Does not need the key.
Result<SealHeader> parse_seal_header(std::span<const std::uint8_t> head, std::uint64_t file_size);

// True when the file is empty, shorter than a header, or shorter than its own
// header says: what an interrupted write leaves, as opposed to a file that is
// whole but foreign or damaged.
bool seal_is_truncated(std::span<const std::uint8_t> head, std::uint64_t file_size);

// Receives the sealed bytes in order.
using SealSink = std::function<Status(std::span<const std::uint8_t>)>;
// Fills the whole span with the next sealed bytes, or fails.
using SealSource = std::function<Status(std::span<std::uint8_t>)>;

// Seals `plain` into `sink`; returns the header that was written.
Result<SealHeader> seal_stream(const SealKey& key, std::span<const std::uint8_t> plain, const SealSink& sink,
                               std::uint32_t chunk_size = seal_default_chunk);

// Decrypts the chunks that follow `header` (read from `source`) into `out`,
// whose size must be header.plain_size. On failure `out` holds garbage.
Status unseal_stream(const SealKey& key, const SealHeader& header, const SealSource& source,
                     std::span<std::uint8_t> out);

// Whole-buffer forms of the two above.
Result<std::vector<std::uint8_t>> protect_bytes(const SealKey& key, std::span<const std::uint8_t> plain);
Result<std::vector<std::uint8_t>> unprotect_bytes(const SealKey& key, std::span<const std::uint8_t> sealed);

}  // namespace tolvaranix::platform

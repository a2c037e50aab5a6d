// SealedSegments: byte ranges kept in a file beside the sealed database, each
// encrypted and authenticated with AES-256-GCM under a key derived (BLAKE2b)
// from the store's seal key and the file's random 16-byte id, so that nothing
// in such a file is readable or can be moved to another file or place.
//
// SideFiles is what the owner of a store connection lends to the code that
// keeps such files: the folder, the seal key and how to make a file durable.
// The key only lives in memory, as the database's own page keys do.
//
// Thread-safety: a SegmentCipher is used by one thread at a time; SideFiles
// is immutable once lent.
#pragma once

#include <openssl/evp.h>

#include <array>
#include <cstdint>
#include <filesystem>
#include <span>
#include <string_view>

#include "platform/seal/seal_key.hpp"

namespace tolvaranix::store {

struct SideFiles {
    std::filesystem::path dir;
    platform::SealKey key;
    int (*sync)(int) = nullptr;  // fsync when null
};

using SegmentFileId = std::array<std::uint8_t, 16>;
using SegmentNonce = std::array<std::uint8_t, 12>;
using SegmentTag = std::array<std::uint8_t, 16>;

class SegmentCipher {
public:
    SegmentCipher(const platform::SealKey& key, const SegmentFileId& file);
    ~SegmentCipher();
    SegmentCipher(const SegmentCipher&) = delete;
    SegmentCipher& operator=(const SegmentCipher&) = delete;

    // Encrypts `bytes` in place under a fresh random nonce.
    bool seal(std::span<const std::uint8_t> aad, std::span<std::uint8_t> bytes, SegmentNonce& nonce, SegmentTag& tag);
    // Decrypts the pieces, end to end one sealed range, in place; false (and
    // the pieces not to be trusted) when the tag does not authenticate them.
    bool open(std::span<const std::uint8_t> aad, std::span<const std::span<std::uint8_t>> pieces,
              const SegmentNonce& nonce, const SegmentTag& tag);

private:
    EVP_CIPHER_CTX* enc_ = nullptr;
    EVP_CIPHER_CTX* dec_ = nullptr;
    bool ok_ = false;
};

// Every file kept beside the database is named with this prefix: one that
// belongs to a database replaced by another can be told and removed.
inline constexpr std::string_view side_file_prefix = "context.db.enc.side-";
// Removes the side files (and their temp files) of `dir`.
void remove_side_files(const std::filesystem::path& dir);

// 16 bytes from the system's random source.
SegmentFileId new_segment_file_id();

}  // namespace tolvaranix::store

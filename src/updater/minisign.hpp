// Minisign signatures (Ed25519 through libsodium), the form release files of
// the host are signed in.
//
// The updater's settings hold the public key file in Base64, and the release
// manifest holds each file's ".minisig" text in Base64. A file passes only when
// the key ids match, the Ed25519 signature holds over the file (or over its
// BLAKE2b-512 digest for the "ED" form that minisign writes by default), and
// the global signature holds over that signature and the trusted comment, so a
// trusted comment cannot be swapped either. Safe from any thread.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace tolvaranix::updater {

struct MinisignPublicKey {
    std::array<std::uint8_t, 8> key_id{};
    std::array<std::uint8_t, 32> key{};
};

// From the Base64 of a public key file ("untrusted comment: …" then the key line).
Result<MinisignPublicKey> parse_minisign_public_key(std::string_view base64_file);

// The key id as minisign prints it: the little-endian number in upper-case hex.
std::string minisign_key_id_text(const std::array<std::uint8_t, 8>& key_id);

// Checks `file` against the Base64 of a signature file; the file is read here,
// so the bytes checked are the bytes on disk.
Status verify_minisign_file(const MinisignPublicKey& key, std::string_view base64_signature,
                            const std::filesystem::path& file);

}  // namespace tolvaranix::updater

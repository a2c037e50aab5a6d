// SealKey and SealKeyProvider: the per-user secret that seals the context
// database at rest, and where it comes from.
//
// A SealKey is 32 random bytes; its id (8 bytes of a keyed BLAKE2b digest) is
// written in every sealed header so that a file sealed under another key fails
// at once with a clear text instead of an authentication error. The bytes are
// wiped when a key object dies.
//
// A provider hands out the key. `KeyUse::open_existing` never creates one:
// a sealed file already exists and only its own key can open it, so a missing
// key is an error. `KeyUse::create_if_missing` may make and store a new key,
// which callers ask for only while no sealed file exists.
//
// Error texts of providers carry no "CryptProtectData: " prefix; the caller
// adds the one of the operation it was doing. They never contain key bytes.
// Providers are safe to call from any thread.
#pragma once

#include <array>
#include <cstdint>
#include <span>

#include "base/result.hpp"

namespace tolvaranix::platform {

class SealKey {
public:
    static constexpr std::size_t size = 32;
    using Id = std::array<std::uint8_t, 8>;

    explicit SealKey(std::span<const std::uint8_t, size> bytes);
    SealKey(const SealKey& other);
    SealKey& operator=(const SealKey& other);
    ~SealKey();

    // 32 bytes from the system's random source.
    static SealKey generate();

    const std::uint8_t* data() const { return bytes_.data(); }
    const Id& id() const { return id_; }
    bool operator==(const SealKey& other) const;

private:
    std::array<std::uint8_t, size> bytes_;
    Id id_;
};

enum class KeyUse { open_existing, create_if_missing };

class SealKeyProvider {
public:
    virtual ~SealKeyProvider() = default;
    virtual Result<SealKey> seal_key(KeyUse use) = 0;
};

// libsodium must be initialised once before use; false when it cannot be.
bool sodium_ready();

}  // namespace tolvaranix::platform

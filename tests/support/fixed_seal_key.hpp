// A seal key provider that always hands out the same key and stores it
// nowhere: tests and benchmarks open their stores with it.
#pragma once

#include <array>
#include <cstdint>
#include <span>

#include "platform/seal/seal_key.hpp"

namespace tolvaranix::testing {

class FixedSealKeyProvider final : public platform::SealKeyProvider {
public:
    explicit FixedSealKeyProvider(platform::SealKey key) : key_(std::move(key)) {}
    // A key whose 32 bytes all equal `fill`: tests name keys by one byte.
    explicit FixedSealKeyProvider(std::uint8_t fill) : key_(filled(fill)) {}

    Result<platform::SealKey> seal_key(platform::KeyUse) override { return key_; }

private:
    static platform::SealKey filled(std::uint8_t fill) {
        std::array<std::uint8_t, platform::SealKey::size> bytes;
        bytes.fill(fill);
        return platform::SealKey(std::span<const std::uint8_t, platform::SealKey::size>(bytes));
    }
    platform::SealKey key_;
};

}  // namespace tolvaranix::testing

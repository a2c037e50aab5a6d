#include "platform/seal/seal_key.hpp"

#include <sodium.h>

#include <algorithm>

namespace tolvaranix::platform {
namespace {

SealKey::Id key_id_of(const std::array<std::uint8_t, SealKey::size>& bytes) {
    // A keyed digest of a fixed label: it names the key without revealing it.
    static constexpr unsigned char label[] = "tolvaranix seal key id v1";
    SealKey::Id id{};
    crypto_generichash(id.data(), id.size(), label, sizeof label - 1, bytes.data(), bytes.size());
    return id;
}

}  // namespace

bool sodium_ready() {
    static const bool ready = sodium_init() >= 0;
    return ready;
}

SealKey::SealKey(std::span<const std::uint8_t, size> bytes) {
    sodium_ready();
    std::copy(bytes.begin(), bytes.end(), bytes_.begin());
    id_ = key_id_of(bytes_);
}

SealKey::SealKey(const SealKey& other) : bytes_(other.bytes_), id_(other.id_) {}

SealKey& SealKey::operator=(const SealKey& other) {
    bytes_ = other.bytes_;
    id_ = other.id_;
    return *this;
}

SealKey::~SealKey() { sodium_memzero(bytes_.data(), bytes_.size()); }

SealKey SealKey::generate() {
    sodium_ready();
    std::array<std::uint8_t, size> fresh{};
    randombytes_buf(fresh.data(), fresh.size());
    SealKey key{std::span<const std::uint8_t, size>(fresh)};
    sodium_memzero(fresh.data(), fresh.size());
    return key;
}

bool SealKey::operator==(const SealKey& other) const {
    return sodium_memcmp(bytes_.data(), other.bytes_.data(), size) == 0;
}

}  // namespace tolvaranix::platform

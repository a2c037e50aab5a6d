#include "platform/seal/seal.hpp"

#include <sodium.h>

#include <fmt/format.h>

#include <algorithm>
#include <cstring>

namespace tolvaranix::platform {
namespace {

constexpr std::uint8_t magic[8] = {'T', 'L', 'X', 'S', 'E', 'A', 'L', 0};
constexpr std::size_t authenticated_prefix = 32;
constexpr std::uint32_t min_chunk = 4096;
constexpr std::uint32_t max_chunk = 16u << 20;
constexpr std::size_t abytes = crypto_secretstream_xchacha20poly1305_ABYTES;

static_assert(crypto_secretstream_xchacha20poly1305_HEADERBYTES == 24);
static_assert(crypto_secretstream_xchacha20poly1305_KEYBYTES == SealKey::size);

const std::string protect_prefix = "CryptProtectData: ";
const std::string unprotect_prefix = "CryptUnprotectData: ";

template <class T>
void put_le(std::uint8_t* out, T value) {
    for (std::size_t i = 0; i < sizeof(T); ++i) out[i] = static_cast<std::uint8_t>(value >> (8 * i));
}

template <class T>
T get_le(const std::uint8_t* in) {
    T value = 0;
    for (std::size_t i = 0; i < sizeof(T); ++i) value |= static_cast<T>(static_cast<T>(in[i]) << (8 * i));
    return value;
}

std::uint64_t chunk_count(std::uint64_t plain_size, std::uint32_t chunk_size) {
    // A plaintext that fills its last chunk exactly still ends with an empty
    // final chunk: the final tag is what proves nothing was cut off.
    return plain_size / chunk_size + 1;
}

std::array<std::uint8_t, seal_header_size> encode_header(const SealHeader& h) {
    std::array<std::uint8_t, seal_header_size> out{};
    std::memcpy(out.data(), magic, sizeof magic);
    put_le<std::uint16_t>(out.data() + 8, h.version);
    put_le<std::uint16_t>(out.data() + 10, 0);
    std::memcpy(out.data() + 12, h.key_id.data(), h.key_id.size());
    put_le<std::uint64_t>(out.data() + 20, h.plain_size);
    put_le<std::uint32_t>(out.data() + 28, h.chunk_size);
    std::memcpy(out.data() + 32, h.stream.data(), h.stream.size());
    return out;
}

}  // namespace

std::uint64_t sealed_size_for(std::uint64_t plain_size, std::uint32_t chunk_size) {
    return seal_header_size + plain_size + chunk_count(plain_size, chunk_size) * abytes;
}

Result<SealHeader> parse_seal_header(std::span<const std::uint8_t> head, std::uint64_t file_size) {
    if (file_size == 0) return fail(unprotect_prefix + "fichier scellé vide (0 octet)");
    const std::size_t have = std::min<std::size_t>(head.size(), sizeof magic);
    if (have == 0 || std::memcmp(head.data(), magic, have) != 0) {
        return fail(unprotect_prefix + "ce fichier n'a pas été scellé par Tolvaranix (en-tête inconnu)");
    }
    if (head.size() < seal_header_size || file_size < seal_header_size) {
        return fail(fmt::format("{}fichier scellé tronqué ({} octets)", unprotect_prefix, file_size));
    }
    SealHeader h;
    h.version = get_le<std::uint16_t>(head.data() + 8);
    if (h.version != 1) {
        return fail(fmt::format("{}version de scellement {} non prise en charge", unprotect_prefix, h.version));
    }
    if (get_le<std::uint16_t>(head.data() + 10) != 0) {
        return fail(unprotect_prefix + "en-tête de scellement invalide");
    }
    std::memcpy(h.key_id.data(), head.data() + 12, h.key_id.size());
    h.plain_size = get_le<std::uint64_t>(head.data() + 20);
    h.chunk_size = get_le<std::uint32_t>(head.data() + 28);
    std::memcpy(h.stream.data(), head.data() + 32, h.stream.size());
    // The size bound only keeps the arithmetic below from overflowing.
    if (h.chunk_size < min_chunk || h.chunk_size > max_chunk || h.plain_size > (std::uint64_t{1} << 56)) {
        return fail(unprotect_prefix + "en-tête de scellement invalide");
    }
    const std::uint64_t expected = sealed_size_for(h.plain_size, h.chunk_size);
    if (file_size < expected) {
        return fail(fmt::format("{}fichier scellé tronqué ({} octets sur {})", unprotect_prefix, file_size,
                                expected));
    }
    if (file_size > expected) {
        return fail(fmt::format("{}fichier scellé endommagé ({} octets au lieu de {})", unprotect_prefix,
                                file_size, expected));
    }
    return h;
}

bool seal_is_truncated(std::span<const std::uint8_t> head, std::uint64_t file_size) {
    if (file_size == 0) return true;
    const std::size_t have = std::min<std::size_t>(head.size(), sizeof magic);
    // Whatever bytes there are must at least start like our magic.
    if (have == 0 || std::memcmp(head.data(), magic, have) != 0) return false;
    if (head.size() < seal_header_size || file_size < seal_header_size) return true;
    const auto version = get_le<std::uint16_t>(head.data() + 8);
    const auto plain = get_le<std::uint64_t>(head.data() + 20);
    const auto chunk = get_le<std::uint32_t>(head.data() + 28);
    if (version != 1 || chunk < min_chunk || chunk > max_chunk || plain > (std::uint64_t{1} << 56)) return false;
    return file_size < sealed_size_for(plain, chunk);
}

Result<SealHeader> seal_stream(const SealKey& key, std::span<const std::uint8_t> plain, const SealSink& sink,
                               std::uint32_t chunk_size) {
    if (!sodium_ready()) return fail(protect_prefix + "libsodium ne s'initialise pas");
    if (chunk_size < min_chunk || chunk_size > max_chunk) {
        return fail(protect_prefix + "taille de bloc invalide");
    }
    SealHeader h;
    h.key_id = key.id();
    h.plain_size = plain.size();
    h.chunk_size = chunk_size;

    crypto_secretstream_xchacha20poly1305_state state;
    crypto_secretstream_xchacha20poly1305_init_push(&state, h.stream.data(), key.data());
    const auto head = encode_header(h);
    if (auto s = sink(head); !s) return fail(s.error());

    std::vector<std::uint8_t> out(std::min<std::uint64_t>(plain.size(), chunk_size) + abytes);
    const std::uint64_t chunks = chunk_count(plain.size(), chunk_size);
    std::size_t offset = 0;
    for (std::uint64_t i = 0; i < chunks; ++i) {
        const std::size_t n = std::min<std::size_t>(plain.size() - offset, chunk_size);
        const bool last = i + 1 == chunks;
        const unsigned char tag =
            last ? crypto_secretstream_xchacha20poly1305_TAG_FINAL : crypto_secretstream_xchacha20poly1305_TAG_MESSAGE;
        unsigned long long written = 0;
        crypto_secretstream_xchacha20poly1305_push(&state, out.data(), &written, plain.data() + offset, n,
                                                   i == 0 ? head.data() : nullptr,
                                                   i == 0 ? authenticated_prefix : 0, tag);
        if (auto s = sink(std::span<const std::uint8_t>(out.data(), static_cast<std::size_t>(written))); !s) {
            sodium_memzero(&state, sizeof state);
            return fail(s.error());
        }
        offset += n;
    }
    sodium_memzero(&state, sizeof state);
    return h;
}

Status unseal_stream(const SealKey& key, const SealHeader& h, const SealSource& source,
                     std::span<std::uint8_t> out) {
    if (!sodium_ready()) return fail(unprotect_prefix + "libsodium ne s'initialise pas");
    if (h.key_id != key.id()) {
        return fail(unprotect_prefix + "fichier scellé avec une autre clé que celle de cet utilisateur");
    }
    if (out.size() != h.plain_size) return fail(unprotect_prefix + "tampon de taille inattendue");
    const std::string damaged = unprotect_prefix + "fichier scellé endommagé (authentification refusée)";

    crypto_secretstream_xchacha20poly1305_state state;
    if (crypto_secretstream_xchacha20poly1305_init_pull(&state, h.stream.data(), key.data()) != 0) {
        return fail(damaged);
    }
    const auto head = encode_header(h);
    std::vector<std::uint8_t> in(std::min<std::uint64_t>(h.plain_size, h.chunk_size) + abytes);
    const std::uint64_t chunks = chunk_count(h.plain_size, h.chunk_size);
    std::size_t offset = 0;
    Status result;
    for (std::uint64_t i = 0; i < chunks; ++i) {
        const std::size_t n = std::min<std::size_t>(out.size() - offset, h.chunk_size);
        std::span<std::uint8_t> cipher(in.data(), n + abytes);
        if (auto s = source(cipher); !s) {
            result = fail(s.error());
            break;
        }
        unsigned long long got = 0;
        unsigned char tag = 0;
        if (crypto_secretstream_xchacha20poly1305_pull(&state, out.data() + offset, &got, &tag, cipher.data(),
                                                       cipher.size(), i == 0 ? head.data() : nullptr,
                                                       i == 0 ? authenticated_prefix : 0) != 0 ||
            got != n) {
            result = fail(damaged);
            break;
        }
        const bool last = i + 1 == chunks;
        if ((tag == crypto_secretstream_xchacha20poly1305_TAG_FINAL) != last) {
            result = fail(damaged);
            break;
        }
        offset += n;
    }
    sodium_memzero(&state, sizeof state);
    return result;
}

Result<std::vector<std::uint8_t>> protect_bytes(const SealKey& key, std::span<const std::uint8_t> plain) {
    std::vector<std::uint8_t> out;
    out.reserve(sealed_size_for(plain.size()));
    auto h = seal_stream(key, plain, [&](std::span<const std::uint8_t> bytes) -> Status {
        out.insert(out.end(), bytes.begin(), bytes.end());
        return {};
    });
    if (!h) return fail(h.error());
    return out;
}

Result<std::vector<std::uint8_t>> unprotect_bytes(const SealKey& key, std::span<const std::uint8_t> sealed) {
    auto h = parse_seal_header(sealed, sealed.size());
    if (!h) return fail(h.error());
    std::vector<std::uint8_t> out(h->plain_size);
    std::size_t pos = seal_header_size;
    auto s = unseal_stream(
        key, *h,
        [&](std::span<std::uint8_t> dest) -> Status {
            // parse_seal_header checked the total size, so this never runs short.
            std::memcpy(dest.data(), sealed.data() + pos, dest.size());
            pos += dest.size();
            return {};
        },
        out);
    if (!s) {
        sodium_memzero(out.data(), out.size());
        return fail(s.error());
    }
    return out;
}

}  // namespace tolvaranix::platform

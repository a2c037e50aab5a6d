#include "base/codec.hpp"

#include <fmt/format.h>
#include <openssl/evp.h>

namespace tolvaranix::base {
namespace {

constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

constexpr int sextet(unsigned char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
}

std::string describe_byte(unsigned char c) {
    if (c >= 0x21 && c < 0x7F) return fmt::format("« {} »", static_cast<char>(c));
    return fmt::format("0x{:02X}", c);
}

}  // namespace

std::string base64_encode(std::string_view bytes) {
    std::string out;
    out.reserve((bytes.size() + 2) / 3 * 4);
    std::size_t i = 0;
    const auto at = [&](std::size_t k) { return static_cast<unsigned char>(bytes[k]); };
    for (; i + 3 <= bytes.size(); i += 3) {
        const unsigned v = (at(i) << 16) | (at(i + 1) << 8) | at(i + 2);
        out.push_back(alphabet[(v >> 18) & 63]);
        out.push_back(alphabet[(v >> 12) & 63]);
        out.push_back(alphabet[(v >> 6) & 63]);
        out.push_back(alphabet[v & 63]);
    }
    const std::size_t rest = bytes.size() - i;
    if (rest == 1) {
        const unsigned v = at(i) << 16;
        out.push_back(alphabet[(v >> 18) & 63]);
        out.push_back(alphabet[(v >> 12) & 63]);
        out += "==";
    } else if (rest == 2) {
        const unsigned v = (at(i) << 16) | (at(i + 1) << 8);
        out.push_back(alphabet[(v >> 18) & 63]);
        out.push_back(alphabet[(v >> 12) & 63]);
        out.push_back(alphabet[(v >> 6) & 63]);
        out.push_back('=');
    }
    return out;
}

namespace {

// The strict decoder, writing through `put`; a counting `put` checks a text
// without holding its bytes.
template <class Put>
Status base64_walk(std::string_view text, Put&& put) {
    if (text.size() % 4 != 0) {
        return fail(fmt::format("Base64 invalide : longueur {} (un multiple de 4 est attendu)",
                                text.size()));
    }
    std::size_t pad = 0;
    if (!text.empty() && text.back() == '=') pad = text[text.size() - 2] == '=' ? 2 : 1;
    for (std::size_t i = 0; i < text.size(); i += 4) {
        const bool last = i + 4 == text.size();
        const std::size_t data = last ? 4 - pad : 4;
        unsigned v = 0;
        for (std::size_t k = 0; k < 4; ++k) {
            const auto c = static_cast<unsigned char>(text[i + k]);
            int s = 0;
            if (k < data) {
                s = sextet(c);
                if (s < 0) {
                    return fail(c == '='
                                    ? fmt::format("Base64 invalide : remplissage « = » mal placé à la position {}", i + k)
                                    : fmt::format("Base64 invalide : caractère {} à la position {}",
                                                  describe_byte(c), i + k));
                }
            }
            v = (v << 6) | static_cast<unsigned>(s);
        }
        put(static_cast<char>((v >> 16) & 0xFF));
        if (data >= 3) put(static_cast<char>((v >> 8) & 0xFF));
        if (data == 4) put(static_cast<char>(v & 0xFF));
        // Canonical form only: bits that no byte uses must be zero.
        if ((data == 2 && (v & 0xFFFF) != 0) || (data == 3 && (v & 0xFF) != 0)) {
            return fail(fmt::format("Base64 invalide : symbole final {} non canonique à la position {}",
                                    describe_byte(static_cast<unsigned char>(text[i + data - 1])),
                                    i + data - 1));
        }
    }
    return {};
}

}  // namespace

namespace {

constexpr std::array<std::uint8_t, 256> sextet_table = [] {
    std::array<std::uint8_t, 256> t{};
    t.fill(0xFF);
    for (int c = 0; c < 256; ++c)
        if (sextet(static_cast<unsigned char>(c)) >= 0) t[c] = static_cast<std::uint8_t>(sextet(static_cast<unsigned char>(c)));
    return t;
}();

// The whole quads before the last one: decoded into `out` (when given) by
// table; false at the first symbol outside the alphabet, which the strict
// walk then names.
bool base64_body_fast(std::string_view text, char* out) {
    const std::size_t body = text.empty() ? 0 : text.size() - 4;
    const auto* in = reinterpret_cast<const unsigned char*>(text.data());
    std::uint8_t bad = 0;
    for (std::size_t i = 0; i < body; i += 4) {
        const std::uint8_t a = sextet_table[in[i]], b = sextet_table[in[i + 1]], c = sextet_table[in[i + 2]],
                           d = sextet_table[in[i + 3]];
        bad |= a | b | c | d;
        if (out) {
            const unsigned v = (unsigned{a} << 18) | (unsigned{b} << 12) | (unsigned{c} << 6) | d;
            *out++ = static_cast<char>((v >> 16) & 0xFF);
            *out++ = static_cast<char>((v >> 8) & 0xFF);
            *out++ = static_cast<char>(v & 0xFF);
        }
    }
    return (bad & 0xC0) == 0;
}

}  // namespace

Result<std::string> base64_decode(std::string_view text) {
    if (text.size() % 4 == 0 && text.size() >= 4) {
        // Room for the last quad too: pushing it must not move the bytes.
        std::string out;
        out.reserve(text.size() / 4 * 3);
        out.resize(text.size() / 4 * 3 - 3);
        if (base64_body_fast(text, out.data())) {
            // The last quad, with its padding rules, by the strict walk.
            auto tail = text.substr(text.size() - 4);
            if (auto walked = base64_walk(tail, [&](char c) { out.push_back(c); }); !walked) {
                // Positions count from the start of the whole text.
                return fail(base64_walk(text, [](char) {}).error());
            }
            return out;
        }
    }
    std::string out;
    if (text.size() % 4 == 0) out.reserve(text.size() / 4 * 3);
    if (auto walked = base64_walk(text, [&](char c) { out.push_back(c); }); !walked) return fail(walked.error());
    return out;
}

Result<std::size_t> base64_decoded_size(std::string_view text) {
    if (text.size() % 4 == 0 && text.size() >= 4 && base64_body_fast(text, nullptr)) {
        std::size_t n = 0;
        if (auto walked = base64_walk(text.substr(text.size() - 4), [&](char) { ++n; }); !walked)
            return fail(base64_walk(text, [](char) {}).error());
        return text.size() / 4 * 3 - 3 + n;
    }
    std::size_t n = 0;
    if (auto walked = base64_walk(text, [&](char) { ++n; }); !walked) return fail(walked.error());
    return n;
}

std::array<std::uint8_t, 32> sha256(std::string_view bytes) {
    std::array<std::uint8_t, 32> digest{};
    unsigned int len = 0;
    // EVP_Digest only fails on allocation failure, where nothing sensible is left to do.
    EVP_Digest(bytes.data(), bytes.size(), digest.data(), &len, EVP_sha256(), nullptr);
    return digest;
}

std::string sha256_hex(std::string_view bytes) {
    const auto d = sha256(bytes);
    return hex_encode(std::string_view(reinterpret_cast<const char*>(d.data()), d.size()));
}

std::string hex_encode(std::string_view bytes) {
    static constexpr char hex[] = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size() * 2);
    for (unsigned char b : bytes) {
        out.push_back(hex[b >> 4]);
        out.push_back(hex[b & 0x0F]);
    }
    return out;
}

}  // namespace tolvaranix::base

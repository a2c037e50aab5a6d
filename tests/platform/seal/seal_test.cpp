/*
 * Seals byte patterns in memory, opens them again and compares both the bytes and the exact French
 * error texts. seal_with_chunk collects what seal_stream hands to its sink, so tests can choose a
 * small chunk size and reach several chunks cheaply; protect_bytes covers the cases where chunking
 * does not matter. Damage tests start from one good sealed buffer, alter a copy, then ask both
 * unprotect_bytes for the cause and seal_is_truncated whether the file looks cut. Keys are built
 * from a repeated fill byte, so two calls with the same fill give equal key ids.
 */
#include "platform/seal/seal.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace tolvaranix::platform {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Byte i is (i * 131 + 7) mod 256, giving 7, 138, 13 and so on. As 131 is odd, the sequence takes
// 256 distinct values before repeating, so a lost or shifted byte shows in a comparison.
Bytes pattern(std::size_t n) {
    Bytes b(n);
    for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>((i * 131 + 7) & 0xff);
    return b;
}

// The sink appends every block to out in the order it is called, which makes out the complete
// sealed file. If sealing fails, the caller still receives whatever was written up to then.
Bytes seal_with_chunk(const SealKey& key, const Bytes& plain, std::uint32_t chunk) {
    Bytes out;
    auto h = seal_stream(
        key, plain,
        [&](std::span<const std::uint8_t> b) -> Status {
            out.insert(out.end(), b.begin(), b.end());
            return {};
        },
        chunk);
    // EXPECT rather than ASSERT, because a fatal GoogleTest assertion can't be used in a function
    // that returns a value.
    EXPECT_TRUE(h.has_value());
    return out;
}

SealKey key_of(std::uint8_t fill) {
    std::array<std::uint8_t, SealKey::size> b{};
    b.fill(fill);
    return SealKey(std::span<const std::uint8_t, SealKey::size>(b));
}

TEST(Seal, RoundTripsAtChunkBoundaries) {
    const SealKey key = key_of(1);
    const std::uint32_t chunk = 4096;
    // With a chunk of 4096 these sizes are 0, 1, 4095, 4096, 4097 and 12293: no data, a short
    // chunk, both sides of one full chunk, and three full chunks with a tail of 5.
    for (std::size_t n : {std::size_t{0}, std::size_t{1}, std::size_t{chunk - 1}, std::size_t{chunk},
                          std::size_t{chunk + 1}, std::size_t{3 * chunk + 5}}) {
        SCOPED_TRACE(n);
        const Bytes plain = pattern(n);
        const Bytes sealed = seal_with_chunk(key, plain, chunk);
        EXPECT_EQ(sealed.size(), sealed_size_for(n, chunk));
        auto back = unprotect_bytes(key, sealed);
        ASSERT_TRUE(back.has_value()) << back.error();
        EXPECT_EQ(*back, plain);
    }
}

TEST(Seal, EmptyInputStillGivesAHeaderedFile) {
    // A zero-byte sealed file must always mean damage, never "empty database".
    const SealKey key = key_of(2);
    auto sealed = protect_bytes(key, {});
    ASSERT_TRUE(sealed.has_value());
    // Even no data yields one sealed block: 17 bytes of overhead around an empty chunk.
    // ReorderedChunksFailAuthentication relies on the same 17 bytes per block.
    EXPECT_EQ(sealed->size(), seal_header_size + 17);
    auto back = unprotect_bytes(key, *sealed);
    ASSERT_TRUE(back.has_value()) << back.error();
    EXPECT_TRUE(back->empty());

    auto none = unprotect_bytes(key, {});
    ASSERT_FALSE(none.has_value());
    EXPECT_EQ(none.error(), "CryptUnprotectData: fichier scellé vide (0 octet)");
}

TEST(Seal, EachSealIsDistinctAndCarriesTheKeyId) {
    const SealKey key = key_of(3);
    const Bytes plain = pattern(1000);
    auto a = protect_bytes(key, plain);
    auto b = protect_bytes(key, plain);
    ASSERT_TRUE(a && b);
    // Same key and same plaintext must still give different output. The header comparison below
    // ties this to a stream value that changes with each seal, while key_id stays that of the key.
    EXPECT_NE(*a, *b);
    auto ha = parse_seal_header(*a, a->size());
    auto hb = parse_seal_header(*b, b->size());
    ASSERT_TRUE(ha && hb);
    EXPECT_EQ(ha->key_id, key.id());
    EXPECT_NE(ha->stream, hb->stream);
    EXPECT_NE(key_of(3).id(), key_of(4).id());
}

TEST(Seal, WrongKeyFailsBeforeDecrypting) {
    auto sealed = protect_bytes(key_of(5), pattern(100));
    ASSERT_TRUE(sealed);
    auto back = unprotect_bytes(key_of(6), *sealed);
    ASSERT_FALSE(back);
    EXPECT_EQ(back.error(), "CryptUnprotectData: fichier scellé avec une autre clé que celle de cet utilisateur");
}

struct Damage {
    // Shown by SCOPED_TRACE when a case fails.
    const char* name;
    std::size_t offset;  // from the start; npos = last byte
    const char* expected_start;
    bool reads_as_cut = false;  // a larger announced size looks like a cut file
};

TEST(Seal, FlippedBytesAreRefusedWithTheirCause) {
    const SealKey key = key_of(7);
    const std::uint32_t chunk = 4096;
    // Three full chunks, so there is a first, a middle and a last block to damage.
    const Bytes good = seal_with_chunk(key, pattern(3 * chunk), chunk);
    const Damage cases[] = {
        {"magic", 0, "CryptUnprotectData: ce fichier n'a pas été scellé par Tolvaranix"},
        {"version", 8, "CryptUnprotectData: version de scellement"},
        {"flags", 10, "CryptUnprotectData: en-tête de scellement invalide"},
        {"key id", 12, "CryptUnprotectData: fichier scellé avec une autre clé"},
        {"plain size", 20, "CryptUnprotectData: fichier scellé tronqué", true},
        {"chunk size", 29, "CryptUnprotectData: fichier scellé endommagé"},
        {"stream header", 40, "CryptUnprotectData: fichier scellé endommagé (authentification refusée)"},
        {"first chunk", seal_header_size + 3, "CryptUnprotectData: fichier scellé endommagé"},
        {"middle chunk", seal_header_size + chunk + 40, "CryptUnprotectData: fichier scellé endommagé"},
        {"last byte", std::string::npos, "CryptUnprotectData: fichier scellé endommagé"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Bytes bad = good;
        const std::size_t at = c.offset == std::string::npos ? bad.size() - 1 : c.offset;
        // XOR with a nonzero mask changes the byte whatever its value, so no case can leave the
        // file intact by chance.
        bad[at] ^= 0x40;
        auto back = unprotect_bytes(key, bad);
        ASSERT_FALSE(back);
        // rfind with position 0 matches at the start of the text or not at all, which makes this a
        // prefix check.
        EXPECT_EQ(back.error().rfind(c.expected_start, 0), 0u) << back.error();
        EXPECT_EQ(seal_is_truncated(bad, bad.size()), c.reads_as_cut);
    }
}

TEST(Seal, CutsAreTruncationsAndOtherSizesAreDamage) {
    const SealKey key = key_of(8);
    const std::uint32_t chunk = 4096;
    const Bytes good = seal_with_chunk(key, pattern(2 * chunk + 10), chunk);
    // The cuts fall before any byte, inside the magic, right after it, inside the header, right
    // after the header, 17 bytes short of a whole first block, and one byte before the end.
    for (std::size_t keep : {std::size_t{0}, std::size_t{5}, std::size_t{8}, std::size_t{30},
                             seal_header_size, seal_header_size + chunk, good.size() - 1}) {
        SCOPED_TRACE(keep);
        const Bytes cut(good.begin(), good.begin() + static_cast<std::ptrdiff_t>(keep));
        EXPECT_TRUE(seal_is_truncated(cut, cut.size()));
        auto back = unprotect_bytes(key, cut);
        ASSERT_FALSE(back);
        EXPECT_EQ(back.error().rfind("CryptUnprotectData: fichier scellé", 0), 0u) << back.error();
    }
    // One byte too many is damage, not a cut: no further data could complete such a file.
    Bytes longer = good;
    longer.push_back(0);
    EXPECT_FALSE(seal_is_truncated(longer, longer.size()));
    auto back = unprotect_bytes(key, longer);
    ASSERT_FALSE(back);
    EXPECT_NE(back.error().find("endommagé"), std::string::npos);
}

TEST(Seal, ReorderedChunksFailAuthentication) {
    const SealKey key = key_of(9);
    const std::uint32_t chunk = 4096;
    Bytes sealed = seal_with_chunk(key, pattern(3 * chunk), chunk);
    const std::size_t block = chunk + 17;
    // Swaps the first two whole blocks, leaving the header and total size as they were. The
    // pattern repeats every 256 bytes and 4096 is a multiple of that, so both chunks hold the same
    // plaintext: the decrypted bytes could not reveal the swap, and authentication has to.
    std::swap_ranges(sealed.begin() + seal_header_size, sealed.begin() + seal_header_size + block,
                     sealed.begin() + seal_header_size + block);
    auto back = unprotect_bytes(key, sealed);
    ASSERT_FALSE(back);
    EXPECT_NE(back.error().find("authentification refusée"), std::string::npos);
}

TEST(Seal, ForeignFilesAreNotMistakenForCuts) {
    // The zero byte is appended as a char, since a C string literal passed to std::string would
    // stop at it.
    const std::string sqlite = std::string("SQLite format 3") + '\0' + std::string(200, 'x');
    const std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(sqlite.data()), sqlite.size());
    EXPECT_FALSE(seal_is_truncated(bytes, bytes.size()));
    auto back = unprotect_bytes(key_of(1), bytes);
    ASSERT_FALSE(back);
    EXPECT_EQ(back.error(), "CryptUnprotectData: ce fichier n'a pas été scellé par Tolvaranix (en-tête inconnu)");
}

TEST(Seal, SinkAndSourceFailuresArePassedOn) {
    const SealKey key = key_of(10);
    // An error from the sink must come back from seal_stream word for word, with no prefix added.
    auto h = seal_stream(key, pattern(10), [](std::span<const std::uint8_t>) -> Status {
        return fail("disque plein");
    });
    ASSERT_FALSE(h);
    EXPECT_EQ(h.error(), "disque plein");

    auto sealed = protect_bytes(key, pattern(10));
    ASSERT_TRUE(sealed);
    auto header = parse_seal_header(*sealed, sealed->size());
    ASSERT_TRUE(header);
    // Sized to the 10 plain bytes the header announces; the reader fails before supplying data for
    // it.
    Bytes out(10);
    auto s = unseal_stream(
        key, *header, [](std::span<std::uint8_t>) -> Status { return fail("lecture interrompue"); }, out);
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error(), "lecture interrompue");
}

}  // namespace
}  // namespace tolvaranix::platform

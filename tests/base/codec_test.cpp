/*
 * Checks the Base64, SHA-256 and hex helpers against fixed vectors, and Base64 also by round trips
 * over raw bytes. A decode gives either the bytes or a French error text, which for a misplaced or
 * foreign character names its position, counted from zero. The tests hold base64_decoded_size to
 * the same verdicts and the same words as base64_decode, so a change to one has to be carried into
 * the other.
 */
#include "base/codec.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace tolvaranix::base {
namespace {

TEST(Base64, StandardVectorsBothWays) {
    // The last row covers the two symbols that are neither letters nor digits: FB FF BF splits
    // into the six-bit groups 62, 63, 62, 63, written +/+/.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"", ""},         {"f", "Zg=="},         {"fo", "Zm8="},        {"foo", "Zm9v"},
        {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"},
        {"\xFB\xFF\xBF", "+/+/"},
    };
    for (const auto& [plain, coded] : cases) {
        EXPECT_EQ(base64_encode(plain), coded);
        const auto back = base64_decode(coded);
        ASSERT_TRUE(back.has_value()) << coded << ": " << back.error();
        EXPECT_EQ(*back, plain);
    }
    std::string all;
    for (int i = 0; i < 256; ++i) all.push_back(static_cast<char>(i));
    // A step of 37 gives lengths 0, 37, 74 up to 222. Their remainders by 3 go 0, 1, 2 in turn, so
    // endings with no, two and one padding signs are covered.
    for (std::size_t n = 0; n <= all.size(); n += 37) {
        const auto back = base64_decode(base64_encode(all.substr(0, n)));
        ASSERT_TRUE(back.has_value());
        EXPECT_EQ(*back, all.substr(0, n));
    }
}

TEST(Base64, StrictDecoderRefusesWithFrenchText) {
    // In Zh== the h is 33, binary 100001. One byte needs just its top two bits, so the low four
    // must be zero; Zg== is the accepted form of that byte.
    for (const char* bad : {
             "Zm9v\n",      // line break
             "Zm9v Zm9v",   // inner space
             "Zg",          // padding missing
             "Zg=",         // padding short
             "Zm9",         // length
             "Zg==Zg==",    // padding inside
             "Z===",        // too much padding
             "====",
             "Zh==",        // unused bits set
             "Zm9=",
             "Zm-_",        // URL-safe alphabet
             "Zm9v\xC3\xA9Zg",
         }) {
        const auto r = base64_decode(bad);
        ASSERT_FALSE(r.has_value()) << bad;
        EXPECT_TRUE(r.error().starts_with("Base64 invalide : ")) << r.error();
        // The size check refuses the same texts with the same words.
        const auto n = base64_decoded_size(bad);
        ASSERT_FALSE(n.has_value()) << bad;
        EXPECT_EQ(n.error(), r.error());
    }
    // Faults inside a long text are named at their place in the whole text.
    EXPECT_EQ(base64_decode("Zm9vZm9-Zm9v").error(), "Base64 invalide : caractère « - » à la position 7");
    EXPECT_EQ(base64_decoded_size("Zm9vZm9-Zm9v").error(), "Base64 invalide : caractère « - » à la position 7");
    EXPECT_EQ(base64_decode("Zm9vZ=9vZm9v").error(), "Base64 invalide : remplissage « = » mal placé à la position 5");
    EXPECT_EQ(base64_decode("Zm9vZm9vZh==").error(), "Base64 invalide : symbole final « h » non canonique à la position 9");
    for (std::size_t len : {0u, 1u, 2u, 3u, 4u, 1000u}) {
        EXPECT_EQ(base64_decoded_size(base64_encode(std::string(len, 'x'))), len);
    }
    EXPECT_EQ(base64_decode("Zm9-").error(), "Base64 invalide : caractère « - » à la position 3");
}

TEST(Sha256, KnownDigests) {
    EXPECT_EQ(sha256_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    EXPECT_EQ(sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    const auto raw = sha256("abc");
    EXPECT_EQ(raw[0], 0xBA);
    EXPECT_EQ(raw[31], 0xAD);
    EXPECT_EQ(sha256_hex(std::string(1'000'000, 'a')),
              "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0");
}

TEST(HexEncode, LowerCaseTwoPerByte) {
    EXPECT_EQ(hex_encode(""), "");
    // The length is passed because the text begins with a NUL byte, where a plain C string would
    // end.
    EXPECT_EQ(hex_encode(std::string("\x00\xFF\x10\xAB", 4)), "00ff10ab");
}

}  // namespace
}  // namespace tolvaranix::base

/*
 * Checks the UTF-8 and Unicode text functions on byte strings, most of them written as hex escapes
 * so that malformed input can be given exactly. One rule runs through the file: a byte that is not
 * part of a well-formed character is a unit of its own, one byte long. Decoding, counting,
 * cutting, trimming and splitting are each tested against it. decode_utf8_at also serves as the
 * yardstick for cut_at_char_boundary, through the slower walk in reference_cut.
 */
#include "base/unicode.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tolvaranix::base {
namespace {

TEST(Utf8Decode, WellFormedAndBadSequences) {
    struct Case {
        std::string bytes;
        char32_t scalar;
        std::size_t length;
    };
    // A bad sequence gives length 1 however long it looks, so decoding goes on at the very next
    // byte: after the E2 of "\xE2\x41\x41" the two letters A can still be read.
    const std::vector<Case> cases = {
        {"A", U'A', 1},
        {"\xC3\xA9", U'\u00E9', 2},
        {"\xE2\x82\xAC", U'\u20AC', 3},
        {"\xF0\x9F\x98\x80", U'\U0001F600', 4},
        {"\xF4\x8F\xBF\xBF", U'\U0010FFFF', 4},
        {"\xEF\xBF\xBD", replacement_char, 3},  // a real U+FFFD
        {"\xC0\x80", replacement_char, 1},      // overlong NUL
        {"\xC1\xBF", replacement_char, 1},
        {"\xE0\x80\x80", replacement_char, 1},  // overlong
        {"\xED\xA0\x80", replacement_char, 1},  // surrogate
        {"\xF0\x80\x80\x80", replacement_char, 1},
        {"\xF4\x90\x80\x80", replacement_char, 1},  // above U+10FFFF
        {"\xF5\x80\x80\x80", replacement_char, 1},
        {"\x80", replacement_char, 1},          // lone continuation
        {"\xE2\x82", replacement_char, 1},      // cut short at the end
        {"\xE2\x41\x41", replacement_char, 1},  // continuation missing
        {"\xFF", replacement_char, 1},
    };
    for (const auto& c : cases) {
        const Decoded d = decode_utf8_at(c.bytes, 0);
        EXPECT_EQ(d.scalar, c.scalar) << ::testing::PrintToString(c.bytes);
        EXPECT_EQ(d.length, c.length) << ::testing::PrintToString(c.bytes);
        // The scalar alone cannot tell a bad byte from a real U+FFFD, which is valid text; the
        // length can, 1 against 3.
        EXPECT_EQ(is_valid_utf8(c.bytes), c.scalar != replacement_char || c.length == 3)
            << ::testing::PrintToString(c.bytes);
    }
    // Length 0 marks the end of the text, so a loop that adds the length must stop there by
    // itself.
    EXPECT_EQ(decode_utf8_at("abc", 3).length, 0u);
    EXPECT_EQ(decode_utf8("a\xFF\xC3\xA9"), U"a\uFFFD\u00E9");
}

TEST(Utf8Encode, RoundTripsAndReplacesNonScalars) {
    std::string out;
    for (char32_t c : {U'a', U'\u00E9', U'\u20AC', U'\U0001F600'}) append_utf8(out, c);
    EXPECT_EQ(out, "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80");
    std::string bad;
    // A surrogate and a number past U+10FFFF have no UTF-8 form; each is written as U+FFFD, the
    // bytes EF BF BD.
    append_utf8(bad, 0xD800);
    append_utf8(bad, 0x110000);
    EXPECT_EQ(bad, "\xEF\xBF\xBD\xEF\xBF\xBD");
}

TEST(WhiteSpace, FollowsTheUnicodeProperty) {
    for (char32_t c : {U' ', U'\t', U'\n', U'\v', U'\f', U'\r', U'\u0085', U'\u00A0', U'\u1680',
                       U'\u2000', U'\u200A', U'\u2028', U'\u2029', U'\u202F', U'\u205F',
                       U'\u3000'}) {
        EXPECT_TRUE(is_white_space(c)) << static_cast<unsigned>(c);
    }
    // Zero-width space, BOM and the Mongolian vowel separator look blank but are not White_Space.
    for (char32_t c : {U'a', U'\u200B', U'\uFEFF', U'\u180E', U'\u00AD', replacement_char,
                       char32_t{0x110000}, char32_t{0xFFFFFFFF}}) {
        EXPECT_FALSE(is_white_space(c)) << static_cast<unsigned>(c);
    }
}

TEST(TrimWs, BothEndsOnly) {
    struct Case {
        std::string in, out;
    };
    // White space is taken off by whole characters, not bytes: E3 80 80 is U+3000 and C2 A0 is
    // U+00A0. Blank lines inside the text stay.
    const std::vector<Case> cases = {
        {"", ""},
        {" \t\r\n", ""},
        {"\xE3\x80\x80 abc \xC2\xA0\n", "abc"},
        {"  a\n\n  b  ", "a\n\n  b"},
        {"\xEF\xBB\xBFx ", "\xEF\xBB\xBFx"},        // BOM is kept
        {" \xFF ", "\xFF"},                         // a bad byte is content
        {"\xE2\x80\xA8x\xE2\x80\xA9", "x"},         // line and paragraph separators
        {"x\xE2\x80\x8B", "x\xE2\x80\x8B"},         // zero-width space stays
    };
    for (const auto& c : cases) EXPECT_EQ(trim_ws(c.in), c.out) << ::testing::PrintToString(c.in);
}

TEST(SplitWs, RunsOfWhiteSpaceNoEmptyPieces) {
    using V = std::vector<std::string_view>;
    EXPECT_EQ(split_ws(""), V{});
    EXPECT_EQ(split_ws(" \u3000\n"), V{});
    EXPECT_EQ(split_ws("  a\u2003b\t\tc  "), (V{"a", "b", "c"}));
    EXPECT_EQ(split_ws("one"), V{"one"});
    // The no-break space C2 A0 separates, while the stray FF and the cut-off E2 82 are content and
    // come back unchanged.
    EXPECT_EQ(split_ws("\xFF a\xC2\xA0\xE2\x82"), (V{"\xFF", "a", "\xE2\x82"}));
}

TEST(ToLowerFull, FullMappingsAndFinalSigma) {
    struct Case {
        std::string in, out;
    };
    // A capital sigma becomes CF 82 at the end of a word and CF 83 elsewhere, so the mapping has
    // to look at the neighbours and cannot go letter by letter. The literal "A\xFF" "B" is split
    // because a hex escape would take the B as one more digit.
    const std::vector<Case> cases = {
        {"HeLLo World", "hello world"},
        {"\xC3\x80\xC3\x89\xC3\x8E", "\xC3\xA0\xC3\xA9\xC3\xAE"},             // ÀÉÎ
        {"\xCE\x9F\xCE\x94\xCE\x9F\xCE\xA3", "\xCE\xBF\xCE\xB4\xCE\xBF\xCF\x82"},  // ΟΔΟΣ -> final ς
        {"\xCE\xA3\xCE\x91", "\xCF\x83\xCE\xB1"},                             // ΣΑ -> σα
        {"\xC4\xB0", "i\xCC\x87"},                                            // İ grows to i + U+0307
        {"\xE1\xBA\x9E", "\xC3\x9F"},                                         // ẞ -> ß
        {"\xF0\x90\x90\x80", "\xF0\x90\x90\xA8"},                             // Deseret, outside the BMP
        {"A\xFF" "B", "a\xEF\xBF\xBD" "b"},
        {"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(to_lower_full(c.in), c.out) << ::testing::PrintToString(c.in);

    // Growth past the first buffer guess.
    std::string many, expected;
    // Each letter takes two bytes in and three out, so 400 bytes grow to 600 and a buffer the size
    // of the input is too small.
    for (int i = 0; i < 200; ++i) {
        many += "\xC4\xB0";
        expected += "i\xCC\x87";
    }
    EXPECT_EQ(to_lower_full(many), expected);
}

TEST(ScalarCount, BadBytesCountOnce) {
    EXPECT_EQ(scalar_count(""), 0u);
    EXPECT_EQ(scalar_count("a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"), 4u);
    // FF and FE count one each, and so do the two bytes of the character cut short after them.
    EXPECT_EQ(scalar_count("\xFF\xFE\xE2\x82"), 4u);
}

// Reference: walk whole units and keep those that end within the limit.
std::string_view reference_cut(std::string_view s, std::size_t max) {
    // A unit that would end past max is left out whole: with "a\xC3\xA9" and max 2, the a ends at
    // 1 and the next unit would end at 3, so the cut is at 1. Before the end of the text a unit
    // has at least one byte, so the loop comes to an end.
    std::size_t end = 0;
    while (end < s.size()) {
        const std::size_t len = decode_utf8_at(s, end).length;
        if (end + len > max) break;
        end += len;
    }
    return s.substr(0, end);
}

TEST(CutAtCharBoundary, MatchesUnitWalkAtEveryLimit) {
    // Runs of stray continuation bytes are here because a cut that steps back from the limit could
    // take them for the tail of one character and go back too far.
    const std::vector<std::string> texts = {
        "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80z",
        "\xF0\x9F\x98\x80\xF0\x9F\x98\x80",
        "a\x80\x80\x80\x80\x80" "b",
        "\xE2\x82\xF0\x9F\x98\xC3",
        "\xF0\x9F\x98\x80\x80\x80",
        "",
    };
    for (const auto& t : texts) {
        // Going to size() + 1 also covers a limit past the end, and gives the empty text two
        // limits to try.
        for (std::size_t max = 0; max <= t.size() + 1; ++max) {
            EXPECT_EQ(cut_at_char_boundary(t, max), reference_cut(t, max))
                << ::testing::PrintToString(t) << " max " << max;
        }
    }
    EXPECT_EQ(cut_at_char_boundary("a\xC3\xA9", 2), "a");
    EXPECT_EQ(cut_at_char_boundary("\xE2\x82\xAC", 2), "");
}

TEST(TruncateScalars, FirstNScalars) {
    // Four scalars in ten bytes, so a limit taken for bytes would show: the first 2 scalars are 3
    // bytes.
    const std::string s = "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80";
    EXPECT_EQ(truncate_scalars(s, 0), "");
    EXPECT_EQ(truncate_scalars(s, 2), "a\xC3\xA9");
    EXPECT_EQ(truncate_scalars(s, 4), s);
    EXPECT_EQ(truncate_scalars(s, 99), s);
    EXPECT_EQ(truncate_scalars("\xFF\xFFx", 2), "\xFF\xFF");
}

}  // namespace
}  // namespace tolvaranix::base

/*
 * Checks chunk_text from two sides: exact slices and counts on ASCII text, where byte positions
 * can be worked out by hand, and general properties on random multi-byte text, where they can't. A
 * token counts as four bytes, a window is at least 200 bytes, and neighbouring ASCII windows share
 * a tenth of the window. White space is collapsed before slicing, so expected positions refer to
 * the normalized text.
 */
#include "context/ingest/chunking.hpp"

#include <limits>
#include <random>

#include <gtest/gtest.h>

#include "base/unicode.hpp"

namespace tolvaranix::ingest {
namespace {

// The 26-letter cycle makes a slice taken at a wrong offset differ, unless it is off by a multiple
// of 26. With no white space in it, the text keeps its length when normalized.
std::string ascii(std::size_t n) {
    std::string s(n, 'x');
    for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + i % 26);
    return s;
}

// Rounds the bytes left after the first window up to whole steps: 3041 bytes with a 1600-byte
// window leave 1441, which at a step of 1440 need two more chunks, so 3. Length must be at least
// 1, since empty text has no chunks.
std::size_t expected_count(std::size_t length, std::size_t window) {
    const std::size_t step = window - window / 10;
    return length <= window ? 1 : 1 + (length - window + step - 1) / step;
}

TEST(ChunkText, WindowsAndOverlapAtTheBoundaries) {
    struct Case {
        std::size_t length, tokens;
        std::vector<std::pair<std::size_t, std::size_t>> bounds;  // [begin, end)
    } cases[] = {
        {1600, 400, {{0, 1600}}},
        {1601, 400, {{0, 1600}, {1440, 1601}}},
        {3040, 400, {{0, 1600}, {1440, 3040}}},
        {3041, 400, {{0, 1600}, {1440, 3040}, {2880, 3041}}},
        {201, 0, {{0, 200}, {180, 201}}},
        {201, 10, {{0, 200}, {180, 201}}},
        {201, 50, {{0, 200}, {180, 201}}},
        {5, std::numeric_limits<std::size_t>::max(), {{0, 5}}},
    };
    for (const auto& c : cases) {
        const std::string t = ascii(c.length);
        std::vector<std::string> expected;
        for (auto [b, e] : c.bounds) expected.push_back(t.substr(b, e - b));
        EXPECT_EQ(chunk_text(t, c.tokens), expected) << c.length << " bytes, " << c.tokens << " tokens";
    }
}

TEST(ChunkText, CountFollowsTheFormula) {
    for (std::size_t tokens : {0u, 50u, 400u, 1000u}) {
        const std::size_t window = std::max<std::size_t>(tokens * 4, 200);
        for (std::size_t length = 1; length < 4 * window; length += 37) {
            const auto chunks = chunk_text(ascii(length), tokens);
            ASSERT_EQ(chunks.size(), expected_count(length, window)) << length << " bytes, " << tokens << " tokens";
            // The last chunk starts window / 10 before the previous end and runs at least one byte
            // past it: 1601 bytes at 400 tokens leave 161.
            if (chunks.size() > 1) {
                EXPECT_GE(chunks.back().size(), window / 10 + 1);
            }
        }
    }
}

TEST(ChunkText, CollapsesWhiteSpaceFirst) {
    EXPECT_TRUE(chunk_text("", 400).empty());
    EXPECT_TRUE(chunk_text(" \n\t\u3000", 400).empty());
    EXPECT_EQ(chunk_text("a\n\n b", 400), std::vector<std::string>{"a b"});
}

TEST(ChunkText, NeverSplitsACharacter) {
    // Random runs of one- to four-byte characters put every kind of
    // character across every bound; no two 200-byte slices are alike.
    const std::string units[] = {"a", "b", " ", "é", "ç", "€", "😀"};
    for (unsigned seed : {1u, 2u, 3u, 4u}) {
        std::mt19937 rng(seed);
        std::string text;
        while (text.size() < 6000) text += units[rng() % std::size(units)];
        const std::string t = base::normalize_whitespace(text);
        const auto chunks = chunk_text(text, 50);
        std::size_t at = 0;
        for (std::size_t i = 0; i < chunks.size(); ++i) {
            const auto& chunk = chunks[i];
            ASSERT_TRUE(base::is_valid_utf8(chunk)) << "seed " << seed << " chunk " << i;
            ASSERT_LE(chunk.size(), 200u);
            // A slice of t, starting after the previous chunk's start and inside it.
            const std::size_t found = t.find(chunk, i == 0 ? 0 : at + 1);
            ASSERT_NE(found, std::string::npos);
            if (i > 0) {
                // Rules out a gap between neighbours, though the overlap may vary where a bound
                // moves off a character.
                ASSERT_LT(found, at + chunks[i - 1].size());
            }
            at = found;
        }
        EXPECT_EQ(at + chunks.back().size(), t.size());
    }
}

}  // namespace
}  // namespace tolvaranix::ingest

/*
 * Pins down which texts SemVer::parse accepts, how versions compare and how to_string writes them
 * back. Valid literals go through the helper v; the malformed ones call SemVer::parse directly
 * because their error text is checked.
 */
#include <gtest/gtest.h>

#include "app/semver.hpp"

namespace tolvaranix::app {
namespace {

// A failed parse is recorded with its text and gives a default SemVer, so the test goes on without
// reading a missing value.
SemVer v(std::string_view text) {
    auto parsed = SemVer::parse(text);
    EXPECT_TRUE(parsed.has_value()) << text;
    return parsed.value_or(SemVer{});
}

TEST(SemVer, ParsesTheProgramVersion) {
    const SemVer version = v("0.2.6");
    EXPECT_EQ(version.major, 0u);
    EXPECT_EQ(version.minor, 2u);
    EXPECT_EQ(version.patch, 6u);
    EXPECT_TRUE(version.pre_release.empty());
    EXPECT_TRUE(version.build.empty());
    EXPECT_EQ(version.to_string(), "0.2.6");
}

TEST(SemVer, NumbersCompareAsNumbersNotText) {
    const SemVer current = v("0.2.6");
    // As text "10" would sort before "6"; as numbers 10 is the greater.
    EXPECT_GT(v("0.2.10"), current);
    EXPECT_FALSE(v("0.2.6") > current);
    EXPECT_EQ(v("0.2.6"), current);
    EXPECT_LT(v("0.2.5"), current);
    EXPECT_GT(v("0.10.0"), v("0.9.99"));
    EXPECT_GT(v("1.0.0"), v("0.99.99"));
    // The left major is 2^64 - 1, the largest 64-bit value. The right one is lower by 1 and loses
    // in spite of its higher minor and patch.
    EXPECT_GT(v("18446744073709551615.0.0"), v("18446744073709551614.9.9"));
}

TEST(SemVer, PreReleasesFollowPrecedenceRules) {
    // Each is strictly lower than the next.
    const char* chain[] = {"1.0.0-alpha",  "1.0.0-alpha.1", "1.0.0-alpha.beta", "1.0.0-beta",
                           "1.0.0-beta.2", "1.0.0-beta.11", "1.0.0-rc.1",       "1.0.0"};
    // Eight entries give seven neighbouring pairs, and both operators are tried on each.
    for (std::size_t i = 0; i + 1 < std::size(chain); ++i) {
        EXPECT_LT(v(chain[i]), v(chain[i + 1])) << chain[i] << " < " << chain[i + 1];
        EXPECT_GT(v(chain[i + 1]), v(chain[i]));
    }
    EXPECT_LT(v("0.2.7-rc.1"), v("0.2.7"));
    EXPECT_GT(v("0.2.7-rc.1"), v("0.2.6"));
    EXPECT_LT(v("1.0.0-1"), v("1.0.0-a"));  // numeric identifiers sort before alphanumeric ones
    // A hyphen belongs to the identifier, so "x-1" and "x-2" are compared as text.
    EXPECT_LT(v("1.0.0-x-1"), v("1.0.0-x-2"));
}

// Build metadata is ignored by the comparison but kept in the value, so to_string gives it back.
TEST(SemVer, BuildMetadataDoesNotOrder) {
    EXPECT_EQ(v("0.2.6+build.5"), v("0.2.6"));
    EXPECT_EQ(v("0.2.6+a"), v("0.2.6+b"));
    EXPECT_EQ(v("1.0.0-rc.1+x.7").to_string(), "1.0.0-rc.1+x.7");
    EXPECT_EQ(v("1.0.0-rc.1+x.7").build, "x.7");
}

TEST(SemVer, RejectsMalformedVersions) {
    // Covers missing and surplus parts, spaces, leading zeros, empty identifiers, characters
    // outside the allowed set, and 2^64, which is one too many for a 64-bit number.
    for (const char* text :
         {"", "0.2", "0.2.6.1", "v0.2.6", " 0.2.6", "0.2.6 ", "00.2.6", "0.02.6", "0.2.06", "0.2.x",
          "0..6", "0.2.6-", "0.2.6+", "0.2.6-01", "0.2.6-a..b", "0.2.6-é", "0.2.6+a_b", "-1.2.3",
          "18446744073709551616.0.0"}) {
        const auto parsed = SemVer::parse(text);
        ASSERT_FALSE(parsed.has_value()) << "« " << text << " »";
        EXPECT_EQ(parsed.error(), std::string("Version sémantique invalide : « ") + text + " »");
    }
}

}  // namespace
}  // namespace tolvaranix::app

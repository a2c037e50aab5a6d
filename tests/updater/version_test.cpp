/*
 * Tables pin down three steps of version handling: stripping the prefix, extracting the numbers,
 * and comparing them.
 */
#include "updater/version.hpp"

#include <gtest/gtest.h>

namespace tolvaranix::updater {
namespace {

// Blanks include Unicode ones such as U+00A0 and U+2003. Repeated lowercase "v" goes, but "V"
// stays, as does a "v" further inside.
TEST(UpdateVersion, PrefixAndBlanksAreStripped) {
    struct Case {
        std::string_view in, out;
    } cases[] = {
        {"v1.2.3", "1.2.3"},   {" 1.2.3\t\n", "1.2.3"}, {"\u00a0v1.2\u2003", "1.2"}, {"vv1.2", "1.2"},
        {"V1.2", "V1.2"},      {"vvv", ""},             {"", ""},                    {" v ", ""},
        {"1.v2", "1.v2"},
    };
    for (const auto& c : cases) EXPECT_EQ(strip_version_prefix(c.in), c.out) << c.in;
}

// Pieces lie between dots, and an unusable one is dropped, not read as zero. In 1.0.0-rc.2 the
// piece "0-rc" goes, leaving 1, 0, 2; one leading plus is accepted, a minus is not.
TEST(UpdateVersion, NumbersSkipPiecesThatAreNotUnsigned32BitDecimals) {
    struct Case {
        std::string_view in;
        std::vector<std::uint32_t> out;
    } cases[] = {
        {"1.2.3", {1, 2, 3}},
        {"1.0.0-rc.2", {1, 0, 2}},
        {"1..2", {1, 2}},
        {"+4.5", {4, 5}},
        {"+.5", {5}},
        {"++4.5", {5}},
        {"-4.5", {5}},
        {"4294967295.1", {4294967295u, 1}},
        {"4294967296.1", {1}},
        {"00000000000000000007", {7}},
        {"1.2a.3", {1, 3}},
        {"", {}},
        {"١.2", {2}},  // Arabic-Indic digit: not an ASCII decimal
    };
    for (const auto& c : cases) EXPECT_EQ(parse_version_numbers(c.in), c.out) << c.in;
}

// That dropping makes 1.0.0-rc.2 newer than 1.0.1: 1, 0, 2 against 1, 0, 1. "garbage" has no
// numbers and so equals 0.0.0.
TEST(UpdateVersion, NewerComparesPlaceByPlaceWithMissingPlacesAsZero) {
    struct Case {
        std::string_view candidate, current;
        bool newer;
    } cases[] = {
        {"1.2", "1.2.0", false},       {"1.2.0", "1.2", false},     {"1.2.10", "1.2.9", true},
        {"1.2.9", "1.2.10", false},    {"1.0.0-rc.2", "1.0.1", true}, {"v0.3.0", "0.2.6", true},
        {"0.2.6", "0.2.6", false},     {"0.2.5", "0.2.6", false},   {"1.2.0.1", "1.2", true},
        {"vvv", "0.0.1", false},       {"garbage", "0.0.0", false}, {" 2.0 ", "v1.9.9", true},
    };
    for (const auto& c : cases) EXPECT_EQ(is_newer_version(c.candidate, c.current), c.newer) << c.candidate << " vs " << c.current;
}

}  // namespace
}  // namespace tolvaranix::updater

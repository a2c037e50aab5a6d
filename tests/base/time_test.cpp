/*
 * Checks the RFC 3339 text of fixed instants, then that sorting the texts sorts the times, and
 * last that the functions giving the current time fall between two readings of the clock. The last
 * test leans on the second, because it compares texts to compare times.
 */
#include "base/time.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

namespace tolvaranix::base {
namespace {

using namespace std::chrono;

// The cases one nanosecond apart need a system_clock that counts nanoseconds; a coarser one would
// cut them to the same value here.
system_clock::time_point at(std::int64_t ns_since_epoch) {
    return system_clock::time_point{duration_cast<system_clock::duration>(nanoseconds{ns_since_epoch})};
}

constexpr std::int64_t s = 1'000'000'000;

TEST(FormatRfc3339, FractionOnlyWhenNeededInThreeSixOrNineDigits) {
    const std::int64_t base = 1'740'816'902LL * s;  // 2025-03-01T08:15:02Z
    struct Case {
        std::int64_t ns;
        const char* text;
    };
    // The fraction grows by groups of three digits: 123'456'000 ns needs six, while 123'456'700
    // needs nine because its last group is not zero. -1 belongs to the second before the epoch,
    // with a fraction of 999999999.
    const std::vector<Case> cases = {
        {0, "1970-01-01T00:00:00+00:00"},
        {base, "2025-03-01T08:15:02+00:00"},
        {base + 250'000'000, "2025-03-01T08:15:02.250+00:00"},
        {base + 123'456'000, "2025-03-01T08:15:02.123456+00:00"},
        {base + 123'456'700, "2025-03-01T08:15:02.123456700+00:00"},
        {base + 1, "2025-03-01T08:15:02.000000001+00:00"},
        {-1, "1969-12-31T23:59:59.999999999+00:00"},
        {951'782'400LL * s, "2000-02-29T00:00:00+00:00"},
    };
    for (const auto& c : cases) EXPECT_EQ(format_rfc3339(at(c.ns)), c.text);
}

TEST(FormatRfc3339, TextOrderIsTimeOrder) {
    const std::int64_t base = 1'740'816'902LL * s;
    // The mix puts fractions of different lengths side by side. In ASCII the plus sign comes
    // before the full stop and the digits, so "02+00:00" sorts before "02.000000001" and ".250+"
    // before ".250100".
    std::vector<std::int64_t> times = {base + 251'000'000, base, base + 250'100'000, base + 1,
                                       base + 250'000'000, base - 1, base + s};
    std::vector<std::string> texts;
    for (auto t : times) texts.push_back(format_rfc3339(at(t)));
    std::sort(times.begin(), times.end());
    std::sort(texts.begin(), texts.end());
    for (std::size_t i = 0; i < times.size(); ++i) EXPECT_EQ(texts[i], format_rfc3339(at(times[i])));
}

TEST(Now, AgreesWithTheSystemClock) {
    const auto before_tp = system_clock::now();
    const auto before = duration_cast<milliseconds>(before_tp.time_since_epoch()).count();
    const auto ms = now_unix_ms();
    const auto text = now_rfc3339();
    const auto stores_text = format_rfc3339_utc();
    const auto after_tp = system_clock::now();
    const auto after = duration_cast<milliseconds>(after_tp.time_since_epoch()).count();
    EXPECT_GE(ms, before);
    EXPECT_LE(ms, after);
    // The text order is the time order (above): the texts fall between the clock's two readings.
    EXPECT_LE(format_rfc3339(before_tp), text);
    EXPECT_LE(text, stores_text);
    EXPECT_LE(stores_text, format_rfc3339(after_tp));
    EXPECT_TRUE(text.ends_with("+00:00"));
}

}  // namespace
}  // namespace tolvaranix::base

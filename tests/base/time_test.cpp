#include "base/time.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

namespace tolvaranix::base {
namespace {

using namespace std::chrono;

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
    std::vector<std::int64_t> times = {base + 251'000'000, base, base + 250'100'000, base + 1,
                                       base + 250'000'000, base - 1, base + s};
    std::vector<std::string> texts;
    for (auto t : times) texts.push_back(format_rfc3339(at(t)));
    std::sort(times.begin(), times.end());
    std::sort(texts.begin(), texts.end());
    for (std::size_t i = 0; i < times.size(); ++i) EXPECT_EQ(texts[i], format_rfc3339(at(times[i])));
}

TEST(ParseRfc3339, AcceptsOffsetsAndFractions) {
    const std::int64_t base = 1'740'816'902LL * s;
    struct Case {
        const char* text;
        std::int64_t ns;
    };
    const std::vector<Case> cases = {
        {"2025-03-01T08:15:02+00:00", base},
        {"2025-03-01T08:15:02Z", base},
        {"2025-03-01t08:15:02z", base},
        {"2025-03-01 08:15:02Z", base},
        {"2025-03-01T10:15:02+02:00", base},
        {"2025-03-01T02:45:02-05:30", base},
        {"2025-03-01T08:15:02.5Z", base + 500'000'000},
        {"2025-03-01T08:15:02.123456789123Z", base + 123'456'789},
        {"2025-03-01T08:14:60Z", base - 2 * s},  // leap second reads as the next second
        {"1969-12-31T23:59:59.999999999+00:00", -1},
    };
    for (const auto& c : cases) {
        const auto tp = parse_rfc3339(c.text);
        ASSERT_TRUE(tp.has_value()) << c.text;
        EXPECT_EQ(duration_cast<nanoseconds>(tp->time_since_epoch()).count(), c.ns) << c.text;
    }
}

TEST(ParseRfc3339, RefusesMalformedText) {
    for (const char* bad : {"", "2025-03-01", "2025-03-01T08:15:02", "2025-03-01T08:15:02+0000",
                            "2025-03-01T08:15:02+2:00", "2025-03-01T08:15:02+24:00",
                            "2025-03-01T08:15:02+01:60", "2025-03-01T08:15:02.Z",
                            "2025-03-01T08:15:02Zx", "2025-02-29T00:00:00Z", "2024-02-30T00:00:00Z",
                            "2025-13-01T00:00:00Z", "2025-00-01T00:00:00Z", "2025-03-01T24:00:00Z",
                            "2025-03-01T08:60:00Z", "2025-03-01T08:15:61Z", "2025-03-01X08:15:02Z",
                            "2025-3-01T08:15:02Z", "+025-03-01T08:15:02Z", "2025-03-01T08:15:02 Z",
                            "3000-01-01T00:00:00Z", "1500-01-01T00:00:00Z"}) {
        EXPECT_FALSE(parse_rfc3339(bad).has_value()) << bad;
    }
}

TEST(ParseRfc3339, RoundTripsOurOwnForm) {
    for (std::int64_t ns : {0LL, 1LL, -1LL, 1'740'816'902'250'000'000LL, 4'102'444'799'999'999'999LL}) {
        const auto text = format_rfc3339(at(ns));
        const auto back = parse_rfc3339(text);
        ASSERT_TRUE(back.has_value()) << text;
        EXPECT_EQ(duration_cast<nanoseconds>(back->time_since_epoch()).count(), ns) << text;
    }
}

TEST(Now, AgreesWithTheSystemClock) {
    const auto before = duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
    const auto ms = now_unix_ms();
    const auto text = now_rfc3339();
    const auto after = duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
    EXPECT_GE(ms, before);
    EXPECT_LE(ms, after);
    const auto parsed = parse_rfc3339(text);
    ASSERT_TRUE(parsed.has_value()) << text;
    const auto parsed_ms = duration_cast<milliseconds>(parsed->time_since_epoch()).count();
    EXPECT_GE(parsed_ms, before);
    EXPECT_LE(parsed_ms, after);
    EXPECT_TRUE(text.ends_with("+00:00"));
    EXPECT_TRUE(parse_rfc3339(format_rfc3339_utc()).has_value());
}

}  // namespace
}  // namespace tolvaranix::base

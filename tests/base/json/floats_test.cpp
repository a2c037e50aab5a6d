// The float text forms of the writers and the GiB rounding.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "base/json/floats.hpp"

namespace {

using namespace tolvaranix::json;

// Texts are compared because 0.0 and -0.0 are equal as numbers. Values are written out from 1e-5
// up to below 1e16: 1e15 gets all its digits, 1e16 and 1e-6 an exponent. NaN and the infinities,
// which JSON lacks, become null.
TEST(Floats, DoubleForms) {
    struct Case {
        double value;
        const char* text;
    };
    const Case cases[] = {
        {0.0, "0.0"},
        {-0.0, "-0.0"},
        {1.0, "1.0"},
        {-2.5, "-2.5"},
        {0.1, "0.1"},
        {12.34, "12.34"},
        {1e15, "1000000000000000.0"},
        {1234e12, "1234000000000000.0"},
        {1e16, "1e16"},
        {1.5e16, "1.5e16"},
        {123456789012345680.0, "1.2345678901234568e17"},
        {1.234e33, "1.234e33"},
        {1e-5, "0.00001"},
        {0.000123, "0.000123"},
        {1e-6, "1e-6"},
        {1e-7, "1e-7"},
        {-1.5e-7, "-1.5e-7"},
        {5e-324, "5e-324"},
        {std::numeric_limits<double>::max(), "1.7976931348623157e308"},
        {9007199254740993.0, "9007199254740992.0"},
        {std::nan(""), "null"},
        {INFINITY, "null"},
        {-INFINITY, "null"},
    };
    for (const auto& c : cases) EXPECT_EQ(format_f64(c.value), c.text) << c.text;
}

// The exponent starts earlier than for doubles: 1e12f is written out, 1e13f is not.
TEST(Floats, ThirtyTwoBitForms) {
    struct Case {
        float value;
        const char* text;
    };
    const Case cases[] = {
        {0.1f, "0.1"},
        {-0.0f, "-0.0"},
        {1.5f, "1.5"},
        {16777216.0f, "16777216.0"},
        {1e12f, "1000000000000.0"},
        {1e13f, "1e13"},
        {1e-5f, "0.00001"},
        {1e-7f, "1e-7"},
        {3.4028235e38f, "3.4028235e38"},
        {1e-45f, "1e-45"},
        {std::numeric_limits<float>::quiet_NaN(), "null"},
    };
    for (const auto& c : cases) {
        // The bracket put in first shows that append_f32 keeps the text already there.
        std::string out = "[";
        append_f32(out, c.value);
        EXPECT_EQ(out, std::string("[") + c.text) << c.text;
    }
    // A plain cast of 0.1f would give 0.10000000149011612, which is not the double 0.1.
    EXPECT_EQ(f32_as_shortest_double(0.1f), 0.1);
    EXPECT_EQ(format_f64(f32_as_shortest_double(1.1f)), "1.1");
}

TEST(Floats, GibOneDecimal) {
    struct Case {
        std::uint64_t bytes;
        double gib;
    };
    // The comparison is exact, so the result must be the very double of the literal: 3 / 10.0
    // equals 0.3, 3 * 0.1 does not. One byte short of 8 GiB still rounds up to 8.0.
    const Case cases[] = {
        {0, 0.0},
        {1073741824, 1.0},
        {1610612736, 1.5},
        {268435456, 0.3},  // 0.25 rounds half away from zero
        {8ull * 1073741824 - 1, 8.0},
        {17179869184ull + 107374182, 16.1},
    };
    for (const auto& c : cases) EXPECT_EQ(gib_one_decimal(c.bytes), c.gib) << c.bytes;
}

}  // namespace

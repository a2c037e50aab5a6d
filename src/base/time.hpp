// Wall-clock time as RFC 3339 text.
//
// One written form serves every timestamp of the program: UTC, the offset as
// "+00:00" (never "Z"), and a fraction of the second only when it is not zero,
// then with 3, 6 or 9 digits, the fewest that hold it exactly:
//   "2026-12-15T03:26:07+00:00"
//   "2026-12-15T03:26:07.250+00:00"
//   "2026-12-15T03:26:07.123456789+00:00"
// Texts of this form sort as plain text in time order.
//
// The reader accepts "Z"/"z" or a ±hh:mm offset, 'T'/'t'/' ' between date and
// time, any number of fractional digits (those finer than a nanosecond are
// dropped), and second 60 (a leap second, read as the next second).
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tolvaranix::base {

std::string format_rfc3339(std::chrono::system_clock::time_point tp);

std::string now_rfc3339();

// The stores' name for the current time's text; the same as now_rfc3339().
inline std::string format_rfc3339_utc() { return now_rfc3339(); }

// Milliseconds since 1970-01-01T00:00:00Z.
std::int64_t now_unix_ms();

}  // namespace tolvaranix::base

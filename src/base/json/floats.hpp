// Float text forms shared by every JSON writer of the program.
//
// Shortest digits that read back to the same value, laid out so files and
// peers keep reading what they always read: whole values keep ".0"
// (1e15 -> "1000000000000000.0"), larger or smaller magnitudes switch to an
// exponent without "+" ("1e16", "1e-7", "1.234e33"). 32-bit values use their
// own shortest digits, so 0.1f is "0.1", not the widened double.
// Pure functions, safe from any thread.
#pragma once

#include <cstdint>
#include <string>

namespace tolvaranix::json {

// JSON text of a number; "null" when the value is not finite.
std::string format_f64(double value);

// Appending forms used by the writers.
void append_f64(std::string& out, double value);
void append_f32(std::string& out, float value);

// The double that a 32-bit value reads back as from its shortest text:
// 0.1f gives 0.1, so a value built from it is written as "0.1".
double f32_as_shortest_double(float value);

// Memory sizes shown in GiB with one decimal, half away from zero.
double gib_one_decimal(std::uint64_t bytes);

namespace detail {
// A float as error texts name it: the JSON form, or "NaN", "inf", "-inf".
std::string display_f64(double value);
}  // namespace detail

}  // namespace tolvaranix::json

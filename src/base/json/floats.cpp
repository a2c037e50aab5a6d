/*
 * Turns floats into JSON text by taking the shortest round-trip digits from std::to_chars and
 * laying them out again in append_shortest. The appending and formatting functions build on that
 * one layout, while f32_as_shortest_double goes through text to get a number back.
 */
#include "base/json/floats.hpp"

#include <charconv>
#include <cmath>
#include <string_view>
#include <system_error>

namespace tolvaranix::json {
namespace {

// Lays out shortest digits in the program's float form; `limit` is 16 for
// doubles and 13 for 32-bit values.
template <class F>
void append_shortest(std::string& out, F value, int limit) {
    if (!std::isfinite(value)) {
        out += "null";
        return;
    }
    if (value == 0) {
        out += std::signbit(value) ? "-0.0" : "0.0";
        return;
    }
    char buf[64];
    auto res = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
    std::string_view sci(buf, static_cast<std::size_t>(res.ptr - buf));  // [-]d[.ddd]e±xx
    if (sci.front() == '-') {
        out += '-';
        sci.remove_prefix(1);
    }
    std::size_t e_pos = sci.find('e');
    std::string digits;
    for (char c : sci.substr(0, e_pos)) {
        if (c != '.') digits += c;
    }
    int exp10 = 0;
    std::string_view exp_text = sci.substr(e_pos + 1);
    // std::from_chars does not accept a leading "+", so it is removed first.
    if (!exp_text.empty() && exp_text.front() == '+') exp_text.remove_prefix(1);
    std::from_chars(exp_text.data(), exp_text.data() + exp_text.size(), exp10);

    const int n = static_cast<int>(digits.size());
    // For 1234.5 the digits are "12345" and exp10 is 3, so n is 5, kk is 4 and k is -1: the second
    // branch writes "1234.5". For 1e16 kk is 17, above the limit of 16, which gives "1e16".
    const int kk = exp10 + 1;  // 10^(kk-1) <= |value| < 10^kk
    const int k = kk - n;      // value = digits * 10^k
    if (0 <= k && kk <= limit) {
        out += digits;
        out.append(static_cast<std::size_t>(k), '0');
        out += ".0";
    } else if (0 < kk && kk <= limit) {
        out.append(digits, 0, static_cast<std::size_t>(kk));
        out += '.';
        out.append(digits, static_cast<std::size_t>(kk));
    } else if (-5 < kk && kk <= 0) {
        out += "0.";
        out.append(static_cast<std::size_t>(-kk), '0');
        out += digits;
    } else {
        out += digits[0];
        if (n > 1) {
            out += '.';
            out.append(digits, 1);
        }
        out += 'e';
        out += std::to_string(kk - 1);
    }
}

}  // namespace

void append_f64(std::string& out, double value) { append_shortest(out, value, 16); }
void append_f32(std::string& out, float value) { append_shortest(out, value, 13); }

std::string format_f64(double value) {
    std::string out;
    append_f64(out, value);
    return out;
}

// Plain widening would keep the binary error of the 32-bit value; parsing its shortest text as a
// double drops it.
double f32_as_shortest_double(float value) {
    if (!std::isfinite(value)) return static_cast<double>(value);
    char buf[64];
    auto res = std::to_chars(buf, buf + sizeof buf, value);
    double out = static_cast<double>(value);
    std::from_chars(buf, res.ptr, out);
    return out;
}

double gib_one_decimal(std::uint64_t bytes) {
    // 1342177280 bytes are 1.25 GiB: times ten is 12.5, which rounds to 13 and gives 1.3.
    return std::round(static_cast<double>(bytes) / 1073741824.0 * 10.0) / 10.0;
}

namespace detail {
std::string display_f64(double value) {
    if (std::isnan(value)) return "NaN";
    if (std::isinf(value)) return value > 0 ? "inf" : "-inf";
    return format_f64(value);
}
}  // namespace detail

}  // namespace tolvaranix::json

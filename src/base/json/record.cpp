/*
 * Builds the error texts that the record readers hand to `custom()` or `invalid_type()`, and does
 * the number conversions shared by the numeric codecs.
 */
#include "base/json/record.hpp"

#include <fmt/format.h>

namespace tolvaranix::json::detail {

std::string record_expected(std::string_view name) { return fmt::format("struct {}", name); }

std::string record_length_expected(std::string_view name, std::size_t fields) {
    // Only a count of 1 drops the plural, so 0 gives "with 0 elements".
    return fmt::format("struct {} with {} element{}", name, fields, fields == 1 ? "" : "s");
}

std::string missing_field_message(std::string_view key) {
    return fmt::format("missing field `{}`", key);
}

std::string duplicate_field_message(std::string_view key) {
    return fmt::format("duplicate field `{}`", key);
}

std::string invalid_length_message(std::size_t length, std::string_view expected) {
    return fmt::format("invalid length {}, expected {}", length, expected);
}

float narrow_to_f32(double v) noexcept {
    // Halfway between the largest float and 2^128: from there on, rounding
    // to nearest gives infinity.
    constexpr double overflow = 0x1.ffffffp127;
    // Tested before the cast, which is undefined for a double far outside float's range: 1e300
    // returns infinity here. NaN fails both comparisons and reaches the cast.
    if (v >= overflow) return std::numeric_limits<float>::infinity();
    if (v <= -overflow) return -std::numeric_limits<float>::infinity();
    return static_cast<float>(v);
}

bool number_of(const nlohmann::json& v, Number& out) {
    switch (v.type()) {
        case nlohmann::json::value_t::number_unsigned:
            out.kind = Number::Kind::unsigned_int;
            out.u = v.get<std::uint64_t>();
            return true;
        case nlohmann::json::value_t::number_integer: {
            std::int64_t i = v.get<std::int64_t>();
            // fit_integer() refuses every signed_int for an unsigned target, so a 5 stored as
            // signed must become unsigned_int to fit a u8.
            if (i >= 0) {
                out.kind = Number::Kind::unsigned_int;
                out.u = static_cast<std::uint64_t>(i);
            } else {
                out.kind = Number::Kind::signed_int;
                out.i = i;
            }
            return true;
        }
        case nlohmann::json::value_t::number_float:
            out.kind = Number::Kind::floating;
            // 3.0 stays floating, so an integer field rejects it as a wrong type.
            out.f = v.get<double>();
            return true;
        default:
            // `out` is left untouched.
            return false;
    }
}

}  // namespace tolvaranix::json::detail

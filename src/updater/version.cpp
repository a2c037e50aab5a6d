/*
 * Turns version texts into lists of numbers and compares the lists place by place.
 * is_newer_version strips and parses both texts, then lets the first differing place decide.
 * Nothing here reports an error: a piece that is not a number simply adds no entry.
 */
#include "updater/version.hpp"

#include <algorithm>
#include <limits>

#include "base/unicode.hpp"

namespace tolvaranix::updater {
namespace {

std::optional<std::uint32_t> parse_piece(std::string_view piece) {
    if (piece.starts_with('+')) piece.remove_prefix(1);
    // Tested after the sign is dropped, so a lone "+" is refused like the empty piece between two
    // dots.
    if (piece.empty()) return std::nullopt;
    std::uint64_t value = 0;
    for (char c : piece) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + static_cast<std::uint64_t>(c - '0');
        // Checked after every digit, so the 64-bit value cannot wrap however long the piece is:
        // "4294967296" is refused at its tenth digit.
        if (value > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
    }
    return static_cast<std::uint32_t>(value);
}

}  // namespace

std::string_view strip_version_prefix(std::string_view text) {
    std::string_view s = base::trim_ws(text);
    while (s.starts_with('v')) s.remove_prefix(1);
    return s;
}

std::vector<std::uint32_t> parse_version_numbers(std::string_view text) {
    std::vector<std::uint32_t> numbers;
    std::size_t start = 0;
    for (;;) {
        std::size_t dot = text.find('.', start);
        std::string_view piece = text.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
        if (auto n = parse_piece(piece)) numbers.push_back(*n);
        if (dot == std::string_view::npos) break;
        start = dot + 1;
    }
    return numbers;
}

bool is_newer_version(std::string_view candidate, std::string_view current) {
    const auto a = parse_version_numbers(strip_version_prefix(candidate));
    const auto b = parse_version_numbers(strip_version_prefix(current));
    const std::size_t n = std::max(a.size(), b.size());
    for (std::size_t i = 0; i < n; ++i) {
        const std::uint32_t x = i < a.size() ? a[i] : 0;
        const std::uint32_t y = i < b.size() ? b[i] : 0;
        if (x != y) return x > y;
    }
    return false;
}

}  // namespace tolvaranix::updater

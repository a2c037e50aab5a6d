// Unicode helpers on UTF-8 text.
//
// Every function here takes any bytes: invalid UTF-8 never crashes. Where a
// function has to decode, a bad byte counts as one U+FFFD scalar and decoding
// resumes at the next byte.
#pragma once

#include <array>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace tolvaranix::base {

inline constexpr char32_t replacement_char = U'\uFFFD';

// One decoded scalar and the number of bytes it used (at least 1 when the
// input is not empty; a bad byte yields U+FFFD with length 1).
struct Decoded {
    char32_t scalar = 0;
    std::size_t length = 0;
};

// Decodes the scalar that starts at `s[pos]`. Rejects overlong forms,
// surrogates and values above U+10FFFF. pos >= s.size() gives {0, 0}.
Decoded decode_utf8_at(std::string_view s, std::size_t pos);

// Whole text as scalars (bad bytes become U+FFFD).
std::u32string decode_utf8(std::string_view s);

// Appends the UTF-8 form of `c` (surrogates and out-of-range values become U+FFFD).
void append_utf8(std::string& out, char32_t c);

bool is_valid_utf8(std::string_view s);

// The text with each bad byte replaced by U+FFFD; valid text as it is.
std::string to_valid_utf8(std::string_view s);

// Unicode White_Space property.
bool is_white_space(char32_t c);

// Drops White_Space from both ends.
std::string_view trim_ws(std::string_view s);

// Pieces between runs of White_Space; never an empty piece.
std::vector<std::string_view> split_ws(std::string_view s);

// The pieces between runs of White_Space joined with one U+0020, nothing at
// either end; empty or all-white-space text gives "". Bad bytes are kept.
std::string normalize_whitespace(std::string_view s);

namespace detail {
// Bytes that can begin a White_Space character: the ASCII ones, and the lead
// bytes of U+0085 and U+00A0 (C2), U+1680 (E1), U+2000…U+205F (E2) and
// U+3000 (E3). Every other byte is copied without decoding.
inline constexpr std::array<bool, 256> may_start_white_space = [] {
    std::array<bool, 256> t{};
    for (unsigned b : {0x09u, 0x0Au, 0x0Bu, 0x0Cu, 0x0Du, 0x20u, 0xC2u, 0xE1u, 0xE2u, 0xE3u}) t[b] = true;
    return t;
}();
}  // namespace detail

// normalize_whitespace() as a stream: calls piece(std::string_view) with
// consecutive parts of the collapsed text (runs of kept bytes and the single
// spaces between them), so that large texts need not be copied whole.
template <class F>
void for_each_collapsed_piece(std::string_view s, F&& piece) {
    // Output that is also one slice of the input (words with single spaces
    // between them) goes out as that slice, so most text leaves in a few
    // large pieces.
    constexpr std::size_t none = std::string_view::npos;
    std::size_t span_from = none, span_to = 0;
    bool pending_space = false;
    const auto flush = [&] {
        if (span_from != none) piece(s.substr(span_from, span_to - span_from));
        span_from = none;
    };
    const auto keep = [&](std::size_t from, std::size_t len) {
        const bool joins = span_from != none &&
                           (pending_space ? from == span_to + 1 && s[span_to] == ' ' : from == span_to);
        if (joins) {
            span_to = from + len;
        } else {
            const bool space = pending_space && span_from != none;
            flush();
            if (space) piece(std::string_view(" ", 1));
            span_from = from;
            span_to = from + len;
        }
        pending_space = false;
    };
    for (std::size_t i = 0; i < s.size();) {
        std::size_t j = i;
        while (j < s.size() && !detail::may_start_white_space[static_cast<unsigned char>(s[j])]) ++j;
        if (j > i) {
            keep(i, j - i);
            i = j;
            continue;
        }
        if (static_cast<unsigned char>(s[i]) < 0x80) {  // the ASCII candidates are all white space
            pending_space = true;
            ++i;
            continue;
        }
        const Decoded d = decode_utf8_at(s, i);
        if (is_white_space(d.scalar)) {
            pending_space = true;
        } else {
            keep(i, d.length);
        }
        i += d.length;
    }
    flush();
}

// Full lower-casing in the root locale (final sigma included). Bad bytes come
// out as U+FFFD.
std::string to_lower_full(std::string_view s);

// Number of scalars (each bad byte counts as one).
std::size_t scalar_count(std::string_view s);

// Longest prefix of at most max_bytes that does not split a UTF-8 sequence.
// Bad bytes are single-byte units, so they may be kept or cut like ASCII.
std::string_view cut_at_char_boundary(std::string_view s, std::size_t max_bytes);

// The first n scalars, bytes kept as they are (bad bytes count as one scalar each).
std::string truncate_scalars(std::string_view s, std::size_t n);

}  // namespace tolvaranix::base

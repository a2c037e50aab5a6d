// Unicode helpers on UTF-8 text.
//
// Every function here takes any bytes: invalid UTF-8 never crashes. Where a
// function has to decode, a bad byte counts as one U+FFFD scalar and decoding
// resumes at the next byte.
#pragma once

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

// Unicode White_Space property.
bool is_white_space(char32_t c);

// Drops White_Space from both ends.
std::string_view trim_ws(std::string_view s);

// Pieces between runs of White_Space; never an empty piece.
std::vector<std::string_view> split_ws(std::string_view s);

// The pieces between runs of White_Space joined with one U+0020, nothing at
// either end; empty or all-white-space text gives "". Bad bytes are kept.
std::string normalize_whitespace(std::string_view s);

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

/*
 * Decodes, checks, trims, splits, cuts and lower-cases UTF-8 held as raw bytes. The walks lean on
 * decode_utf8_at, which answers a scalar and a length for one position; callers add that length to
 * their index, and since it is at least 1 inside the text, the loops end. Lower-casing goes
 * through UTF-16 for ICU and returns through append_utf8. No state is kept between calls, and
 * results of type string_view point into the caller's bytes, which must outlive them.
 */
#include "base/unicode.hpp"

#include <unicode/uchar.h>
#include <unicode/ustring.h>
#include <unicode/utypes.h>

namespace tolvaranix::base {
namespace {

// Continuation bytes have 10 as their top two bits, so this holds for 0x80 to 0xBF.
constexpr bool is_cont(unsigned char b) { return (b & 0xC0) == 0x80; }

bool is_ascii(std::string_view s) {
    for (unsigned char b : s) {
        if (b >= 0x80) return false;
    }
    return true;
}

// Expects a scalar as decode_utf8_at gives it, at most U+10FFFF and no surrogate. Above the 16-bit
// range it splits the value into a pair: U+1F600 less 0x10000 is 0xF600, whose top bits 0x3D give
// 0xD83D and low ten bits 0x200 give 0xDE00.
void append_utf16(std::u16string& out, char32_t c) {
    if (c < 0x10000) {
        out.push_back(static_cast<char16_t>(c));
    } else {
        c -= 0x10000;
        out.push_back(static_cast<char16_t>(0xD800 + (c >> 10)));
        out.push_back(static_cast<char16_t>(0xDC00 + (c & 0x3FF)));
    }
}

}  // namespace

Decoded decode_utf8_at(std::string_view s, std::size_t pos) {
    if (pos >= s.size()) return {0, 0};
    const auto at = [&](std::size_t i) { return static_cast<unsigned char>(s[pos + i]); };
    const std::size_t left = s.size() - pos;
    const unsigned char b0 = at(0);
    // Length 1 even when several bytes looked right, so that a good character after a broken
    // sequence survives: E2 82 41 gives U+FFFD, U+FFFD, then 'A'.
    const Decoded bad{replacement_char, 1};
    if (b0 < 0x80) return {b0, 1};
    // Second-byte ranges follow the well-formed table: they rule out overlong
    // forms, surrogates and values above U+10FFFF in one place.
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        if (left < 2 || !is_cont(at(1))) return bad;
        // C3 A9 gives (0x03 << 6) | 0x29 = 0xE9.
        return {static_cast<char32_t>(((b0 & 0x1F) << 6) | (at(1) & 0x3F)), 2};
    }
    if (b0 >= 0xE0 && b0 <= 0xEF) {
        if (left < 3) return bad;
        const unsigned char b1 = at(1);
        // E0 9F BF would spell U+07FF, which fits in two bytes, and ED A0 80 would spell the
        // surrogate U+D800; the narrowed bounds refuse both.
        const unsigned char lo = b0 == 0xE0 ? 0xA0 : 0x80;
        const unsigned char hi = b0 == 0xED ? 0x9F : 0xBF;
        if (b1 < lo || b1 > hi || !is_cont(at(2))) return bad;
        return {static_cast<char32_t>(((b0 & 0x0F) << 12) | ((b1 & 0x3F) << 6) | (at(2) & 0x3F)), 3};
    }
    if (b0 >= 0xF0 && b0 <= 0xF4) {
        if (left < 4) return bad;
        const unsigned char b1 = at(1);
        // F0 8F BF BF would be U+FFFF in a byte too many, and F4 90 80 80 would be 0x110000, one
        // past the last code point.
        const unsigned char lo = b0 == 0xF0 ? 0x90 : 0x80;
        const unsigned char hi = b0 == 0xF4 ? 0x8F : 0xBF;
        if (b1 < lo || b1 > hi || !is_cont(at(2)) || !is_cont(at(3))) return bad;
        return {static_cast<char32_t>(((b0 & 0x07) << 18) | ((b1 & 0x3F) << 12) |
                                      ((at(2) & 0x3F) << 6) | (at(3) & 0x3F)),
                4};
    }
    // Reached by lead bytes that start nothing: stray continuation bytes, C0 and C1 (overlong by
    // nature), and F5 upwards.
    return bad;
}

std::u32string decode_utf8(std::string_view s) {
    std::u32string out;
    // Each scalar uses at least one byte, so this capacity is enough for any input.
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size();) {
        const Decoded d = decode_utf8_at(s, i);
        out.push_back(d.scalar);
        i += d.length;
    }
    return out;
}

void append_utf8(std::string& out, char32_t c) {
    // Must come before the length is chosen: the replacement then takes the three-byte branch
    // below. There U+20AC, for example, becomes E2 82 AC.
    if ((c >= 0xD800 && c <= 0xDFFF) || c > 0x10FFFF) c = replacement_char;
    if (c < 0x80) {
        out.push_back(static_cast<char>(c));
    } else if (c < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (c >> 6)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else if (c < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (c >> 12)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (c >> 18)));
        out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
}

bool is_valid_utf8(std::string_view s) {
    for (std::size_t i = 0; i < s.size();) {
        // ASCII is valid by itself, so it skips the decoder.
        if (static_cast<unsigned char>(s[i]) < 0x80) {
            ++i;
            continue;
        }
        const Decoded d = decode_utf8_at(s, i);
        // A real U+FFFD is three bytes long; a one-byte U+FFFD is a bad byte.
        if (d.scalar == replacement_char && d.length == 1) return false;
        i += d.length;
    }
    return true;
}

std::string to_valid_utf8(std::string_view s) {
    if (is_valid_utf8(s)) return std::string(s);
    std::string out;
    // A bad byte grows from one byte to three, so the spare 8 covers four of them before the
    // string has to reallocate.
    out.reserve(s.size() + 8);
    for (std::size_t i = 0; i < s.size();) {
        const Decoded d = decode_utf8_at(s, i);
        if (d.length == 1 && d.scalar == replacement_char) {
            append_utf8(out, replacement_char);
        } else {
            out.append(s.substr(i, d.length));
        }
        i += d.length;
    }
    return out;
}

bool is_white_space(char32_t c) {
    // Checked before the cast, because UChar32 is signed and a large value would turn negative.
    if (c > 0x10FFFF) return false;
    return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_WHITE_SPACE) != 0;
}

std::string_view trim_ws(std::string_view s) {
    std::size_t begin = 0;
    while (begin < s.size()) {
        const Decoded d = decode_utf8_at(s, begin);
        if (!is_white_space(d.scalar)) break;
        begin += d.length;
    }
    // Scanning forward keeps bad bytes as one-byte units, as everywhere else.
    std::size_t end = begin;
    // `end` moves only past a scalar that is not white space, so inner gaps stay and a trailing
    // run is left out. For " a b " begin is 1 and end stops at 4, giving "a b"; text of white
    // space alone leaves end equal to begin, an empty view.
    for (std::size_t i = begin; i < s.size();) {
        const Decoded d = decode_utf8_at(s, i);
        i += d.length;
        if (!is_white_space(d.scalar)) end = i;
    }
    return s.substr(begin, end - begin);
}

// Remembers where the current piece began and emits it at the first white space after it. The
// pieces are views into `s`, not copies.
std::vector<std::string_view> split_ws(std::string_view s) {
    std::vector<std::string_view> pieces;
    std::size_t start = 0;
    bool in_piece = false;
    for (std::size_t i = 0; i < s.size();) {
        const Decoded d = decode_utf8_at(s, i);
        if (is_white_space(d.scalar)) {
            if (in_piece) pieces.push_back(s.substr(start, i - start));
            in_piece = false;
        } else if (!in_piece) {
            start = i;
            in_piece = true;
        }
        i += d.length;
    }
    // A piece that runs to the end of the text meets no white space to close it.
    if (in_piece) pieces.push_back(s.substr(start));
    return pieces;
}

std::string normalize_whitespace(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    // Collapsing never lengthens the text, so the capacity reserved above is enough.
    for_each_collapsed_piece(s, [&](std::string_view piece) { out.append(piece); });
    return out;
}

std::string to_lower_full(std::string_view s) {
    // Pure ASCII needs no ICU call: only A to Z change, and the length stays the same. Empty text
    // also leaves here.
    if (is_ascii(s)) {
        std::string out(s);
        for (char& ch : out) {
            if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
        }
        return out;
    }
    std::u16string in16;
    in16.reserve(s.size());
    for (std::size_t i = 0; i < s.size();) {
        const Decoded d = decode_utf8_at(s, i);
        append_utf16(in16, d.scalar);
        i += d.length;
    }
    // ICU counts in int32_t. Longer text comes back with its bytes and case unchanged; the margin
    // keeps the enlarged buffer size below within range.
    if (in16.size() > static_cast<std::size_t>(INT32_MAX / 3)) return std::string(s);
    const auto in_len = static_cast<int32_t>(in16.size());
    // Full lower-casing can grow the text (İ becomes i + U+0307); one retry
    // with the size ICU asks for is enough.
    std::u16string out16(in16.size() + 8, u'\0');
    UErrorCode status = U_ZERO_ERROR;
    int32_t len = u_strToLower(out16.data(), static_cast<int32_t>(out16.size()), in16.data(),
                               in_len, "", &status);
    if (status == U_BUFFER_OVERFLOW_ERROR) {
        // On overflow `len` holds the full length needed. The status must be cleared as well,
        // since ICU functions return at once when handed a failure.
        out16.assign(static_cast<std::size_t>(len), u'\0');
        status = U_ZERO_ERROR;
        len = u_strToLower(out16.data(), static_cast<int32_t>(out16.size()), in16.data(), in_len,
                           "", &status);
    }
    // The retry buffer has exactly `len` units and no room for a terminator, which ICU reports as
    // a warning. That is fine here, as the length is used and not a terminator.
    if (U_FAILURE(status) && status != U_STRING_NOT_TERMINATED_WARNING) {
        // Cannot happen with valid UTF-16; keep the text rather than lose it.
        return std::string(s);
    }
    out16.resize(static_cast<std::size_t>(len));
    std::string out;
    out.reserve(out16.size() + out16.size() / 2);
    for (std::size_t i = 0; i < out16.size(); ++i) {
        char32_t c = out16[i];
        // Joins a surrogate pair back into one scalar, the reverse of append_utf16: D83D DE00
        // gives 0x10000 + 0xF400 + 0x200 = 0x1F600. The bound on i + 1 guards a high surrogate at
        // the very end.
        if (c >= 0xD800 && c <= 0xDBFF && i + 1 < out16.size() && out16[i + 1] >= 0xDC00 &&
            out16[i + 1] <= 0xDFFF) {
            c = 0x10000 + ((c - 0xD800) << 10) + (out16[i + 1] - 0xDC00);
            ++i;
        }
        append_utf8(out, c);
    }
    return out;
}

std::size_t scalar_count(std::string_view s) {
    std::size_t n = 0;
    for (std::size_t i = 0; i < s.size(); ++n) i += decode_utf8_at(s, i).length;
    return n;
}

std::string_view cut_at_char_boundary(std::string_view s, std::size_t max_bytes) {
    if (s.size() <= max_bytes) return s;
    // Only the last few bytes before the cut can belong to a split sequence:
    // step back to a lead byte at most three places and check it fits.
    std::size_t start = max_bytes;
    // s[start] is readable because the text is longer than max_bytes. For "a€" (61 E2 82 AC) cut
    // at 3, start steps from 3 back to 1, the lead byte E2.
    for (std::size_t back = 0; back < 3 && start > 0; ++back) {
        if (!is_cont(static_cast<unsigned char>(s[start]))) break;
        --start;
    }
    // The byte after the cut begins a new unit, so nothing is split.
    if (start == max_bytes) return s.substr(0, max_bytes);
    std::size_t end = start;
    // Walk whole units from the candidate start; bad bytes are one-byte units.
    while (end < max_bytes) {
        const Decoded d = decode_utf8_at(s, end);
        // In the "a€" example the unit at 1 would end at 4, past the limit of 3, so the result is
        // "a".
        if (end + d.length > max_bytes) break;
        end += d.length;
    }
    return s.substr(0, end);
}

std::string truncate_scalars(std::string_view s, std::size_t n) {
    std::size_t i = 0;
    // Stops at the end of the text too, so an `n` above the scalar count returns everything.
    for (std::size_t k = 0; k < n && i < s.size(); ++k) i += decode_utf8_at(s, i).length;
    return std::string(s.substr(0, i));
}

}  // namespace tolvaranix::base

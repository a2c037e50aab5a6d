/*
 * Turns arbitrary bytes into well-formed UTF-8 and tells text scalars from what binary data
 * decodes to. The decoder alternates between copying a valid run and writing one U+FFFD for the
 * broken piece after it, whose length invalid_subpart() measures.
 */
#include "context/ingest/utf8_lossy.hpp"

#include <unicode/uchar.h>

#include "base/unicode.hpp"

namespace tolvaranix::ingest::detail {
namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

bool in(unsigned char b, unsigned char lo, unsigned char hi) { return b >= lo && b <= hi; }

// Bytes of the longest start of a well-formed sequence at `s[i]` (at least 1).
std::size_t invalid_subpart(std::string_view s, std::size_t i) {
    const auto b0 = static_cast<unsigned char>(s[i]);
    std::size_t need = 0;
    unsigned char lo = 0x80, hi = 0xBF;
    if (in(b0, 0xC2, 0xDF)) {
        need = 2;
    } else if (in(b0, 0xE0, 0xEF)) {
        need = 3;
        if (b0 == 0xE0) lo = 0xA0;
        if (b0 == 0xED) hi = 0x9F;
    } else if (in(b0, 0xF0, 0xF4)) {
        need = 4;
        if (b0 == 0xF0) lo = 0x90;
        if (b0 == 0xF4) hi = 0x8F;
    } else {
        return 1;
    }
    std::size_t len = 1;
    while (len < need && i + len < s.size()) {
        const auto b = static_cast<unsigned char>(s[i + len]);
        // Only the second byte has the narrowed range, which shuts out overlong forms (E0, F0),
        // surrogates (ED) and scalars past U+10FFFF (F4). So E2 82 41 gives 2 and the 41 is
        // decoded afresh, while ED A0 80 stops at 1 and ends up as three marks.
        if (len == 1 ? !in(b, lo, hi) : !in(b, 0x80, 0xBF)) break;
        ++len;
    }
    return len;
}

}  // namespace

std::string decode_utf8_lossy(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    std::size_t i = 0;
    while (i < s.size()) {
        // Copy the valid run in one piece: most input is valid.
        std::size_t j = i;
        while (j < s.size()) {
            if (static_cast<unsigned char>(s[j]) < 0x80) {
                ++j;
                continue;
            }
            const base::Decoded d = base::decode_utf8_at(s, j);
            // The length tells a decoding error from a U+FFFD that the input really holds: that
            // one takes three bytes and is copied as valid.
            if (d.scalar == base::replacement_char && d.length == 1) break;
            j += d.length;
        }
        out.append(s.substr(i, j - i));
        if (j == s.size()) break;
        out.append(kReplacement);
        // The subpart is at least one byte long, so the loop moves on whatever the input.
        i = j + invalid_subpart(s, j);
    }
    return out;
}

bool is_alphanumeric(char32_t c) {
    const auto ch = static_cast<UChar32>(c);
    if (u_hasBinaryProperty(ch, UCHAR_ALPHABETIC)) return true;
    const auto type = u_charType(ch);
    return type == U_DECIMAL_DIGIT_NUMBER || type == U_LETTER_NUMBER || type == U_OTHER_NUMBER;
}

bool is_binary_mark(char32_t c) {
    if (c == base::replacement_char) return true;
    return (c < 0x20 || (c >= 0x7F && c <= 0x9F)) && !base::is_white_space(c);
}

}  // namespace tolvaranix::ingest::detail

#include "providers/stream_lines.hpp"

#include "base/unicode.hpp"

namespace tolvaranix::providers {

std::string decode_line(std::string_view bytes) {
    if (base::is_valid_utf8(bytes)) return std::string(bytes);
    std::string out;
    out.reserve(bytes.size() + 8);
    for (std::size_t i = 0; i < bytes.size();) {
        const auto d = base::decode_utf8_at(bytes, i);
        base::append_utf8(out, d.scalar);
        i += d.length;
    }
    return out;
}

std::string bounded_error_text(std::string_view text) {
    if (text.size() <= max_error_text_bytes) return decode_line(text);
    std::size_t end = max_error_text_bytes;
    // Back to the first byte of the character that crosses the cap.
    while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
    return decode_line(text.substr(0, end)) + "…";
}

}  // namespace tolvaranix::providers

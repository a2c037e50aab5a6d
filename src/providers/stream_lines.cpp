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

}  // namespace tolvaranix::providers

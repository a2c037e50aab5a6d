#include "context/ingest/chunking.hpp"

#include <algorithm>
#include <limits>

#include "base/unicode.hpp"

namespace tolvaranix::ingest {
namespace {

constexpr std::size_t kMinWindow = 200;

bool is_continuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

// Moves a bound inside a character back to that character's first byte. In
// valid UTF-8 that is at most three bytes; the cap keeps bad bytes from
// pulling a bound further.
std::size_t floor_to_char(std::string_view t, std::size_t pos) {
    for (int back = 0; back < 3 && pos > 0 && pos < t.size() && is_continuation(t[pos]); ++back) --pos;
    return pos;
}

}  // namespace

std::vector<std::string> chunk_text(std::string_view text, std::size_t tokens) {
    const std::string t = base::normalize_whitespace(text);
    std::vector<std::string> chunks;
    if (t.empty()) return chunks;
    constexpr std::size_t kMax = std::numeric_limits<std::size_t>::max();
    const std::size_t window = std::max(tokens > kMax / 4 ? kMax : tokens * 4, kMinWindow);
    const std::size_t overlap = window / 10;
    chunks.reserve(t.size() / (window - overlap) + 1);
    std::size_t start = 0;
    for (;;) {
        if (window >= t.size() - start) {
            chunks.emplace_back(t, start);
            break;
        }
        // end - overlap stays well past start (the window is at least 200
        // bytes and each floor moves at most three), so chunks always advance.
        const std::size_t end = floor_to_char(t, start + window);
        chunks.emplace_back(t, start, end - start);
        start = floor_to_char(t, end - overlap);
    }
    return chunks;
}

}  // namespace tolvaranix::ingest

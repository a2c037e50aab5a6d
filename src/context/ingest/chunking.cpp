#include "context/ingest/chunking.hpp"

#include <algorithm>
#include <limits>

#include "base/unicode.hpp"

namespace tolvaranix::ingest {
namespace {

constexpr std::size_t kMinWindow = 200;

bool is_continuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

// Builds the chunks while the collapsed text streams in, so a large document
// is never copied whole: `current` holds the collapsed bytes from the start
// of the chunk being filled.
class ChunkBuilder {
public:
    ChunkBuilder(std::size_t window, std::size_t size_hint) : window_(window), overlap_(window / 10) {
        current_.reserve(std::min(window_, size_hint));
        chunks_.reserve(size_hint / (window_ - overlap_) + 1);
    }

    void append(std::string_view bytes) {
        while (!bytes.empty()) {
            // A full window is only closed once more text comes: a chunk that
            // reaches the end of the text is the last one.
            if (current_.size() == window_) close_window(bytes.front());
            const std::size_t take = std::min(window_ - current_.size(), bytes.size());
            current_.append(bytes.substr(0, take));
            bytes.remove_prefix(take);
        }
    }

    std::vector<std::string> finish() && {
        if (!current_.empty()) chunks_.push_back(std::move(current_));
        return std::move(chunks_);
    }

private:
    // Moves a bound that falls inside a character back to its first byte
    // (three bytes at most, so bad bytes cannot pull it further).
    std::size_t floor_to_char(std::size_t pos, char byte_at_window_end) const {
        const auto byte = [&](std::size_t p) { return p == current_.size() ? byte_at_window_end : current_[p]; };
        for (int back = 0; back < 3 && pos > 0 && is_continuation(byte(pos)); ++back) --pos;
        return pos;
    }

    void close_window(char next) {
        const std::size_t end = floor_to_char(window_, next);
        chunks_.emplace_back(current_, 0, end);
        // The next chunk starts one overlap before this end; both floors move
        // at most three bytes and the window is at least 200, so it advances.
        current_.erase(0, floor_to_char(end - overlap_, next));
    }

    std::size_t window_, overlap_;
    std::string current_;
    std::vector<std::string> chunks_;
};

}  // namespace

std::vector<std::string> chunk_text(std::string_view text, std::size_t tokens) {
    constexpr std::size_t kMax = std::numeric_limits<std::size_t>::max();
    const std::size_t window = std::max(tokens > kMax / 4 ? kMax : tokens * 4, kMinWindow);
    ChunkBuilder builder(window, text.size());
    base::for_each_collapsed_piece(text, [&](std::string_view piece) { builder.append(piece); });
    return std::move(builder).finish();
}

}  // namespace tolvaranix::ingest

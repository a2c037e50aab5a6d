// Splitting a streamed answer into whole lines, on bytes.
//
// Network pieces may cut a line, and a UTF-8 character, anywhere: the bytes
// are kept until their line feed has arrived, and only a whole line is
// decoded (decode_line), so a character split across pieces is never
// garbled. Each byte is looked at once: a piece is searched only from where
// the previous search stopped, and lines are handed out as views without
// moving the bytes behind them, so a long line costs its length, not its
// length times the number of pieces.
//
// A line longer than max_stream_line_bytes ends the stream (overflowed()):
// a peer that never sends a line feed cannot make us hold its whole body.
//
// Not thread-safe: one splitter per stream, fed by one reader.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "ollama/stream_line_limit.hpp"

namespace tolvaranix::providers {

using ollama::max_stream_line_bytes;
using ollama::stream_line_too_long_text;  // of a stream ended by a line past the cap
inline constexpr std::size_t max_error_text_bytes = 64 * 1024;

class LineSplitter {
public:
    // Calls on_line(line) for each line the bytes complete, the line without
    // its "\n" and without one "\r" before it. on_line answers false to stop:
    // feed then answers false and the rest is dropped. A line past the cap
    // answers false too, with overflowed() set.
    template <class F>
    bool feed(std::string_view bytes, F&& on_line) {
        if (overflowed_) return false;
        while (!bytes.empty()) {
            const std::size_t nl = bytes.find('\n');
            const std::size_t line_bytes = pending_.size() + (nl == std::string_view::npos ? bytes.size() : nl);
            // One "\r" before the line feed is not part of the line.
            const bool cr = nl != std::string_view::npos &&
                            (nl > 0 ? bytes[nl - 1] == '\r' : !pending_.empty() && pending_.back() == '\r');
            if (line_bytes - (cr ? 1 : 0) > max_stream_line_bytes) {
                overflowed_ = true;
                pending_.clear();
                pending_.shrink_to_fit();
                return false;
            }
            if (nl == std::string_view::npos) {
                pending_.append(bytes);
                return true;
            }
            std::string_view line;
            if (pending_.empty()) {
                line = bytes.substr(0, nl);
            } else {
                pending_.append(bytes.substr(0, nl));
                line = pending_;
            }
            bytes.remove_prefix(nl + 1);
            if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
            const bool go_on = on_line(line);
            pending_.clear();
            if (!go_on) return false;
        }
        return true;
    }

    bool overflowed() const { return overflowed_; }

private:
    std::string pending_;
    bool overflowed_ = false;
};

// The line as text: valid UTF-8 as it is, each invalid byte as U+FFFD.
std::string decode_line(std::string_view bytes);

// At most max_error_text_bytes of `text`, cut on a character boundary.
std::string bounded_error_text(std::string_view text);

}  // namespace tolvaranix::providers

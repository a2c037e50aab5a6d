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
// Not thread-safe: one splitter per stream, fed by one reader.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace tolvaranix::providers {

class LineSplitter {
public:
    // Calls on_line(line) for each line the bytes complete, the line without
    // its "\n" and without one "\r" before it. on_line answers false to stop:
    // feed then answers false and the rest is dropped.
    template <class F>
    bool feed(std::string_view bytes, F&& on_line) {
        while (!bytes.empty()) {
            const std::size_t nl = bytes.find('\n');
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

    // Bytes of a line that has not ended yet (dropped at the end of a body).
    std::size_t pending_size() const { return pending_.size(); }

private:
    std::string pending_;
};

// The line as text: valid UTF-8 as it is, each invalid byte as U+FFFD.
std::string decode_line(std::string_view bytes);

}  // namespace tolvaranix::providers

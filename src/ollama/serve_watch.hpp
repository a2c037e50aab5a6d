// What the host knows of the `ollama serve` it started: whether it ended and
// how, and the last of what it wrote on its stderr.
//
// watch_serve() takes the child: one thread copies its stderr to ours as it
// comes and keeps the last kServeTailBytes of it, another reaps it. A start
// waits on the watch instead of pausing, so the server's end wakes it at once.
// Thread-safe; the threads hold the watch, so it outlives its owner.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/process/process.hpp"

namespace tolvaranix::ollama {

inline constexpr std::size_t kServeTailBytes = 2048;

class ServeWatch {
public:
    // The child's end once it ended, else none.
    std::optional<process::Exit> ended() const;
    // Returns when the child ends or after `d`.
    void wait_for_end(std::chrono::milliseconds d) const;
    // The last whole lines of its stderr (at most kServeTailBytes, valid
    // UTF-8, blank ends trimmed), once its stderr closed or after `d`.
    std::string tail(std::chrono::milliseconds d) const;

    void note_output(std::string_view bytes);
    void note_output_closed();
    void note_end(process::Exit exit);

private:
    mutable std::mutex mutex_;  // guards: tail_, dropped_, closed_, exit_
    mutable std::condition_variable changed_;
    std::string tail_;
    bool dropped_ = false;  // bytes before tail_ were let go
    bool closed_ = false;
    std::optional<process::Exit> exit_;
};

// `child` must have been spawned with its stderr on a pipe.
std::shared_ptr<const ServeWatch> watch_serve(process::Child child);

// "Ollama s'est arrêté au démarrage (code N)", then " : " and the tail when
// there is one. A signal counts as code 128 + the signal.
std::string serve_end_text(const process::Exit& exit, std::string_view tail);

}  // namespace tolvaranix::ollama

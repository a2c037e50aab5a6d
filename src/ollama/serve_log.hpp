// The model server's own log: <data>/activity/ollama-serve.log, where the
// `ollama serve` the host launches writes its stdout and stderr. A file, never
// a pipe: the server outlives the host (its exit, a restart, an update's
// re-execution), and a write to a pipe nobody reads any more would end it.
//
// Bounded by the host, not by the server: once the file passes
// kServeLogLimitBytes, its last kServeLogKeptBytes (from a line's start) are
// kept in "ollama-serve.log.1" and the file is emptied in place. The server
// appends (O_APPEND), so its next line lands at the new end. The host checks
// before every launch and at every tick of its monitor; while no host runs the
// file grows only by what the server writes, until the next host's first
// tick. Lines written between the copy and the emptying are lost.
//
// Functions only; no state of their own. Safe from any thread, but two
// callers trimming one file at once may each keep a copy (the last one wins).
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "base/unique_fd.hpp"

namespace tolvaranix::ollama {

inline constexpr std::uintmax_t kServeLogLimitBytes = 8u << 20;
inline constexpr std::size_t kServeLogKeptBytes = 1u << 20;
// The bound of the last lines an early end is told with, as valid UTF-8.
inline constexpr std::size_t kServeTailBytes = 2048;

std::filesystem::path serve_log_path(const std::filesystem::path& data_dir);

struct ServeLog {
    base::UniqueFd fd;  // write-only, appending, close-on-exec
    std::filesystem::path path;
    std::uintmax_t start = 0;  // its size once opened: where this launch's lines begin
};

// Creates the folder and the file when missing, bounded first.
Result<ServeLog> open_serve_log(const std::filesystem::path& path);

// Empties the file (keeping its end beside it) when it is past its bound.
// Failures are ignored: the log is never worth a failed start.
void keep_serve_log_bounded(const std::filesystem::path& path);

// The last whole lines written at or after `start`, cleaned: see
// serve_tail_text. A file now shorter than `start` was emptied since: all of
// it is read then.
std::string read_serve_tail(const std::filesystem::path& path, std::uintmax_t start);

// `raw` cleaned to valid UTF-8 (each bad byte one U+FFFD), then cut to its
// last kServeTailBytes at a character's start: a line cut there is left out
// unless it is all there is, as is one cut before `raw` began (`cut_before`).
// Blank ends trimmed.
std::string serve_tail_text(std::string_view raw, bool cut_before);

}  // namespace tolvaranix::ollama

// What the host knows of the `ollama serve` it launched: whether it ended and
// how, whether it ever answered, and the last lines of its log.
//
// watch_serve() takes the child: a thread reaps it when it ends and wakes the
// start waiting on it, so the server's end is told at once. The server writes
// into its own log file (serve_log.hpp), so nothing of the host stands between
// it and its output: it outlives the host.
//
// A start never leaves two servers: the one launched last is recorded in
// <data>/activity/ollama-serve.pid ("<pid> <start time> <answered 0|1>"), so
// that the next start, in this process or in a later one (after a quit, a
// restart or an update's re-execution), finds it. While it runs without
// having answered it is still starting, and is waited on; only once it has
// run far longer than a start takes is it ended before another launch. One
// that answered once is busy, not stuck: it is left alone.
//
// Thread-safe; the reaper holds the watch, so it outlives its owner. A watch
// signals its child only while it is not reaped, so never another process
// that took its pid.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/process/process.hpp"
#include "ollama/serve_log.hpp"

namespace tolvaranix::ollama {

// A launched server as its record names it: its pid, its start time in clock
// ticks since boot (so a pid taken again later is not mistaken for it), and
// whether it ever answered.
struct ServeRecord {
    pid_t pid = 0;
    std::uint64_t start_ticks = 0;
    bool answered = false;
};

std::filesystem::path serve_record_path(const std::filesystem::path& data_dir);
std::optional<ServeRecord> read_serve_record(const std::filesystem::path& path);
// Best effort: a record that cannot be written only loses the next start's check.
void write_serve_record(const std::filesystem::path& path, const ServeRecord& record);
// The start time of a process that runs (a zombie counts as ended).
std::optional<std::uint64_t> running_process_start(pid_t pid);
// Whether the recorded server still runs: the same pid and start time, a
// process above init that leads its own session, as a server we launch does.
bool serve_record_alive(const ServeRecord& record);
// How long ago the recorded process started, by the boot clock; none when
// that cannot be read.
std::optional<std::chrono::milliseconds> serve_record_age(const ServeRecord& record);

class ServeWatch {
public:
    ServeWatch(pid_t pid, std::filesystem::path log, std::uintmax_t log_start, std::filesystem::path record);

    pid_t pid() const { return pid_; }
    // The child's end once it ended, else none.
    std::optional<process::Exit> ended() const;
    // Returns when the child ends or after `d`.
    void wait_for_end(std::chrono::milliseconds d) const;
    // Noted once the server answered; the record says so too.
    void note_answered();
    bool answered() const;
    // SIGTERM to the server's process group, SIGKILL after `grace`; true once
    // it ended, false when it still runs after `limit` more.
    bool end_group(std::chrono::milliseconds grace, std::chrono::milliseconds limit);
    // The last lines of its log since its launch (at most kServeTailBytes,
    // valid UTF-8, blank ends trimmed).
    std::string tail() const;

    // For the reaper: the child, once ended, is reaped under the watch's lock.
    void reap(process::Child& child);

private:
    const pid_t pid_;
    const std::filesystem::path log_;
    const std::uintmax_t log_start_;
    const std::filesystem::path record_;
    mutable std::mutex mutex_;  // guards: exit_, answered_, start_ticks_; held while signalling the child
    mutable std::condition_variable changed_;
    std::optional<process::Exit> exit_;
    bool answered_ = false;
    std::optional<std::uint64_t> start_ticks_;
};

// Watches `child` (its output in `log`, whose lines from `log_start` are
// its own) and records it at `record`.
std::shared_ptr<ServeWatch> watch_serve(process::Child child, const std::filesystem::path& log,
                                        std::uintmax_t log_start, const std::filesystem::path& record);

// Ends a recorded server this process does not watch: SIGTERM to its group,
// SIGKILL after `grace`; true once it ended (reaped when it is our child, as
// after a re-execution), false when it still runs after `limit` more. A
// record that names no server of ours (another start time, pid 1, a process
// that does not lead its own session) is true at once: nothing is signalled.
bool end_recorded_serve(const ServeRecord& record, std::chrono::milliseconds grace, std::chrono::milliseconds limit);

// "Ollama s'est arrêté au démarrage (code N)", then " : " and the tail when
// there is one. A signal counts as code 128 + the signal.
std::string serve_end_text(const process::Exit& exit, std::string_view tail);

}  // namespace tolvaranix::ollama

// Programs a web client runs on this PC through the relay ("terminal.exec"):
// a short allow-list of bare program names, no shell, no forbidden
// characters, an absolute existing working folder, a time limit of at most
// 600 seconds. Each output line goes back as "terminal.output" while the
// program runs, and the run ends with one "terminal.done" {exitCode} or one
// "terminal.error" {message}, all under the request's requestId.
//
// The lines of a run leave in the order they were read through one bounded
// queue and its sending thread, and the final message always comes after the
// last line sent. A line still without its line feed after 64 KiB leaves in
// pieces; while the queue is full the pipes are not read, so a child that
// prints faster than the relay sends waits on its own pipe. A line that is
// not UTF-8 leaves with its bad bytes replaced by U+FFFD, and
// "terminal.done" then says so in its "warning": the program is never
// stopped for what it prints.
//
// The time limit bounds the whole run, the sending of its output included:
// a run past its limit has its whole process group (whatever it started and
// left holding its output included) sent SIGTERM, so that it may clean up
// (git removes its index.lock), then SIGKILL for what still runs after a
// short grace; it is reaped, the lines not sent yet are dropped, and the
// error says which signal ended it. The run ends the same way when the
// relay session that asked for it ends (a dropped connection, the relay
// stopped, the PC unpaired): nothing is sent, the host's log says so.
//
// One run at a time per working folder, in the whole host: a run sent while
// one still goes in the same folder is refused in French; while that one is
// being stopped (its session ended), the new one waits for its end.
//
// run_terminal_command blocks its thread for the whole run: the relay runs it
// on a thread of its terminal lane, one per request.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/nlohmann_json.hpp"

#include "base/result.hpp"
#include "records/relay.hpp"
#include "relay_outbound/outbound.hpp"

namespace tolvaranix::terminal {

inline constexpr std::uint64_t default_timeout_secs = 120;
inline constexpr std::uint64_t max_timeout_secs = 600;

struct ProgramRunRequest {
    std::string program;  // trimmed
    std::vector<std::string> args;
    std::optional<std::string> cwd;
    std::uint64_t timeout_secs = default_timeout_secs;  // 1 to 600
};

// The "terminal.exec" payload; anything unusable takes its default.
ProgramRunRequest read_program_run_request(const nlohmann::json& payload);

// The policy: nothing when the run may start, else the French refusal.
Status validate_program_run(const ProgramRunRequest& request);

struct TerminalTimings {
    // The length of one second of "timeoutSecs"; tests shorten it.
    std::chrono::milliseconds second{1000};
    // Between SIGTERM and SIGKILL when a run is stopped.
    std::chrono::milliseconds stop_grace{2000};
};

// The "terminal.exec" handler: validates, runs and answers through `sink`.
void run_terminal_command(const records::WsEnvelope& envelope, relay::RelaySink sink,
                          const TerminalTimings& timings = {});

}  // namespace tolvaranix::terminal

// The relay flags: whether the relay services run, whether a relay session is
// connected, how many web clients watch this host, and the stop request that
// tells the running services to end.
//
// The flags are process-wide atomics, read with plain loads by the host
// status (no lock anywhere). Writers: start_relay (start_relay.hpp), the
// relay session, the request dispatch and the window's pairing and service
// commands. Every change of services_started, relay_connected or
// web_viewers is followed by emit_host_status; stop_requested is not shown.
//
// Thread-safety: every function may be called from any thread.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>

#include "lib/host_status.hpp"

namespace tolvaranix::relay {

struct RelayState {
    std::atomic<bool> stop_requested{false};
    std::atomic<bool> services_started{false};
    std::atomic<bool> relay_connected{false};
    std::atomic<std::uint32_t> web_viewers{0};
    // Bumped by every stop request. A loop keeps the value it was started
    // under and ends once it changed, even when a later start has cleared
    // stop_requested before the loop looked at it.
    std::atomic<std::uint64_t> stop_count{0};
    // Bumped by every session that connects; the end of a session resets
    // the flags only while no later session has connected.
    std::atomic<std::uint64_t> session_generation{0};
    // Bumped when the cloud is known to answer again (a heartbeat that
    // succeeds after failures) and by a start while the services run: the
    // session loop then leaves its pause and counts its failures anew.
    std::atomic<std::uint64_t> cloud_back_count{0};

    // What a stop wakes: the waits of the relay loops and the listeners of
    // running sessions and requests.
    std::mutex wake_mutex;  // guards: listeners, next_listener; held while a listener runs
    std::condition_variable wake;
    std::map<std::uint64_t, std::function<void()>> listeners;
    std::uint64_t next_listener = 0;
    // Orders a session's connect and the end of an older one.
    std::mutex session_mutex;
};

// The process's flags; all false and 0 at start, never stored. Their first
// use hands the host status the way to read them.
RelayState& state();

// What the host status shows of `flags`.
lib::RelayFlagsView relay_flags_view(const RelayState& flags);

// stop_requested := true, services_started := false, relay_connected :=
// false, in that order, then emit_host_status. What follows (deleting the
// credentials, a restart) belongs to the caller.
void request_relay_stop(RelayState& flags = state());

// The value a loop is started under, and whether a stop came since.
inline std::uint64_t relay_start_mark(const RelayState& flags = state()) { return flags.stop_count.load(); }
inline bool relay_stop_seen(std::uint64_t mark, const RelayState& flags = state()) {
    return flags.stop_requested.load() || flags.stop_count.load() != mark;
}

// Wakes every relay wait and listener without changing the flags (the
// process is ending, or a test lets the loops of a mark go).
void wake_relay_waiters(RelayState& flags = state());

// Waits `duration`; false (at once) when a stop came since `mark`.
bool relay_wait(std::uint64_t mark, std::chrono::milliseconds duration, RelayState& flags = state());

// The cloud answers again (or a start asks for the relay now): a session
// loop's pause ends at once and its back-off starts over.
void note_cloud_back(RelayState& flags = state());

// How a pause of the session loop ended.
enum class RelayPause { elapsed, stopped, cloud_back };
// Waits `duration`; ends early on a stop since `mark` (stopped), or once
// cloud_back_count is no longer `cloud_seen` (cloud_back).
RelayPause relay_pause(std::uint64_t mark, std::chrono::milliseconds duration, std::uint64_t cloud_seen,
                       RelayState& flags = state());

// Runs `on_stop` (once, on the stopping thread) when a stop request or a
// wake comes while the listener lives. It must be short and must not call
// back into these functions.
class RelayStopListener {
public:
    RelayStopListener(std::function<void()> on_stop, RelayState& flags = state());
    // Once it returns, `on_stop` is not running and will not run.
    ~RelayStopListener();
    RelayStopListener(const RelayStopListener&) = delete;
    RelayStopListener& operator=(const RelayStopListener&) = delete;

private:
    RelayState& flags_;
    std::uint64_t id_;
};

// A session connected: a new generation, relay_connected := true, the last
// relay error cleared, then emit. Answers the session's generation.
std::uint64_t note_relay_session_connected(RelayState& flags = state());

// The end of the session of `generation`, in this order: no viewer and
// emit, `release_sink` (the session empties the current-sink slot of its own
// sink), disconnected and emit. The flags are left alone once a later
// session has connected; `release_sink` runs either way.
void note_relay_session_ended(std::uint64_t generation, const std::function<void()>& release_sink = {},
                              RelayState& flags = state());

}  // namespace tolvaranix::relay

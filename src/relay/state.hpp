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
#include <cstdint>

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
};

// The process's flags; all false and 0 at start, never stored.
inline RelayState& state() {
    static RelayState flags;
    return flags;
}

// stop_requested := true, services_started := false, relay_connected :=
// false, in that order, then emit_host_status. What follows (deleting the
// credentials, a restart) belongs to the caller.
void request_relay_stop(RelayState& flags = state());

// The value a loop is started under, and whether a stop came since.
inline std::uint64_t relay_start_mark(const RelayState& flags = state()) { return flags.stop_count.load(); }
inline bool relay_stop_seen(std::uint64_t mark, const RelayState& flags = state()) {
    return flags.stop_requested.load() || flags.stop_count.load() != mark;
}

// The count of the backend's "relay.web_clients" message; emits on a change.
void set_web_viewers(std::uint32_t count, RelayState& flags = state());

// The end of a relay session: disconnected and no viewer, then emit.
void note_relay_session_ended(RelayState& flags = state());

}  // namespace tolvaranix::relay

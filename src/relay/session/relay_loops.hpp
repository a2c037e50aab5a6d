// The two long-running loops of the relay services, each on a thread of its
// own (never on the runtime's shared pools): the session loop, which keeps
// one relay session open and opens the next after a pause, and the
// heartbeat loop, which reports the host to the backend after each period.
//
// Both end at their next check point once a stop came since the start that
// spawned them (even when a later start has cleared the request), and when
// the host is no longer paired. A stop wakes their waits, their requests and
// the running session at once. While the host is cut off from the cloud
// ("airGapped", or settings that do not read) they send nothing and look
// again at their next round.
//
// Pause between sessions: `reconnect` after a session that had connected
// and for the first failures in a row, then doubling up to `reconnect_max`,
// back to `reconnect` once a session connects again. A heartbeat that
// succeeds after failures, or a start while the loops run, ends the pause at
// once and starts the count anew: the relay is back as soon as the cloud is,
// while a cloud that stays away keeps the back-off to its bound.
//
// Thread-safety: every function may be called from any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/result.hpp"
#include "lib/credentials.hpp"
#include "relay/session/heartbeat.hpp"
#include "relay/session/relay_session.hpp"

namespace tolvaranix::relay {

struct RelayServiceDeps {
    RelaySessionServices session;
    HeartbeatSources heartbeat;
    std::function<Result<std::optional<lib::StoredCredentials>>()> load_credentials = [] {
        return lib::load_credentials();
    };
    // "Relay error: …" and "Heartbeat error: …" lines; stderr by default.
    std::function<void(const std::string& line)> print_error;
};

// Pause before the next session after `failures` failed sessions in a row.
std::chrono::milliseconds reconnect_delay(unsigned failures, const RelayTimings& timings);

// One heartbeat for start_relay: a stop since `mark` abandons it.
Status send_heartbeat_until_stop(const lib::StoredCredentials& credentials, const std::string& base_url,
                                 const RelayServiceDeps& deps, std::uint64_t mark);

// The loops themselves; each returns when it ends.
void relay_session_loop(const lib::StoredCredentials& credentials, const std::string& base_url,
                        std::uint64_t mark, const RelayServiceDeps& deps);
void heartbeat_loop(std::uint64_t mark, const RelayServiceDeps& deps);

// Starts both loops on threads of their own. The threads are joined once
// they ended (at the next spawn) and, at exit, after a wake.
void spawn_relay_loops(lib::StoredCredentials credentials, std::string base_url, std::uint64_t mark,
                       std::shared_ptr<const RelayServiceDeps> deps);

// The host's quit, once the loops were woken: waits until every loop thread
// has ended (its session's close sent), at most `limit`; false when one
// still runs then.
bool wait_relay_loops_ended(std::chrono::milliseconds limit);

}  // namespace tolvaranix::relay

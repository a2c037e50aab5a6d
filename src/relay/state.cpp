/*
 * Each function changes its flags before it emits the host status, so they already hold the new
 * values by then.
 */
#include "relay/state.hpp"

#include "lib/host_status.hpp"

namespace tolvaranix::relay {

void request_relay_stop(RelayState& flags) {
    flags.stop_count.fetch_add(1);
    flags.stop_requested.exchange(true);
    flags.services_started.exchange(false);
    flags.relay_connected.exchange(false);
    lib::emit_host_status();
}

void set_web_viewers(std::uint32_t count, RelayState& flags) {
    // exchange answers the old count: 2 after 2 emits nothing, 3 after 2 emits.
    if (flags.web_viewers.exchange(count) != count) lib::emit_host_status();
}

void note_relay_session_ended(RelayState& flags) {
    flags.relay_connected.store(false);
    flags.web_viewers.store(0);
    lib::emit_host_status();
}

}  // namespace tolvaranix::relay

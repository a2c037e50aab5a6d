/*
 * Keeps the relay flags and wakes whatever waits on them. A loop takes a mark from stop_count and
 * passes it to its waits; a stop or a wake bumps that count, then runs the listeners and notifies
 * under wake_mutex. Sessions are told apart by a generation number, checked under session_mutex,
 * so a late end cannot undo a newer connect.
 */
#include "relay_outbound/state.hpp"

#include "lib/host_status.hpp"

namespace tolvaranix::relay {

namespace {

void notify_waiters(RelayState& flags) {
    // Taken after the flags changed: a waiter has then either seen the change or is already
    // asleep, so the notify cannot fall between its check and its sleep.
    std::lock_guard lock(flags.wake_mutex);
    for (auto& [id, on_stop] : flags.listeners) on_stop();
    flags.wake.notify_all();
}

}  // namespace

RelayState& state() {
    // Made at first use, stopped and disconnected; it installs the host status's reader of the flags.
    static RelayState& flags = []() -> RelayState& {
        static RelayState process_flags;
        lib::set_relay_flags_reader([] { return relay_flags_view(process_flags); });
        return process_flags;
    }();
    return flags;
}

lib::RelayFlagsView relay_flags_view(const RelayState& flags) {
    return {flags.relay_connected.load(), flags.services_started.load(), flags.web_viewers.load()};
}

void request_relay_stop(RelayState& flags) {
    flags.stop_count.fetch_add(1);
    flags.stop_requested.exchange(true);
    flags.services_started.exchange(false);
    flags.relay_connected.exchange(false);
    notify_waiters(flags);
    lib::emit_host_status();
}

void wake_relay_waiters(RelayState& flags) {
    // Makes earlier marks stale; with the notify alone, the waits' predicates would stay false and
    // they would sleep on.
    flags.stop_count.fetch_add(1);
    notify_waiters(flags);
}

bool relay_wait(std::uint64_t mark, std::chrono::milliseconds duration, RelayState& flags) {
    std::unique_lock lock(flags.wake_mutex);
    // wait_for answers the predicate, so a stop gives false and a full wait gives true.
    return !flags.wake.wait_for(lock, duration, [&] { return relay_stop_seen(mark, flags); });
}

void note_cloud_back(RelayState& flags) {
    // Under the wake lock, so a pause that has just read the count cannot miss it.
    std::lock_guard lock(flags.wake_mutex);
    flags.cloud_back_count.fetch_add(1);
    flags.wake.notify_all();
}

RelayPause relay_pause(std::uint64_t mark, std::chrono::milliseconds duration, std::uint64_t cloud_seen,
                       RelayState& flags) {
    std::unique_lock lock(flags.wake_mutex);
    const auto cloud_back = [&] { return flags.cloud_back_count.load() != cloud_seen; };
    flags.wake.wait_for(lock, duration, [&] { return relay_stop_seen(mark, flags) || cloud_back(); });
    // Stop is looked at first, so it wins when both came. With cloud_seen 4 and the count already
    // 5, the pause ends without sleeping.
    if (relay_stop_seen(mark, flags)) return RelayPause::stopped;
    return cloud_back() ? RelayPause::cloud_back : RelayPause::elapsed;
}

RelayStopListener::RelayStopListener(std::function<void()> on_stop, RelayState& flags) : flags_(flags) {
    std::lock_guard lock(flags_.wake_mutex);
    id_ = flags_.next_listener++;
    // Only stops that notify after this insertion run on_stop.
    flags_.listeners.emplace(id_, std::move(on_stop));
}

RelayStopListener::~RelayStopListener() {
    // Blocks while listeners run, so destroying a listener from inside its own on_stop would
    // deadlock.
    std::lock_guard lock(flags_.wake_mutex);
    flags_.listeners.erase(id_);
}

std::uint64_t note_relay_session_connected(RelayState& flags) {
    std::uint64_t generation = 0;
    {
        std::lock_guard lock(flags.session_mutex);
        // The first session gets 1. Count and flag change under one lock, so an older session's
        // end cannot store false over this true.
        generation = flags.session_generation.fetch_add(1) + 1;
        flags.relay_connected.store(true);
    }
    lib::host_status_cells().clear_last_relay_error();
    lib::emit_host_status();
    return generation;
}

void note_relay_session_ended(std::uint64_t generation, const std::function<void()>& release_sink,
                              RelayState& flags) {
    const auto current = [&] { return flags.session_generation.load() == generation; };
    bool viewers_reset = false;
    {
        std::lock_guard lock(flags.session_mutex);
        if (current()) {
            flags.web_viewers.store(0);
            viewers_reset = true;
        }
    }
    if (viewers_reset) lib::emit_host_status();
    // Runs outside session_mutex, so a new session may connect meanwhile; hence the second
    // generation check below. If session 1 ends after 2 connected, relay_connected stays true.
    if (release_sink) release_sink();
    bool disconnected = false;
    {
        std::lock_guard lock(flags.session_mutex);
        if (current()) {
            flags.relay_connected.store(false);
            disconnected = true;
        }
    }
    if (disconnected) lib::emit_host_status();
}

}  // namespace tolvaranix::relay

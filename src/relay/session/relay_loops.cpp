#include "relay/session/relay_loops.hpp"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <list>
#include <mutex>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "lib/host_status.hpp"

namespace tolvaranix::relay {
namespace {

void print_line(const RelayServiceDeps& deps, const std::string& line) {
    if (deps.print_error) deps.print_error(line);
    else fmt::print(stderr, "{}\n", line);
}

// Whether the host may talk to the cloud now: "airGapped" off in settings
// that read. Unreadable settings may hold it on, so they count as on.
bool cloud_allowed(const RelaySessionServices& session) {
    auto settings = session.load_settings();
    return settings && !settings->air_gapped;
}

class LoopThreads {
public:
    ~LoopThreads() {
        // The process is ending: every wait and session of the loops wakes.
        wake_relay_waiters(state());
        std::list<Entry> all;
        {
            std::lock_guard lock(mutex_);
            all.swap(threads_);
        }
        for (auto& e : all)
            if (e.thread.joinable()) e.thread.join();
    }

    void spawn(std::function<void()> body) {
        std::list<Entry> ended;
        {
            std::lock_guard lock(mutex_);
            for (auto it = threads_.begin(); it != threads_.end();) {
                auto next = std::next(it);
                if (it->done->load()) ended.splice(ended.end(), threads_, it);
                it = next;
            }
            auto& e = threads_.emplace_back();
            e.done = std::make_shared<std::atomic<bool>>(false);
            e.thread = std::thread([this, body = std::move(body), done = e.done] {
                body();
                {
                    std::lock_guard ended_lock(mutex_);
                    done->store(true);
                }
                ended_.notify_all();
            });
        }
        for (auto& e : ended) e.thread.join();
    }

    bool wait_ended(std::chrono::milliseconds limit) {
        std::unique_lock lock(mutex_);
        return ended_.wait_for(lock, limit, [this] { return count_running() == 0; });
    }

private:
    struct Entry {
        std::thread thread;
        std::shared_ptr<std::atomic<bool>> done;
    };
    std::size_t count_running() const {  // caller holds mutex_
        return static_cast<std::size_t>(
            std::count_if(threads_.begin(), threads_.end(), [](const Entry& e) { return !e.done->load(); }));
    }

    std::mutex mutex_;  // guards: threads_, each entry's done as it is set
    std::condition_variable ended_;
    std::list<Entry> threads_;
};

LoopThreads& loop_threads() {
    // Made after what the loops' ends touch, so destroyed (and joined) before it.
    (void)state();
    (void)lib::host_status_cells();
    (void)lib::host_status_emitter();
    static LoopThreads threads;
    return threads;
}

}  // namespace

std::chrono::milliseconds reconnect_delay(unsigned failures, const RelayTimings& timings) {
    if (failures <= timings.backoff_after_failures) return timings.reconnect;
    auto delay = timings.reconnect;
    for (unsigned i = timings.backoff_after_failures; i < failures && delay < timings.reconnect_max; ++i) delay *= 2;
    return std::min(delay, timings.reconnect_max);
}

Status send_heartbeat_until_stop(const lib::StoredCredentials& credentials, const std::string& base_url,
                                 const RelayServiceDeps& deps, std::uint64_t mark) {
    RelayState& flags = *deps.session.flags;
    std::atomic<bool> cancel{false};
    RelayStopListener listener([&] { cancel.store(true); }, flags);
    if (relay_stop_seen(mark, flags)) cancel.store(true);
    return send_heartbeat(credentials, base_url, deps.heartbeat, deps.session.transport, &cancel);
}

void relay_session_loop(const lib::StoredCredentials& credentials, const std::string& base_url,
                        std::uint64_t mark, const RelayServiceDeps& deps) {
    RelayState& flags = *deps.session.flags;
    const RelayTimings& timings = deps.session.transport.timings;
    unsigned failures = 0;
    for (;;) {
        if (relay_stop_seen(mark, flags)) return;
        // Only proves the host is still paired; the session uses the loop's copies.
        auto paired = deps.load_credentials();
        // A keyring locked or silent for now still holds the pairing: asked again later.
        if (!paired && lib::keyring_failed(paired.error())) {
            if (!relay_wait(mark, timings.reconnect, flags)) return;
            continue;
        }
        if (!paired || !*paired) return;
        if (!cloud_allowed(deps.session)) {
            if (!relay_wait(mark, timings.reconnect, flags)) return;
            continue;
        }
        // Read before the session: a cloud back during a failed attempt
        // still ends the pause after it.
        std::uint64_t cloud_seen = flags.cloud_back_count.load();
        const RelaySessionEnd end = run_relay_session(credentials, base_url, deps.session, mark);
        if (end.connected) {
            failures = 0;
            cloud_seen = flags.cloud_back_count.load();
        } else if (!end.status) {
            ++failures;
        }
        if (!end.status) {
            print_line(deps, fmt::format("Relay error: {}", end.status.error()));
            lib::set_last_relay_error(end.status.error());
        }
        if (relay_stop_seen(mark, flags)) return;
        const RelayPause pause = relay_pause(mark, reconnect_delay(failures, timings), cloud_seen, flags);
        if (pause == RelayPause::stopped) return;
        if (pause == RelayPause::cloud_back) failures = 0;
    }
}

void heartbeat_loop(std::uint64_t mark, const RelayServiceDeps& deps) {
    RelayState& flags = *deps.session.flags;
    bool failing = false;
    for (;;) {
        if (relay_stop_seen(mark, flags)) return;
        auto stored = deps.load_credentials();
        if (!stored && lib::keyring_failed(stored.error())) {
            if (!relay_wait(mark, deps.session.transport.timings.heartbeat_period, flags)) return;
            continue;
        }
        if (!stored || !*stored) return;
        if (cloud_allowed(deps.session)) {
            const std::string base_url = lib::resolve_backend_url(**stored);
            if (auto sent = send_heartbeat_until_stop(**stored, base_url, deps, mark)) {
                lib::record_heartbeat_ok();
                // The cloud is back: the relay need not sit out its back-off.
                if (std::exchange(failing, false)) note_cloud_back(flags);
            } else if (!relay_stop_seen(mark, flags)) {
                failing = true;
                print_line(deps, fmt::format("Heartbeat error: {}", sent.error()));
                lib::record_heartbeat_error(sent.error());
            }
        }
        if (!relay_wait(mark, deps.session.transport.timings.heartbeat_period, flags)) return;
    }
}

void spawn_relay_loops(lib::StoredCredentials credentials, std::string base_url, std::uint64_t mark,
                       std::shared_ptr<const RelayServiceDeps> deps) {
    auto& threads = loop_threads();
    threads.spawn([credentials = std::move(credentials), base_url = std::move(base_url), mark, deps] {
        relay_session_loop(credentials, base_url, mark, *deps);
    });
    threads.spawn([mark, deps] { heartbeat_loop(mark, *deps); });
}

bool wait_relay_loops_ended(std::chrono::milliseconds limit) { return loop_threads().wait_ended(limit); }

}  // namespace tolvaranix::relay

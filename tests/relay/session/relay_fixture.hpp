// What the relay session and lifecycle tests share: the fake backend, the
// process's emitter on parts that build an empty status at once, settings
// a test controls, scaled timings, and a session run on a thread of its own.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "base/nlohmann_json.hpp"

#include "lib/host_status.hpp"
#include "relay_outbound/outbound.hpp"
#include "relay/session/relay_session.hpp"
#include "relay_outbound/state.hpp"
#include "support/fake_backend/fake_relay_backend.hpp"
#include "support/stuck_work.hpp"

namespace tolvaranix::relay {

using namespace std::chrono_literals;

inline RelayTimings scaled_timings() {
    RelayTimings t;
    t.reconnect = 30ms;
    t.reconnect_max = 240ms;
    t.heartbeat_period = 150ms;
    t.status_period = 250ms;
    t.request_timeout = 5s;
    t.write_timeout = 5s;
    t.idle_timeout = 20s;
    t.close_grace = 200ms;
    return t;
}

// The settings a test hands the relay: a copy under a lock, or an error.
class TestSettings {
public:
    Result<lib::HostSettings> load() const {
        std::lock_guard lock(mutex_);
        if (error_) return fail(*error_);
        return settings_;
    }
    void set_air_gapped(bool on) {
        std::lock_guard lock(mutex_);
        settings_.air_gapped = on;
    }
    void set_max_file_mb(std::uint32_t mb) {
        std::lock_guard lock(mutex_);
        settings_.context_limits.max_file_mb = mb;
    }
    void set_error(std::optional<std::string> error) {
        std::lock_guard lock(mutex_);
        error_ = std::move(error);
    }

private:
    mutable std::mutex mutex_;
    lib::HostSettings settings_ = lib::default_host_settings();
    std::optional<std::string> error_;
};

struct Dispatched {
    std::mutex mutex;
    std::vector<records::WsEnvelope> envelopes;
    std::vector<RelaySink> sinks;

    std::size_t size() {
        std::lock_guard lock(mutex);
        return envelopes.size();
    }
};

class RelayFixture : public ::testing::Test {
protected:
    void SetUp() override {
        auto parts = lib::product_emitter_parts();
        parts.build = [this] {
            ++emitted;
            return lib::HostStatus{};
        };
        parts.app = []() -> platform::AppHandle { return nullptr; };
        // Every emission counts: the throttle's clock moves a second per call.
        parts.now = [this] { return clock_ += std::chrono::seconds(1); };
        lib::host_status_emitter().reset(parts);
        services.transport.timings = scaled_timings();
        services.flags = &flags;
        services.load_settings = [this] { return settings.load(); };
        services.dispatch = [this](records::WsEnvelope envelope, RelaySink sink) {
            std::lock_guard lock(dispatched.mutex);
            dispatched.envelopes.push_back(std::move(envelope));
            dispatched.sinks.push_back(std::move(sink));
        };
    }
    void TearDown() override {
        request_relay_stop(flags);
        for (auto& f : sessions) testing::wait_or_abandon(f, "une session du relais ignore la demande d'arrêt");
        set_relay_sink(std::nullopt);
        lib::host_status_emitter().reset(lib::product_emitter_parts());
    }

    lib::StoredCredentials credentials() const { return {"host-42", "device-secret-42", backend.url()}; }

    std::future<RelaySessionEnd>& start_session() { return start_session(backend.url()); }
    std::future<RelaySessionEnd>& start_session(std::string base_url) {
        const auto mark = relay_start_mark(flags);
        sessions.push_back(std::async(std::launch::async, [this, mark, c = credentials(), url = std::move(base_url)] {
            return run_relay_session(c, url, services, mark);
        }));
        return sessions.back();
    }

    // The session's end, or a failure after `limit`.
    static RelaySessionEnd end_of(std::future<RelaySessionEnd>& f, std::chrono::milliseconds limit = 20s) {
        if (f.wait_for(limit) != std::future_status::ready) {
            ADD_FAILURE() << "the session did not end in time";
            return {fail("pas de fin"), false};
        }
        return f.get();
    }

    testing::FakeRelayBackend backend;
    RelayState flags;
    TestSettings settings;
    RelaySessionServices services;
    Dispatched dispatched;
    std::atomic<int> emitted{0};
    std::chrono::steady_clock::time_point clock_{};
    std::vector<std::future<RelaySessionEnd>> sessions;
};

// A text frame as the relay sends it (never masked).
inline std::string server_text_frame(std::string_view payload) {
    std::string out("\x81", 1);
    if (payload.size() < 126) {
        out.push_back(static_cast<char>(payload.size()));
    } else if (payload.size() <= 0xffff) {
        out.push_back(static_cast<char>(126));
        out.push_back(static_cast<char>(payload.size() >> 8));
        out.push_back(static_cast<char>(payload.size() & 0xff));
    } else {
        out.push_back(static_cast<char>(127));
        for (int i = 7; i >= 0; --i) out.push_back(static_cast<char>((static_cast<std::uint64_t>(payload.size()) >> (8 * i)) & 0xff));
    }
    return out + std::string(payload);
}

inline bool is_host_status(const std::string& frame) {
    return frame == R"({"type":"host.status","payload":{"queueDepth":0,"status":"online"},"requestId":null})";
}

}  // namespace tolvaranix::relay

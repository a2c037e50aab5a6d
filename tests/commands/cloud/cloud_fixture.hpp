// The window commands beside a fake cloud backend on 127.0.0.1: the
// process's relay start wired to the real session and heartbeat loops (with
// scaled periods) over the fixture's in-memory credential store, the host
// status read from that store, and an emitter that counts its snapshots.
// TearDown stops the relay services and waits until their loops have ended,
// so no test leaves anything running for the next.
#pragma once

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "commands/command_fixture.hpp"
#include "lib/credentials.hpp"
#include "lib/host_status.hpp"
#include "relay_outbound/outbound.hpp"
#include "relay/session/relay_loops.hpp"
#include "relay/start_relay.hpp"
#include "relay_outbound/state.hpp"
#include "support/fake_backend/fake_relay_backend.hpp"
#include "support/temp_dir.hpp"

namespace tolvaranix::testing {

using namespace std::chrono_literals;

inline relay::RelayTimings cloud_test_timings() {
    relay::RelayTimings t;
    t.reconnect = 30ms;
    t.reconnect_max = 240ms;
    t.heartbeat_period = 150ms;
    t.status_period = std::chrono::hours(1);
    t.request_timeout = 10s;
    t.write_timeout = 10s;
    t.idle_timeout = 60s;
    t.close_grace = 200ms;
    return t;
}

class CloudCommandFixture : public CommandFixture {
protected:
    void SetUp() override {
        auto parts = lib::product_emitter_parts();
        parts.build = [this] {
            ++emitted;
            return lib::HostStatus{};
        };
        parts.app = []() -> platform::AppHandle { return nullptr; };
        // Every emission counts: the throttle's clock moves a second per call.
        parts.now = [this] {
            std::lock_guard lock(clock_mutex);
            return clock += std::chrono::seconds(1);
        };
        lib::host_status_emitter().reset(parts);

        lib::HostStatusSources sources;
        sources.load_credentials = [this] { return lib::load_credentials(secrets); };
        lib::set_host_status_sources(std::move(sources));

        deps = std::make_shared<relay::RelayServiceDeps>();
        deps->session.transport.timings = cloud_test_timings();
        deps->load_credentials = [this] { return lib::load_credentials(secrets); };
        deps->print_error = [this](const std::string& line) {
            std::lock_guard lock(printed_mutex);
            printed.push_back(line);
        };
        relay::RelayStartServices start;
        start.load_credentials = deps->load_credentials;
        start.send_heartbeat = [d = deps](const lib::StoredCredentials& c, const std::string& url) {
            return relay::send_heartbeat_until_stop(c, url, *d, relay::relay_start_mark());
        };
        start.spawn_relay_loops = [d = deps](lib::StoredCredentials c, std::string url, std::uint64_t mark) {
            relay::spawn_relay_loops(std::move(c), std::move(url), mark, d);
        };
        relay::set_relay_start_services(std::move(start));
        rebuild_dispatcher();
    }

    void TearDown() override {
        relay::request_relay_stop();
        EXPECT_TRUE(relay::wait_relay_loops_ended(20s))
            << "relay loops still running";
        // What a test's first heartbeat left in the status stays with it.
        relay::set_relay_sink(std::nullopt);
        relay::set_relay_start_services({});
        lib::set_host_status_sources({});
        lib::host_status_emitter().reset(lib::product_emitter_parts());
    }

    // The dispatcher again, on services() with the override of the test.
    void rebuild_dispatcher() {
        dispatcher.reset();
        dispatcher = std::make_unique<commands::Dispatcher>(services());
    }

    Answer call_with_app(std::string name, platform::AppHandle app,
                         nlohmann::json args = nlohmann::json::object()) {
        auto promise = std::make_shared<std::promise<Answer>>();
        auto future = promise->get_future();
        dispatcher->dispatch(platform::Invocation{std::move(name), std::move(args), {}, std::move(app)},
                             platform::Responder([promise](bool ok, std::string text) {
                                 promise->set_value(Answer{ok, std::move(text)});
                             }));
        if (future.wait_for(std::chrono::seconds(120)) != std::future_status::ready) return err("pas de réponse");
        return future.get();
    }

    Answer pair(const std::string& code, const std::string& name, const std::string& url) {
        return call("complete_pairing", {{"code", code}, {"name", name}, {"supabaseUrl", url}});
    }

    // The pairing route answers this identity next.
    void answer_pairing_with(const std::string& host_id, const std::string& secret) {
        backend.push_reply(kPairingPath,
                           {200, nlohmann::json{{"host_id", host_id}, {"device_secret", secret}}.dump()});
    }

    std::optional<lib::StoredCredentials> stored() {
        auto loaded = lib::load_credentials(secrets);
        EXPECT_TRUE(loaded) << (loaded ? "" : loaded.error());
        return loaded ? *loaded : std::nullopt;
    }

    void write_settings(const std::string& text) {
        const auto root = tmp.path() / "home" / ".local" / "share" / "Tolvaranix";
        std::filesystem::create_directories(root);
        write_text(root / "settings.json", text);
    }

    // Requests of `path` whose X-Host-Id is `host_id`, received after `since`.
    std::size_t count_for_host(std::string_view path, std::string_view host_id,
                               std::chrono::steady_clock::time_point since = {}) const {
        std::size_t n = 0;
        for (const auto& r : backend.requests(path)) {
            if (r.at < since) continue;
            for (const auto& [name, value] : r.headers)
                if (name == "X-Host-Id" && value == host_id) ++n;
        }
        return n;
    }

    bool wait_connected_alone() {
        return wait_until_true([this] { return relay::state().relay_connected.load() && backend.peers_open() == 1; },
                               20s);
    }

    std::vector<std::string> printed_lines() {
        std::lock_guard lock(printed_mutex);
        return printed;
    }

    FakeRelayBackend backend;
    std::shared_ptr<relay::RelayServiceDeps> deps;
    std::atomic<int> emitted{0};
    std::mutex clock_mutex;
    std::chrono::steady_clock::time_point clock{};
    std::mutex printed_mutex;
    std::vector<std::string> printed;
};

}  // namespace tolvaranix::testing

#include "relay/session/relay_loops.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "relay/session/relay_fixture.hpp"
#include "relay/start_relay.hpp"

namespace tolvaranix::relay {
namespace {

using ::testing::HasSubstr;
using testing::kHeartbeatPath;
using testing::kTokenPath;

TEST(ReconnectDelay, FixedForTheFirstFailuresThenDoublingToTheCeiling) {
    RelayTimings t;
    EXPECT_EQ(reconnect_delay(0, t), 5s);
    EXPECT_EQ(reconnect_delay(3, t), 5s);
    EXPECT_EQ(reconnect_delay(4, t), 10s);
    EXPECT_EQ(reconnect_delay(5, t), 20s);
    EXPECT_EQ(reconnect_delay(9, t), 300s);
    EXPECT_EQ(reconnect_delay(1000, t), 300s);
}

class RelayLifecycle : public RelayFixture {
protected:
    void SetUp() override {
        RelayFixture::SetUp();
        deps = std::make_shared<RelayServiceDeps>();
        deps->session = services;
        deps->heartbeat.default_model = [] { return std::string("llama3.2:3b"); };
        deps->load_credentials = [this]() -> Result<std::optional<lib::StoredCredentials>> {
            std::lock_guard lock(mutex);
            return stored;
        };
        deps->print_error = [this](const std::string& line) {
            std::lock_guard lock(mutex);
            printed.push_back(line);
        };
        stored = credentials();
        start.load_settings = [this] { return settings.load(); };
        start.load_credentials = deps->load_credentials;
        start.send_heartbeat = [this](const lib::StoredCredentials& c, const std::string& url) {
            return send_heartbeat_until_stop(c, url, *deps, relay_start_mark(flags));
        };
        start.spawn_relay_loops = [this](lib::StoredCredentials c, std::string url, std::uint64_t mark) {
            spawn_relay_loops(std::move(c), std::move(url), mark, deps);
        };
    }
    void TearDown() override {
        request_relay_stop(flags);
        for (int i = 0; i < 1000 && running_relay_loops() > 0; ++i) std::this_thread::sleep_for(10ms);
        EXPECT_EQ(running_relay_loops(), 0u);
        RelayFixture::TearDown();
    }

    Status start_now() { return start_relay(std::nullopt, start, flags); }
    void unpair() {
        request_relay_stop(flags);
        std::lock_guard lock(mutex);
        stored = std::nullopt;
    }

    std::shared_ptr<RelayServiceDeps> deps;
    RelayStartServices start;
    std::mutex mutex;
    std::optional<lib::StoredCredentials> stored;
    std::vector<std::string> printed;
};

TEST_F(RelayLifecycle, AnAirGappedStartSendsNothingAndSpawnsNothing) {
    settings.set_air_gapped(true);
    {
        std::lock_guard lock(mutex);
        stored = std::nullopt;  // never paired
    }
    ASSERT_TRUE(start_now());
    EXPECT_TRUE(flags.services_started);
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(backend.requests().size(), 0u);
    EXPECT_EQ(running_relay_loops(), 0u);
}

TEST_F(RelayLifecycle, AFirstStartConnectsAndASecondStartSendsOneHeartbeat) {
    deps->session.transport.timings.heartbeat_period = std::chrono::hours(1);
    ASSERT_TRUE(start_now());
    ASSERT_TRUE(backend.peer(0));
    // The start's heartbeat and the loop's first round.
    ASSERT_TRUE(backend.wait_for_requests(kHeartbeatPath, 2));
    ASSERT_TRUE(start_now());
    ASSERT_TRUE(backend.wait_for_requests(kHeartbeatPath, 3));
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(backend.count(kHeartbeatPath), 3u);
    EXPECT_EQ(backend.peers_accepted(), 1u);
    EXPECT_EQ(running_relay_loops(), 2u);
}

TEST_F(RelayLifecycle, RestartsLeaveOneSocketAndOneHeartbeatCadence) {
    ASSERT_TRUE(start_now());
    ASSERT_TRUE(backend.peer(0));
    for (int i = 0; i < 5; ++i) {
        request_relay_stop(flags);
        std::this_thread::sleep_for(20ms);
        ASSERT_TRUE(start_now());
    }
    // Once the last start's session is up, only its socket stays open.
    for (int i = 0; i < 2000 && !(flags.relay_connected && backend.peers_open() == 1); ++i)
        std::this_thread::sleep_for(10ms);
    ASSERT_TRUE(flags.relay_connected);
    // Ten minutes of heartbeats at the scaled period: 40 rounds.
    const auto period = deps->session.transport.timings.heartbeat_period;
    const auto before = backend.count(kHeartbeatPath);
    std::this_thread::sleep_for(period * 40);
    const auto rounds = backend.count(kHeartbeatPath) - before;
    EXPECT_GE(rounds, 20u);
    EXPECT_LE(rounds, 44u);
    EXPECT_EQ(backend.peers_open(), 1u);
    EXPECT_EQ(running_relay_loops(), 2u);
}

TEST_F(RelayLifecycle, UnpairClosesTheSocketWithinASecond) {
    deps->session.transport.timings.status_period = std::chrono::hours(1);
    ASSERT_TRUE(start_now());
    auto peer = backend.peer(0);
    ASSERT_TRUE(peer);
    ASSERT_TRUE(peer->wait_for_texts(2));
    const auto asked = std::chrono::steady_clock::now();
    unpair();
    ASSERT_TRUE(peer->wait_closed(5s));
    EXPECT_LT(peer->closed_at() - asked, 1s);
    for (int i = 0; i < 500 && running_relay_loops() > 0; ++i) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(running_relay_loops(), 0u);
    EXPECT_EQ(backend.peers_accepted(), 1u);
}

TEST_F(RelayLifecycle, RepeatedRefusalsBackOff) {
    backend.set_default_reply(kTokenPath, {401, "Hôte révoqué", "text/plain"});
    ASSERT_TRUE(start_now());
    ASSERT_TRUE(backend.wait_for_requests(kTokenPath, 7));
    const auto requests = backend.requests(kTokenPath);
    const auto gap = [&](std::size_t i) { return requests[i + 1].at - requests[i].at; };
    const auto base = deps->session.transport.timings.reconnect;
    // Three failures at the fixed pause, then it doubles: 2×, 4×, 8× (the ceiling).
    EXPECT_LT(gap(0), base * 3);
    EXPECT_GE(gap(3), base * 2);
    EXPECT_GE(gap(4), base * 4);
    EXPECT_GE(gap(5), base * 8);
    std::lock_guard lock(mutex);
    ASSERT_FALSE(printed.empty());
    EXPECT_EQ(printed.front(), "Relay error: Hôte révoqué");
}

TEST_F(RelayLifecycle, AStopCancelsTheFirstHeartbeatOfAStart) {
    deps->session.transport.timings.request_timeout = 60s;
    backend.push_reply(kHeartbeatPath, {.hang = true});
    auto started = std::async(std::launch::async, [this] { return start_now(); });
    ASSERT_TRUE(backend.wait_for_requests(kHeartbeatPath, 1));
    const auto asked = std::chrono::steady_clock::now();
    request_relay_stop(flags);
    ASSERT_EQ(started.wait_for(10s), std::future_status::ready);
    EXPECT_TRUE(started.get());
    EXPECT_LT(std::chrono::steady_clock::now() - asked, 3s);
}

TEST_F(RelayLifecycle, DeletedCredentialsEndBothLoopsQuietly) {
    ASSERT_TRUE(start_now());
    auto peer = backend.peer(0);
    ASSERT_TRUE(peer);
    {
        std::lock_guard lock(mutex);
        stored = std::nullopt;
    }
    peer->send_close(1000);
    for (int i = 0; i < 1000 && running_relay_loops() > 0; ++i) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(running_relay_loops(), 0u);
    std::lock_guard lock(mutex);
    EXPECT_TRUE(printed.empty());
}

TEST_F(RelayLifecycle, TheAirGapTurnedOnWhileRunningStopsBothWithinOneRound) {
    ASSERT_TRUE(start_now());
    auto peer = backend.peer(0);
    ASSERT_TRUE(peer);
    ASSERT_TRUE(backend.wait_for_requests(kHeartbeatPath, 3));
    settings.set_air_gapped(true);
    ASSERT_TRUE(peer->wait_closed(5s));
    const auto period = deps->session.transport.timings.heartbeat_period;
    std::this_thread::sleep_for(period * 2);
    const auto heartbeats = backend.count(kHeartbeatPath);
    std::this_thread::sleep_for(period * 4);
    EXPECT_EQ(backend.count(kHeartbeatPath), heartbeats);
    EXPECT_EQ(backend.peers_accepted(), 1u);
}

}  // namespace
}  // namespace tolvaranix::relay

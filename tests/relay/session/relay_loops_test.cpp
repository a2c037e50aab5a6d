#include "relay/session/relay_loops.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <thread>

#include "platform/shell/shell.hpp"
#include "relay/session/relay_fixture.hpp"
#include "relay/start_relay.hpp"

namespace tolvaranix::relay {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using testing::kHeartbeatPath;
using testing::ScriptedReply;
using testing::kTokenPath;

// The periods and deadlines of the services the host builds (the deps it
// hands the loops are default-made, timings included).
TEST(RelayTimingDefaults, AreTheProductsPeriodsAndDeadlines) {
    const RelayTimings t = RelayServiceDeps{}.session.transport.timings;
    struct Row {
        const char* name;
        std::chrono::milliseconds value;
        std::chrono::milliseconds expected;
    };
    const Row rows[] = {
        {"heartbeat period", t.heartbeat_period, 15s},
        {"host.status period", t.status_period, 8s},
        {"pause between sessions", t.reconnect, 5s},
        {"longest pause between sessions", t.reconnect_max, 5min},
        {"idle deadline", t.idle_timeout, 60s},
        {"write deadline", t.write_timeout, 30s},
        {"token, heartbeat, connect and upgrade deadline", t.request_timeout, 30s},
        {"close answer grace", t.close_grace, 500ms},
    };
    for (const auto& row : rows) EXPECT_EQ(row.value, row.expected) << row.name;
    EXPECT_EQ(t.backoff_after_failures, 3u);
}

TEST(ReconnectDelay, FixedForTheFirstFailuresThenDoublingToTheCeiling) {
    RelayTimings t;
    EXPECT_EQ(reconnect_delay(0, t), 5s);
    EXPECT_EQ(reconnect_delay(3, t), 5s);
    EXPECT_EQ(reconnect_delay(4, t), 10s);
    EXPECT_EQ(reconnect_delay(5, t), 20s);
    EXPECT_EQ(reconnect_delay(9, t), 300s);
    EXPECT_EQ(reconnect_delay(1000, t), 300s);
}

// An application that only records the events and tray lines it is given.
class PublishedStatus final : public platform::App {
public:
    const platform::AppInfo& info() const override { return info_; }
    std::shared_ptr<platform::Window> window(std::string_view) override { return nullptr; }
    std::optional<platform::Icon> default_window_icon() const override { return std::nullopt; }
    Status build_tray(platform::TrayDefinition) override { return {}; }
    std::shared_ptr<platform::TrayIcon> tray_by_id(std::string_view) override { return nullptr; }
    void emit(std::string_view event, std::string payload) override {
        std::lock_guard lock(mutex_);
        texts_.push_back(std::string(event) + " " + payload);
    }
    void notify(platform::Notification) override {}
    platform::FileDialogs& dialogs() override { std::abort(); }
    Status open_url(std::string_view) override { return {}; }
    void exit(int) override {}

    std::vector<std::string> texts() const {
        std::lock_guard lock(mutex_);
        return texts_;
    }
    void clear() {
        std::lock_guard lock(mutex_);
        texts_.clear();
    }
    // Every call a second later, so the throttle lets every emission through.
    std::chrono::steady_clock::time_point tick() {
        std::lock_guard lock(mutex_);
        return clock_ += std::chrono::seconds(1);
    }

private:
    platform::AppInfo info_{"Tolvaranix Host", "0", "app.tolvaranix.runner"};
    mutable std::mutex mutex_;  // guards: texts_, clock_
    std::vector<std::string> texts_;
    std::chrono::steady_clock::time_point clock_{};
};

class RelayLifecycle : public RelayFixture {
protected:
    void SetUp() override {
        RelayFixture::SetUp();
        deps = std::make_shared<RelayServiceDeps>();
        deps->session = services;
        deps->heartbeat.default_model = [] { return std::string("llama3.2:3b"); };
        deps->load_credentials = [this]() -> Result<std::optional<lib::StoredCredentials>> {
            std::lock_guard lock(mutex);
            if (keyring) return fail(*keyring);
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
        // The loops' threads are joined at exit: one that missed the stop
        // would hold the program there.
        if (!wait_relay_loops_ended(testing::kStuckWorkDeadline))
            testing::abandon_stuck_work("une boucle du relais ignore la demande d'arrêt", testing::kStuckWorkDeadline);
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
    std::optional<Error> keyring;  // the keyring's failure, while it lasts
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
    EXPECT_TRUE(wait_relay_loops_ended(0ms)) << "no loop started";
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
    EXPECT_FALSE(wait_relay_loops_ended(0ms)) << "the loops still run";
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
    EXPECT_FALSE(wait_relay_loops_ended(0ms)) << "the loops still run";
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
    EXPECT_TRUE(wait_relay_loops_ended(10s));
    EXPECT_EQ(backend.peers_accepted(), 1u);
}

TEST_F(RelayLifecycle, RepeatedRefusalsBackOff) {
    // Each refusal's round trip is part of every gap: a base pause well above
    // what a loaded machine adds to it (up to 500 ms seen under the sanitizers
    // at a load of 40) keeps the steps apart.
    deps->session.transport.timings.reconnect = 1000ms;
    deps->session.transport.timings.reconnect_max = 4000ms;
    backend.set_default_reply(kTokenPath, {401, "Hôte révoqué", "text/plain"});
    ASSERT_TRUE(start_now());
    ASSERT_TRUE(backend.wait_for_requests(kTokenPath, 7, 90s));
    const auto requests = backend.requests(kTokenPath);
    const auto gap = [&](std::size_t i) { return requests[i + 1].at - requests[i].at; };
    const auto base = deps->session.transport.timings.reconnect;
    // Three failures at the fixed pause, then it doubles: 2×, 4× (the
    // ceiling), 4×. Of the three fixed ones the middle one is compared: a
    // loaded machine can stretch one gap, a doubling that starts early
    // stretches two. The ceiling itself is the schedule's (tested above):
    // one gap alone may be stretched by load, so none is bounded from above.
    std::array fixed{gap(0), gap(1), gap(2)};
    std::ranges::sort(fixed);
    EXPECT_LT(fixed[1], base * 2);
    EXPECT_GE(gap(3), base * 2);
    EXPECT_GE(gap(4), base * 4);
    EXPECT_GE(gap(5), base * 4);
    std::lock_guard lock(mutex);
    ASSERT_FALSE(printed.empty());
    EXPECT_EQ(printed.front(), "Relay error: Hôte révoqué");
}

// Bad spell, one session that connects and drops, bad again: the session
// that connected starts the count anew, so the next pause is the base one
// and the doubling starts over.
TEST_F(RelayLifecycle, ASessionThatConnectedResetsTheBackOff) {
    auto& t = deps->session.transport.timings;
    t.reconnect = 25ms;
    t.backoff_after_failures = 1;
    t.reconnect_max = 4s;
    t.status_period = std::chrono::hours(1);
    constexpr std::size_t bad = 8;  // the last pause of the spell: 25 ms × 2^7 = 3.2 s
    const ScriptedReply refused{401, "Hôte révoqué", "text/plain"};
    backend.set_default_reply(kTokenPath, refused);
    for (std::size_t i = 0; i < bad; ++i) backend.push_reply(kTokenPath, refused);
    backend.push_reply(kTokenPath, {200, testing::FakeRelayBackend::token_body(backend.relay_token(), backend.relay_url())});
    // The good session's relay closes it once the first status came.
    backend.set_peer_mode({.close_after_frames = 1});
    ASSERT_TRUE(start_now());
    auto peer = backend.peer(0);
    ASSERT_TRUE(peer);
    ASSERT_TRUE(peer->wait_closed());
    // The pause after the good session is counted from the host's own end of
    // it, which a loaded machine can put well after the relay's close.
    for (int i = 0; i < 10000 && flags.relay_connected; ++i) std::this_thread::sleep_for(1ms);
    ASSERT_FALSE(flags.relay_connected);
    const auto ended = std::chrono::steady_clock::now();
    ASSERT_TRUE(backend.wait_for_requests(kTokenPath, bad + 4));
    const auto requests = backend.requests(kTokenPath);
    const auto gap = [&](std::size_t i) { return requests[i + 1].at - requests[i].at; };
    // The spell grows: 1×, 2×, 4× … 128× the base pause.
    for (std::size_t i = 0; i < bad; ++i) EXPECT_GE(gap(i), t.reconnect * (1 << i)) << "pause " << i;
    // After the good session and after the first failure that follows: the
    // base pause again (25 ms), not the 3.2 s and 4 s (the ceiling) the
    // spell would go on with. Half of the first is the bound: on a loaded
    // machine one token request was seen a second late.
    const auto after_good = requests[bad + 1].at - ended;
    EXPECT_LT(after_good, 1600ms);
    EXPECT_LT(gap(bad + 1), 1600ms);
    EXPECT_GE(gap(bad + 2), t.reconnect * 2);
    EXPECT_EQ(backend.peers_accepted(), 1u);
}

// A cloud away for a long spell (scaled: 100 s of the product's periods),
// then back: the relay opens again soon after the cloud answers (its first
// good heartbeat, or a start asked meanwhile), not at the end of the pause
// its back-off had grown to; while away, the back-off keeps growing.
TEST_F(RelayLifecycle, TheRelayComesBackAsSoonAsTheCloudDoes) {
    // The product's periods at a tenth.
    auto& t = deps->session.transport.timings;
    t.reconnect = 500ms;
    t.backoff_after_failures = 3;
    t.reconnect_max = 30s;
    t.heartbeat_period = 1500ms;
    t.status_period = std::chrono::hours(1);
    constexpr auto away = 10s;     // 100 s
    constexpr auto bound = 1000ms;  // 10 s
    const ScriptedReply unavailable{503, "Service indisponible", "text/plain"};
    const ScriptedReply token_ok{200, testing::FakeRelayBackend::token_body(backend.relay_token(), backend.relay_url())};
    struct Case {
        const char* name;
        bool heartbeats_fail;  // the whole cloud away, or only its relay
        bool start_on_return;  // a start ("Réessayer", a launch of the page) once it is back
    };
    const Case cases[] = {
        {"the heartbeat answers again", true, false},
        {"a start once the relay answers again", false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto peers_before = backend.peers_accepted();
        backend.set_default_reply(kTokenPath, token_ok);
        backend.set_default_reply(kHeartbeatPath, {204, ""});
        ASSERT_TRUE(start_now());
        auto first = backend.peer(peers_before);
        ASSERT_TRUE(first);
        ASSERT_TRUE(first->wait_for_texts(1));

        // The cloud goes away and drops the session.
        backend.set_default_reply(kTokenPath, unavailable);
        if (c.heartbeats_fail) backend.set_default_reply(kHeartbeatPath, unavailable);
        const auto left = std::chrono::steady_clock::now();
        first->drop();
        std::this_thread::sleep_for(away);
        backend.set_default_reply(kTokenPath, token_ok);
        backend.set_default_reply(kHeartbeatPath, {204, ""});
        const auto back = std::chrono::steady_clock::now();
        if (c.start_on_return) {
            ASSERT_TRUE(start_now());
        }

        // From when the cloud is known back: its first good heartbeat, or the start.
        std::chrono::steady_clock::time_point known_back = back;
        if (c.heartbeats_fail) {
            const auto after_return = [&] {
                for (const auto& r : backend.requests(kHeartbeatPath))
                    if (r.at >= back) return std::optional(r.at);
                return std::optional<std::chrono::steady_clock::time_point>{};
            };
            for (int i = 0; i < 2000 && !after_return(); ++i) std::this_thread::sleep_for(10ms);
            ASSERT_TRUE(after_return()) << "no heartbeat after the cloud came back";
            known_back = *after_return();
        }
        auto again = backend.peer(peers_before + 1, 60s);
        ASSERT_TRUE(again);
        ASSERT_TRUE(again->wait_for_texts(1));
        const auto opened = again->frames().front().at;
        EXPECT_LT(opened - known_back, bound)
            << "the relay opened "
            << std::chrono::duration_cast<std::chrono::milliseconds>(opened - known_back).count()
            << " ms after the cloud was known back";

        // Away, the pauses grew past the base one: the back-off kept its course.
        std::vector<std::chrono::steady_clock::time_point> refused;
        for (const auto& r : backend.requests(kTokenPath))
            if (r.at > left && r.at < back) refused.push_back(r.at);
        ASSERT_GE(refused.size(), 5u);
        EXPECT_GE(refused[4] - refused[3], t.reconnect * 2);
        request_relay_stop(flags);
        ASSERT_TRUE(wait_relay_loops_ended(10s));
    }
}

// A refusal with nothing in its body, and a session the cloud closes at
// once with a code: the dashboard's errors say the status or the reason,
// never nothing. A normal close is no error.
TEST_F(RelayLifecycle, ARefusalIsNeverToldAsNothing) {
    deps->session.transport.timings.reconnect = std::chrono::hours(1);
    deps->session.transport.timings.heartbeat_period = std::chrono::hours(1);
    struct Case {
        const char* name;
        std::optional<ScriptedReply> refusal;  // of the token and the heartbeat
        std::uint16_t close_code = 0;          // of a session that opened
        std::string close_reason;
        std::optional<std::string> relay_error;
        std::optional<std::string> heartbeat_error;
    };
    const std::string refused_403 = "Le cloud a refusé la demande (403)";
    const std::vector<Case> cases = {
        {"a revoked device, empty bodies", ScriptedReply{403, "", "text/plain"}, 0, "", refused_403, refused_403},
        {"a revoked device, blank bodies", ScriptedReply{403, " \n", "text/plain"}, 0, "", refused_403, refused_403},
        {"a session closed at once with its reason", std::nullopt, 4001, "Appareil révoqué", "Appareil révoqué",
         std::nullopt},
        {"a session closed with a code alone", std::nullopt, 4003, "", "Le relais a fermé la session (code 4003)",
         std::nullopt},
        {"a session closed normally", std::nullopt, 1000, "au revoir", std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        lib::host_status_cells().clear_last_relay_error();
        lib::host_status_cells().record_heartbeat_ok(0);
        const auto peers_before = backend.peers_accepted();
        const ScriptedReply token_ok{200, testing::FakeRelayBackend::token_body(backend.relay_token(), backend.relay_url())};
        backend.set_default_reply(kTokenPath, c.refusal.value_or(token_ok));
        backend.set_default_reply(kHeartbeatPath, c.refusal.value_or(ScriptedReply{204, ""}));
        ASSERT_TRUE(start_now());
        if (c.close_code != 0) {
            auto peer = backend.peer(peers_before);
            ASSERT_TRUE(peer);
            ASSERT_TRUE(peer->wait_for_texts(1));
            peer->send_close(c.close_code, c.close_reason);
            ASSERT_TRUE(peer->wait_closed(10s));
        }
        // The session's end is recorded once the flags say it ended.
        const auto settled = [&] {
            return !flags.relay_connected && (!c.relay_error || lib::host_status_cells().last_relay_error());
        };
        for (int i = 0; i < 2000 && !settled(); ++i) std::this_thread::sleep_for(10ms);
        ASSERT_TRUE(settled());
        std::this_thread::sleep_for(50ms);
        EXPECT_EQ(lib::host_status_cells().last_relay_error(), c.relay_error);
        EXPECT_EQ(lib::host_status_cells().last_heartbeat_error(), c.heartbeat_error);
        {
            std::lock_guard lock(mutex);
            if (c.relay_error) {
                EXPECT_THAT(printed, ::testing::Contains("Relay error: " + *c.relay_error));
            } else {
                EXPECT_TRUE(printed.empty()) << printed.front();
            }
            printed.clear();
        }
        request_relay_stop(flags);
        ASSERT_TRUE(wait_relay_loops_ended(10s));
    }
    lib::host_status_cells().clear_last_relay_error();
}

// Failures whose text names the relay address, token in its query: the
// session end, the stderr line, "lastRelayError" and the status the window
// and the tray get hold the address with the token masked, in no form.
TEST_F(RelayLifecycle, AFailureNamingTheRelayAddressNeverShowsItsToken) {
    const auto stranger = testing::make_test_ca("Unknown CA");
    testing::FakeRelayBackend::Options tls_options;
    tls_options.tls = testing::make_test_server_cert(stranger, {"localhost"}, {"127.0.0.1"});
    testing::FakeRelayBackend tls_relay(tls_options);
    // Raw and percent-encoded, the token must show in neither form.
    const std::string token = "tok sec/ret-59";
    const std::string encoded = percent_encode_token(token);
    struct Case {
        const char* name;
        std::string relay_url;
        const char* text;
    };
    const std::vector<Case> cases{
        {"an upgrade refused", backend.relay_url(), "Ouverture de la connexion au relais refusée : ws://127.0.0.1:"},
        {"a connection refused", "http://127.0.0.1:1/relay", "Connexion au relais impossible : ws://127.0.0.1:1/relay?token="},
        {"a TLS failure", tls_relay.relay_url(), "Échec de la vérification TLS du relais : wss://127.0.0.1:"},
    };

    // What the window ("host-status") and the tray are given.
    auto published = std::make_shared<PublishedStatus>();
    auto parts = lib::product_emitter_parts();
    parts.build = [] {
        lib::HostStatus status;
        status.last_relay_error = lib::host_status_cells().last_relay_error();
        return status;
    };
    parts.app = [published]() -> platform::AppHandle { return published; };
    parts.now = [published] { return published->tick(); };
    parts.line = [published](const lib::HostStatus& status) {
        auto line = lib::host_status_line(status, std::nullopt);
        published->emit("tray", line);
        return line;
    };
    lib::host_status_emitter().reset(parts);
    deps->session.transport.timings.reconnect = std::chrono::hours(1);

    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        lib::host_status_cells().clear_last_relay_error();
        {
            std::lock_guard lock(mutex);
            printed.clear();
        }
        published->clear();
        backend.set_default_reply(kTokenPath, {200, testing::FakeRelayBackend::token_body(token, c.relay_url)});
        ASSERT_TRUE(start_now());
        // The line, the cell, then the status published with the cell's text
        // (the address in it).
        const auto settled = [&] {
            std::lock_guard lock(mutex);
            const auto texts = published->texts();
            return !printed.empty() && lib::host_status_cells().last_relay_error() &&
                   std::any_of(texts.begin(), texts.end(),
                               [](const std::string& t) { return t.find("://127.0.0.1:") != std::string::npos; });
        };
        for (int i = 0; i < 2000 && !settled(); ++i) std::this_thread::sleep_for(10ms);
        ASSERT_TRUE(settled());
        const auto last = lib::host_status_cells().last_relay_error();
        std::vector<std::string> seen;
        {
            std::lock_guard lock(mutex);
            ASSERT_EQ(printed.size(), 1u);
            seen = printed;
        }
        for (auto& text : published->texts()) seen.push_back(std::move(text));
        ASSERT_TRUE(last);
        seen.push_back(*last);
        // The text names the address, the token masked.
        EXPECT_THAT(seen.front(), HasSubstr(std::string("Relay error: ") + c.text));
        EXPECT_THAT(seen.front(), HasSubstr("token=***"));
        EXPECT_EQ(seen.front(), "Relay error: " + *last);
        for (const auto& text : seen) {
            EXPECT_THAT(text, Not(HasSubstr(token)));
            EXPECT_THAT(text, Not(HasSubstr(encoded)));
        }
        request_relay_stop(flags);
        ASSERT_TRUE(wait_relay_loops_ended(10s));
    }
    EXPECT_EQ(backend.upgrades_refused(), 1u);
    EXPECT_EQ(tls_relay.peers_accepted(), 0u);
    lib::host_status_cells().clear_last_relay_error();
    lib::host_status_emitter().reset(lib::product_emitter_parts());
}

TEST_F(RelayLifecycle, AStopCancelsTheFirstHeartbeatOfAStart) {
    deps->session.transport.timings.request_timeout = 60s;
    backend.push_reply(kHeartbeatPath, {.hang = true});
    auto started = std::async(std::launch::async, [this] { return start_now(); });
    ASSERT_TRUE(backend.wait_for_requests(kHeartbeatPath, 1));
    const auto asked = std::chrono::steady_clock::now();
    request_relay_stop(flags);
    const auto ready = started.wait_for(10s);
    if (ready != std::future_status::ready) request_relay_stop(flags);
    testing::wait_or_abandon(started, "le démarrage du relais ignore la demande d'arrêt");
    ASSERT_EQ(ready, std::future_status::ready);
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
    EXPECT_TRUE(wait_relay_loops_ended(10s));
    std::lock_guard lock(mutex);
    EXPECT_TRUE(printed.empty());
}

// A keyring locked or silent for a while still holds the pairing: both loops
// go on asking, and the session and heartbeats are back once it answers.
TEST_F(RelayLifecycle, AKeyringThatCannotBeReadForAWhileEndsNeitherLoop) {
    for (const ErrorKind kind : {ErrorKind::locked, ErrorKind::timed_out}) {
        SCOPED_TRACE(error_kind_name(kind));
        request_relay_stop(flags);
        ASSERT_TRUE(wait_relay_loops_ended(10s));
        const std::size_t accepted = backend.peers_accepted();
        ASSERT_TRUE(start_now());
        auto peer = backend.peer(accepted, 10s);
        ASSERT_TRUE(peer);
        {
            std::lock_guard lock(mutex);
            keyring = Error(kind, "Trousseau inaccessible : Le trousseau est verrouillé");
        }
        peer->send_close(1000);
        ASSERT_TRUE(peer->wait_closed(10s));
        std::this_thread::sleep_for(deps->session.transport.timings.heartbeat_period * 3);
        EXPECT_FALSE(wait_relay_loops_ended(0ms)) << "the loops wait for the keyring";
        const std::size_t heartbeats = backend.count(kHeartbeatPath);
        {
            std::lock_guard lock(mutex);
            keyring.reset();
        }
        EXPECT_TRUE(backend.peer(accepted + 1, 30s)) << "the session is back";
        EXPECT_TRUE(backend.wait_for_requests(kHeartbeatPath, heartbeats + 1));
    }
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

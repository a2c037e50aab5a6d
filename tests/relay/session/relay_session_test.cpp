#include "relay/session/relay_session.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <future>
#include <thread>

#include <fmt/format.h>

#include "relay/dispatch.hpp"
#include "relay/session/relay_fixture.hpp"
#include "relay/session/ws_frames.hpp"

namespace tolvaranix::relay {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using testing::FrameKind;
using testing::kTokenPath;
using testing::RecordedFrame;

TEST(RelayAddress, TokenEndpointAndWebSocketUrl) {
    EXPECT_EQ(backend_endpoint("https://b.example/", "/functions/v1/runner-mint-relay-token"),
              "https://b.example/functions/v1/runner-mint-relay-token");
    EXPECT_EQ(backend_endpoint("https://b.example//", "/functions/v1/runner-mint-relay-token"),
              "https://b.example/functions/v1/runner-mint-relay-token");

    struct Case {
        const char* relay_url;
        const char* ws;
    };
    for (const Case& c : {Case{"https://relay.example/ws", "wss://relay.example/ws"},
                          Case{"http://127.0.0.1:9/ws", "ws://127.0.0.1:9/ws"},
                          Case{"wss://relay.example/ws", "wss://relay.example/ws"},
                          Case{"ws://relay.example/ws", "ws://relay.example/ws"},
                          Case{"https://r.example/?next=https://x.example&b=http://y", "wss://r.example/?next=wss://x.example&b=ws://y"}})
        EXPECT_EQ(relay_ws_base(c.relay_url), c.ws) << c.relay_url;

    struct Enc {
        const char* token;
        const char* encoded;
    };
    for (const Enc& e : {Enc{"a b", "a%20b"}, Enc{"a+b", "a%2Bb"}, Enc{"a/b", "a%2Fb"}, Enc{"a=b", "a%3Db"},
                         Enc{"\xC3\xA9", "%C3%A9"}, Enc{"AZaz09-._~", "AZaz09-._~"}, Enc{"%?&#", "%25%3F%26%23"}})
        EXPECT_EQ(percent_encode_token(e.token), e.encoded) << e.token;

    EXPECT_EQ(relay_ws_url({"t k", "https://relay.example/ws?room=1"}), "wss://relay.example/ws?room=1?token=t%20k");
    EXPECT_EQ(relay_ws_url({"tok", "https://relay.example"}), "wss://relay.example?token=tok");
}

TEST(RelayAddress, MessageCapFollowsTheUploadLimit) {
    constexpr std::uint64_t mib = 1024 * 1024;
    // A 12 MB upload is 16 MB of base64: past Beast's default, within ours.
    EXPECT_GT(relay_message_cap(12), 16 * mib);
    EXPECT_GE(relay_message_cap(10), 10 * mib * 4 / 3);
    EXPECT_EQ(relay_message_cap(4'000'000'000u), 1024 * mib);
}

TEST(RelayAddress, SecretsAreScrubbed) {
    const std::string text = scrub_relay_secret("wss://r.example/?token=a%20b failed (a b) token a%20b", "a b");
    EXPECT_THAT(text, Not(HasSubstr("a b")));
    EXPECT_THAT(text, Not(HasSubstr("a%20b")));
}

using RelaySession = RelayFixture;

TEST_F(RelaySession, TokenRequestCarriesExactlyTheTwoHeadersAndNoBody) {
    auto& session = start_session();
    auto peer = backend.peer(0);
    ASSERT_TRUE(peer);
    const auto requests = backend.requests(kTokenPath);
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].method, "POST");
    EXPECT_EQ(requests[0].body, "");
    std::vector<std::string> ours;
    for (const auto& [name, value] : requests[0].headers)
        if (name.starts_with("X-") || name.starts_with("x-")) ours.push_back(name + ": " + value);
    EXPECT_THAT(ours, ElementsAre("X-Device-Secret: device-secret-42", "X-Host-Id: host-42"));
    EXPECT_EQ(peer->target(), "/relay?token=tok-relay-1");
    peer->send_close(1000);
    EXPECT_TRUE(end_of(session).status);
}

TEST_F(RelaySession, TwoStatusesAtConnectThenTheGridAndTheStateAtTheEnd) {
    // A grid wide enough that a loaded machine's delays stay well inside half of it.
    services.transport.timings.status_period = 2s;
    auto& session = start_session();
    auto peer = backend.peer(0);
    ASSERT_TRUE(peer);
    ASSERT_TRUE(peer->wait_for_texts(4));
    const auto start = std::chrono::steady_clock::now();
    EXPECT_TRUE(flags.relay_connected);
    ASSERT_TRUE(current_relay_sink());

    std::vector<RecordedFrame> texts;
    for (const auto& f : peer->frames())
        if (f.kind == FrameKind::text) texts.push_back(f);
    for (const auto& f : texts) EXPECT_TRUE(is_host_status(f.data)) << f.data;
    const auto period = services.transport.timings.status_period;
    // The connect's status and the grid's first tick leave together; the
    // next ticks follow the grid.
    EXPECT_LT(texts[1].at - texts[0].at, period / 2);
    EXPECT_GT(texts[2].at - texts[1].at, period / 2);
    EXPECT_LT(texts[3].at - texts[1].at, period * 2 + period / 2);
    (void)start;

    flags.web_viewers = 3;
    peer->send_close(1000);
    const auto end = end_of(session);
    EXPECT_TRUE(end.status);
    EXPECT_TRUE(end.connected);
    EXPECT_FALSE(flags.relay_connected);
    EXPECT_EQ(flags.web_viewers, 0u);
    EXPECT_FALSE(current_relay_sink());
}

TEST_F(RelaySession, PingsAreAnsweredWithTheirPayload) {
    auto& session = start_session();
    auto peer = backend.peer(0);
    ASSERT_TRUE(peer);
    peer->send_ping("écho-42");
    EXPECT_TRUE(peer->wait_for([](const std::vector<RecordedFrame>& frames) {
        for (const auto& f : frames)
            if (f.kind == FrameKind::pong && f.data == "écho-42") return true;
        return false;
    }));
    peer->send_close(1000);
    EXPECT_TRUE(end_of(session).status);
}

TEST_F(RelaySession, MalformedFramesAreDroppedAndEnvelopesDispatched) {
    auto& session = start_session();
    auto peer = backend.peer(0);
    ASSERT_TRUE(peer);
    peer->send_text("{oops");
    peer->send_text("{}");
    peer->send_text(R"({"type":1,"payload":{}})");
    peer->send_text(R"({"type":"x","payload":{},"requestId":5})");
    peer->send_text(R"([1,2])");
    peer->send_binary(R"({"type":"context.list","payload":{}})");
    peer->send_fragmented({R"({"type":"history.get",)", R"("payload":{"threadId":"t1"},)", R"("requestId":"r1"})"},
                          std::string("au milieu"));
    ASSERT_TRUE(peer->wait_for([](const std::vector<RecordedFrame>& frames) {
        for (const auto& f : frames)
            if (f.kind == FrameKind::pong && f.data == "au milieu") return true;
        return false;
    }));
    for (int i = 0; i < 200 && dispatched.size() < 1; ++i) std::this_thread::sleep_for(10ms);
    {
        std::lock_guard lock(dispatched.mutex);
        ASSERT_EQ(dispatched.envelopes.size(), 1u);
        EXPECT_EQ(dispatched.envelopes[0].type, "history.get");
        EXPECT_EQ(dispatched.envelopes[0].request_id, std::optional<std::string>("r1"));
        EXPECT_EQ(dispatched.envelopes[0].payload, nlohmann::json({{"threadId", "t1"}}));
    }
    EXPECT_TRUE(flags.relay_connected);

    // A handler answers through the sink it was given, from its own thread.
    RelaySink sink = [&] {
        std::lock_guard lock(dispatched.mutex);
        return dispatched.sinks[0];
    }();
    std::thread handler([sink] {
        EXPECT_TRUE(send_relay_envelope(sink, "history.get", nlohmann::json{{"messages", nlohmann::json::array()}}, "r1"));
    });
    handler.join();
    EXPECT_TRUE(peer->wait_for([](const std::vector<RecordedFrame>& frames) {
        for (const auto& f : frames)
            if (f.data == R"({"type":"history.get","payload":{"messages":[]},"requestId":"r1"})") return true;
        return false;
    }));
    peer->send_close(1000, "fin");
    EXPECT_TRUE(end_of(session).status);
    // After the end, the handler's sink fails at once instead of writing anywhere.
    EXPECT_FALSE(send_relay_envelope(sink, "history.get", nlohmann::json::object(), "r1"));
}

TEST_F(RelaySession, TheStreamEndingIsANormalEndAndAReadErrorIsReported) {
    auto& dropped = start_session();
    auto peer = backend.peer(0);
    ASSERT_TRUE(peer);
    ASSERT_TRUE(peer->wait_for_texts(1));
    peer->drop();
    auto end = end_of(dropped);
    EXPECT_TRUE(end.status);
    EXPECT_FALSE(flags.relay_connected);
    EXPECT_FALSE(current_relay_sink());

    auto& broken = start_session();
    peer = backend.peer(1);
    ASSERT_TRUE(peer);
    ASSERT_TRUE(peer->wait_for_texts(1));
    flags.web_viewers = 2;
    // A message past the cap is a protocol violation for the reader.
    peer->send_text(std::string(relay_message_cap(10) + 1, ' '));
    // The fake sends it in 4 KiB fragments: a loaded machine takes its time.
    end = end_of(broken, 120s);
    ASSERT_FALSE(end.status);
    EXPECT_TRUE(end.connected);
    EXPECT_THAT(end.status.error(), HasSubstr("Connexion au relais perdue"));
    EXPECT_FALSE(flags.relay_connected);
    EXPECT_EQ(flags.web_viewers, 0u);
    EXPECT_FALSE(current_relay_sink());
}

TEST_F(RelaySession, TokenRefusalsGiveTheBodyText) {
    backend.push_reply(kTokenPath, {401, "", "text/plain"});
    auto& first = start_session();
    auto end = end_of(first);
    ASSERT_FALSE(end.status);
    EXPECT_EQ(end.status.error(), "Le cloud a refusé la demande (401)") << "a refusal that says nothing has its status";
    EXPECT_FALSE(end.connected);

    backend.push_reply(kTokenPath, {403, "Hôte révoqué", "text/plain"});
    auto& second = start_session();
    end = end_of(second);
    ASSERT_FALSE(end.status);
    EXPECT_EQ(end.status.error(), "Hôte révoqué");

    backend.push_reply(kTokenPath, {200, R"({"token":"x"})", "application/json"});
    auto& third = start_session();
    end = end_of(third);
    ASSERT_FALSE(end.status);
    EXPECT_THAT(end.status.error(), HasSubstr("relay_url"));

    // An answer past 64 KiB is not read whole.
    backend.push_reply(kTokenPath, {200, std::string(70 * 1024, ' ') + "{}", "application/json"});
    auto& fourth = start_session();
    end = end_of(fourth);
    ASSERT_FALSE(end.status);
    EXPECT_THAT(end.status.error(), HasSubstr("trop longue"));
    EXPECT_EQ(backend.peers_accepted(), 0u);
}

TEST_F(RelaySession, ARefusedUpgradeAndAnEmptyRelayUrlFailWithoutTheToken) {
    backend.push_reply(kTokenPath, {200, testing::FakeRelayBackend::token_body("wrong token/=", backend.relay_url())});
    auto& refused = start_session();
    auto end = end_of(refused);
    ASSERT_FALSE(end.status);
    EXPECT_THAT(end.status.error(), Not(HasSubstr("wrong token")));
    EXPECT_THAT(end.status.error(), Not(HasSubstr("wrong%20token")));
    EXPECT_EQ(backend.upgrades_refused(), 1u);

    backend.push_reply(kTokenPath, {200, testing::FakeRelayBackend::token_body("tok", "")});
    auto& empty = start_session();
    end = end_of(empty);
    ASSERT_FALSE(end.status);
    EXPECT_FALSE(end.status.error().empty());
    EXPECT_THAT(end.status.error(), Not(HasSubstr("tok")));
}

TEST_F(RelaySession, PlainAddressesAwayFromThisMachineAreRefused) {
    backend.push_reply(kTokenPath,
                       {200, testing::FakeRelayBackend::token_body("tok-secret", "http://relay.example/ws")});
    auto& session = start_session();
    const auto end = end_of(session);
    ASSERT_FALSE(end.status);
    EXPECT_THAT(end.status.error(), HasSubstr("refusée"));
    EXPECT_THAT(end.status.error(), Not(HasSubstr("tok-secret")));
}

TEST_F(RelaySession, AStopWakesTheSessionInTheMiddleOfARead) {
    services.transport.timings.status_period = std::chrono::hours(1);
    auto& session = start_session();
    auto peer = backend.peer(0);
    ASSERT_TRUE(peer);
    ASSERT_TRUE(peer->wait_for_texts(2));
    const auto asked = std::chrono::steady_clock::now();
    request_relay_stop(flags);
    ASSERT_TRUE(peer->wait_closed(5s));
    EXPECT_LT(peer->closed_at() - asked, 1s);
    const auto end = end_of(session);
    EXPECT_TRUE(end.status);
    EXPECT_FALSE(flags.relay_connected);
    EXPECT_FALSE(current_relay_sink());
}

TEST_F(RelaySession, TurningTheAirGapOnEndsTheSessionAtTheNextTick) {
    auto& session = start_session();
    auto peer = backend.peer(0);
    ASSERT_TRUE(peer);
    ASSERT_TRUE(peer->wait_for_texts(2));
    const auto before = peer->texts().size();
    settings.set_air_gapped(true);
    // The tick that reads the flag ends the session: at most a tick already
    // under way sends once more. The wait itself is a loaded machine's.
    ASSERT_TRUE(peer->wait_closed(30s));
    EXPECT_TRUE(end_of(session).status);
    const auto sent = peer->texts().size();
    EXPECT_LE(sent, before + 1);
    std::this_thread::sleep_for(services.transport.timings.status_period * 2);
    EXPECT_EQ(peer->texts().size(), sent);
}

TEST_F(RelaySession, UnreadableSettingsCountAsAirGapped) {
    auto& session = start_session();
    auto peer = backend.peer(0);
    ASSERT_TRUE(peer);
    ASSERT_TRUE(peer->wait_for_texts(2));
    const auto before = peer->texts().size();
    settings.set_error("settings.json illisible");
    ASSERT_TRUE(peer->wait_closed(30s));
    EXPECT_LE(peer->texts().size(), before + 1);
    EXPECT_TRUE(end_of(session).status);
}

TEST_F(RelaySession, AStalledPeerFailsTheWriteWithinItsDeadline) {
    services.transport.timings.write_timeout = 700ms;
    services.transport.timings.status_period = std::chrono::hours(1);
    backend.set_peer_mode({.read = false});
    auto& session = start_session();
    auto peer = backend.peer(0);
    ASSERT_TRUE(peer);
    for (int i = 0; i < 200 && !current_relay_sink(); ++i) std::this_thread::sleep_for(10ms);
    auto sink = current_relay_sink();
    ASSERT_TRUE(sink);
    // Frames of 1 MiB until the socket buffers are full and one write stalls.
    const std::string big(1 << 20, 'x');
    Status sent;
    std::chrono::steady_clock::duration longest{};
    for (int i = 0; i < 200 && sent; ++i) {
        const auto t0 = std::chrono::steady_clock::now();
        sent = send_relay_envelope(*sink, "context.chunks", nlohmann::json{{"data", big}}, std::nullopt);
        longest = std::max(longest, std::chrono::steady_clock::now() - t0);
    }
    ASSERT_FALSE(sent);
    // Bounded by the deadline, not held for ever; the slack covers building and
    // masking 1 MiB frames under the sanitizers on a loaded machine.
    EXPECT_LT(longest, services.transport.timings.write_timeout + 10s);
    const auto end = end_of(session);
    ASSERT_FALSE(end.status);
    EXPECT_THAT(end.status.error(), HasSubstr("Délai d'écriture"));
    EXPECT_FALSE(flags.relay_connected);
}

// A sender on another thread goes on once its frame is in line, while
// little waits to be written: here the event loop is held (a dispatch that
// does not return), so no frame is written, yet small sends return at once.
// Past the outbox's bound a sender waits for its write; every frame then
// leaves in the order of the sends.
TEST_F(RelaySession, ASenderGoesOnOnceItsFrameIsInLineAndWaitsPastTheOutboxBound) {
    services.transport.timings.status_period = std::chrono::hours(1);
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::atomic<bool> holding{false};
    std::optional<RelaySink> held_sink;
    std::mutex sink_mutex;
    services.dispatch = [&, released](records::WsEnvelope envelope, RelaySink sink) {
        if (envelope.type != "hold") return;
        {
            std::lock_guard lock(sink_mutex);
            held_sink = sink;
        }
        holding.store(true);
        // Bounded: a failing test lets the loop go.
        (void)released.wait_for(60s);
    };
    struct ReleaseAtEnd {
        std::promise<void>& p;
        bool done = false;
        void now() {
            if (!done) p.set_value();
            done = true;
        }
        ~ReleaseAtEnd() { now(); }
    } release_at_end{release};
    auto& session = start_session();
    auto peer = backend.peer(0);
    ASSERT_TRUE(peer);
    ASSERT_TRUE(peer->wait_for_texts(2));
    peer->send_text(R"({"type":"hold","payload":{},"requestId":"h"})");
    for (int i = 0; i < 2000 && !holding.load(); ++i) std::this_thread::sleep_for(10ms);
    ASSERT_TRUE(holding.load());
    const RelaySink sink = [&] {
        std::lock_guard lock(sink_mutex);
        return *held_sink;
    }();

    constexpr int small = 20;
    Status sent;
    for (int i = 0; i < small && sent; ++i)
        sent = send_relay_envelope(sink, "chat.delta", nlohmann::json{{"content", std::to_string(i)}}, "r");
    ASSERT_TRUE(sent) << "a small send waited for a write the held loop cannot do";

    // 2 MiB in line is past the bound: this sender waits for its write.
    auto large = std::async(std::launch::async, [&] {
        return send_relay_envelope(sink, "context.chunks", nlohmann::json{{"data", std::string(2 << 20, 'x')}}, "big");
    });
    EXPECT_EQ(large.wait_for(300ms), std::future_status::timeout);
    release_at_end.now();
    ASSERT_EQ(large.wait_for(30s), std::future_status::ready);
    EXPECT_TRUE(large.get());

    ASSERT_TRUE(peer->wait_for_texts(2 + small + 1, 20s));
    const auto texts = peer->texts();
    for (int i = 0; i < small; ++i)
        EXPECT_EQ(texts[2 + i], fmt::format(R"({{"type":"chat.delta","payload":{{"content":"{}"}},"requestId":"r"}})", i));
    EXPECT_TRUE(texts[2 + small].starts_with(R"({"type":"context.chunks")"));
    EXPECT_TRUE(flags.relay_connected);
    peer->send_close(1000);
    EXPECT_TRUE(end_of(session).status);
}

TEST_F(RelaySession, ASilentPeerIsNoticedByTheIdleDeadline) {
    // Wide beside the opening of the session, which must come before it.
    services.transport.timings.idle_timeout = 2500ms;
    services.transport.timings.status_period = std::chrono::hours(1);
    backend.set_peer_mode({.read = false});
    const auto t0 = std::chrono::steady_clock::now();
    auto& session = start_session();
    const auto end = end_of(session);
    ASSERT_FALSE(end.status);
    EXPECT_TRUE(end.connected);
    EXPECT_THAT(end.status.error(), HasSubstr("aucune réponse"));
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 30s);
}

// Our ping leaves at half the idle deadline, so a relay that answers pings
// but sends nothing else has the other half to answer and stays connected,
// while one that answers nothing is let go once the deadline has passed,
// not at twice it. The ratio is the subject: the deadline is scaled, the
// margins are half of it.
TEST_F(RelaySession, OurPingAtHalfTheIdleDeadlineKeepsAQuietRelayAndLetsASilentOneGo) {
    constexpr auto idle = 2s;
    services.transport.timings.idle_timeout = idle;
    services.transport.timings.status_period = std::chrono::hours(1);
    {
        SCOPED_TRACE("a relay that answers nothing");
        backend.set_peer_mode({.read = false});
        auto& session = start_session();
        // From the connection on: the token request and the connect, slow
        // on a loaded machine, are no part of the idle deadline.
        ASSERT_TRUE(backend.peer(0));
        const auto t0 = std::chrono::steady_clock::now();
        const auto end = end_of(session, idle * 5);
        const auto took = std::chrono::steady_clock::now() - t0;
        ASSERT_FALSE(end.status);
        EXPECT_TRUE(end.connected);
        EXPECT_THAT(end.status.error(), HasSubstr("aucune réponse"));
        // Counted from when the test saw the connection, a moment after the
        // session's own deadline began: not let go at our ping (half the
        // deadline), nor at twice the deadline.
        EXPECT_GE(took, idle * 3 / 4);
        EXPECT_LT(took, idle * 3 / 2);
    }
    {
        SCOPED_TRACE("a relay that only answers our pings");
        backend.set_peer_mode({.read = true});
        auto& session = start_session();
        auto peer = backend.peer(1);
        ASSERT_TRUE(peer);
        const auto pings = [](const std::vector<testing::RecordedFrame>& frames) {
            return std::count_if(frames.begin(), frames.end(), [](const testing::RecordedFrame& f) {
                return f.kind == testing::FrameKind::ping && !f.outgoing;
            });
        };
        // Four of our pings, each answered: two idle deadlines and more.
        ASSERT_TRUE(peer->wait_for([&](const auto& frames) { return pings(frames) >= 4; }, idle * 4));
        EXPECT_EQ(session.wait_for(0s), std::future_status::timeout) << "the quiet relay was let go";
        EXPECT_TRUE(flags.relay_connected);
        EXPECT_FALSE(peer->closed());
    }
}

TEST_F(RelaySession, TheMessageCapFollowsMaxFileMb) {
    settings.set_max_file_mb(12);
    auto& session = start_session();
    auto peer = backend.peer(0);
    ASSERT_TRUE(peer);
    // A 12 MB upload in base64, inside one envelope: past 16 MiB.
    const std::string data(16 * 1024 * 1024 + 4096, 'A');
    peer->send_text(R"({"type":"context.upload","payload":{"data":")" + data + R"("},"requestId":"u1"})");
    for (int i = 0; i < 2000 && dispatched.size() < 1; ++i) std::this_thread::sleep_for(10ms);
    ASSERT_EQ(dispatched.size(), 1u);
    EXPECT_TRUE(flags.relay_connected);
    // Past the cap, the connection ends.
    peer->send_text(std::string(relay_message_cap(12) + 1, ' '));
    const auto end = end_of(session);
    EXPECT_FALSE(end.status);
}

// Frames that break the protocol end the connection with a reason; the
// frames before them were taken.
TEST_F(RelaySession, FramesThatBreakTheProtocolEndTheConnection) {
    struct Case {
        const char* name;
        std::string bytes;
        const char* reason;
    };
    const std::string long_ping = std::string("\x89\x7e\x00\x80", 4) + std::string(128, 'p');
    // A whole envelope but for one bad sequence inside one of its texts.
    const std::string bad_envelope = "{\"type\":\"history.get\",\"payload\":{\"q\":\"\xc3(x\"},\"requestId\":\"bad\"}";
    const std::string bad_envelope_frame = std::string("\x81", 1) + static_cast<char>(bad_envelope.size()) + bad_envelope;
    const std::vector<Case> cases{
        {"masked by the relay", std::string("\x81\x82\x01\x02\x03\x04\x60\x60", 8), "masquée"},
        {"reserved bit", std::string("\xc1\x00", 2), "bits réservés"},
        {"control frame past 125 bytes", long_ping, "contrôle"},
        {"fragmented control frame", std::string("\x09\x00", 2), "contrôle"},
        {"continuation without a message", std::string("\x80\x00", 2), "suite de message"},
        {"message inside a message", std::string("\x01\x01" "a" "\x81\x01" "b", 6), "commencé"},
        {"unknown opcode", std::string("\x83\x00", 2), "inconnu"},
        {"text not UTF-8", std::string("\x81\x02\xc3\x28", 4), "UTF-8"},
        {"envelope with a text not UTF-8", bad_envelope_frame, "UTF-8"},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].name);
        auto& session = start_session();
        auto peer = backend.peer(i);
        ASSERT_TRUE(peer);
        ASSERT_TRUE(peer->wait_for_texts(1));
        peer->send_text(R"({"type":"history.get","payload":{},"requestId":"before"})");
        peer->send_raw(cases[i].bytes);
        const auto end = end_of(session);
        ASSERT_FALSE(end.status);
        EXPECT_TRUE(end.connected);
        EXPECT_THAT(end.status.error(), HasSubstr("Connexion au relais perdue"));
        EXPECT_THAT(end.status.error(), HasSubstr(cases[i].reason));
        EXPECT_FALSE(flags.relay_connected);
        std::lock_guard lock(dispatched.mutex);
        ASSERT_FALSE(dispatched.envelopes.empty());
        EXPECT_EQ(dispatched.envelopes.back().request_id, std::optional<std::string>("before"));
    }
}

// The relay's close is answered with its own code when that code may be
// sent at all; a code only ever reported locally, one left unassigned, or a
// payload of one byte is a broken protocol, answered with 1002. (The fake
// relay's own reader knows nothing of 1012–1014: those are in the table of
// close_code_may_be_sent.) A reason that is not UTF-8 fails the connection
// with 1007, whatever the code.
TEST_F(RelaySession, TheRelaysCloseCodeIsEchoedOnlyWhenItMayBeSent) {
    struct Case {
        std::string payload;
        std::uint16_t answer;
        bool bad_reason = false;
    };
    const auto code = [](std::uint16_t c, std::string_view reason = {}) {
        return std::string{static_cast<char>(c >> 8), static_cast<char>(c & 0xff)} + std::string(reason);
    };
    const std::vector<Case> cases{
        {"", ws::close_normal},
        {code(1000), 1000},
        {code(1001, "au revoir"), 1001},
        {code(1003), 1003},
        {code(1007), 1007},
        {code(1011), 1011},
        {code(3000), 3000},
        {code(4999), 4999},
        {std::string("\x03", 1), ws::close_protocol_error},
        {code(0), ws::close_protocol_error},
        {code(999), ws::close_protocol_error},
        {code(1004), ws::close_protocol_error},
        {code(1005), ws::close_protocol_error},
        {code(1006), ws::close_protocol_error},
        {code(1015), ws::close_protocol_error},
        {code(1016), ws::close_protocol_error},
        {code(2999), ws::close_protocol_error},
        {code(5000), ws::close_protocol_error},
        {code(65535, "x"), ws::close_protocol_error},
        {code(1000, "d\xc3\xa9j\xc3\xa0 ferm\xc3\xa9"), 1000},
        {code(1000, "\xff"), ws::close_invalid_text, true},
        {code(1001, "fin \xc3"), ws::close_invalid_text, true},
        {code(4001, "\xed\xa0\x80"), ws::close_invalid_text, true},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const auto& c = cases[i];
        const std::uint16_t sent = c.payload.size() >= 2 ? static_cast<std::uint16_t>(
                                                              (static_cast<unsigned char>(c.payload[0]) << 8) |
                                                              static_cast<unsigned char>(c.payload[1]))
                                                        : 0;
        SCOPED_TRACE(fmt::format("payload of {} bytes, code {}", c.payload.size(), sent));
        auto& session = start_session();
        auto peer = backend.peer(i);
        ASSERT_TRUE(peer);
        ASSERT_TRUE(peer->wait_for_texts(1));
        peer->send_raw(std::string("\x88", 1) + static_cast<char>(c.payload.size()) + c.payload);
        ASSERT_TRUE(peer->wait_for([](const std::vector<RecordedFrame>& frames) {
            return std::ranges::any_of(frames, [](const RecordedFrame& f) { return f.kind == FrameKind::close; });
        }));
        for (const auto& f : peer->frames())
            if (f.kind == FrameKind::close) {
                EXPECT_EQ(f.close_code, c.answer);
            }
        const auto end = end_of(session);
        EXPECT_TRUE(end.connected);
        if (c.answer == ws::close_protocol_error || c.bad_reason) {
            ASSERT_FALSE(end.status);
            EXPECT_THAT(end.status.error(), HasSubstr("Connexion au relais perdue"));
        } else if (c.answer == ws::close_normal || c.answer == ws::close_going_away) {
            EXPECT_TRUE(end.status) << end.status.error();
        } else {
            // Any other code is the relay's refusal: told by its code when it gave no reason.
            ASSERT_FALSE(end.status);
            EXPECT_EQ(end.status.error(), fmt::format("Le relais a fermé la session (code {})", c.answer));
        }
    }
}

// A large answer leaves in fragments, a ping answered between them; the relay
// gets it whole, then the small frames queued behind it, in order.
TEST_F(RelaySession, ALargeAnswerArrivesWholeWithAPingAnsweredMeanwhile) {
    services.transport.timings.status_period = std::chrono::hours(1);
    auto& session = start_session();
    auto peer = backend.peer(0);
    ASSERT_TRUE(peer);
    ASSERT_TRUE(peer->wait_for_texts(2));
    auto sink = current_relay_sink();
    ASSERT_TRUE(sink);
    std::string big(3 * 1024 * 1024 + 17, 'x');
    for (std::size_t i = 0; i < big.size(); i += 4093) big[i] = static_cast<char>('a' + i % 26);
    std::thread writer([&] {
        EXPECT_TRUE(send_relay_envelope(*sink, "context.chunks", nlohmann::json{{"data", big}}, "r-big"));
        EXPECT_TRUE(send_relay_envelope(*sink, "chat.delta", nlohmann::json{{"content", "après"}}, "r-small"));
    });
    peer->send_ping_now("pendant");
    writer.join();
    ASSERT_TRUE(peer->wait_for_texts(4));
    const auto texts = peer->texts();
    const auto answer = nlohmann::json::parse(texts[2]);
    EXPECT_EQ(answer["requestId"], "r-big");
    EXPECT_EQ(answer["payload"]["data"].get<std::string>(), big);
    EXPECT_EQ(nlohmann::json::parse(texts[3])["requestId"], "r-small");
    EXPECT_TRUE(peer->wait_for([](const std::vector<RecordedFrame>& frames) {
        return std::any_of(frames.begin(), frames.end(),
                           [](const RecordedFrame& f) { return f.kind == FrameKind::pong && f.data == "pendant"; });
    }));
    peer->send_close(1000);
    EXPECT_TRUE(end_of(session).status);
}

// Small requests answered on the loop itself, their replies, megabytes in
// all, filling the socket of a relay that reads nothing for a while: a
// write the loop begins is finished by the writer. Then thousands in one
// write: a pass answers part of each read, the rest waits for the parsing
// thread (so it must outlive the read buffer). Each request is answered
// once, in order, whole, a ping answered in the middle of it all.
TEST_F(RelaySession, ABurstOfRequestsIsAnsweredOnceEachInOrderAndWhole) {
    services.transport.timings.status_period = std::chrono::hours(1);
    // The relay's pause is no write deadline.
    services.transport.timings.write_timeout = 30s;
    backend.set_peer_mode({.read_after = 2000ms});
    RelayState dispatch_flags;
    RelayDispatcher dispatcher{{.flags = &dispatch_flags, .emit_host_status = [] {}}};
    const auto body = [](const std::string& id) { return fmt::format("{}:{}", id, std::string(4000, id.back())); };
    dispatcher.set_handler(
        RelayRequestType::playbook_list,
        [&](records::WsEnvelope e, RelaySink sink) {
            (void)send_relay_envelope(sink, "playbook.list", nlohmann::json{{"body", body(*e.request_id)}}, e.request_id);
        },
        RelayHandlerPlace::dispatch_thread);
    services.dispatch = [&](records::WsEnvelope e, RelaySink sink) { dispatcher.dispatch(std::move(e), std::move(sink)); };
    auto& session = start_session();
    auto peer = backend.peer(0);
    ASSERT_TRUE(peer);
    // Windows of 12 a moment apart, each answered in a pass of the loop, and
    // one burst of thousands, mostly left to the parsing thread.
    constexpr int windows = 150, window = 12, total = windows * window + 2000;
    const auto request = [](int i) {
        return server_text_frame(fmt::format(R"({{"type":"playbook.list","payload":{{}},"requestId":"r{}"}})", i));
    };
    for (int w = 0; w < windows; ++w) {
        std::string bytes;
        for (int i = w * window; i < (w + 1) * window; ++i) bytes += request(i);
        peer->send_raw(std::move(bytes));
        std::this_thread::sleep_for(5ms);
    }
    std::string burst;
    for (int i = windows * window; i < total; ++i) {
        burst += request(i);
        if (i == windows * window + 1000) burst += std::string("\x89\x06milieu", 8);
    }
    peer->send_raw(std::move(burst));
    ASSERT_TRUE(peer->wait_for_texts(2 + total, 60s));
    // The first tick's status may come between the replies.
    std::vector<std::string> replies;
    for (auto& t : peer->texts())
        if (!is_host_status(t)) replies.push_back(std::move(t));
    ASSERT_EQ(replies.size(), static_cast<std::size_t>(total));
    for (int i = 0; i < total; ++i) {
        const std::string id = fmt::format("r{}", i);
        const auto reply = nlohmann::json::parse(replies[static_cast<std::size_t>(i)], nullptr, false);
        ASSERT_FALSE(reply.is_discarded()) << i;
        ASSERT_EQ(reply["requestId"], id);
        ASSERT_EQ(reply["payload"]["body"], body(id));
    }
    EXPECT_TRUE(peer->wait_for([](const std::vector<RecordedFrame>& frames) {
        return std::any_of(frames.begin(), frames.end(),
                           [](const RecordedFrame& f) { return f.kind == FrameKind::pong && f.data == "milieu"; });
    }));
    peer->send_close(1000);
    EXPECT_TRUE(end_of(session).status);
}

}  // namespace
}  // namespace tolvaranix::relay

// The relay over TLS against a CA made for the test: the only root the
// client is given. Verification is never turned off; these show it refuses
// what it must.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "relay/session/heartbeat.hpp"
#include "relay/session/relay_fixture.hpp"

namespace tolvaranix::relay {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using testing::FakeRelayBackend;
using testing::kTokenPath;

// Gives the client one root CA and runs fake backends over TLS on loopback, their certificates
// signed by that CA or by a stranger. A test starts a session from a backend's URL, then drives
// the peer that connects or waits for the session's end. The refusal tests vary one thing at a
// time, the certificate's name or its issuer, and place the bad certificate either on the relay a
// token reply points to or on the token server itself.
class RelayTls : public RelayFixture {
protected:
    void SetUp() override {
        RelayFixture::SetUp();
        // Must be in place before a session starts; the heartbeat tests pass this same transport,
        // so they trust the same root.
        services.transport.tls_roots_pem = ca.cert_pem;
    }

    // The default host matches the IP entry in `good`, and "localhost" matches its DNS entry.
    std::unique_ptr<FakeRelayBackend> tls_backend(const testing::TestKeyPair& cert, std::string host = "127.0.0.1") {
        FakeRelayBackend::Options options;
        options.tls = cert;
        options.host = std::move(host);
        return std::make_unique<FakeRelayBackend>(options);
    }

    // Declared before `good`, which is signed with it: members are initialised in declaration
    // order.
    testing::TestKeyPair ca = testing::make_test_ca("Tolvaranix test CA");
    testing::TestKeyPair good = testing::make_test_server_cert(ca, {"localhost"}, {"127.0.0.1"});
};

TEST_F(RelayTls, TokenHeartbeatAndWebSocketOverVerifiedTls) {
    auto server = tls_backend(good);
    ASSERT_THAT(server->url(), ::testing::StartsWith("https://"));
    auto& session = start_session(server->url());
    auto peer = server->peer(0);
    ASSERT_TRUE(peer);
    ASSERT_TRUE(peer->wait_for_texts(2));
    EXPECT_TRUE(is_host_status(peer->texts()[0]));

    // Sent while the WebSocket is still open.
    HeartbeatSources sources;
    sources.default_model = [] { return std::string("llama3.2:3b"); };
    EXPECT_TRUE(send_heartbeat(credentials(), server->url(), sources, services.transport));

    peer->send_close(1000);
    EXPECT_TRUE(end_of(session).status);
}

// Each piece leaves in TLS records of its own: frames cut inside the header
// and inside a large payload (read straight into its message) come whole.
TEST_F(RelayTls, FramesSplitAcrossRecordsAreReadWhole) {
    auto server = tls_backend(good);
    auto& session = start_session(server->url());
    auto peer = server->peer(0);
    ASSERT_TRUE(peer);
    ASSERT_TRUE(peer->wait_for_texts(2));
    const std::string data(300000, 'd');
    const std::string big = server_text_frame(R"({"type":"history.get","payload":{"data":")" + data + R"("},"requestId":"r-big"})");
    const std::string small = server_text_frame(R"({"type":"history.get","payload":{},"requestId":"r-small"})");
    // A payload of about 300 kB needs a 10-byte WebSocket header (2 bytes plus a 64-bit length),
    // so the cuts after bytes 1 and 7 both fall inside it. The rest goes in five pieces, four of
    // 70001 bytes and a shorter last one.
    peer->send_raw(big.substr(0, 1));
    peer->send_raw(big.substr(1, 6));
    for (std::size_t at = 7; at < big.size(); at += 70001) peer->send_raw(big.substr(at, 70001));
    // This payload is under 126 bytes, so its header is 2 bytes and the cut falls between them.
    peer->send_raw(small.substr(0, 1));
    peer->send_raw(small.substr(1));
    // Polls for up to 20 s (2000 times 10 ms).
    for (int i = 0; i < 2000 && dispatched.size() < 2; ++i) std::this_thread::sleep_for(10ms);
    {
        std::lock_guard lock(dispatched.mutex);
        // Stops the test here on a wrong count, before the envelopes are indexed.
        ASSERT_EQ(dispatched.envelopes.size(), 2u);
        EXPECT_EQ(dispatched.envelopes[0].request_id, std::optional<std::string>("r-big"));
        EXPECT_EQ(dispatched.envelopes[0].payload["data"], data);
        EXPECT_EQ(dispatched.envelopes[1].request_id, std::optional<std::string>("r-small"));
    }
    peer->send_close(1000);
    EXPECT_TRUE(end_of(session).status);
}

TEST_F(RelayTls, ByHostNameWithSni) {
    auto server = tls_backend(good, "localhost");
    auto& session = start_session(server->url());
    auto peer = server->peer(0);
    ASSERT_TRUE(peer);
    peer->send_close(1000);
    EXPECT_TRUE(end_of(session).status);
}

TEST_F(RelayTls, ARelayWithAnotherHostsCertificateIsRefused) {
    auto token_server = tls_backend(good);
    // The issuer is the trusted CA, so only the name check can refuse this one.
    auto relay = tls_backend(testing::make_test_server_cert(ca, {"other.example"}, {}));
    relay->set_relay_token("tok-elsewhere");
    // The token request succeeds and its reply sends the session on to the second backend.
    token_server->set_default_reply(kTokenPath, {200, FakeRelayBackend::token_body("tok-elsewhere", relay->relay_url())});
    auto& session = start_session(token_server->url());
    const auto end = end_of(session);
    ASSERT_FALSE(end.status);
    EXPECT_FALSE(end.connected);
    EXPECT_THAT(end.status.error(), HasSubstr("TLS"));
    // The error text must not leak the token.
    EXPECT_THAT(end.status.error(), Not(HasSubstr("tok-elsewhere")));
    EXPECT_EQ(relay->peers_accepted(), 0u);
}

TEST_F(RelayTls, ARelayFromAnUnknownCaIsRefused) {
    auto token_server = tls_backend(good);
    const auto stranger = testing::make_test_ca("Unknown CA");
    // Here the names do match, so only the unknown issuer can cause the refusal.
    auto relay = tls_backend(testing::make_test_server_cert(stranger, {"localhost"}, {"127.0.0.1"}));
    relay->set_relay_token("tok-elsewhere");
    token_server->set_default_reply(kTokenPath, {200, FakeRelayBackend::token_body("tok-elsewhere", relay->relay_url())});
    auto& session = start_session(token_server->url());
    const auto end = end_of(session);
    ASSERT_FALSE(end.status);
    EXPECT_THAT(end.status.error(), HasSubstr("TLS"));
    EXPECT_EQ(relay->peers_accepted(), 0u);
}

TEST_F(RelayTls, TheTokenRequestAndTheHeartbeatRefuseAnUnknownCaToo) {
    const auto stranger = testing::make_test_ca("Unknown CA");
    auto server = tls_backend(testing::make_test_server_cert(stranger, {"localhost"}, {"127.0.0.1"}));
    auto& session = start_session(server->url());
    const auto end = end_of(session);
    ASSERT_FALSE(end.status);
    EXPECT_THAT(end.status.error(), HasSubstr("TLS"));
    // The handshake fails first, so no token request reaches the backend.
    EXPECT_EQ(server->count(kTokenPath), 0u);

    HeartbeatSources sources;
    sources.default_model = [] { return std::string("llama3.2:3b"); };
    const auto sent = send_heartbeat(credentials(), server->url(), sources, services.transport);
    ASSERT_FALSE(sent);
    EXPECT_THAT(sent.error(), HasSubstr("TLS"));
}

}  // namespace
}  // namespace tolvaranix::relay

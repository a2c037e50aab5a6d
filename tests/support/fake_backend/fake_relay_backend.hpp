// FakeRelayBackend: the cloud backend for tests, on 127.0.0.1, plain or
// TLS (with a certificate made at test time): the relay-token, heartbeat and
// pairing routes, and the relay WebSocket.
//
// HTTP routes answer from a per-path script, one ScriptedReply per call in
// the order pushed, then the route's default: status and body, a delay, a
// hang (no answer until the server stops), a drop (the connection closed
// unanswered). Every request is logged with its headers in the order sent
// and its raw body.
//
// Defaults: "/functions/v1/runner-mint-relay-token" answers 200 with
// {"token": relay_token(), "relay_url": relay_url()}; "/functions/v1/runner-heartbeat"
// answers 204; "/functions/v1/complete-pairing" answers 200 with a host id
// and a device secret.
//
// The WebSocket endpoint (any path, upgrade requests only) checks that the
// "token" query parameter, percent-decoded, equals relay_token(), else
// answers 401. Each accepted connection is a FakeRelayPeer: it records every
// frame it receives (text, binary, ping, pong, close) with the time it came
// (and the pings it sent, with the time they were written),
// and sends what the test asks for (text, binary, ping with a payload, close
// with a code, a message in fragments with a ping between them, a flood of
// frames back to back), in the order asked. PeerMode lets the next
// connections never read (our pings go unanswered, writes back up) or close
// after some frames.
//
// Thread-safety: every member may be called from any thread while the
// server runs; one event-loop thread serves everything. The destructor
// closes every connection and joins that thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "support/fake_backend/test_certs.hpp"

namespace tolvaranix::testing {

inline constexpr std::string_view kTokenPath = "/functions/v1/runner-mint-relay-token";
inline constexpr std::string_view kHeartbeatPath = "/functions/v1/runner-heartbeat";
inline constexpr std::string_view kPairingPath = "/functions/v1/complete-pairing";

struct ScriptedReply {
    int status = 200;
    std::string body;
    std::string content_type = "application/json";
    std::chrono::milliseconds delay{0};
    bool hang = false;
    bool drop = false;
};

struct RecordedRequest {
    std::string method;
    std::string target;
    std::string path;
    std::vector<std::pair<std::string, std::string>> headers;  // as sent, in order
    std::string body;
    std::chrono::steady_clock::time_point at;
};

enum class FrameKind { text, binary, ping, pong, close };

struct RecordedFrame {
    FrameKind kind;
    std::string data;  // payload; for close, the reason
    std::uint16_t close_code = 0;
    std::chrono::steady_clock::time_point at;
    // A ping this peer sent (at: once written), not one it received.
    bool outgoing = false;
};

struct PeerMode {
    // False: the connection never reads (nothing received, no pong).
    bool read = true;
    // Close (code 1000) once this many data frames were received.
    std::optional<std::size_t> close_after_frames;
    // Nothing is read for this long after the upgrade (what the host sends
    // fills the socket meanwhile), then reading goes on as usual.
    std::chrono::milliseconds read_after{0};
};

class FakeRelayPeer {
public:
    struct Impl;
    explicit FakeRelayPeer(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

    // The upgrade request's target, as sent.
    std::string target() const;

    void send_text(std::string text) const;
    void send_binary(std::string bytes) const;
    void send_ping(std::string payload) const;
    // A ping now, beside the frame being written (between its fragments)
    // rather than after the frames in line; one such ping at a time.
    void send_ping_now(std::string payload) const;
    void send_close(std::uint16_t code, std::string reason = {}) const;
    // One text message in these pieces, with a ping of `ping_payload`
    // between the first and the second piece when given.
    void send_fragmented(std::vector<std::string> pieces, std::optional<std::string> ping_payload = {}) const;
    // Many text frames back to back.
    void send_texts(std::vector<std::string> texts) const;
    // These bytes on the stream as they are, framed or not (frames that
    // break the protocol).
    void send_raw(std::string bytes) const;
    // Reads stop after the frame being read (nothing is received any more).
    void stop_reading() const;
    // Closes the TCP connection without a close frame.
    void drop() const;

    std::vector<RecordedFrame> frames() const;
    // Text frames received, in order.
    std::vector<std::string> texts() const;
    // Waits until `pred` holds over the frames received; false after `limit`.
    bool wait_for(const std::function<bool(const std::vector<RecordedFrame>&)>& pred,
                  std::chrono::milliseconds limit = std::chrono::seconds(20)) const;
    bool wait_for_texts(std::size_t count, std::chrono::milliseconds limit = std::chrono::seconds(20)) const;
    // Whether the connection has ended (either side), and waiting for it.
    bool closed() const;
    bool wait_closed(std::chrono::milliseconds limit = std::chrono::seconds(20)) const;
    std::chrono::steady_clock::time_point closed_at() const;

private:
    std::shared_ptr<Impl> impl_;
};

class FakeRelayBackend {
public:
    struct Options {
        // TLS with this certificate (made by make_test_server_cert); plain when empty.
        std::optional<TestKeyPair> tls;
        // The host name in url() and relay_url(): "127.0.0.1" or "localhost".
        std::string host = "127.0.0.1";
    };

    FakeRelayBackend();
    explicit FakeRelayBackend(Options options);
    ~FakeRelayBackend();
    FakeRelayBackend(const FakeRelayBackend&) = delete;
    FakeRelayBackend& operator=(const FakeRelayBackend&) = delete;

    std::uint16_t port() const;
    // "http(s)://host:port" — the backend base address.
    std::string url() const;
    // "http(s)://host:port/relay" — what the token answer names by default.
    std::string relay_url() const;

    void set_relay_token(std::string token);
    std::string relay_token() const;

    // The next call of `path` gets this reply; calls past the script get the default.
    void push_reply(std::string_view path, ScriptedReply reply);
    void set_default_reply(std::string_view path, ScriptedReply reply);
    // The token route's 200 body naming another relay address and token.
    static std::string token_body(std::string_view token, std::string_view relay_url);

    std::vector<RecordedRequest> requests(std::string_view path = {}) const;
    std::size_t count(std::string_view path) const;
    bool wait_for_requests(std::string_view path, std::size_t count,
                           std::chrono::milliseconds limit = std::chrono::seconds(20)) const;

    // How the next WebSocket connections behave.
    void set_peer_mode(PeerMode mode);
    // The i-th accepted WebSocket connection (0-based), once it exists.
    std::optional<FakeRelayPeer> peer(std::size_t index, std::chrono::milliseconds limit = std::chrono::seconds(20)) const;
    std::size_t peers_accepted() const;
    std::size_t peers_open() const;
    // Upgrades refused for a wrong or missing token.
    std::size_t upgrades_refused() const;

    struct Impl;

private:
    std::shared_ptr<Impl> impl_;
};

}  // namespace tolvaranix::testing

// The WebSocket upgrade against a relay that answers in pieces: a bare
// loopback socket in the test, so the request is seen byte for byte and the
// answer can be cut anywhere (a frame right behind it included).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <openssl/sha.h>

#include <regex>
#include <thread>

#include "base/codec.hpp"
#include "relay/session/relay_fixture.hpp"

namespace tolvaranix::relay {
namespace {

using ::testing::HasSubstr;
using testing::kTokenPath;

// Braces lie outside the base64 alphabet, so a computed answer cannot contain the marker and the
// replacement loop moves past it. A marker has to sit whole inside one piece to be found.
constexpr std::string_view accept_marker = "{accept}";

// One connection accepted and answered with `pieces` (in separate writes,
// "{accept}" replaced by the key's answer), then read until the peer ends
// or, with `hang_up`, closed at once.
class PiecewiseRelay {
public:
    // The socket listens before the constructor returns, so a session may connect as soon as it
    // has url(): the backlog holds it until the thread accepts. The thread keeps `this`, and
    // starts once the fields it reads are set.
    explicit PiecewiseRelay(std::vector<std::string> pieces, bool hang_up = false)
        : pieces_(std::move(pieces)), hang_up_(hang_up) {
        listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof addr;
        // The port is still zero here, so the kernel picks a free one and getsockname writes it
        // back into addr.
        if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listen_fd_, 1) != 0 ||
            ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
            ADD_FAILURE() << "no loopback listener";
        port_ = ntohs(addr.sin_port);
        thread_ = std::thread([this] { serve(); });
    }
    // The order matters: the shutdown wakes an accept still blocked because no session came, then
    // serve() is waited for, and the descriptor is closed last so its number is not reused while
    // the thread holds it.
    ~PiecewiseRelay() {
        ::shutdown(listen_fd_, SHUT_RDWR);
        testing::join_or_abandon(thread_, "le relais de test ne rend pas la main");
        ::close(listen_fd_);
    }

    std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/ws"; }
    int port() const { return port_; }
    // What the session sent up to the end of its request's headers.
    std::string request() {
        // The join makes request_ readable without a lock, but it blocks until serve() returns, so
        // the session must have ended its stream first. The empty thread put back gives the
        // destructor, or a second call, something to join.
        thread_.join();
        thread_ = std::thread([] {});
        return request_;
    }

private:
    void serve() {
        const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) return;
        // Without TCP_NODELAY a small write can be held back and merged with the next one, which
        // would lose the cut between them.
        const int one = 1;
        (void)::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        char buf[4096];
        // The request may come in several reads, gathered until the blank line that ends the
        // headers. An early end or an error keeps what came so far.
        while (request_.find("\r\n\r\n") == std::string::npos) {
            const ssize_t n = ::read(fd, buf, sizeof buf);
            if (n <= 0) break;
            request_.append(buf, static_cast<std::size_t>(n));
        }
        std::smatch key;
        const std::regex key_line("Sec-WebSocket-Key: ([^\r]*)\r\n");
        std::string accept;
        if (std::regex_search(request_, key, key_line)) {
            // The handshake answer of RFC 6455: SHA-1 over the key's text and this fixed GUID,
            // then base64, which turns the 20 digest bytes into 28 characters. Without a key line,
            // accept stays empty and a marker is replaced by nothing.
            const std::string joined = key[1].str() + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
            unsigned char digest[SHA_DIGEST_LENGTH];
            SHA1(reinterpret_cast<const unsigned char*>(joined.data()), joined.size(), digest);
            accept = base::base64_encode(std::string_view(reinterpret_cast<const char*>(digest), sizeof digest));
        }
        for (std::string piece : pieces_) {
            for (auto at = piece.find(accept_marker); at != std::string::npos; at = piece.find(accept_marker, at))
                piece.replace(at, accept_marker.size(), accept);
            if (::write(fd, piece.data(), piece.size()) != static_cast<ssize_t>(piece.size())) break;
            // The pause lets the session read one piece before the next arrives; separate writes
            // alone do not keep TCP from delivering them in one read.
            std::this_thread::sleep_for(std::chrono::milliseconds(15));
        }
        // Until the session ends the stream.
        while (!hang_up_ && ::read(fd, buf, sizeof buf) > 0) {
        }
        ::close(fd);
    }

    std::vector<std::string> pieces_;
    bool hang_up_ = false;
    int listen_fd_ = -1;
    int port_ = 0;
    std::string request_;
    std::thread thread_;
};

// A server's unmasked frame.
std::string server_frame(std::uint8_t opcode, std::string_view payload) {
    // The size goes into the second byte as it is, with the mask bit clear, so a payload may have
    // at most 125 bytes: 126 and 127 announce a longer length field. The 67-byte envelope of the
    // next test gives 0x81 0x43.
    std::string out;
    out.push_back(static_cast<char>(0x80 | opcode));
    out.push_back(static_cast<char>(payload.size()));
    out.append(payload);
    return out;
}

using RelayUpgrade = RelayFixture;

TEST_F(RelayUpgrade, TheRequestIsExactAndAnAnswerInPiecesWithAFrameBehindItIsRead) {
    const std::string envelope = R"({"type":"history.get","payload":{"threadId":"t1"},"requestId":"r1"})";
    // The cuts fall inside two header names and inside the final blank line. The last "\n" shares
    // its write with the text frame, so bytes read past the headers must not be lost. The closing
    // frame carries 0x03e8, code 1000, a normal end.
    PiecewiseRelay relay({"HTTP/1.1 101 Switching Protocols\r\nUpg", "rade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-",
                          "Accept: {accept}\r\n\r", "\n" + server_frame(0x1, envelope),
                          server_frame(0x8, std::string("\x03\xe8", 2))});
    backend.push_reply(kTokenPath, {200, testing::FakeRelayBackend::token_body("tok", relay.url())});
    auto& session = start_session();
    const auto end = end_of(session);
    EXPECT_TRUE(end.status) << end.status.error();
    EXPECT_TRUE(end.connected);
    {
        std::lock_guard lock(dispatched.mutex);
        ASSERT_EQ(dispatched.envelopes.size(), 1u);
        EXPECT_EQ(dispatched.envelopes[0].type, "history.get");
        EXPECT_EQ(dispatched.envelopes[0].request_id, std::optional<std::string>("r1"));
    }
    const std::string request = relay.request();
    // The match covers the whole request, so an extra, missing or reordered header fails. Sixteen
    // key bytes in base64 give 22 characters and two padding signs.
    const std::regex shape(
        "GET /ws\\?token=tok HTTP/1\\.1\r\nHost: 127\\.0\\.0\\.1:" + std::to_string(relay.port()) +
        "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: [A-Za-z0-9+/]{22}==\r\n"
        "Sec-WebSocket-Version: 13\r\n\r\n");
    EXPECT_TRUE(std::regex_match(request, shape)) << request;
}

TEST_F(RelayUpgrade, RefusedOrCutAnswersFailTheConnect) {
    struct Case {
        std::vector<std::string> pieces;
        bool hang_up;
        const char* expected;
    };
    // An answer that is cut, absent or not HTTP gives "refusée", the 403 gives its number, and a
    // complete 101 that fails a check gives "réponse d'ouverture invalide". With hang_up false the
    // relay reads on until the stream ends, so the session has to close it.
    const std::vector<Case> cases{
        {{"HTTP/1.1 403 Forbidden\r\nContent-Length: 4\r\n\r\nno", "pe"}, false, "(HTTP 403)"},
        {{"HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\n"}, true, "refusée"},
        {{}, true, "refusée"},
        {{"HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
          "Sec-WebSocket-Accept: pas-la-bonne\r\n\r\n"},
         false, "réponse d'ouverture invalide"},
        {{"pas du HTTP\r\n\r\n"}, false, "refusée"},
        // Right key, wrong protocol version. The relay hangs up behind its answer: a
        // session that took it ends at once instead of waiting for frames.
        {{"HTTP/1.0 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
          "Sec-WebSocket-Accept: {accept}\r\n\r\n"},
         true, "réponse d'ouverture invalide"},
        // One accept field only: twice the right one, the right one then a wrong one, none.
        {{"HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
          "Sec-WebSocket-Accept: {accept}\r\nSec-WebSocket-Accept: {accept}\r\n\r\n"},
         true, "réponse d'ouverture invalide"},
        {{"HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
          "Sec-WebSocket-Accept: {accept}\r\nSec-WebSocket-Accept: pas-la-bonne\r\n\r\n"},
         true, "réponse d'ouverture invalide"},
        {{"HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n\r\n"},
         true, "réponse d'ouverture invalide"},
        // The right words inside other tokens, or beside the list they belong to.
        {{"HTTP/1.1 101 Switching Protocols\r\nUpgrade: notwebsocketx\r\nConnection: xupgradex\r\n"
          "Sec-WebSocket-Accept: {accept}\r\n\r\n"},
         true, "réponse d'ouverture invalide"},
        {{"HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: keep-alive, upgrade-insecure\r\n"
          "Sec-WebSocket-Accept: {accept}\r\n\r\n"},
         true, "réponse d'ouverture invalide"},
        {{"HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket/13x\r\nConnection: Upgrade\r\n"
          "Sec-WebSocket-Accept: {accept}\r\n\r\n"},
         true, "réponse d'ouverture invalide"},
        {{"HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nX-Connection: Upgrade\r\n"
          "Sec-WebSocket-Accept: {accept}\r\n\r\n"},
         true, "réponse d'ouverture invalide"},
    };
    for (const auto& c : cases) {
        const std::string label = c.pieces.empty() ? std::string("(rien)") : c.pieces.front();
        // Each case has its own relay and port, so the token reply that names its address is
        // queued after the relay exists and before the session starts.
        PiecewiseRelay relay(c.pieces, c.hang_up);
        backend.push_reply(kTokenPath, {200, testing::FakeRelayBackend::token_body("tok", relay.url())});
        auto& session = start_session();
        const auto end = end_of(session);
        ASSERT_FALSE(end.status) << label;
        EXPECT_FALSE(end.connected) << label;
        EXPECT_THAT(end.status.error(), HasSubstr(c.expected)) << label;
    }
}

// Upgrade and Connection are lists of tokens in any case, spread over one
// field or several.
TEST_F(RelayUpgrade, TheUpgradeAndConnectionListsHoldTheirTokenAnywhere) {
    // The second head has a space and a tab around the comma and a space at the end, so tokens are
    // compared without them. In the third, the wanted token stands in the second field of each
    // name.
    const std::vector<std::string> heads{
        "Upgrade: WebSocket\r\nConnection: keep-alive, Upgrade\r\n",
        "Upgrade: h2c ,\twebsocket \r\nConnection: UPGRADE,close\r\n",
        "Upgrade: h2c\r\nUpgrade: websocket\r\nConnection: keep-alive\r\nConnection: upgrade\r\n",
    };
    for (const auto& head : heads) {
        SCOPED_TRACE(head);
        // The close frame behind the answer ends an accepted session normally, hence the
        // successful status below.
        PiecewiseRelay relay({"HTTP/1.1 101 Switching Protocols\r\n" + head + "Sec-WebSocket-Accept: {accept}\r\n\r\n",
                              server_frame(0x8, std::string("\x03\xe8", 2))});
        backend.push_reply(kTokenPath, {200, testing::FakeRelayBackend::token_body("tok", relay.url())});
        auto& session = start_session();
        const auto end = end_of(session);
        EXPECT_TRUE(end.status) << end.status.error();
        EXPECT_TRUE(end.connected);
    }
}

}  // namespace
}  // namespace tolvaranix::relay

// A relay that keeps sending requests but never reads the host's answers:
// the host stops reading it once what waits is full, its memory stays
// bounded, the write deadline ends the session, and the next session's
// first request is answered at once (nothing of the dead session runs first).
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <thread>

#include <fmt/format.h>
#include <openssl/sha.h>

#include "base/codec.hpp"
#include "relay/dispatch.hpp"
#include "relay/session/relay_fixture.hpp"

namespace tolvaranix::relay {
namespace {

using Clock = std::chrono::steady_clock;

// Resident memory of this process, in MiB.
double resident_mib() {
    std::ifstream status("/proc/self/status");
    std::string key;
    double kib = 0;
    while (status >> key) {
        if (key == "VmRSS:" && status >> kib) return kib / 1024.0;
        status.ignore(1 << 10, '\n');
    }
    return -1;
}

// The relay's WebSocket on a plain socket: it answers the upgrade, then
// writes request frames as fast as the host takes them and reads nothing.
class StalledRelay {
public:
    StalledRelay() {
        listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        // A small window: the host's answers back up at once.
        const int small = 64 * 1024;
        ::setsockopt(listener_, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof addr;
        if (::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listener_, 4) != 0 ||
            ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
            ADD_FAILURE() << "no loopback listener";
        port_ = ntohs(addr.sin_port);
        thread_ = std::thread([this] { run(); });
    }
    ~StalledRelay() {
        stop_.store(true);
        ::shutdown(listener_, SHUT_RDWR);
        if (thread_.joinable()) thread_.join();
        ::close(listener_);
    }

    std::string url() const { return fmt::format("http://127.0.0.1:{}/relay", port_); }
    std::uint64_t bytes_sent() const { return sent_.load(); }
    bool flooding() const { return flooding_.load(); }

private:
    void run() {
        const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) return;
        // Every wait of the writes below ends soon, so a stop is seen.
        const timeval tick{0, 100 * 1000};
        ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tick, sizeof tick);
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tick, sizeof tick);
        std::string request;
        char buf[4096];
        while (!stop_.load() && request.find("\r\n\r\n") == std::string::npos) {
            const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
            if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) break;
            if (n > 0) request.append(buf, static_cast<std::size_t>(n));
        }
        const auto at = request.find("Sec-WebSocket-Key: ");
        if (at != std::string::npos) {
            const std::string key = request.substr(at + 19, request.find("\r\n", at) - at - 19);
            const std::string joined = key + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
            unsigned char digest[SHA_DIGEST_LENGTH];
            SHA1(reinterpret_cast<const unsigned char*>(joined.data()), joined.size(), digest);
            const std::string answer = fmt::format(
                "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                "Sec-WebSocket-Accept: {}\r\n\r\n",
                base::base64_encode(std::string_view(reinterpret_cast<const char*>(digest), sizeof digest)));
            if (send_all(fd, answer)) flood(fd);
        }
        ::close(fd);
    }

    // The same block of small requests again and again until the host is gone.
    void flood(int fd) {
        std::string block;
        for (int i = 0; block.size() < 64 * 1024; ++i) {
            const std::string text = fmt::format(R"({{"type":"playbook.list","payload":{{}},"requestId":"f{}"}})", i);
            block.push_back(static_cast<char>(0x81));
            block.push_back(static_cast<char>(text.size()));
            block += text;
        }
        flooding_.store(true);
        while (!stop_.load() && send_all(fd, block)) {
        }
        flooding_.store(false);
    }

    bool send_all(int fd, std::string_view bytes) {
        while (!bytes.empty()) {
            if (stop_.load()) return false;
            const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
            if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
            if (n <= 0) return false;
            sent_.fetch_add(static_cast<std::uint64_t>(n));
            bytes.remove_prefix(static_cast<std::size_t>(n));
        }
        return true;
    }

    int listener_ = -1;
    std::uint16_t port_ = 0;
    std::atomic<bool> stop_{false};
    std::atomic<bool> flooding_{false};
    std::atomic<std::uint64_t> sent_{0};
    std::thread thread_;
};

class RelayFlood : public RelayFixture {
protected:
    void SetUp() override {
        RelayFixture::SetUp();
        // Each answer is a few KiB, so those the relay leaves unread fill its window.
        dispatcher.set_handler(RelayRequestType::playbook_list, [](records::WsEnvelope e, RelaySink sink) {
            (void)send_relay_envelope(sink, "playbook.list", nlohmann::json{{"playbooks", std::string(4096, 'p')}},
                                      e.request_id);
        });
        services.dispatch = [this](records::WsEnvelope envelope, RelaySink sink) {
            dispatcher.dispatch(std::move(envelope), std::move(sink));
        };
    }

    RelayState dispatch_flags;
    RelayDispatcher dispatcher{{.flags = &dispatch_flags, .emit_host_status = [] {}}};
};

TEST_F(RelayFlood, ARelayThatNeverReadsEndsItsSessionAndLeavesNothingBehind) {
    // The write deadline (30 s in the product) scaled down; what it ends is the same.
    services.transport.timings.write_timeout = 3s;
    StalledRelay stalled;
    backend.push_reply(testing::kTokenPath, {200, testing::FakeRelayBackend::token_body(backend.relay_token(), stalled.url())});

    const double rss_before = resident_mib();
    std::atomic<bool> sampling{true};
    std::atomic<double> rss_peak{rss_before};
    std::thread sampler([&] {
        while (sampling.load()) {
            rss_peak.store(std::max(rss_peak.load(), resident_mib()));
            std::this_thread::sleep_for(20ms);
        }
    });
    struct StopSampling {
        std::atomic<bool>& on;
        std::thread& thread;
        ~StopSampling() {
            on.store(false);
            if (thread.joinable()) thread.join();
        }
    } stop_sampling{sampling, sampler};

    auto& first = start_session();
    const auto end = end_of(first, 60s);
    EXPECT_TRUE(end.connected);
    ASSERT_FALSE(end.status);
    EXPECT_NE(end.status.error().find("Délai d'écriture dépassé"), std::string::npos) << end.status.error();
    // The host stopped reading once its queues were full: the relay could
    // write only what those and the kernel's buffers hold.
    EXPECT_LT(stalled.bytes_sent(), 64u << 20);
    EXPECT_LT(rss_peak.load(), 400.0) << "before: " << rss_before;

    // The next session: its first request is the next to run.
    auto& second = start_session();
    auto peer = backend.peer(0);
    ASSERT_TRUE(peer);
    ASSERT_TRUE(peer->wait_for_texts(2));
    const auto sent = Clock::now();
    peer->send_text(R"({"type":"playbook.list","payload":{},"requestId":"n1"})");
    ASSERT_TRUE(peer->wait_for([](const std::vector<testing::RecordedFrame>& frames) {
        for (const auto& f : frames)
            if (f.kind == testing::FrameKind::text && f.data.find(R"("requestId":"n1")") != std::string::npos) return true;
        return false;
    }));
    const auto answered = Clock::now();
    const auto texts = peer->texts();
    std::vector<std::string> answers;
    for (const auto& t : texts)
        if (!is_host_status(t)) answers.push_back(nlohmann::json::parse(t)["requestId"]);
    EXPECT_EQ(answers, std::vector<std::string>{"n1"});
    EXPECT_LT(answered - sent, 1s);
    request_relay_stop(flags);
    EXPECT_TRUE(end_of(second).status);
}

}  // namespace
}  // namespace tolvaranix::relay

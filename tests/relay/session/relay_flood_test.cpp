// A relay that keeps sending requests but never reads the host's answers:
// the host stops reading it once what waits is full, whether its handlers
// run in a lane or on the session's own thread; its memory stays bounded,
// the write deadline ends the session, and the next session's first request
// is answered at once (nothing of the dead session runs first). And large
// requests spread over several lanes are bounded in all, not only per lane.
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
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
        answer_in(RelayHandlerPlace::lane);
        services.dispatch = [this](records::WsEnvelope envelope, RelaySink sink) {
            ++taken;
            dispatcher.dispatch(std::move(envelope), std::move(sink));
        };
    }

    // Each answer is a few KiB, so those the relay leaves unread fill its window.
    void answer_in(RelayHandlerPlace place) {
        dispatcher.set_handler(
            RelayRequestType::playbook_list,
            [](records::WsEnvelope e, RelaySink sink) {
                (void)send_relay_envelope(sink, "playbook.list",
                                          nlohmann::json{{"playbooks", std::string(4096, 'p')}}, e.request_id);
            },
            place);
    }

    // Against a relay that floods and never reads, long before the write
    // deadline: the requests the host takes level off (it stopped reading),
    // rather than rising for as long as the relay sends.
    void expect_reading_stops() {
        services.transport.timings.write_timeout = 120s;
        services.transport.timings.idle_timeout = 120s;
        StalledRelay stalled;
        backend.push_reply(testing::kTokenPath,
                           {200, testing::FakeRelayBackend::token_body(backend.relay_token(), stalled.url())});
        auto& session = start_session();
        const auto began = Clock::now();
        while (!stalled.flooding() && Clock::now() - began < 20s) std::this_thread::sleep_for(10ms);
        ASSERT_TRUE(stalled.flooding());
        // Level: no request taken over two seconds in a row, given a minute and
        // a half to get there, still inside the write deadline (a loaded machine
        // fills the queues slowly; a host that keeps reading takes hundreds of
        // thousands meanwhile).
        std::uint64_t last = taken.load();
        auto level_since = Clock::now();
        bool level = false;
        while (Clock::now() - began < 90s) {
            std::this_thread::sleep_for(100ms);
            const std::uint64_t now_taken = taken.load();
            if (now_taken != last) {
                last = now_taken;
                level_since = Clock::now();
            } else if (Clock::now() - level_since >= 2s) {
                level = true;
                break;
            }
        }
        EXPECT_TRUE(level) << "the host still takes requests: " << taken.load() << " after "
                           << std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - began).count()
                           << " ms, " << (stalled.bytes_sent() >> 20) << " MiB sent by the relay";
        request_relay_stop(flags);
        EXPECT_TRUE(end_of(session).status);
    }

    RelayState dispatch_flags;
    RelayDispatcher dispatcher{{.flags = &dispatch_flags, .emit_host_status = [] {}}};
    std::atomic<std::uint64_t> taken{0};
};

// Lane handlers wait for their write past the outbox's bound; the
// requests that find their lane full are answered busy from the session's
// own thread, which never waits: the reader itself must stop.
TEST_F(RelayFlood, ARelayThatStopsReadingStopsBeingReadWithLaneHandlers) {
    answer_in(RelayHandlerPlace::lane);
    expect_reading_stops();
}

// Handlers on the session's own thread never wait for their write either.
TEST_F(RelayFlood, ARelayThatStopsReadingStopsBeingReadWithQuickHandlers) {
    answer_in(RelayHandlerPlace::dispatch_thread);
    expect_reading_stops();
}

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
    // Growth, not the total: tests run before this one in the same process
    // leave their own heap behind.
    EXPECT_LT(rss_peak.load() - rss_before, 160.0) << "before: " << rss_before << " MiB, peak: " << rss_peak.load();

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

// Opens once; every handler that passes it waits until then.
class Gate {
public:
    void pass() {
        std::unique_lock lock(mutex_);
        ++waiting_;
        changed_.notify_all();
        changed_.wait(lock, [&] { return open_; });
    }
    bool wait_waiting(int count, std::chrono::seconds limit = 30s) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, limit, [&] { return waiting_ >= count; });
    }
    void open() {
        std::lock_guard lock(mutex_);
        open_ = true;
        changed_.notify_all();
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    int waiting_ = 0;
    bool open_ = false;
};

using RelayLanes = RelayFixture;

// Large requests, two waiting in each of three lanes: every lane is within
// its own bound, but the sixth would take all lanes together past theirs, so
// it alone is answered busy.
TEST_F(RelayLanes, LargeRequestsSpreadOverLanesAreBoundedInAll) {
    constexpr std::size_t payload_bytes = 11u << 20;
    static_assert(2 * payload_bytes <= relay_lane_queued_bytes);
    static_assert(5 * payload_bytes <= relay_pool_queued_bytes && 6 * payload_bytes > relay_pool_queued_bytes);
    settings.set_max_file_mb(12);
    services.transport.timings.status_period = std::chrono::hours(1);

    RelayState dispatch_flags;
    RelayPoolLimits limits;
    limits.threads.fill(1);
    RelayDispatcher dispatcher{{.limits = limits, .flags = &dispatch_flags, .emit_host_status = [] {}}};
    Gate gate;
    struct OpenAtEnd {
        Gate& gate;
        ~OpenAtEnd() { gate.open(); }
    } open_at_end{gate};
    const std::vector<std::pair<RelayRequestType, std::string>> lanes{
        {RelayRequestType::history_save, "h"}, {RelayRequestType::memory_add, "m"}, {RelayRequestType::patch_apply, "p"}};
    for (const auto& [type, prefix] : lanes)
        dispatcher.set_handler(type, [&gate](records::WsEnvelope e, RelaySink sink) {
            gate.pass();
            (void)send_relay_envelope(sink, "fait", nlohmann::json::object(), e.request_id);
        });
    std::atomic<int> handed{0};
    services.dispatch = [&dispatcher, &handed](records::WsEnvelope envelope, RelaySink sink) {
        dispatcher.dispatch(std::move(envelope), std::move(sink));
        ++handed;
    };

    auto& session = start_session();
    auto peer = backend.peer(0);
    ASSERT_TRUE(peer);
    ASSERT_TRUE(peer->wait_for_texts(1));
    const std::string large(payload_bytes, 'x');
    for (const auto& [type, prefix] : lanes) {
        const std::string text(relay_request_type_text(type));
        // One running (held at the gate), two waiting behind it.
        peer->send_text(fmt::format(R"({{"type":"{}","payload":{{}},"requestId":"{}1"}})", text, prefix));
        for (const char* n : {"2", "3"})
            peer->send_raw(server_text_frame(
                fmt::format(R"({{"type":"{}","payload":{{"data":"{}"}},"requestId":"{}{}"}})", text, large, prefix, n)));
    }
    const auto busy_ids = [&] {
        std::vector<std::string> ids;
        for (const auto& t : peer->texts()) {
            const auto j = nlohmann::json::parse(t, nullptr, false);
            if (j.is_object() && j.value("type", "").ends_with(".error")) ids.push_back(j.value("requestId", ""));
        }
        return ids;
    };
    // Every request handed on (a busy answer is queued before its dispatch returns).
    for (int i = 0; i < 6000 && handed.load() < 9; ++i) std::this_thread::sleep_for(10ms);
    ASSERT_EQ(handed.load(), 9);
    ASSERT_TRUE(peer->wait_for(
        [](const std::vector<testing::RecordedFrame>& frames) {
            for (const auto& f : frames)
                if (f.kind == testing::FrameKind::text && f.data.find(R"("requestId":"p3")") != std::string::npos)
                    return true;
            return false;
        },
        10s))
        << "no answer to the request past the bound over all lanes";
    EXPECT_EQ(busy_ids(), std::vector<std::string>{"p3"});
    ASSERT_TRUE(gate.wait_waiting(3));

    // Every request taken is answered once the handlers go on.
    gate.open();
    ASSERT_TRUE(peer->wait_for(
        [](const std::vector<testing::RecordedFrame>& frames) {
            int done = 0;
            for (const auto& f : frames) done += f.data.starts_with(R"({"type":"fait")");
            return done == 8;
        },
        60s));
    request_relay_stop(flags);
    EXPECT_TRUE(end_of(session).status);
}

}  // namespace
}  // namespace tolvaranix::relay

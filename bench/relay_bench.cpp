// The relay session's figures on loopback (run under `taskset -c 0,1`):
//   - "host.status" lateness against its grid and pong latency (p99 ≤ 20 ms)
//     while the relay floods 10 000 frames back to back, and while it sends
//     10 MiB upload frames, against bench_relay_peer in a process of its own
//     on two other cores;
//   - outbound whole frames per second through the sink (≥ 10 000/s over ws,
//     ≥ 5 000/s over wss on 2 cores: run under `taskset -c 0,1`), order per
//     sender checked;
//   - 10 000 pipelined "playbook.list" requests through the session, the
//     real dispatch and its handler (≥ 10 000/s over ws, ≥ 5 000/s over wss
//     on 2 cores), each answered once (with its list, or busy when it found
//     its lane full);
//   - one "playbook.list" in flight (p99 ≤ 2× a trivial echo's) and 64 in
//     flight (replies/s ≥ 0.8× the echo's), host and echo alternated in the
//     same run and driven by the same client, bench_relay_peer; the host's
//     CPU per reply and the replies per client read are reported beside
//     them. Measured here (host on cores 0,1, peer on 2,3, a virtual
//     machine where a system call costs about 1.3 µs and a loopback send
//     5–7 µs): p99 0.66–0.99× the echo's; 64 in flight 0.76–1.09× the
//     echo's, about 0.9× most often (host 0.8–1.2 million replies/s at
//     0.85–1.06 µs of host CPU a reply, more than half of it the kernel's
//     sends and reads; the low end when those calls cost the most). The echo,
//     which parses and builds no JSON, answers its whole window in one
//     write, and so does the host. The loop answers the common request
//     shape without the general JSON reader and in place in its read
//     buffer, writes the replies itself while the writer sleeps, reads and
//     writes a plain socket without trips through the loop, and polls the
//     socket up to 30 µs after answering while the next requests have been
//     coming that soon: without the polls, 0.75–0.91× in the same runs,
//     since going to sleep and being woken costs this machine several µs on
//     each side. Moving the parse and dispatch to a second thread (batched
//     hand-overs, a short spin before sleeping on both sides) measured
//     0.15–0.3×: the window then arrives as one read and waits for one
//     thread either way, plus the hand-over; with the in-process fake
//     backend as the client 0.7–1.8× (that fake bounds both);
//   - the same two over wss against a TLS echo (OpenSSL with the host's
//     client settings, a loopback certificate; the client serves TLS with
//     OpenSSL's defaults), alternated round by round: p99 ≤ 2× the echo's,
//     64 in flight ≥ 0.8×, each side's CPU per reply beside them. The host
//     drives OpenSSL on the socket itself, so its TLS reads and writes take
//     the plain relay's ways (no trip through the loop, polls after
//     answers, the replies written from the reader's pass). Measured here
//     on a shared machine (load 4-7), before/after in the same session:
//     64 in flight 0.44-0.94×, medians 0.68-0.83× through Asio's TLS
//     stream; 0.59-1.11×, medians 0.72-0.86× now (host about 480-500 k
//     replies/s then, 540-605 k now, at 1.35-1.45 µs of host CPU a reply
//     against 1.0-1.25 µs: the polls); p99 0.58-1.03× the echo's. With
//     the reader's waits made reads that leave the socket's poll
//     registration as it is (no re-arming call, no wake-up for nothing)
//     and empty TLS polls that skip OpenSSL, at load 9-11, four runs each
//     alternated with the build without them: medians 0.68-0.93× (0.76,
//     0.87, 0.68, 0.93) against 0.69-0.81×, host CPU 1.47-2.02 µs a reply
//     on both; p99 ratio medians 0.54-2.13× on both alike at that load. At
//     that load the relay's next requests come 35-100 µs after the answers,
//     mostly past the 30 µs polls, which then cost CPU without a hit.
//     Each round also drives the TLS echo answering with as many bytes a
//     reply as the host's "playbook.list" (232 against the request's 58):
//     that alone costs the echo 12-16 % of its rate, and the host runs at
//     0.86-0.98× of it at the median;
//   - the host's memory before, at the peak of and after a 30 s flood by a
//     peer that reads nothing;
//   - the heartbeat body with 10 bases and 100 000 linked documents (≤ 20 ms);
//   - a connected idle host: CPU share and bytes written to disk per minute.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <sched.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include <boost/asio/ssl/context.hpp>
#include <fmt/format.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include "base/malloc_tuning.hpp"
#include "base/uuid.hpp"
#include "context/store/context_store.hpp"
#include "context/store/heartbeat_summary.hpp"
#include "lib/host_status.hpp"
#include "relay/dispatch.hpp"
#include "relay/handlers/memory_playbooks.hpp"
#include "relay/session/heartbeat.hpp"
#include "relay/session/relay_session.hpp"
#include "support/fake_backend/fake_relay_backend.hpp"
#include "support/fake_backend/test_certs.hpp"
#include "support/fixed_seal_key.hpp"

namespace {

using namespace tolvaranix;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

double percentile(std::vector<double> v, double p) {
    if (v.empty()) return -1;
    std::sort(v.begin(), v.end());
    const auto i = static_cast<std::size_t>(p * static_cast<double>(v.size() - 1) + 0.5);
    return v[std::min(i, v.size() - 1)];
}

double cpu_seconds() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
           static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

void quiet_host_status() {
    auto parts = lib::product_emitter_parts();
    parts.build = [] { return lib::HostStatus{}; };
    parts.app = []() -> platform::AppHandle { return nullptr; };
    lib::host_status_emitter().reset(parts);
}

// One session on a thread against the backend at `url`; stopped and joined at the end.
struct Session {
    Session(const std::string& url, relay::RelaySessionServices s) : services(std::move(s)) {
        quiet_host_status();
        services.flags = &flags;
        services.load_settings = [] { return Result<lib::HostSettings>(lib::default_host_settings()); };
        const auto mark = relay::relay_start_mark(flags);
        const lib::StoredCredentials credentials{"host-bench", "secret-bench", url};
        session = std::async(std::launch::async, [this, credentials, mark, url] {
            return run_relay_session(credentials, url, services, mark);
        });
    }
    ~Session() {
        relay::request_relay_stop(flags);
        // A session that could not connect leaves its figures empty: say why.
        if (auto end = session.get(); !end.status) std::fprintf(stderr, "bench: relay session: %s\n", end.status.error().c_str());
        relay::set_relay_sink(std::nullopt);
    }
    relay::RelayState flags;
    relay::RelaySessionServices services;
    std::future<relay::RelaySessionEnd> session;
};

// A session connected to the in-process fake backend.
struct Connected : Session {
    Connected(testing::FakeRelayBackend& backend, relay::RelaySessionServices s) : Session(backend.url(), std::move(s)) {
        peer = backend.peer(0, 30s);
        if (!peer) std::abort();
        for (int i = 0; i < 3000 && !relay::current_relay_sink(); ++i) std::this_thread::sleep_for(1ms);
    }
    std::optional<testing::FakeRelayPeer> peer;
};

struct Latencies {
    std::vector<double> lateness_ms;
    std::vector<double> pong_ms;
};

Latencies measure(const std::vector<testing::RecordedFrame>& frames, Clock::time_point from, std::chrono::milliseconds period) {
    Latencies out;
    std::vector<Clock::time_point> statuses;
    for (const auto& f : frames)
        if (f.kind == testing::FrameKind::text && f.data.starts_with(R"({"type":"host.status")")) statuses.push_back(f.at);
    // The connect's status and the first tick leave together; ticks k ≥ 1 are due at t0 + k × period.
    if (statuses.size() > 2) {
        const auto t0 = statuses[1];
        for (std::size_t k = 2; k < statuses.size(); ++k) {
            if (statuses[k] < from) continue;
            const auto due = t0 + period * static_cast<long>(k - 1);
            out.lateness_ms.push_back(std::max(0.0, ms(statuses[k] - due)));
        }
    }
    std::map<std::string, Clock::time_point> sent;
    for (const auto& f : frames)
        if (f.kind == testing::FrameKind::ping && f.outgoing) sent[f.data] = f.at;
    for (const auto& f : frames)
        if (f.kind == testing::FrameKind::pong)
            if (auto it = sent.find(f.data); it != sent.end()) out.pong_ms.push_back(ms(f.at - it->second));
    return out;
}

void report(benchmark::State& state, const Latencies& l) {
    state.counters["status_late_p99_ms"] = percentile(l.lateness_ms, 0.99);
    state.counters["status_late_max_ms"] = percentile(l.lateness_ms, 1.0);
    state.counters["pong_p50_ms"] = percentile(l.pong_ms, 0.5);
    state.counters["pong_p99_ms"] = percentile(l.pong_ms, 0.99);
    state.counters["ticks"] = static_cast<double>(l.lateness_ms.size());
    state.counters["pongs"] = static_cast<double>(l.pong_ms.size());
}

// The host's own allocator settings, set before any thread as its main() does.
const bool malloc_tuned = tolvaranix::base::tune_malloc_for_large_messages();

std::atomic<std::uint64_t> dispatched{0};
std::uint64_t dispatched_count() { return dispatched.load(); }

relay::RelaySessionServices bench_services(std::chrono::milliseconds status_period) {
    relay::RelaySessionServices s;
    s.transport.timings.status_period = status_period;
    dispatched = 0;
    s.dispatch = [](records::WsEnvelope, relay::RelaySink) { dispatched.fetch_add(1); };
    return s;
}

// The cloud side of the two benchmarks below: bench_relay_peer, beside this
// program, in a process of its own on cores the host does not run on (when
// the machine has them), so what floods and times the host never takes the
// host's cores nor stamps its frames late.
// A loopback certificate for the peer's TLS, and the root the host and the
// TLS echo trust, written once per run for the peer process to read.
struct LoopbackTls {
    testing::TestKeyPair ca = testing::make_test_ca("bench relay CA");
    testing::TestKeyPair server = testing::make_test_server_cert(ca, {"localhost"}, {"127.0.0.1"});
    fs::path dir = fs::temp_directory_path() / ("tlx-bench-relay-tls-" + std::to_string(::getpid()));
    fs::path cert = dir / "cert.pem";
    fs::path key = dir / "key.pem";

    LoopbackTls() {
        fs::create_directories(dir);
        std::ofstream(cert) << server.cert_pem;
        std::ofstream(key) << server.key_pem;
    }
    ~LoopbackTls() {
        std::error_code ignored;
        fs::remove_all(dir, ignored);
    }
};

const LoopbackTls& loopback_tls() {
    static const LoopbackTls tls;
    return tls;
}

class PeerProcess {
public:
    explicit PeerProcess(const std::string& scenario, bool tls = false) {
        const fs::path program = fs::read_symlink("/proc/self/exe").parent_path() / "bench_relay_peer";
        std::vector<std::string> args{program.string(), "--scenario", scenario};
        if (tls) {
            args.push_back("--tls");
            args.push_back(loopback_tls().cert.string());
            args.push_back(loopback_tls().key.string());
        }
        cpus_ = other_cpus();
        if (!cpus_.empty()) {
            args.push_back("--cpus");
            args.push_back(cpus_);
        }
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0) std::abort();
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        if (::posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv.data(), environ) != 0) {
            std::fprintf(stderr, "bench: %s does not start\n", program.c_str());
            std::abort();
        }
        posix_spawn_file_actions_destroy(&actions);
        ::close(fds[1]);
        out_ = ::fdopen(fds[0], "r");
        const auto first = line();
        if (!first || std::sscanf(first->c_str(), "port %d", &port_) != 1) std::abort();
    }
    ~PeerProcess() {
        if (out_) std::fclose(out_);
        int status = 0;
        ::waitpid(pid_, &status, 0);
    }

    std::string url() const { return fmt::format("http://127.0.0.1:{}", port_); }
    int port() const { return port_; }
    const std::string& cpus() const { return cpus_; }

    // The peer's lines once its scenario is over.
    std::vector<std::string> lines() {
        std::vector<std::string> out;
        while (auto l = line()) {
            if (*l == "done") break;
            out.push_back(*l);
        }
        return out;
    }

    // The peer's events once its scenario is over, as the fake backend records them.
    std::vector<testing::RecordedFrame> frames(Clock::time_point& start) {
        std::vector<testing::RecordedFrame> out;
        const auto at = [](long long ns) { return Clock::time_point(std::chrono::nanoseconds(ns)); };
        while (auto l = line()) {
            if (*l == "done") break;
            char payload[128];
            long long ns = 0;
            if (std::sscanf(l->c_str(), "start %lld", &ns) == 1) {
                start = at(ns);
            } else if (std::sscanf(l->c_str(), "status %lld", &ns) == 1) {
                out.push_back({testing::FrameKind::text, R"({"type":"host.status"})", 0, at(ns)});
            } else if (std::sscanf(l->c_str(), "ping %127s %lld", payload, &ns) == 2) {
                out.push_back({testing::FrameKind::ping, payload, 0, at(ns), true});
            } else if (std::sscanf(l->c_str(), "pong %127s %lld", payload, &ns) == 2) {
                out.push_back({testing::FrameKind::pong, payload, 0, at(ns)});
            }
        }
        std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.at < b.at; });
        return out;
    }

private:
    // Up to two online cores outside this process's affinity.
    static std::string other_cpus() {
        cpu_set_t own;
        if (::sched_getaffinity(0, sizeof own, &own) != 0) return {};
        std::string list;
        int picked = 0;
        const long online = ::sysconf(_SC_NPROCESSORS_ONLN);
        for (int c = 0; c < online && picked < 2; ++c) {
            if (CPU_ISSET(c, &own)) continue;
            list += (list.empty() ? "" : ",") + std::to_string(c);
            ++picked;
        }
        return list;
    }

    std::optional<std::string> line() {
        char buf[512];
        if (!out_ || !std::fgets(buf, sizeof buf, out_)) return std::nullopt;
        std::string l(buf);
        while (!l.empty() && (l.back() == '\n' || l.back() == '\r')) l.pop_back();
        return l;
    }

    pid_t pid_ = -1;
    FILE* out_ = nullptr;
    int port_ = 0;
    std::string cpus_;
};

// Resident memory of this process in MiB, from /proc/self/status ("VmRSS:" or "VmHWM:").
double resident_mib(const std::string& key) {
    std::ifstream status("/proc/self/status");
    std::string name;
    double kib = 0;
    while (status >> name) {
        if (name == key && status >> kib) return kib / 1024.0;
        status.ignore(1 << 10, '\n');
    }
    return -1;
}

// One session against the peer process, until the peer has closed.
void latency_against_peer(benchmark::State& state, const std::string& scenario) {
    constexpr auto period = 20ms;
    for (auto _ : state) {
        PeerProcess peer(scenario);
        auto session = std::make_unique<Session>(peer.url(), bench_services(period));
        const double cpu0 = cpu_seconds();
        Clock::time_point from{};
        const auto frames = peer.frames(from);
        const double cpu = cpu_seconds() - cpu0;
        const auto latencies = measure(frames, from, period);
        report(state, latencies);
        // How long the peer took to write it all, and the host to answer its last ping.
        Clock::time_point last_ping = from, last_pong = from;
        for (const auto& f : frames) {
            if (f.kind == testing::FrameKind::ping) last_ping = std::max(last_ping, f.at);
            if (f.kind == testing::FrameKind::pong) last_pong = std::max(last_pong, f.at);
        }
        state.counters["peer_written_ms"] = ms(last_ping - from);
        state.counters["last_pong_ms"] = ms(last_pong - from);
        state.counters["host_cpu_s"] = cpu;
        state.counters["dispatched"] = static_cast<double>(dispatched_count());
        state.counters["peer_on_own_cores"] = peer.cpus().empty() ? 0 : 1;
        state.counters["malloc_tuned"] = malloc_tuned ? 1 : 0;
        // What the process keeps once the session and its buffers are gone.
        session.reset();
        state.counters["rss_after_mib"] = resident_mib("VmRSS:");
        state.counters["rss_peak_mib"] = resident_mib("VmHWM:");
    }
}

// 10 000 text frames back to back, a ping after every 100 of them.
void BM_StatusAndPongDuringAFlood(benchmark::State& state) { latency_against_peer(state, "flood"); }
BENCHMARK(BM_StatusAndPongDuringAFlood)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// Ten 10 MiB upload frames in 4 KiB fragments, back to back; one ping at a
// time between their fragments.
void BM_StatusAndPongDuringUploads(benchmark::State& state) { latency_against_peer(state, "upload"); }
BENCHMARK(BM_StatusAndPongDuringUploads)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// The machine's own floor for the two figures above, in the same run: a
// thread woken on a 20 ms grid (its lateness), and a one-byte round trip
// between two threads over a loopback socket pair (two wake-ups, as a ping
// and its pong). On a loaded machine these tails bound what any design
// reaches.
void BM_AnchorWakeups(benchmark::State& state) {
    for (auto _ : state) {
        std::vector<double> late;
        auto due = Clock::now();
        for (int i = 0; i < 100; ++i) {
            due += 20ms;
            std::this_thread::sleep_until(due);
            late.push_back(std::max(0.0, ms(Clock::now() - due)));
        }
        int fds[2];
        if (::socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) std::abort();
        std::thread echo([fd = fds[1]] {
            char c;
            while (::read(fd, &c, 1) == 1)
                if (::write(fd, &c, 1) != 1) break;
        });
        std::vector<double> trips;
        for (int i = 0; i < 200; ++i) {
            std::this_thread::sleep_for(5ms);
            char c = 'p';
            const auto t0 = Clock::now();
            if (::write(fds[0], &c, 1) != 1 || ::read(fds[0], &c, 1) != 1) std::abort();
            trips.push_back(ms(Clock::now() - t0));
        }
        ::shutdown(fds[0], SHUT_RDWR);
        echo.join();
        ::close(fds[0]);
        ::close(fds[1]);
        state.counters["timer_late_p50_ms"] = percentile(late, 0.5);
        state.counters["timer_late_p99_ms"] = percentile(late, 0.99);
        state.counters["round_trip_p50_ms"] = percentile(trips, 0.5);
        state.counters["round_trip_p99_ms"] = percentile(trips, 0.99);
    }
}
BENCHMARK(BM_AnchorWakeups)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// A trivial echo in place of the host: one thread on a blocking socket that
// opens the WebSocket to the peer, sends the two statuses the peer waits
// for, then writes every text frame it reads straight back (all that one
// read brought in one write).
//
// With `tls`, the same over TLS on a blocking socket: OpenSSL through the
// context type, verification and name check the host's relay uses (the
// loopback root only; the address is an IP literal, so no SNI), so the two
// differ only in what runs above the TLS layer.
//
// With `reply_bytes`, each text frame is answered with its own payload
// padded with blanks to that many bytes: the echo then sends the relay as
// many bytes a reply as the host does, and still builds nothing.
class EchoHost {
public:
    explicit EchoHost(int port, std::string target = "/relay", bool tls = false, std::size_t reply_bytes = 0)
        : reply_bytes_(reply_bytes), thread_([this, port, target = std::move(target), tls] { run(port, target, tls); }) {}
    ~EchoHost() {
        if (thread_.joinable()) thread_.join();
        if (ssl_) SSL_free(ssl_);
    }

private:
    bool send_all(int fd, const std::string& bytes) {
        std::size_t at = 0;
        while (at < bytes.size()) {
            const ssize_t n = ssl_ ? SSL_write(ssl_, bytes.data() + at, static_cast<int>(bytes.size() - at))
                                   : ::send(fd, bytes.data() + at, bytes.size() - at, MSG_NOSIGNAL);
            if (n <= 0) return false;
            at += static_cast<std::size_t>(n);
        }
        return true;
    }
    ssize_t receive(int fd, char* buf, std::size_t size) {
        if (!ssl_) return ::recv(fd, buf, size, 0);
        return SSL_read(ssl_, buf, static_cast<int>(size));
    }
    // The client side of TLS as the host's relay sets it up.
    void start_tls(int fd) {
        // SSL_write has no MSG_NOSIGNAL: a peer gone must not end the bench.
        std::signal(SIGPIPE, SIG_IGN);
        const auto& roots = loopback_tls().ca.cert_pem;
        boost::system::error_code ec;
        tls_.set_verify_mode(boost::asio::ssl::verify_peer);
        tls_.add_certificate_authority(boost::asio::buffer(roots.data(), roots.size()), ec);
        if (ec) std::abort();
        ssl_ = SSL_new(tls_.native_handle());
        SSL_set_fd(ssl_, fd);
        SSL_set_verify(ssl_, SSL_VERIFY_PEER, nullptr);
        if (X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl_), "127.0.0.1") != 1) std::abort();
        if (SSL_connect(ssl_) != 1) std::abort();
    }
    // A client frame, masked with the key 0 (the payload as it is).
    static void append_masked(std::string& out, std::uint8_t opcode, std::string_view payload) {
        out.push_back(static_cast<char>(0x80 | opcode));
        if (payload.size() < 126) {
            out.push_back(static_cast<char>(0x80 | payload.size()));
        } else {
            out.push_back(static_cast<char>(0x80 | 126));
            out.push_back(static_cast<char>(payload.size() >> 8));
            out.push_back(static_cast<char>(payload.size() & 0xff));
        }
        out.append(4, '\0');
        out += payload;
    }

    void run(int port, const std::string& target, bool tls) {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(static_cast<std::uint16_t>(port));
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) std::abort();
        const int one = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        if (tls) start_tls(fd);
        const std::string upgrade = fmt::format(
            "GET {} HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
            "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n",
            target);
        if (!send_all(fd, upgrade)) std::abort();
        std::string in;
        char buf[1 << 16];
        while (in.find("\r\n\r\n") == std::string::npos) {
            const ssize_t n = receive(fd, buf, sizeof buf);
            if (n <= 0) std::abort();
            in.append(buf, static_cast<std::size_t>(n));
        }
        in.erase(0, in.find("\r\n\r\n") + 4);
        std::string out, padded;
        const std::string status = R"({"type":"host.status","payload":{"queueDepth":0,"status":"online"},"requestId":null})";
        append_masked(out, 0x1, status);
        append_masked(out, 0x1, status);
        send_all(fd, out);
        for (;;) {
            out.clear();
            std::size_t pos = 0;
            bool closing = false;
            while (in.size() - pos >= 2) {
                const auto b0 = static_cast<unsigned char>(in[pos]);
                std::size_t len = static_cast<unsigned char>(in[pos + 1]) & 0x7f, head = 2;
                if (len == 126) {
                    if (in.size() - pos < 4) break;
                    len = (std::size_t{static_cast<unsigned char>(in[pos + 2])} << 8) | static_cast<unsigned char>(in[pos + 3]);
                    head = 4;
                }
                if (in.size() - pos < head + len) break;
                const std::string_view payload(in.data() + pos + head, len);
                const std::uint8_t opcode = b0 & 0x0f;
                if (opcode == 0x1 && payload.size() < reply_bytes_) {
                    padded.assign(payload);
                    padded.resize(reply_bytes_, ' ');
                    append_masked(out, 0x1, padded);
                } else if (opcode == 0x1) {
                    append_masked(out, 0x1, payload);
                }
                else if (opcode == 0x9) append_masked(out, 0xA, payload);
                else if (opcode == 0x8) closing = true;
                pos += head + len;
            }
            in.erase(0, pos);
            if (closing) append_masked(out, 0x8, std::string("\x03\xe8", 2));
            if (!out.empty() && !send_all(fd, out)) break;
            if (closing) break;
            const ssize_t n = receive(fd, buf, sizeof buf);
            if (n <= 0) break;
            in.append(buf, static_cast<std::size_t>(n));
        }
        ::close(fd);
    }

    boost::asio::ssl::context tls_{boost::asio::ssl::context::tls_client};
    SSL* ssl_ = nullptr;
    const std::size_t reply_bytes_;
    std::thread thread_;
};

// The host as the product wires it for these figures: the session, the real
// dispatch and the real "playbook.list" handler.
struct PlaybookHost {
    explicit PlaybookHost(const std::string& url, std::string tls_roots_pem = {}) {
        // Placed as the product's wiring places it.
        dispatcher.set_handler(
            relay::RelayRequestType::playbook_list,
            [](records::WsEnvelope request, relay::RelaySink sink) { relay_handlers::handle_playbook_list(request, sink); },
            relay::RelayHandlerPlace::dispatch_thread);
        auto services = bench_services(std::chrono::hours(1));
        services.dispatch = [this](records::WsEnvelope e, relay::RelaySink sink) { dispatcher.dispatch(std::move(e), std::move(sink)); };
        services.transport.tls_roots_pem = std::move(tls_roots_pem);
        session = std::make_unique<Session>(url, std::move(services));
    }
    relay::RelayState dispatch_flags;
    relay::RelayDispatcher dispatcher{{.flags = &dispatch_flags, .emit_host_status = [] {}}};
    std::unique_ptr<Session> session;
};

// The payload bytes of the host's "playbook.list" reply to the peer's
// requests (their ids run from "q0" to "q199999": one of the longest).
std::size_t host_reply_bytes() {
    struct Capture final : relay::RelayWriter {
        Status write_text(std::string_view frame) override {
            text.assign(frame);
            return {};
        }
        std::string text;
    };
    const auto capture = std::make_shared<Capture>();
    records::WsEnvelope request;
    request.type = "playbook.list";
    request.request_id = "q199999";
    relay_handlers::handle_playbook_list(request, relay::RelaySink(capture));
    return capture->text.size();
}

// One run of `scenario` by the peer process against the host or the echo; its lines.
// With `tls`, over wss against the TLS echo.
std::vector<std::string> drive(const std::string& scenario, bool echo, bool tls = false, std::size_t echo_reply_bytes = 0) {
    PeerProcess peer(scenario, tls);
    std::vector<std::string> lines;
    const double cpu0 = cpu_seconds();
    if (echo) {
        EchoHost host(peer.port(), "/relay", tls, echo_reply_bytes);
        lines = peer.lines();
    } else {
        PlaybookHost host(peer.url(), tls ? loopback_tls().ca.cert_pem : std::string());
        lines = peer.lines();
    }
    // This process's CPU for the whole run, connection included.
    lines.push_back(fmt::format("cpu_s {}", cpu_seconds() - cpu0));
    return lines;
}

std::vector<double> values_of(const std::vector<std::string>& lines, const char* key, double scale) {
    std::vector<double> out;
    const std::string prefix = std::string(key) + " ";
    for (const auto& l : lines)
        if (l.starts_with(prefix)) out.push_back(std::stod(l.substr(prefix.size())) * scale);
    return out;
}

// One "playbook.list" in flight at a time, against the host and against the
// echo, alternated in the same run, by the same client.
void BM_ReplyTailAgainstEcho(benchmark::State& state) {
    for (auto _ : state) {
        std::vector<double> host, echo;
        for (int round = 0; round < 3; ++round) {
            for (double v : values_of(drive("inflight", true), "rtt", 1e-6)) echo.push_back(v);
            for (double v : values_of(drive("inflight", false), "rtt", 1e-6)) host.push_back(v);
        }
        state.counters["host_p50_ms"] = percentile(host, 0.5);
        state.counters["host_p99_ms"] = percentile(host, 0.99);
        state.counters["echo_p50_ms"] = percentile(echo, 0.5);
        state.counters["echo_p99_ms"] = percentile(echo, 0.99);
        state.counters["p99_ratio"] = percentile(host, 0.99) / percentile(echo, 0.99);
        state.counters["replies"] = static_cast<double>(host.size());
    }
}
BENCHMARK(BM_ReplyTailAgainstEcho)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// Replies/s with 64 requests in flight, host and echo alternated.
void BM_PipelinedAgainstEcho(benchmark::State& state) {
    for (auto _ : state) {
        std::vector<double> host, echo, host_cpu, host_batch;
        for (int round = 0; round < 3; ++round) {
            for (double v : values_of(drive("pipelined", true), "rate", 1)) echo.push_back(v);
            {
                const auto lines = drive("pipelined", false);
                for (double v : values_of(lines, "rate", 1)) host.push_back(v);
                const auto cpu = values_of(lines, "cpu_s", 1), count = values_of(lines, "count", 1);
                if (!cpu.empty() && !count.empty()) host_cpu.push_back(cpu[0] / count[0] * 1e6);
                const auto reads = values_of(lines, "reads", 1);
                if (!reads.empty() && !count.empty()) host_batch.push_back(count[0] / reads[0]);
            }
        }
        state.counters["host_replies_per_s"] = percentile(host, 0.5);
        state.counters["echo_replies_per_s"] = percentile(echo, 0.5);
        state.counters["ratio"] = percentile(host, 0.5) / percentile(echo, 0.5);
        state.counters["host_cpu_us_per_reply"] = percentile(host_cpu, 0.5);
        state.counters["host_replies_per_read"] = percentile(host_batch, 0.5);
    }
}
BENCHMARK(BM_PipelinedAgainstEcho)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// Min, median and max of a few values, as counters named `name`_min/_med/_max.
void spread(benchmark::State& state, const std::string& name, std::vector<double> v) {
    if (v.empty()) return;
    std::sort(v.begin(), v.end());
    state.counters[name + "_min"] = v.front();
    state.counters[name + "_med"] = v[v.size() / 2];
    state.counters[name + "_max"] = v.back();
}

// This process's CPU per reply over one drive(), in µs ("cpu_s" over the
// replies counted by `count_key`, or the "rtt" lines).
double cpu_us_per_reply(const std::vector<std::string>& lines, const char* count_key) {
    const auto cpu = values_of(lines, "cpu_s", 1);
    const auto count = values_of(lines, count_key, 1);
    const double replies = std::string_view(count_key) == "rtt" ? static_cast<double>(count.size())
                           : count.empty()                     ? 0
                                                               : count.front();
    return cpu.empty() || replies == 0 ? -1 : cpu.front() / replies * 1e6;
}

// Over wss: one "playbook.list" in flight and 64 in flight, the host and
// the TLS echo alternated round by round, by the same client over TLS. Per
// round the host/echo ratios (p50, p99 of one in flight; replies/s of 64 in
// flight) and each side's CPU per reply (connection and handshake
// included); min / median / max over the rounds.
void BM_WssAgainstTlsEcho(benchmark::State& state) {
    constexpr int rounds = 5;
    for (auto _ : state) {
        std::vector<double> p50_ratio, p99_ratio, rate_ratio;
        std::vector<double> host_p99, echo_p99, host_rate, echo_rate;
        std::vector<double> host_cpu_one, echo_cpu_one, host_cpu_64, echo_cpu_64;
        std::vector<double> sized_ratio, sized_rate, sized_cpu_64;
        const std::size_t reply_bytes = host_reply_bytes();
        for (int round = 0; round < rounds; ++round) {
            const auto echo_one = drive("inflight", true, true);
            const auto host_one = drive("inflight", false, true);
            const auto e = values_of(echo_one, "rtt", 1e-6), h = values_of(host_one, "rtt", 1e-6);
            p50_ratio.push_back(percentile(h, 0.5) / percentile(e, 0.5));
            p99_ratio.push_back(percentile(h, 0.99) / percentile(e, 0.99));
            host_p99.push_back(percentile(h, 0.99));
            echo_p99.push_back(percentile(e, 0.99));
            echo_cpu_one.push_back(cpu_us_per_reply(echo_one, "rtt"));
            host_cpu_one.push_back(cpu_us_per_reply(host_one, "rtt"));

            const auto echo_64 = drive("pipelined", true, true);
            const auto host_64 = drive("pipelined", false, true);
            const auto sized_64 = drive("pipelined", true, true, reply_bytes);
            const auto er = values_of(echo_64, "rate", 1), hr = values_of(host_64, "rate", 1);
            const auto sr = values_of(sized_64, "rate", 1);
            if (!er.empty() && !hr.empty()) {
                rate_ratio.push_back(hr[0] / er[0]);
                host_rate.push_back(hr[0]);
                echo_rate.push_back(er[0]);
            }
            if (!sr.empty() && !hr.empty()) {
                sized_ratio.push_back(hr[0] / sr[0]);
                sized_rate.push_back(sr[0]);
            }
            sized_cpu_64.push_back(cpu_us_per_reply(sized_64, "count"));
            echo_cpu_64.push_back(cpu_us_per_reply(echo_64, "count"));
            host_cpu_64.push_back(cpu_us_per_reply(host_64, "count"));
        }
        spread(state, "one_p50_ratio", p50_ratio);
        spread(state, "one_p99_ratio", p99_ratio);
        spread(state, "one_host_p99_ms", host_p99);
        spread(state, "one_echo_p99_ms", echo_p99);
        spread(state, "one_host_cpu_us", host_cpu_one);
        spread(state, "one_echo_cpu_us", echo_cpu_one);
        spread(state, "w64_ratio", rate_ratio);
        spread(state, "w64_host_per_s", host_rate);
        spread(state, "w64_echo_per_s", echo_rate);
        spread(state, "w64_host_cpu_us", host_cpu_64);
        spread(state, "w64_echo_cpu_us", echo_cpu_64);
        spread(state, "w64_sized_ratio", sized_ratio);
        spread(state, "w64_sized_echo_per_s", sized_rate);
        spread(state, "w64_sized_echo_cpu_us", sized_cpu_64);
        state.counters["reply_bytes"] = static_cast<double>(reply_bytes);
    }
}
BENCHMARK(BM_WssAgainstTlsEcho)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// The same with the in-process fake backend as the client, as the other
// throughput figures here use it: the fake's own cost per frame bounds both.
void BM_PipelinedAgainstEchoFakeBackend(benchmark::State& state) {
    constexpr std::size_t total = 20000, window = 64, step = 16;
    const auto run = [&](bool echo) {
        testing::FakeRelayBackend backend;
        std::optional<EchoHost> echo_host;
        std::optional<PlaybookHost> host;
        if (echo) echo_host.emplace(backend.port(), "/relay?token=" + relay::percent_encode_token(backend.relay_token()));
        else host.emplace(backend.url());
        auto peer = backend.peer(0, 30s);
        if (!peer || !peer->wait_for_texts(2, 30s)) std::abort();
        const std::size_t base = peer->texts().size();
        const auto t0 = Clock::now();
        std::size_t written = 0;
        while (written < total) {
            if (written >= window && !peer->wait_for_texts(base + written - window + step, 60s)) std::abort();
            std::vector<std::string> batch;
            for (std::size_t i = 0; i < step && written < total; ++i, ++written)
                batch.push_back(fmt::format(R"({{"type":"playbook.list","payload":{{}},"requestId":"q{}"}})", written));
            peer->send_texts(std::move(batch));
        }
        if (!peer->wait_for_texts(base + total, 120s)) std::abort();
        const double rate = static_cast<double>(total) / std::chrono::duration<double>(Clock::now() - t0).count();
        peer->send_close(1000);
        peer->wait_closed(10s);
        return rate;
    };
    for (auto _ : state) {
        std::vector<double> host, echo;
        for (int round = 0; round < 3; ++round) {
            echo.push_back(run(true));
            host.push_back(run(false));
        }
        state.counters["host_replies_per_s"] = percentile(host, 0.5);
        state.counters["echo_replies_per_s"] = percentile(echo, 0.5);
        state.counters["ratio"] = percentile(host, 0.5) / percentile(echo, 0.5);
    }
}
BENCHMARK(BM_PipelinedAgainstEchoFakeBackend)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// A peer that sends requests for 30 s and reads nothing: the host's memory
// before, at its peak, and once the write deadline has ended the session.
void BM_StalledPeerFloodMemory(benchmark::State& state) {
    for (auto _ : state) {
        const double before = resident_mib("VmRSS:");
        double peak = before;
        double sent = 0;
        {
            PeerProcess peer("stalled");
            PlaybookHost host(peer.url());
            std::atomic<bool> sampling{true};
            std::thread sampler([&] {
                while (sampling.load()) {
                    peak = std::max(peak, resident_mib("VmRSS:"));
                    std::this_thread::sleep_for(50ms);
                }
            });
            const auto ended = host.session->session.wait_for(120s);
            sampling.store(false);
            sampler.join();
            state.counters["session_ended"] = ended == std::future_status::ready ? 1 : 0;
            const auto values = values_of(peer.lines(), "sent", 1.0 / (1 << 20));
            sent = values.empty() ? -1 : values.front();
        }
        std::this_thread::sleep_for(1s);
        state.counters["rss_before_mib"] = before;
        state.counters["rss_peak_mib"] = peak;
        state.counters["rss_after_mib"] = resident_mib("VmRSS:");
        state.counters["peer_sent_mib"] = sent;
    }
}
BENCHMARK(BM_StalledPeerFloodMemory)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// The fake backend's options; with `tls`, a CA made here (left in `ca`) and its certificate.
testing::FakeRelayBackend::Options backend_options(bool tls, std::optional<testing::TestKeyPair>& ca) {
    testing::FakeRelayBackend::Options options;
    if (tls) {
        ca = testing::make_test_ca("bench CA");
        options.tls = testing::make_test_server_cert(*ca, {"localhost"}, {"127.0.0.1"});
    }
    return options;
}

void outbound(benchmark::State& state, bool tls) {
    const int senders = static_cast<int>(state.range(0));
    constexpr int total = 20000;
    for (auto _ : state) {
        std::optional<testing::TestKeyPair> ca;
        testing::FakeRelayBackend backend(backend_options(tls, ca));
        auto services = bench_services(std::chrono::hours(1));
        if (ca) services.transport.tls_roots_pem = ca->cert_pem;
        Connected c(backend, services);
        const auto sink = relay::current_relay_sink();
        if (!sink) std::abort();
        const auto before = c.peer->texts().size();
        const auto t0 = Clock::now();
        std::vector<std::thread> threads;
        for (int s = 0; s < senders; ++s)
            threads.emplace_back([&, s] {
                for (int i = 0; i < total / senders; ++i)
                    (void)relay::send_relay_envelope(*sink, "chat.delta",
                                                     nlohmann::json{{"content", fmt::format("{}:{}", s, i)}}, "r1");
            });
        for (auto& t : threads) t.join();
        c.peer->wait_for_texts(before + total, 120s);
        const double seconds = std::chrono::duration<double>(Clock::now() - t0).count();
        // Order per sender.
        std::vector<int> last(static_cast<std::size_t>(senders), -1);
        bool ordered = true;
        for (const auto& text : c.peer->texts()) {
            auto j = nlohmann::json::parse(text);
            if (j["type"] != "chat.delta") continue;
            const std::string content = j["payload"]["content"];
            const auto colon = content.find(':');
            const int s = std::stoi(content.substr(0, colon));
            const int i = std::stoi(content.substr(colon + 1));
            ordered &= i == last[static_cast<std::size_t>(s)] + 1;
            last[static_cast<std::size_t>(s)] = i;
        }
        state.counters["frames_per_s"] = total / seconds;
        state.counters["ordered"] = ordered ? 1 : 0;
    }
}
void BM_OutboundWs(benchmark::State& state) { outbound(state, false); }
void BM_OutboundWss(benchmark::State& state) { outbound(state, true); }
BENCHMARK(BM_OutboundWs)->Arg(1)->Arg(4)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_OutboundWss)->Arg(1)->Arg(4)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// The web client's requests sent back to back, the answers counted per requestId.
void pipelined_playbook_list(benchmark::State& state, bool tls) {
    constexpr int total = 10000;
    for (auto _ : state) {
        std::optional<testing::TestKeyPair> ca;
        testing::FakeRelayBackend backend(backend_options(tls, ca));
        relay::RelayState dispatch_flags;
        relay::RelayDispatcher dispatcher{{.flags = &dispatch_flags, .emit_host_status = [] {}}};
        dispatcher.set_handler(
            relay::RelayRequestType::playbook_list,
            [](records::WsEnvelope request, relay::RelaySink sink) { relay_handlers::handle_playbook_list(request, sink); },
            relay::RelayHandlerPlace::dispatch_thread);
        auto services = bench_services(std::chrono::hours(1));
        services.dispatch = [&](records::WsEnvelope e, relay::RelaySink sink) { dispatcher.dispatch(std::move(e), std::move(sink)); };
        if (ca) services.transport.tls_roots_pem = ca->cert_pem;
        Connected c(backend, services);
        c.peer->wait_for_texts(2, 30s);
        const auto before = c.peer->texts().size();
        std::vector<std::string> requests;
        requests.reserve(total);
        for (int i = 0; i < total; ++i)
            requests.push_back(fmt::format(R"({{"type":"playbook.list","payload":{{}},"requestId":"r{}"}})", i));
        const auto t0 = Clock::now();
        c.peer->send_texts(std::move(requests));
        const bool all = c.peer->wait_for_texts(before + total, 120s);
        const double seconds = std::chrono::duration<double>(Clock::now() - t0).count();
        std::vector<int> answers(total, 0);
        int busy = 0;
        for (const auto& text : c.peer->texts()) {
            const auto j = nlohmann::json::parse(text);
            // Sent all at once, they may find the lane full: answered busy.
            if (j["type"] == "memory.error") ++busy;
            if (j["type"] != "playbook.list" && j["type"] != "memory.error") continue;
            const auto id = j["requestId"].get<std::string>();
            const int i = std::stoi(id.substr(1));
            if (i >= 0 && i < total) ++answers[static_cast<std::size_t>(i)];
        }
        state.counters["requests_per_s"] = total / seconds;
        state.counters["answered_busy"] = busy;
        state.counters["answered_once"] =
            all && std::all_of(answers.begin(), answers.end(), [](int n) { return n == 1; }) ? 1 : 0;
    }
}
void BM_PipelinedPlaybookListWs(benchmark::State& state) { pipelined_playbook_list(state, false); }
void BM_PipelinedPlaybookListWss(benchmark::State& state) { pipelined_playbook_list(state, true); }
BENCHMARK(BM_PipelinedPlaybookListWs)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_PipelinedPlaybookListWss)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

fs::path bench_dir(const std::string& name) {
    fs::path dir = fs::temp_directory_path() / ("tlx-bench-" + name + "-" + std::to_string(::getpid()));
    fs::remove_all(dir);
    fs::create_directories(dir);
    return dir;
}

void must(const Status& s) {
    if (!s) {
        std::fprintf(stderr, "bench setup: %s\n", s.error().c_str());
        std::abort();
    }
}

std::uint64_t disk_write_bytes() {
    std::ifstream io("/proc/self/io");
    std::string key;
    std::uint64_t value = 0;
    while (io >> key >> value)
        if (key == "write_bytes:") return value;
    return 0;
}

void fill_bases(const fs::path& dir) {
    // Closed at the end: its checkpoint of the filling is done before any measure.
    store::ContextStore db(dir, std::make_shared<tolvaranix::testing::FixedSealKeyProvider>(std::uint8_t{0x5a}));
    must(db.ensure_context_db());
    must(db.with_context_db([](store::Db& d) -> Status {
        for (int b = 0; b < 10; ++b) {
            const std::string kb = fmt::format("kb-{}", b);
            if (auto n = d.execute("INSERT INTO knowledge_bases (id, name, description, status, created_at) VALUES (?1, ?2, '', 'ready', ?3)",
                                   kb, fmt::format("Base {}", b), fmt::format("2026-01-01T00:00:{:02}+00:00", b)); !n)
                return fail(n.error());
            if (auto n = d.execute("INSERT INTO context_links (id, knowledge_base_id, path, link_type, last_sync_status) VALUES (?1, ?2, '/tmp', 'folder', 'ready')",
                                   fmt::format("link-{}", b), kb); !n)
                return fail(n.error());
            auto stmt = d.prepare("INSERT INTO documents (id, knowledge_base_id, filename, filepath, status, source_type, link_id, relative_path) "
                                  "VALUES (?1, ?2, ?3, ?3, 'ready', 'linked', ?4, ?3)");
            if (!stmt) return fail(stmt.error());
            for (int i = 0; i < 10000; ++i) {
                stmt->reset();
                if (auto s = stmt->bind_all(fmt::format("doc-{}-{}", b, i), kb, fmt::format("f{}.txt", i), fmt::format("link-{}", b)); !s) return s;
                if (auto r = stmt->step(); !r) return fail(r.error());
            }
        }
        return {};
    }));
}

void BM_HeartbeatBody(benchmark::State& state) {
    const fs::path dir = bench_dir("heartbeat");
    fill_bases(dir);
    store::ContextStore db(dir, std::make_shared<tolvaranix::testing::FixedSealKeyProvider>(std::uint8_t{0x5a}));
    relay::HeartbeatSources sources;
    sources.has_active_jobs = [] { return false; };
    sources.default_model = [] { return std::string("llama3.2:3b"); };
    sources.installed_models = [] { return std::vector<std::string>{"llama3.2:3b"}; };
    sources.context_summary = [&] { return store::summarize_bases_for_heartbeat(db); };
    std::string body = relay::heartbeat_body(sources);  // warm
    const auto written = disk_write_bytes();
    for (auto _ : state) benchmark::DoNotOptimize(body = relay::heartbeat_body(sources));
    state.counters["disk_bytes_written"] = static_cast<double>(disk_write_bytes() - written);
    state.counters["body_bytes"] = static_cast<double>(body.size());
    fs::remove_all(dir);
}
BENCHMARK(BM_HeartbeatBody)->Unit(benchmark::kMillisecond);

// The real periods: a status every 8 s; the fake backend idles in the same process.
void BM_IdleConnectedHost(benchmark::State& state) {
    for (auto _ : state) {
        testing::FakeRelayBackend backend;
        Connected c(backend, bench_services(8000ms));
        std::this_thread::sleep_for(1s);
        const double cpu0 = cpu_seconds();
        const auto disk0 = disk_write_bytes();
        const auto t0 = Clock::now();
        std::this_thread::sleep_for(std::chrono::seconds(state.range(0)));
        const double wall = std::chrono::duration<double>(Clock::now() - t0).count();
        state.counters["cpu_percent"] = 100.0 * (cpu_seconds() - cpu0) / wall;
        state.counters["disk_bytes_per_min"] = static_cast<double>(disk_write_bytes() - disk0) * 60.0 / wall;
    }
}
BENCHMARK(BM_IdleConnectedHost)->Arg(60)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

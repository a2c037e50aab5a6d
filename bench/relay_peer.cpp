// bench_relay_peer: the cloud side of the relay latency benchmarks, in a
// process of its own so that what floods and what times the host takes
// none of the host's cores or event loop. Plain POSIX sockets, no Beast:
// one thread writes (the flood, the upload fragments, the pings), another
// reads and stamps each frame when its bytes arrive.
//
//   bench_relay_peer --scenario flood|upload|inflight|pipelined|stalled [--cpus 2,3]
//                    [--tls CERT_PEM_FILE KEY_PEM_FILE]
//
// With --tls the WebSocket is served over TLS (OpenSSL, its defaults for a
// server) and the token's relay address is https://; the token route stays
// plain HTTP on the same port (a connection is TLS when its first byte is a
// handshake record). Prints "port N" once listening. Serves the token route on any plain HTTP
// request, then one WebSocket connection; once its first two "host.status"
// came, runs the scenario, closes, prints one event per line and "done":
//   start NS | ping PAYLOAD NS (written) | pong PAYLOAD NS | status NS |
//   rtt NS (inflight: one "playbook.list" at a time, written to answered) |
//   rate PER_S (pipelined: replies/s with a window of requests in flight) |
//   sent BYTES (stalled: requests written for 30 s, nothing read)
// NS: CLOCK_MONOTONIC in nanoseconds, which the parent's steady_clock reads.
// Any text that is not a "host.status" counts as a reply, so the same
// client drives the host and a trivial echo alike.
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/sha.h>
#include <openssl/ssl.h>

#include "relay/session/ws_frames.hpp"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

std::int64_t now_ns() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
}

[[noreturn]] void die(const char* what) {
    std::fprintf(stderr, "bench_relay_peer: %s: %s\n", what, std::strerror(errno));
    std::exit(2);
}

// The connection's TLS, when served over TLS: the socket is non-blocking
// and every call on the SSL object holds `mutex`, so the reading thread and
// the writing ones never use it at once; waits for the socket hold nothing.
struct Tls {
    SSL* ssl = nullptr;
    std::mutex mutex;
};
Tls* connection_tls = nullptr;

// Waits until `fd` is ready for what the last SSL call asked (-1 on an error).
bool wait_for_tls(int fd, int ssl_error) {
    pollfd p{fd, static_cast<short>(ssl_error == SSL_ERROR_WANT_WRITE ? POLLOUT : POLLIN), 0};
    for (;;) {
        const int r = ::poll(&p, 1, -1);
        if (r > 0) return true;
        if (r < 0 && errno != EINTR) return false;
    }
}

bool send_all(int fd, const void* data, std::size_t size) {
    const char* p = static_cast<const char*>(data);
    if (connection_tls && fd >= 0) {
        while (size > 0) {
            int n = 0, error = 0;
            {
                std::lock_guard lock(connection_tls->mutex);
                n = SSL_write(connection_tls->ssl, p, static_cast<int>(std::min<std::size_t>(size, 1 << 20)));
                if (n <= 0) error = SSL_get_error(connection_tls->ssl, n);
            }
            if (n > 0) {
                p += n;
                size -= static_cast<std::size_t>(n);
                continue;
            }
            if ((error != SSL_ERROR_WANT_READ && error != SSL_ERROR_WANT_WRITE) || !wait_for_tls(fd, error)) return false;
        }
        return true;
    }
    while (size > 0) {
        const ssize_t n = ::send(fd, p, size, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        p += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

// One read of the connection: bytes, 0 at its end, -1 on an error.
ssize_t receive(int fd, char* buf, std::size_t size) {
    if (!connection_tls) return ::recv(fd, buf, size, 0);
    for (;;) {
        int n = 0, error = 0;
        {
            std::lock_guard lock(connection_tls->mutex);
            n = SSL_read(connection_tls->ssl, buf, static_cast<int>(size));
            if (n <= 0) error = SSL_get_error(connection_tls->ssl, n);
        }
        if (n > 0) return n;
        if (error == SSL_ERROR_ZERO_RETURN) return 0;
        if ((error != SSL_ERROR_WANT_READ && error != SSL_ERROR_WANT_WRITE) || !wait_for_tls(fd, error)) return -1;
    }
}

// A server frame (unmasked) header for `size` payload bytes.
std::string frame_header(std::uint8_t opcode, bool fin, std::size_t size) {
    std::string h;
    h.push_back(static_cast<char>((fin ? 0x80 : 0) | opcode));
    if (size < 126) {
        h.push_back(static_cast<char>(size));
    } else if (size <= 0xffff) {
        h.push_back(static_cast<char>(126));
        h.push_back(static_cast<char>(size >> 8));
        h.push_back(static_cast<char>(size & 0xff));
    } else {
        h.push_back(static_cast<char>(127));
        for (int i = 7; i >= 0; --i) h.push_back(static_cast<char>((static_cast<std::uint64_t>(size) >> (8 * i)) & 0xff));
    }
    return h;
}

std::string frame(std::uint8_t opcode, std::string_view payload) {
    return frame_header(opcode, true, payload.size()) + std::string(payload);
}

// Reads one HTTP request head (bodies are not expected).
std::optional<std::string> read_head(int fd) {
    std::string head;
    char buf[4096];
    while (head.find("\r\n\r\n") == std::string::npos) {
        const ssize_t n = receive(fd, buf, sizeof buf);
        if (n <= 0) return std::nullopt;
        head.append(buf, static_cast<std::size_t>(n));
        if (head.size() > 65536) return std::nullopt;
    }
    return head;
}

std::string header_value(const std::string& head, std::string_view name) {
    std::size_t at = 0;
    while ((at = head.find("\r\n", at)) != std::string::npos) {
        at += 2;
        if (head.size() - at < name.size() + 1) break;
        if (strncasecmp(head.c_str() + at, name.data(), name.size()) == 0 && head[at + name.size()] == ':') {
            std::size_t v = at + name.size() + 1;
            while (v < head.size() && head[v] == ' ') ++v;
            return head.substr(v, head.find("\r\n", v) - v);
        }
    }
    return {};
}

std::string websocket_accept(const std::string& key) {
    const std::string joined = key + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
    unsigned char digest[SHA_DIGEST_LENGTH];
    SHA1(reinterpret_cast<const unsigned char*>(joined.data()), joined.size(), digest);
    unsigned char out[64];
    const int n = EVP_EncodeBlock(out, digest, SHA_DIGEST_LENGTH);
    return std::string(reinterpret_cast<char*>(out), static_cast<std::size_t>(n));
}

struct Peer {
    int fd = -1;
    std::mutex write_mutex;  // one frame at a time on the socket

    std::mutex mutex;  // guards: events, statuses, pongs, closed, answered
    std::condition_variable changed;
    std::vector<std::string> events;
    int statuses = 0;
    int pongs = 0;
    long replies = 0;
    std::int64_t last_reply_ns = 0;
    bool closed = false;
    std::string last_pong;
    // Set before the reader's next recv: it reads nothing more.
    std::atomic<bool> stop_reading{false};
    std::atomic<long> reads{0};  // recv calls that brought bytes

    void event(std::string line) {
        std::lock_guard lock(mutex);
        events.push_back(std::move(line));
    }

    bool write_frame(const std::string& bytes) {
        std::lock_guard lock(write_mutex);
        return send_all(fd, bytes.data(), bytes.size());
    }

    // Writes a ping and notes the time it left.
    bool ping(const std::string& payload) {
        const std::string bytes = frame(0x9, payload);
        std::lock_guard lock(write_mutex);
        if (!send_all(fd, bytes.data(), bytes.size())) return false;
        event("ping " + payload + " " + std::to_string(now_ns()));
        return true;
    }

    template <class Pred>
    bool wait(Pred pred, std::chrono::milliseconds limit) {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, limit, [&] { return pred(); });
    }

    // The host's frames (masked), each stamped with the time its last bytes arrived.
    void read_loop() {
        std::vector<char> buf(1 << 18);
        std::string pending;
        std::string message;
        bool message_text = false;
        for (;;) {
            if (stop_reading.load()) return;
            const ssize_t n = receive(fd, buf.data(), buf.size());
            if (n <= 0) break;
            const std::int64_t at = now_ns();
            reads.fetch_add(1, std::memory_order_relaxed);
            pending.append(buf.data(), static_cast<std::size_t>(n));
            std::size_t pos = 0;
            for (;;) {
                if (pending.size() - pos < 2) break;
                const auto b0 = static_cast<unsigned char>(pending[pos]);
                const auto b1 = static_cast<unsigned char>(pending[pos + 1]);
                std::size_t head = 2;
                std::uint64_t len = b1 & 0x7f;
                if (len == 126) {
                    if (pending.size() - pos < 4) break;
                    len = (std::uint64_t{static_cast<unsigned char>(pending[pos + 2])} << 8) |
                          static_cast<unsigned char>(pending[pos + 3]);
                    head = 4;
                } else if (len == 127) {
                    if (pending.size() - pos < 10) break;
                    len = 0;
                    for (int i = 0; i < 8; ++i) len = (len << 8) | static_cast<unsigned char>(pending[pos + 2 + static_cast<std::size_t>(i)]);
                    head = 10;
                }
                const bool masked = (b1 & 0x80) != 0;
                const std::size_t mask_at = pos + head;
                if (masked) head += 4;
                if (pending.size() - pos < head + len) break;
                // Unmasked in place, a word at a time (the host's own
                // masking), as a server's reader does: the client's cost per
                // byte stays small beside what either side it drives spends
                // per message.
                char* data = pending.data() + pos + head;
                if (masked) {
                    std::uint32_t key;
                    std::memcpy(&key, pending.data() + mask_at, 4);
                    tolvaranix::relay::ws::mask(data, data, static_cast<std::size_t>(len), key);
                }
                const std::string_view payload(data, static_cast<std::size_t>(len));
                pos += head + static_cast<std::size_t>(len);
                const std::uint8_t opcode = b0 & 0x0f;
                const bool fin = (b0 & 0x80) != 0;
                if (opcode == 0x9) {
                    write_frame(frame(0xA, payload));
                } else if (opcode == 0xA) {
                    event("pong " + std::string(payload) + " " + std::to_string(at));
                    std::lock_guard lock(mutex);
                    ++pongs;
                    last_pong = payload;
                    changed.notify_all();
                } else if (opcode == 0x8) {
                    std::lock_guard lock(mutex);
                    closed = true;
                    changed.notify_all();
                } else if (opcode == 0x1 || opcode == 0x2 || opcode == 0x0) {
                    if (opcode != 0x0) {
                        message.clear();
                        message_text = opcode == 0x1;
                    }
                    // A message in one frame is looked at where it lies.
                    std::string_view whole = payload;
                    if (opcode == 0x0 || !fin) {
                        message += payload;
                        whole = message;
                    }
                    if (fin && message_text && whole.starts_with(R"({"type":"host.status")")) {
                        event("status " + std::to_string(at));
                        std::lock_guard lock(mutex);
                        ++statuses;
                        changed.notify_all();
                    } else if (fin && message_text) {
                        std::lock_guard lock(mutex);
                        ++replies;
                        last_reply_ns = at;
                        changed.notify_all();
                    }
                }
            }
            pending.erase(0, pos);
        }
        std::lock_guard lock(mutex);
        closed = true;
        changed.notify_all();
    }
};

// 10 000 text frames back to back, a ping after every 100 of them.
void flood(Peer& peer) {
    const std::string one = frame(0x1, R"({"type":"context.list","payload":{},"requestId":"r"})");
    std::string batch;
    for (int i = 0; i < 100; ++i) batch += one;
    for (int b = 0; b < 100; ++b) {
        if (!peer.write_frame(batch) || !peer.ping("p" + std::to_string(b))) return;
    }
    peer.wait([&] { return peer.pongs >= 100 || peer.closed; }, 60s);
}

// Ten 10 MiB "context.upload" messages in 4 KiB fragments, written back to
// back; beside them, one ping at a time (5 ms after the last pong), put
// between two fragments as soon as asked for.
void upload(Peer& peer) {
    const std::string message = R"({"type":"context.upload","payload":{"data":")" + std::string(10 << 20, 'A') +
                                R"(","filename":"a.pdf","knowledgeBaseId":"kb"},"requestId":"u"})";
    constexpr std::size_t piece = 4096;
    std::mutex slot_mutex;
    std::optional<std::string> slot;  // the ping asked for
    std::atomic<bool> written{false};
    std::atomic<bool> stop{false};

    std::thread pinger([&] {
        for (int i = 0; i < 2000 && !stop.load(); ++i) {
            const std::string payload = "u" + std::to_string(i);
            const bool after_upload = written.load();
            if (after_upload) {
                if (!peer.ping(payload)) break;
            } else {
                std::lock_guard lock(slot_mutex);
                slot = payload;
            }
            peer.wait([&] { return peer.last_pong == payload || peer.closed; }, 2s);
            // Answered after the whole upload was in the socket: the host has read it all.
            if (after_upload) break;
            std::this_thread::sleep_for(5ms);
        }
    });
    bool ok = true;
    for (int m = 0; m < 10 && ok; ++m) {
        for (std::size_t at = 0; at < message.size() && ok; at += piece) {
            const std::size_t size = std::min(piece, message.size() - at);
            const bool fin = at + size == message.size();
            const std::string header = frame_header(at == 0 ? 0x1 : 0x0, fin, size);
            if (connection_tls) {
                std::lock_guard lock(peer.write_mutex);
                const std::string bytes = header + message.substr(at, size);
                ok = send_all(peer.fd, bytes.data(), bytes.size());
            } else {
                std::lock_guard lock(peer.write_mutex);
                iovec parts[2] = {{const_cast<char*>(header.data()), header.size()},
                                  {const_cast<char*>(message.data() + at), size}};
                std::size_t left = header.size() + size;
                int first = 0;
                while (left > 0) {
                    const ssize_t n = ::writev(peer.fd, parts + first, 2 - first);
                    if (n < 0 && errno == EINTR) continue;
                    if (n <= 0) {
                        ok = false;
                        break;
                    }
                    left -= static_cast<std::size_t>(n);
                    std::size_t done = static_cast<std::size_t>(n);
                    while (first < 2 && done >= parts[first].iov_len) done -= parts[first++].iov_len;
                    if (first < 2) {
                        parts[first].iov_base = static_cast<char*>(parts[first].iov_base) + done;
                        parts[first].iov_len -= done;
                    }
                }
            }
            std::optional<std::string> ping;
            {
                std::lock_guard lock(slot_mutex);
                ping.swap(slot);
            }
            if (ping && !peer.ping(*ping)) ok = false;
        }
    }
    {
        std::lock_guard lock(slot_mutex);
        if (slot) peer.ping(*slot);
    }
    written.store(true);
    pinger.join();
    stop.store(true);
}

std::string request_frame(long i) {
    return frame(0x1, R"({"type":"playbook.list","payload":{},"requestId":"q)" + std::to_string(i) + R"("})");
}

// One request at a time, each written once the previous one was answered.
void inflight(Peer& peer) {
    constexpr long total = 3000;
    long seen = 0;
    {
        std::lock_guard lock(peer.mutex);
        seen = peer.replies;
    }
    for (long i = 0; i < total; ++i) {
        const std::int64_t sent = now_ns();
        if (!peer.write_frame(request_frame(i))) return;
        if (!peer.wait([&] { return peer.replies > seen || peer.closed; }, 10s)) return;
        std::lock_guard lock(peer.mutex);
        if (peer.closed) return;
        seen = peer.replies;
        peer.events.push_back("rtt " + std::to_string(peer.last_reply_ns - sent));
    }
}

// 200 000 requests with up to 64 unanswered at any time (a few tenths of a
// second of steady flow, so neither side's start weighs on the figure).
void pipelined(Peer& peer) {
    constexpr long total = 200000;
    constexpr long window = 64;
    long base = 0;
    {
        std::lock_guard lock(peer.mutex);
        base = peer.replies;
    }
    const std::int64_t t0 = now_ns();
    long written = 0;
    while (written < total) {
        long answered = 0;
        peer.wait([&] { return peer.replies - base + window > written || peer.closed; }, 10s);
        {
            std::lock_guard lock(peer.mutex);
            if (peer.closed) return;
            answered = peer.replies - base;
        }
        std::string batch;
        for (; written < total && written < answered + window; ++written) batch += request_frame(written);
        if (!batch.empty() && !peer.write_frame(batch)) return;
    }
    if (!peer.wait([&] { return peer.replies - base >= total || peer.closed; }, 60s)) return;
    const double seconds = static_cast<double>(now_ns() - t0) / 1e9;
    peer.event("rate " + std::to_string(static_cast<long>(static_cast<double>(total) / seconds)));
    peer.event("count " + std::to_string(total));
    std::lock_guard lock(peer.mutex);
    peer.events.push_back("reads " + std::to_string(peer.reads));
}

// Requests back to back for 30 s with nothing read, until the host is gone.
void stalled(Peer& peer) {
    peer.stop_reading.store(true);
    std::string block;
    for (long i = 0; block.size() < (64 << 10); ++i) block += request_frame(i);
    const timeval tick{0, 200 * 1000};
    ::setsockopt(peer.fd, SOL_SOCKET, SO_SNDTIMEO, &tick, sizeof tick);
    const auto until = Clock::now() + 30s;
    std::uint64_t sent = 0;
    while (Clock::now() < until) {
        if (connection_tls) {
            // Blocks until the host's write deadline ends the connection.
            if (!send_all(peer.fd, block.data(), block.size())) break;
            sent += block.size();
            continue;
        }
        const ssize_t n = ::send(peer.fd, block.data(), block.size(), MSG_NOSIGNAL);
        if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
        if (n <= 0) break;
        sent += static_cast<std::uint64_t>(n);
    }
    peer.event("sent " + std::to_string(sent));
}

void pin(const char* list) {
    cpu_set_t set;
    CPU_ZERO(&set);
    for (const char* p = list; *p;) {
        char* end = nullptr;
        const long cpu = std::strtol(p, &end, 10);
        if (end == p) break;
        CPU_SET(static_cast<int>(cpu), &set);
        p = *end == ',' ? end + 1 : end;
    }
    if (::sched_setaffinity(0, sizeof set, &set) != 0) die("sched_setaffinity");
}

}  // namespace

int main(int argc, char** argv) {
    // OpenSSL writes to the socket without MSG_NOSIGNAL: a host gone is an error, not the end of this process.
    std::signal(SIGPIPE, SIG_IGN);
    std::string scenario = "flood";
    SSL_CTX* tls_server = nullptr;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string_view key = argv[i];
        if (key == "--scenario") {
            scenario = argv[i + 1];
        } else if (key == "--cpus") {
            pin(argv[i + 1]);
        } else if (key == "--tls" && i + 2 < argc) {
            tls_server = SSL_CTX_new(TLS_server_method());
            if (!tls_server || SSL_CTX_use_certificate_chain_file(tls_server, argv[i + 1]) != 1 ||
                SSL_CTX_use_PrivateKey_file(tls_server, argv[i + 2], SSL_FILETYPE_PEM) != 1)
                die("TLS certificate");
            SSL_CTX_set_mode(tls_server, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
            ++i;
        }
    }
    Tls tls;

    const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    if (listener < 0) die("socket");
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listener, 8) != 0) die("bind");
    socklen_t len = sizeof addr;
    ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len);
    const int port = ntohs(addr.sin_port);
    std::printf("port %d\n", port);
    std::fflush(stdout);

    Peer peer;
    for (;;) {
        const int fd = ::accept(listener, nullptr, nullptr);
        if (fd < 0) die("accept");
        const int one = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        unsigned char first = 0;
        if (tls_server && ::recv(fd, &first, 1, MSG_PEEK) == 1 && first == 0x16) {
            tls.ssl = SSL_new(tls_server);
            SSL_set_fd(tls.ssl, fd);
            if (SSL_accept(tls.ssl) != 1) die("TLS handshake");
            ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
            connection_tls = &tls;
        }
        auto head = read_head(fd);
        if (!head) {
            if (connection_tls) die("TLS request");
            ::close(fd);
            continue;
        }
        const std::string key = header_value(*head, "Sec-WebSocket-Key");
        if (key.empty()) {
            const std::string scheme = tls_server ? "https" : "http";
            const std::string body =
                R"({"token":"tok-bench","relay_url":")" + scheme + "://127.0.0.1:" + std::to_string(port) + R"(/relay"})";
            const std::string reply = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
                                      std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
            send_all(fd, reply.data(), reply.size());
            ::close(fd);
            continue;
        }
        const std::string reply = "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                                  "Sec-WebSocket-Accept: " + websocket_accept(key) + "\r\n\r\n";
        if (!send_all(fd, reply.data(), reply.size())) die("upgrade");
        peer.fd = fd;
        break;
    }
    ::close(listener);

    std::thread reader([&] { peer.read_loop(); });
    // The connect's status and the first tick: the grid is set.
    peer.wait([&] { return peer.statuses >= 2 || peer.closed; }, 30s);
    peer.event("start " + std::to_string(now_ns()));
    if (scenario == "upload") upload(peer);
    else if (scenario == "inflight") inflight(peer);
    else if (scenario == "pipelined") pipelined(peer);
    else if (scenario == "stalled") stalled(peer);
    else flood(peer);
    // Five more periods of ticks at most, then the end.
    std::this_thread::sleep_for(200ms);
    peer.write_frame(frame(0x8, std::string("\x03\xe8", 2)));
    peer.wait([&] { return peer.closed; }, 5s);
    ::shutdown(peer.fd, SHUT_RDWR);
    reader.join();
    ::close(peer.fd);
    {
        std::lock_guard lock(peer.mutex);
        for (const auto& e : peer.events) std::printf("%s\n", e.c_str());
    }
    std::printf("done\n");
    return 0;
}

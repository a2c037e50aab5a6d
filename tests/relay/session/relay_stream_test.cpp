// The relay stream's TLS against a TLS server on loopback that misbehaves
// as told: each ending and each refusal gives the error code Asio's own TLS
// stream gives for it (so the connection's French texts stay the ones it
// makes from those codes), and the reads and writes that do not wait see
// every byte OpenSSL holds.
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstring>
#include <functional>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <gtest/gtest.h>
#include <openssl/ssl.h>

#include "relay/session/relay_stream.hpp"
#include "support/fake_backend/test_certs.hpp"

namespace tolvaranix::relay {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using error_code = boost::system::error_code;
using namespace std::chrono_literals;
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

// One connection at a time on a loopback port, served by `serve(fd, ssl)`
// on a thread of its own (blocking OpenSSL, the handshake left to it).
class TlsServer {
public:
    explicit TlsServer(const testing::TestKeyPair& cert) : context_(ssl::context::tls_server) {
        context_.use_certificate_chain(asio::buffer(cert.cert_pem));
        context_.use_private_key(asio::buffer(cert.key_pem), ssl::context::pem);
        listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listener_, 4) != 0)
            ADD_FAILURE() << "listen: " << std::strerror(errno);
        socklen_t len = sizeof addr;
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len);
        port_ = ntohs(addr.sin_port);
    }
    ~TlsServer() {
        if (thread_.joinable()) thread_.join();
        ::close(listener_);
    }

    std::uint16_t port() const { return port_; }
    void join() {
        if (thread_.joinable()) thread_.join();
    }

    void serve_once(std::function<void(int, SSL*)> serve) {
        if (thread_.joinable()) thread_.join();
        thread_ = std::thread([this, serve = std::move(serve)] {
            const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) return;
            // A client that never comes back does not hold the thread.
            const timeval limit{10, 0};
            ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
            ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
            SSL* s = SSL_new(context_.native_handle());
            SSL_set_fd(s, fd);
            serve(fd, s);
            SSL_free(s);
            ::close(fd);
        });
    }

private:
    ssl::context context_;
    int listener_ = -1;
    std::uint16_t port_ = 0;
    std::thread thread_;
};

// Records written by `s` as they would leave, without sending them.
std::string records_of(SSL* s, const std::vector<std::string>& texts) {
    BIO* mem = BIO_new(BIO_s_mem());
    BIO_up_ref(SSL_get_wbio(s));
    BIO* socket_bio = SSL_get_wbio(s);
    SSL_set0_wbio(s, mem);
    for (const auto& t : texts) SSL_write(s, t.data(), static_cast<int>(t.size()));
    char* data = nullptr;
    const long size = BIO_get_mem_data(mem, &data);
    std::string out(data, static_cast<std::size_t>(size));
    SSL_set0_wbio(s, socket_bio);
    return out;
}

void send_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n <= 0) return;
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
}

struct Outcome {
    bool handshaken = false;
    std::string bytes;
    error_code ec;
};

// The client side as the relay connection sets it up, `host` checked.
struct Client {
    explicit Client(const testing::TestKeyPair& ca) : context(ssl::context::tls_client) {
        context.set_verify_mode(ssl::verify_peer);
        context.add_certificate_authority(asio::buffer(ca.cert_pem));
    }
    ssl::context context;
};

bool is_ip(const std::string& host) {
    error_code ec;
    (void)asio::ip::make_address(host, ec);
    return !ec;
}

// What Asio's TLS stream reads until the end: the reference.
Outcome asio_reads(Client& client, std::uint16_t port, const std::string& host) {
    asio::io_context ioc;
    Outcome out;
    asio::co_spawn(
        ioc,
        [&]() -> asio::awaitable<void> {
            ssl::stream<beast::tcp_stream> s(ioc, client.context);
            beast::get_lowest_layer(s).expires_after(20s);
            auto [cec] = co_await beast::get_lowest_layer(s).async_connect(
                tcp::endpoint(asio::ip::address_v4::loopback(), port), use_tuple);
            if (cec) co_return void(out.ec = cec);
            if (!is_ip(host)) SSL_set_tlsext_host_name(s.native_handle(), host.c_str());
            s.set_verify_mode(ssl::verify_peer);
            s.set_verify_callback(ssl::host_name_verification(host));
            auto [hec] = co_await s.async_handshake(ssl::stream_base::client, use_tuple);
            if (hec) co_return void(out.ec = hec);
            out.handshaken = true;
            char buf[64];
            for (;;) {
                auto [ec, n] = co_await s.async_read_some(asio::buffer(buf), use_tuple);
                out.bytes.append(buf, n);
                if (ec) co_return void(out.ec = ec);
            }
        },
        asio::detached);
    ioc.run();
    return out;
}

// Connects the relay stream to the loopback server and runs its handshake,
// the peer checked as `host`; the first failure is the answer.
asio::awaitable<error_code> open_stream(RelayStream& s, std::uint16_t port, const std::string& host) {
    const tcp::endpoint at(asio::ip::address_v4::loopback(), port);
    auto [cec] = co_await s.async_connect(tcp::resolver::results_type::create(at, "127.0.0.1", std::to_string(port)),
                                          use_tuple);
    if (cec) co_return cec;
    if (!s.expect_peer(host)) co_return asio::error::invalid_argument;
    auto [hec] = co_await s.async_handshake(use_tuple);
    co_return hec;
}

// How the relay stream is read: through the loop; or with the reads that do
// not wait and, once they found nothing, a wait on the socket or a read
// through the loop that tries nothing first.
enum class Reads { loop, direct_then_wait, direct_then_loop };

// The same through the relay stream, read as `reads` says.
Outcome stream_reads(Client& client, std::uint16_t port, const std::string& host, Reads reads) {
    asio::io_context ioc;
    RelayStream s(ioc, &client.context);
    Outcome out;
    asio::co_spawn(
        ioc,
        [&]() -> asio::awaitable<void> {
            s.expires_after(20s);
            if (const error_code ec = co_await open_stream(s, port, host)) co_return void(out.ec = ec);
            out.handshaken = true;
            char buf[64];
            for (;;) {
                if (reads == Reads::loop) {
                    auto [ec, n] = co_await s.async_read_some(asio::buffer(buf), use_tuple);
                    out.bytes.append(buf, n);
                    if (ec) co_return void(out.ec = ec);
                    continue;
                }
                const auto got = s.read_now(buf);
                out.bytes.append(buf, got.bytes);
                if (got.ec) co_return void(out.ec = got.ec);
                if (got.would_block && reads == Reads::direct_then_wait) {
                    auto [wec] = co_await s.socket().async_wait(tcp::socket::wait_read, use_tuple);
                    if (wec) co_return void(out.ec = wec);
                } else if (got.would_block) {
                    auto [ec, n] = co_await s.async_read_when_ready(asio::buffer(buf), use_tuple);
                    out.bytes.append(buf, n);
                    if (ec) co_return void(out.ec = ec);
                }
            }
        },
        asio::detached);
    ioc.run();
    return out;
}

class RelayStreamTls : public ::testing::Test {
protected:
    testing::TestKeyPair ca = testing::make_test_ca("Tolvaranix stream CA");
    testing::TestKeyPair good = testing::make_test_server_cert(ca, {"localhost"}, {"127.0.0.1"});
    Client client{ca};
};

struct Case {
    const char* name;
    std::string host;
    // Run by the server for each connection.
    std::function<void(int, SSL*)> serve;
    // The server's certificate when not `good`.
    std::optional<testing::TestKeyPair> cert;
};

void end_without_close_notify(int fd) { ::shutdown(fd, SHUT_WR); }

// Reads a client's bytes until its end, so that closing sends no reset.
void drain(int fd) {
    char buf[256];
    while (::recv(fd, buf, sizeof buf, 0) > 0) {}
}

TEST_F(RelayStreamTls, EndingsAndRefusalsGiveAsiosErrors) {
    const auto stranger = testing::make_test_ca("Unknown CA");
    const std::vector<Case> cases = {
        {"close_notify after the data", "127.0.0.1",
         [](int fd, SSL* s) {
             if (SSL_accept(s) != 1) return;
             SSL_write(s, "hello relay", 11);
             SSL_shutdown(s);
             end_without_close_notify(fd);
             drain(fd);
         }},
        {"TCP end without close_notify", "127.0.0.1",
         [](int fd, SSL* s) {
             if (SSL_accept(s) != 1) return;
             SSL_write(s, "hello relay", 11);
             end_without_close_notify(fd);
             drain(fd);
         }},
        {"TCP end inside a record", "localhost",
         [](int fd, SSL* s) {
             if (SSL_accept(s) != 1) return;
             const std::string records = records_of(s, {"a record cut short"});
             send_all(fd, std::string_view(records).substr(0, records.size() / 2));
             end_without_close_notify(fd);
             drain(fd);
         }},
        {"reset after the handshake", "127.0.0.1",
         [](int fd, SSL* s) {
             if (SSL_accept(s) != 1) return;
             // Waits for the client's read to find nothing, then resets.
             std::this_thread::sleep_for(100ms);
             const linger hard{1, 0};
             ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
         }},
        {"not TLS at all", "127.0.0.1",
         [](int fd, SSL*) {
             char hello[512];
             (void)::recv(fd, hello, sizeof hello, 0);
             send_all(fd, "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\n\r\n");
             end_without_close_notify(fd);
             drain(fd);
         }},
        {"closed during the handshake", "127.0.0.1",
         [](int fd, SSL*) {
             char hello[512];
             (void)::recv(fd, hello, sizeof hello, 0);
             end_without_close_notify(fd);
             drain(fd);
         }},
        {"a certificate from an unknown CA", "127.0.0.1",
         [](int fd, SSL* s) {
             (void)SSL_accept(s);
             drain(fd);
         },
         testing::make_test_server_cert(stranger, {"localhost"}, {"127.0.0.1"})},
        {"another host's certificate", "localhost",
         [](int fd, SSL* s) {
             (void)SSL_accept(s);
             drain(fd);
         },
         testing::make_test_server_cert(ca, {"other.example"}, {"10.0.0.1"})},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TlsServer server(c.cert ? *c.cert : good);
        server.serve_once(c.serve);
        const Outcome expected = asio_reads(client, server.port(), c.host);
        for (const Reads reads : {Reads::loop, Reads::direct_then_wait, Reads::direct_then_loop}) {
            SCOPED_TRACE(reads == Reads::loop               ? "reads through the loop"
                         : reads == Reads::direct_then_wait ? "reads that do not wait, then a wait"
                                                            : "reads that do not wait, then one through the loop");
            server.serve_once(c.serve);
            const Outcome got = stream_reads(client, server.port(), c.host, reads);
            EXPECT_EQ(got.handshaken, expected.handshaken);
            EXPECT_EQ(got.bytes, expected.bytes);
            EXPECT_EQ(got.ec, expected.ec) << got.ec.message() << " / " << expected.ec.message();
            EXPECT_TRUE(got.ec) << "every case ends in an error or the end";
        }
    }
}

// Three records in one send: reads into a small buffer take them all with
// no wait on the socket, and the stream says it holds bytes until the last.
TEST_F(RelayStreamTls, RecordsHeldByOpenSslAreReadWithoutTheSocket) {
    TlsServer server(good);
    std::promise<void> read_all;
    auto done = read_all.get_future();
    server.serve_once([&](int fd, SSL* s) {
        if (SSL_accept(s) != 1) return;
        send_all(fd, records_of(s, {std::string(100, 'a'), std::string(100, 'b'), std::string(100, 'c')}));
        done.wait_for(20s);
    });
    asio::io_context ioc;
    RelayStream stream(ioc, &client.context);
    std::string got;
    bool held_between = true, waited_with_bytes_held = false;
    asio::co_spawn(
        ioc,
        [&]() -> asio::awaitable<void> {
            if (co_await open_stream(stream, server.port(), "127.0.0.1")) co_return;
            char buf[40];
            while (got.size() < 300) {
                const auto r = stream.read_now(buf);
                if (r.ec) co_return;
                got.append(buf, r.bytes);
                if (r.would_block) {
                    waited_with_bytes_held |= !got.empty() && got.size() < 300;
                    auto [wec] = co_await stream.socket().async_wait(tcp::socket::wait_read, use_tuple);
                    if (wec) co_return;
                    continue;
                }
                if (!got.empty() && got.size() < 300) held_between &= stream.buffered();
            }
        },
        asio::detached);
    ioc.run();
    read_all.set_value();
    EXPECT_EQ(got, std::string(100, 'a') + std::string(100, 'b') + std::string(100, 'c'));
    EXPECT_FALSE(waited_with_bytes_held);
    EXPECT_TRUE(held_between);
    EXPECT_FALSE(stream.buffered());
}

// A record that comes in three parts, a while apart: the read that does
// not wait finds nothing whole (the first part is held), and the read
// through the loop that tries nothing first completes only with the whole
// record, however many reads of the socket it takes.
TEST_F(RelayStreamTls, ARecordInPartsIsReadWholeOnceItsRestCame) {
    TlsServer server(good);
    const std::string text(300, 'r');
    server.serve_once([&](int fd, SSL* s) {
        if (SSL_accept(s) != 1) return;
        const std::string records = records_of(s, {text});
        const std::size_t third = records.size() / 3;
        send_all(fd, std::string_view(records).substr(0, third));
        std::this_thread::sleep_for(200ms);
        send_all(fd, std::string_view(records).substr(third, third));
        std::this_thread::sleep_for(200ms);
        send_all(fd, std::string_view(records).substr(2 * third));
        drain(fd);
    });
    asio::io_context ioc;
    RelayStream stream(ioc, &client.context);
    std::optional<RelayStream::ReadNow> first;
    bool held_after_first = false;
    std::string got;
    error_code read_ec = asio::error::would_block;
    asio::co_spawn(
        ioc,
        [&]() -> asio::awaitable<void> {
            if (co_await open_stream(stream, server.port(), "127.0.0.1")) co_return;
            char buf[512];
            // Until the first half came.
            for (int i = 0; i < 2000 && !held_after_first; ++i) {
                first = stream.read_now(buf);
                if (!first->would_block) co_return;
                held_after_first = stream.buffered();
                if (!held_after_first) std::this_thread::sleep_for(1ms);
            }
            auto [ec, n] = co_await stream.async_read_when_ready(asio::buffer(buf), use_tuple);
            got.assign(buf, n);
            read_ec = ec;
            stream.close();
        },
        asio::detached);
    ioc.run();
    ASSERT_TRUE(first);
    EXPECT_TRUE(first->would_block);
    EXPECT_EQ(first->bytes, 0u);
    EXPECT_TRUE(held_after_first);
    EXPECT_FALSE(read_ec) << read_ec.message();
    EXPECT_EQ(got, text);
}

// A write larger than the socket takes: OpenSSL takes it whole, what the
// socket did not take waits in the stream and the flush sends it all.
TEST_F(RelayStreamTls, AWriteTheSocketCannotTakeAtOnceIsFlushedWhole) {
    TlsServer server(good);
    std::string text(16 << 20, '\0');
    for (std::size_t i = 0; i < text.size(); ++i) text[i] = static_cast<char>('a' + (i * 7) % 26);
    std::string received;
    server.serve_once([&](int, SSL* s) {
        if (SSL_accept(s) != 1) return;
        // Nothing read until the client wrote what the socket took.
        std::this_thread::sleep_for(200ms);
        char buf[1 << 16];
        while (received.size() < text.size()) {
            const int n = SSL_read(s, buf, sizeof buf);
            if (n <= 0) break;
            received.append(buf, static_cast<std::size_t>(n));
        }
    });
    asio::io_context ioc;
    RelayStream stream(ioc, &client.context);
    std::size_t taken = 0;
    bool pending_after_write = false;
    error_code flushed = asio::error::would_block;
    asio::co_spawn(
        ioc,
        [&]() -> asio::awaitable<void> {
            if (co_await open_stream(stream, server.port(), "127.0.0.1")) co_return;
            // A header and its payload, as a frame leaves.
            const std::array<asio::const_buffer, 2> parts{asio::buffer(text.data(), 10),
                                                          asio::buffer(text.data() + 10, text.size() - 10)};
            taken = stream.write_now(first_buffers<asio::const_buffer>(parts));
            pending_after_write = stream.output_pending();
            auto [fec] = co_await stream.async_flush(use_tuple);
            flushed = fec;
        },
        asio::detached);
    ioc.run();
    EXPECT_EQ(taken, text.size());
    EXPECT_TRUE(pending_after_write);
    EXPECT_FALSE(flushed) << flushed.message();
    EXPECT_FALSE(stream.output_pending());
    // Closed once the server read it all (unread tickets would make the close a reset).
    server.join();
    stream.close();
    EXPECT_EQ(received.size(), text.size());
    EXPECT_TRUE(received == text);
}

}  // namespace
}  // namespace tolvaranix::relay

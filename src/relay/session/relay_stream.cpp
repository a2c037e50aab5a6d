#include "relay/session/relay_stream.hpp"

#include <sys/socket.h>
#include <sys/uio.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <optional>
#include <vector>

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <openssl/err.h>
#include <openssl/ssl.h>

namespace tolvaranix::relay {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using error_code = boost::system::error_code;

struct RelayStream::Base {
    virtual ~Base() = default;
    beast::tcp_stream tcp;

    explicit Base(asio::io_context& ioc) : tcp(ioc) {}

    virtual bool expect_peer(const std::string& host) = 0;
    virtual void handshake(DoneHandler handler) = 0;
    virtual void read_some(asio::mutable_buffer b, IoHandler handler) = 0;
    virtual void read_when_ready(asio::mutable_buffer b, IoHandler handler) = 0;
    virtual void write_some(const Buffers<asio::const_buffer>& b, IoHandler handler) = 0;
    virtual void flush(DoneHandler handler) = 0;
    virtual ReadNow read_now(std::span<char> into) = 0;
    virtual bool buffered() const = 0;
    virtual std::size_t write_now(const Buffers<asio::const_buffer>& b) = 0;
    virtual bool output_pending() const = 0;

    int fd() { return tcp.socket().native_handle(); }

    // The erased handler's own executor lacks what the streams' operations
    // ask of one; every handler here belongs to the stream's loop anyway.
    template <class Handler>
    auto on_loop(Handler handler) {
        return asio::bind_executor(tcp.get_executor(), std::move(handler));
    }

    template <class Handler, class... Args>
    void post(Handler handler, Args... args) {
        asio::post(tcp.get_executor(),
                   [h = std::move(handler), args...]() mutable { std::move(h)(args...); });
    }

    // The buffers as they go out in one sendmsg; 0 when the socket takes nothing now or fails.
    std::size_t send_now(const Buffers<asio::const_buffer>& b) {
        std::array<iovec, 8> parts{};
        std::size_t count = 0;
        for (const auto& piece : b) parts[count++] = {const_cast<void*>(piece.data()), piece.size()};
        if (count == 0) return 0;
        msghdr message{};
        message.msg_iov = parts.data();
        message.msg_iovlen = count;
        const ssize_t n = ::sendmsg(fd(), &message, MSG_DONTWAIT | MSG_NOSIGNAL);
        return n > 0 ? static_cast<std::size_t>(n) : 0;
    }
};

namespace {

bool is_ip_literal(const std::string& host) {
    boost::system::error_code ec;
    (void)asio::ip::make_address(host, ec);
    return !ec;
}

bool would_block(int error) { return error == EAGAIN || error == EWOULDBLOCK || error == EINTR; }

struct PlainStream final : RelayStream::Base {
    using Base::Base;

    bool expect_peer(const std::string&) override { return true; }

    void handshake(RelayStream::DoneHandler handler) override { post(std::move(handler), error_code{}); }

    void read_some(asio::mutable_buffer b, RelayStream::IoHandler handler) override {
        tcp.async_read_some(b, on_loop(std::move(handler)));
    }

    // Asio's read tries the socket first only when an event came since its
    // last read found it empty.
    void read_when_ready(asio::mutable_buffer b, RelayStream::IoHandler handler) override {
        read_some(b, std::move(handler));
    }

    void write_some(const RelayStream::Buffers<asio::const_buffer>& b, RelayStream::IoHandler handler) override {
        tcp.async_write_some(b, on_loop(std::move(handler)));
    }

    void flush(RelayStream::DoneHandler handler) override { post(std::move(handler), error_code{}); }

    RelayStream::ReadNow read_now(std::span<char> into) override {
        const ssize_t n = ::recv(fd(), into.data(), into.size(), MSG_DONTWAIT);
        if (n > 0) return {static_cast<std::size_t>(n)};
        if (n == 0) return {0, asio::error::eof};
        const int error = errno;
        if (would_block(error)) return {0, {}, true};
        return {0, error_code(error, boost::system::system_category())};
    }

    bool buffered() const override { return false; }
    std::size_t write_now(const RelayStream::Buffers<asio::const_buffer>& b) override { return send_now(b); }
    bool output_pending() const override { return false; }
};

// OpenSSL on the socket. Its BIO reads the bytes a read through the loop
// brought (`in_`), then the socket itself, without waiting; it writes into
// `out_`, which the stream sends itself. A send through the loop holds
// `out_` as it is: what OpenSSL writes meanwhile waits in `out_more_`.
// Errors read as Asio's TLS stream gives them: the transport's own first
// (its end read as a truncated stream unless the relay closed TLS first),
// then OpenSSL's, in the TLS error category.
class TlsStream final : public RelayStream::Base {
public:
    TlsStream(asio::io_context& ioc, ssl::context& context) : Base(ioc), ssl_(SSL_new(context.native_handle())) {
        if (!ssl_) throw boost::system::system_error(error_code(static_cast<int>(::ERR_get_error()), asio::error::get_ssl_category()), "SSL_new");
        BIO* bio = BIO_new(bio_method());
        if (!bio) {
            SSL_free(ssl_);
            throw boost::system::system_error(error_code(static_cast<int>(::ERR_get_error()), asio::error::get_ssl_category()), "BIO_new");
        }
        BIO_set_data(bio, this);
        BIO_set_init(bio, 1);
        SSL_set_bio(ssl_, bio, bio);
        // Its writes never wait (they land in `out_`): one call takes a whole buffer.
        SSL_set_mode(ssl_, SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
        // Whole socket reads into a buffer of this size, not a record's
        // header then its body.
        SSL_set_read_ahead(ssl_, 1);
        SSL_set_default_read_buffer_len(ssl_, read_ahead_bytes);
        SSL_set_connect_state(ssl_);
    }
    ~TlsStream() override { SSL_free(ssl_); }

    bool expect_peer(const std::string& host) override {
        if (!is_ip_literal(host) && !SSL_set_tlsext_host_name(ssl_, host.c_str())) return false;
        verifier_.emplace(host);
        SSL_set_app_data(ssl_, this);
        SSL_set_verify(ssl_, SSL_VERIFY_PEER, &TlsStream::verify);
        return true;
    }

    void handshake(RelayStream::DoneHandler handler) override {
        done_.swap(handler);
        handshake_step();
    }

    void read_some(asio::mutable_buffer b, RelayStream::IoHandler handler) override {
        read_handler_.swap(handler);
        read_into_ = b;
        read_step(true);
    }

    void read_when_ready(asio::mutable_buffer b, RelayStream::IoHandler handler) override {
        read_handler_.swap(handler);
        read_into_ = b;
        fill_then([this](error_code ec) {
            if (ec) return std::move(read_handler_)(ec, std::size_t{0});
            read_step(false);
        });
    }

    void write_some(const RelayStream::Buffers<asio::const_buffer>& b, RelayStream::IoHandler handler) override {
        write_handler_.swap(handler);
        write_from_ = b;
        flush_then([this](error_code ec) {
            if (ec) return end_write(ec, 0);
            write_step();
        });
    }

    void flush(RelayStream::DoneHandler handler) override {
        flush_handler_.swap(handler);
        flush_then([this](error_code ec) { post(std::move(flush_handler_), ec); });
    }

    RelayStream::ReadNow read_now(std::span<char> into) override {
        if (read_failure_) return {0, *std::exchange(read_failure_, std::nullopt)};
        // With no byte held anywhere, the socket is read for OpenSSL first:
        // finding it empty (a poll's common case) then costs one system
        // call and no call into OpenSSL.
        if (in_begin_ == in_end_ && SSL_has_pending(ssl_) == 0 && SSL_get_shutdown(ssl_) == 0) {
            if (in_.size() < in_bytes) in_.resize(in_bytes);
            in_begin_ = in_end_ = 0;
            const ssize_t n = ::recv(fd(), in_.data(), in_.size(), MSG_DONTWAIT);
            const int error = n < 0 ? errno : 0;
            if (n <= 0) {
                flush_now();
                if (n == 0) return {0, end_of_stream()};
                if (would_block(error)) return {0, {}, true};
                return {0, error_code(error, boost::system::system_category())};
            }
            in_end_ = static_cast<std::size_t>(n);
        }
        std::size_t got = 0;
        error_code failure;
        bool blocked = false;
        while (got < into.size()) {
            begin_call();
            std::size_t n = 0;
            const int r = SSL_read_ex(ssl_, into.data() + got, into.size() - got, &n);
            if (r == 1) {
                got += n;
                // The next record is read only while bytes for it are held:
                // the socket is not asked once more only to find it empty.
                if (!SSL_has_pending(ssl_)) break;
                continue;
            }
            if (!failed(r, failure)) blocked = true;
            break;
        }
        flush_now();
        if (got > 0) {
            if (failure) read_failure_ = failure;
            return {got};
        }
        if (failure) return {0, failure};
        return {0, {}, blocked};
    }

    bool buffered() const override { return in_begin_ < in_end_ || SSL_has_pending(ssl_) == 1; }

    std::size_t write_now(const RelayStream::Buffers<asio::const_buffer>& b) override {
        if (sending_) return 0;
        flush_now();
        if (output_pending()) return 0;
        error_code ignored;
        const std::size_t taken = encrypt(b, ignored);
        flush_now();
        return taken;
    }

    bool output_pending() const override { return out_sent_ < out_.size() || !out_more_.empty(); }

private:
    // A plain record's most; what the socket is read for at once.
    static constexpr std::size_t record_bytes = 16 * 1024;
    static constexpr std::size_t read_ahead_bytes = 64 * 1024;
    static constexpr std::size_t in_bytes = 64 * 1024;

    static int verify(int preverified, X509_STORE_CTX* ctx) {
        SSL* ssl = static_cast<SSL*>(X509_STORE_CTX_get_ex_data(ctx, SSL_get_ex_data_X509_STORE_CTX_idx()));
        auto* self = ssl ? static_cast<TlsStream*>(SSL_get_app_data(ssl)) : nullptr;
        if (!self || !self->verifier_) return 0;
        ssl::verify_context verify_ctx(ctx);
        return (*self->verifier_)(preverified != 0, verify_ctx) ? 1 : 0;
    }

    // The BIO under the SSL object.
    static BIO_METHOD* bio_method() {
        static BIO_METHOD* const method = [] {
            BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "tolvaranix relay socket");
            BIO_meth_set_write(m, [](BIO* b, const char* data, int size) -> int {
                auto* self = static_cast<TlsStream*>(BIO_get_data(b));
                BIO_clear_retry_flags(b);
                (self->sending_ ? self->out_more_ : self->out_).append(data, static_cast<std::size_t>(size));
                return size;
            });
            BIO_meth_set_read(m, [](BIO* b, char* into, int size) -> int {
                auto* self = static_cast<TlsStream*>(BIO_get_data(b));
                BIO_clear_retry_flags(b);
                return self->bio_read(b, into, static_cast<std::size_t>(size));
            });
            BIO_meth_set_ctrl(m, [](BIO*, int cmd, long, void*) -> long { return cmd == BIO_CTRL_FLUSH ? 1 : 0; });
            return m;
        }();
        return method;
    }

    int bio_read(BIO* b, char* into, std::size_t size) {
        if (in_begin_ < in_end_) {
            const std::size_t n = std::min(size, in_end_ - in_begin_);
            std::memcpy(into, in_.data() + in_begin_, n);
            in_begin_ += n;
            if (in_begin_ == in_end_) in_begin_ = in_end_ = 0;
            return static_cast<int>(n);
        }
        const ssize_t n = ::recv(fd(), into, size, MSG_DONTWAIT);
        if (n > 0) return static_cast<int>(n);
        if (n == 0) {
            transport_ = asio::error::eof;
            return 0;
        }
        const int error = errno;
        if (would_block(error)) {
            BIO_set_retry_read(b);
            return -1;
        }
        transport_ = error_code(error, boost::system::system_category());
        return -1;
    }

    void begin_call() {
        ::ERR_clear_error();
        transport_ = {};
    }

    // After an SSL call that returned `r` (not a success): false when it
    // waits for bytes; else true with `ec` set.
    bool failed(int r, error_code& ec) {
        const int ssl_error = SSL_get_error(ssl_, r);
        const auto queued = static_cast<int>(::ERR_get_error());
        ::ERR_clear_error();
        if (transport_) {
            ec = transport_ == asio::error::eof ? end_of_stream() : transport_;
            return true;
        }
        switch (ssl_error) {
        case SSL_ERROR_WANT_READ:
        case SSL_ERROR_WANT_WRITE:
            return false;
        case SSL_ERROR_ZERO_RETURN:
            ec = asio::error::eof;
            return true;
        case SSL_ERROR_SSL:
            ec = error_code(queued, asio::error::get_ssl_category());
            return true;
        case SSL_ERROR_SYSCALL:
            ec = queued == 0 ? error_code(ssl::error::unspecified_system_error)
                             : error_code(queued, asio::error::get_ssl_category());
            return true;
        default:
            ec = ssl::error::unexpected_result;
            return true;
        }
    }

    // The socket's end: a normal end only once the relay closed TLS itself,
    // with nothing of a record left unread.
    error_code end_of_stream() const {
        if (in_begin_ < in_end_ || SSL_has_pending(ssl_) == 1) return ssl::error::stream_truncated;
        if ((SSL_get_shutdown(ssl_) & SSL_RECEIVED_SHUTDOWN) == 0) return ssl::error::stream_truncated;
        return asio::error::eof;
    }

    // `b` handed to OpenSSL (small pieces joined so they leave as one
    // record); the bytes taken, `ec` when it took none and failed.
    std::size_t encrypt(const RelayStream::Buffers<asio::const_buffer>& b, error_code& ec) {
        std::size_t taken = 0;
        const auto write = [&](const char* data, std::size_t size) {
            while (size > 0) {
                begin_call();
                std::size_t n = 0;
                if (SSL_write_ex(ssl_, data, size, &n) != 1) {
                    error_code failure;
                    if (failed(0, failure) && taken == 0) ec = failure;
                    return false;
                }
                taken += n;
                data += n;
                size -= n;
            }
            return true;
        };
        std::size_t i = 0;
        if (b.count > 1 && b.items[0].size() < record_bytes) {
            staging_.clear();
            for (; i < b.count && staging_.size() < record_bytes; ++i) {
                const std::size_t part = std::min(b.items[i].size(), record_bytes - staging_.size());
                staging_.append(static_cast<const char*>(b.items[i].data()), part);
                if (part < b.items[i].size()) break;
            }
            const std::size_t joined = staging_.size();
            if (!write(staging_.data(), joined)) return taken;
            if (i < b.count) {
                // The buffer cut by the join goes on from where it was cut.
                std::size_t before = 0;
                for (std::size_t k = 0; k < i; ++k) before += b.items[k].size();
                const std::size_t at = joined - before;
                if (!write(static_cast<const char*>(b.items[i].data()) + at, b.items[i].size() - at)) return taken;
                ++i;
            }
        }
        for (; i < b.count; ++i)
            if (!write(static_cast<const char*>(b.items[i].data()), b.items[i].size())) return taken;
        return taken;
    }

    // `out_` sent as far as the socket takes it now (not while a send through the loop holds it).
    void flush_now() {
        if (sending_) return;
        while (out_sent_ < out_.size()) {
            const ssize_t n = ::send(fd(), out_.data() + out_sent_, out_.size() - out_sent_, MSG_DONTWAIT | MSG_NOSIGNAL);
            if (n <= 0) return;
            out_sent_ += static_cast<std::size_t>(n);
        }
        out_.clear();
        out_sent_ = 0;
    }

    // Every encrypted byte in the socket, waiting for it through the loop
    // (under the stream's deadline), then `then(ec)`; at once when none waits.
    template <class Then>
    void flush_then(Then then) {
        flush_now();
        if (out_sent_ == out_.size() && !out_more_.empty()) {
            out_.clear();
            out_sent_ = 0;
            out_.swap(out_more_);
            flush_now();
        }
        if (!output_pending()) return then(error_code{});
        sending_ = true;
        tcp.async_write_some(asio::buffer(out_.data() + out_sent_, out_.size() - out_sent_),
                             on_loop([this, then = std::move(then)](error_code ec, std::size_t n) mutable {
                                 sending_ = false;
                                 out_sent_ += n;
                                 if (out_sent_ == out_.size()) {
                                     out_.clear();
                                     out_sent_ = 0;
                                 }
                                 if (ec) return then(ec);
                                 flush_then(std::move(then));
                             }));
    }

    // Bytes for OpenSSL read through the loop (under the stream's deadline), then `then(ec)`.
    template <class Then>
    void fill_then(Then then) {
        if (in_begin_ > 0) {
            std::memmove(in_.data(), in_.data() + in_begin_, in_end_ - in_begin_);
            in_end_ -= in_begin_;
            in_begin_ = 0;
        }
        if (in_.size() < in_bytes) in_.resize(in_bytes);
        tcp.async_read_some(asio::buffer(in_.data() + in_end_, in_.size() - in_end_),
                            on_loop([this, then = std::move(then)](error_code ec, std::size_t n) mutable {
                                in_end_ += n;
                                if (ec == asio::error::eof) ec = end_of_stream();
                                then(ec);
                            }));
    }

    void handshake_step() {
        begin_call();
        const int r = SSL_do_handshake(ssl_);
        error_code ec;
        if (r == 1 || failed(r, ec)) {
            // The alert that tells the relay why goes out if the socket takes it.
            if (ec) {
                flush_now();
                return post(std::move(done_), ec);
            }
            return flush_then([this](error_code fec) { post(std::move(done_), fec); });
        }
        flush_then([this](error_code fec) {
            if (fec) return post(std::move(done_), fec);
            fill_then([this](error_code rec) {
                if (rec) return post(std::move(done_), rec);
                handshake_step();
            });
        });
    }

    void read_step(bool first) {
        const auto r = read_now(std::span<char>(static_cast<char*>(read_into_.data()), read_into_.size()));
        if (!r.would_block || read_into_.size() == 0) {
            if (first) return post(std::move(read_handler_), r.ec, r.bytes);
            return std::move(read_handler_)(r.ec, r.bytes);
        }
        fill_then([this](error_code ec) {
            if (ec) return std::move(read_handler_)(ec, std::size_t{0});
            read_step(false);
        });
    }

    void write_step() {
        error_code ec;
        const std::size_t taken = encrypt(write_from_, ec);
        if (ec) return end_write(ec, 0);
        if (taken == 0 && !empty(write_from_)) {
            // OpenSSL reads before it writes again (the relay renegotiates):
            // the reader feeds it, this write tries again once bytes came.
            return tcp.socket().async_wait(tcp::socket::wait_read, on_loop([this](error_code wec) {
                if (wec) return end_write(wec, 0);
                write_step();
            }));
        }
        flush_then([this, taken](error_code fec) { end_write(fec, fec ? 0 : taken); });
    }

    static bool empty(const RelayStream::Buffers<asio::const_buffer>& b) { return b.count == 0; }

    void end_write(error_code ec, std::size_t n) { post(std::move(write_handler_), ec, n); }

    SSL* ssl_;
    std::optional<ssl::host_name_verification> verifier_;
    // Encrypted bytes for the socket: `out_` from `out_sent_` on, then `out_more_`.
    std::string out_, out_more_;
    std::size_t out_sent_ = 0;
    bool sending_ = false;  // a send through the loop holds `out_`
    std::string staging_;
    // Bytes a read through the loop brought, for OpenSSL.
    std::vector<char> in_;
    std::size_t in_begin_ = 0, in_end_ = 0;
    // What the socket said during the last SSL call: its end or an error.
    error_code transport_;
    // A read's error behind the bytes it brought, for the next read.
    std::optional<error_code> read_failure_;

    // An operation's handler, each moved in by swap(): this Asio's move
    // assignment of an erased handler wraps it in itself instead.
    RelayStream::DoneHandler done_;
    RelayStream::DoneHandler flush_handler_;
    RelayStream::IoHandler read_handler_;
    asio::mutable_buffer read_into_;
    RelayStream::IoHandler write_handler_;
    RelayStream::Buffers<asio::const_buffer> write_from_;
};

}  // namespace

RelayStream::RelayStream(asio::io_context& ioc, ssl::context* tls) : tls_(tls != nullptr) {
    if (tls) impl_ = std::make_unique<TlsStream>(ioc, *tls);
    else impl_ = std::make_unique<PlainStream>(ioc);
}

RelayStream::~RelayStream() = default;

RelayStream::executor_type RelayStream::get_executor() { return impl_->tcp.get_executor(); }
tcp::socket& RelayStream::socket() { return impl_->tcp.socket(); }
void RelayStream::expires_after(std::chrono::steady_clock::duration timeout) { impl_->tcp.expires_after(timeout); }
void RelayStream::expires_never() { impl_->tcp.expires_never(); }
bool RelayStream::expect_peer(const std::string& host) { return impl_->expect_peer(host); }

void RelayStream::close() {
    beast::error_code ignored;
    socket().shutdown(tcp::socket::shutdown_both, ignored);
    socket().close(ignored);
}

RelayStream::ReadNow RelayStream::read_now(std::span<char> into) { return impl_->read_now(into); }
bool RelayStream::buffered() const { return impl_->buffered(); }
std::size_t RelayStream::write_now(const Buffers<asio::const_buffer>& buffers) { return impl_->write_now(buffers); }
bool RelayStream::output_pending() const { return impl_->output_pending(); }

void RelayStream::start_connect(Endpoints endpoints, DoneHandler handler) {
    impl_->tcp.async_connect(endpoints, impl_->on_loop([h = std::move(handler)](beast::error_code ec, const tcp::endpoint&) mutable {
        std::move(h)(ec);
    }));
}
void RelayStream::start_handshake(DoneHandler handler) { impl_->handshake(std::move(handler)); }
void RelayStream::start_read(asio::mutable_buffer b, IoHandler handler) { impl_->read_some(b, std::move(handler)); }
void RelayStream::start_read_when_ready(asio::mutable_buffer b, IoHandler handler) {
    impl_->read_when_ready(b, std::move(handler));
}
void RelayStream::start_write(const Buffers<asio::const_buffer>& b, IoHandler handler) {
    impl_->write_some(b, std::move(handler));
}
void RelayStream::start_flush(DoneHandler handler) { impl_->flush(std::move(handler)); }

}  // namespace tolvaranix::relay

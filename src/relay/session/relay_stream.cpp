#include "relay/session/relay_stream.hpp"

#include <type_traits>

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core/stream_traits.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>

namespace tolvaranix::relay {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;

struct RelayStream::Base {
    virtual ~Base() = default;
    virtual beast::tcp_stream& lowest() = 0;
    virtual bool expect_peer(const std::string& host) = 0;
    virtual void connect(Endpoints endpoints, DoneHandler handler) = 0;
    virtual void handshake(DoneHandler handler) = 0;
    virtual void read_some(asio::mutable_buffer b, IoHandler handler) = 0;
    virtual void write_some(const Buffers<asio::const_buffer>& b, IoHandler handler) = 0;
};

namespace {

bool is_ip_literal(const std::string& host) {
    boost::system::error_code ec;
    (void)asio::ip::make_address(host, ec);
    return !ec;
}

template <class S>
struct Holder final : RelayStream::Base {
    static constexpr bool tls = !std::is_same_v<S, beast::tcp_stream>;
    S stream;

    template <class... Args>
    explicit Holder(Args&&... args) : stream(std::forward<Args>(args)...) {}

    beast::tcp_stream& lowest() override { return beast::get_lowest_layer(stream); }

    // The erased handler's own executor lacks what the streams' operations
    // ask of one; every handler here belongs to the stream's loop anyway.
    template <class Handler>
    auto on_loop(Handler handler) {
        return asio::bind_executor(lowest().get_executor(), std::move(handler));
    }

    bool expect_peer(const std::string& host) override {
        if constexpr (tls) {
            if (!is_ip_literal(host) && !SSL_set_tlsext_host_name(stream.native_handle(), host.c_str())) return false;
            stream.set_verify_mode(ssl::verify_peer);
            stream.set_verify_callback(ssl::host_name_verification(host));
        }
        return true;
    }

    void connect(RelayStream::Endpoints endpoints, RelayStream::DoneHandler handler) override {
        lowest().async_connect(endpoints, on_loop([h = std::move(handler)](beast::error_code ec, const tcp::endpoint&) mutable {
            std::move(h)(ec);
        }));
    }

    void handshake(RelayStream::DoneHandler handler) override {
        if constexpr (tls) {
            stream.async_handshake(ssl::stream_base::client, on_loop(std::move(handler)));
        } else {
            asio::post(lowest().get_executor(), [h = std::move(handler)]() mutable { std::move(h)(beast::error_code{}); });
        }
    }

    void read_some(asio::mutable_buffer b, RelayStream::IoHandler handler) override {
        stream.async_read_some(b, on_loop(std::move(handler)));
    }

    void write_some(const RelayStream::Buffers<asio::const_buffer>& b, RelayStream::IoHandler handler) override {
        stream.async_write_some(b, on_loop(std::move(handler)));
    }
};

}  // namespace

RelayStream::RelayStream(asio::io_context& ioc, ssl::context* tls) : tls_(tls != nullptr) {
    if (tls) impl_ = std::make_unique<Holder<ssl::stream<beast::tcp_stream>>>(ioc, *tls);
    else impl_ = std::make_unique<Holder<beast::tcp_stream>>(ioc);
}

RelayStream::~RelayStream() = default;

RelayStream::executor_type RelayStream::get_executor() { return impl_->lowest().get_executor(); }
tcp::socket& RelayStream::socket() { return impl_->lowest().socket(); }
void RelayStream::expires_after(std::chrono::steady_clock::duration timeout) { impl_->lowest().expires_after(timeout); }
void RelayStream::expires_never() { impl_->lowest().expires_never(); }
bool RelayStream::expect_peer(const std::string& host) { return impl_->expect_peer(host); }

void RelayStream::close() {
    beast::error_code ignored;
    socket().shutdown(tcp::socket::shutdown_both, ignored);
    socket().close(ignored);
}

void RelayStream::start_connect(Endpoints endpoints, DoneHandler handler) {
    impl_->connect(std::move(endpoints), std::move(handler));
}
void RelayStream::start_handshake(DoneHandler handler) { impl_->handshake(std::move(handler)); }
void RelayStream::start_read(asio::mutable_buffer b, IoHandler handler) { impl_->read_some(b, std::move(handler)); }
void RelayStream::start_write(const Buffers<asio::const_buffer>& b, IoHandler handler) {
    impl_->write_some(b, std::move(handler));
}

}  // namespace tolvaranix::relay

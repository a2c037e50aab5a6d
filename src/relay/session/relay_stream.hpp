// The relay connection's stream: one TCP connection, plain or under TLS as
// the relay address says, behind one type chosen at run time. The
// connection above it (its coroutines, and the Asio/Beast operations
// composed over it) is generated once instead of once per stream kind; the
// templates of the plain and TLS streams are generated here only, for the
// one handler type of each operation.
//
// A read or write is one virtual call with its handler erased; the erased
// handler's storage is recycled by the loop's thread, so neither costs an
// allocation once warm. A write takes the first eight non-empty buffers of
// its sequence (a partial write allows it): a frame's header and payload
// still leave in one write. Completions run on the stream's executor.
//
// Thread-safety: one stream belongs to one event loop; use it from there.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <utility>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>

#include "relay/session/buffer_list.hpp"

namespace boost::asio::ssl {
class context;
}

namespace tolvaranix::relay {

class RelayStream {
public:
    using executor_type = boost::asio::any_io_executor;
    using error_code = boost::system::error_code;
    using IoHandler = boost::asio::any_completion_handler<void(error_code, std::size_t)>;
    using DoneHandler = boost::asio::any_completion_handler<void(error_code)>;
    using Endpoints = boost::asio::ip::tcp::resolver::results_type;

    template <class Buffer>
    using Buffers = BufferList<Buffer>;

    // Plain when `tls` is null; the context outlives the stream.
    RelayStream(boost::asio::io_context& ioc, boost::asio::ssl::context* tls);
    ~RelayStream();
    RelayStream(const RelayStream&) = delete;
    RelayStream& operator=(const RelayStream&) = delete;

    bool tls() const { return tls_; }
    executor_type get_executor();
    boost::asio::ip::tcp::socket& socket();

    // A deadline over every operation started until expires_never().
    void expires_after(std::chrono::steady_clock::duration timeout);
    void expires_never();

    // TLS only, before the handshake: SNI (unless `host` is an IP literal)
    // and the peer's certificate checked against `host`. False when the
    // name is refused.
    bool expect_peer(const std::string& host);

    // Both directions shut and the socket closed; pending operations end.
    void close();

    template <class Token>
    auto async_connect(const Endpoints& endpoints, Token&& token) {
        return boost::asio::async_initiate<Token, void(error_code)>(
            [this](auto handler, Endpoints e) { start_connect(std::move(e), DoneHandler(std::move(handler))); }, token,
            endpoints);
    }

    // The client side of the TLS handshake.
    template <class Token>
    auto async_handshake(Token&& token) {
        return boost::asio::async_initiate<Token, void(error_code)>(
            [this](auto handler) { start_handshake(DoneHandler(std::move(handler))); }, token);
    }

    template <class Sequence, class Token>
    auto async_read_some(const Sequence& buffers, Token&& token) {
        return boost::asio::async_initiate<Token, void(error_code, std::size_t)>(
            [this](auto handler, boost::asio::mutable_buffer b) { start_read(b, IoHandler(std::move(handler))); },
            token, first_buffers<boost::asio::mutable_buffer>(buffers).items[0]);
    }

    template <class Sequence, class Token>
    auto async_write_some(const Sequence& buffers, Token&& token) {
        return boost::asio::async_initiate<Token, void(error_code, std::size_t)>(
            [this](auto handler, Buffers<boost::asio::const_buffer> b) {
                start_write(b, IoHandler(std::move(handler)));
            },
            token, first_buffers<boost::asio::const_buffer>(buffers));
    }

    // The stream kinds' common face, defined where they are.
    struct Base;

private:
    void start_connect(Endpoints endpoints, DoneHandler handler);
    void start_handshake(DoneHandler handler);
    void start_read(boost::asio::mutable_buffer b, IoHandler handler);
    void start_write(const Buffers<boost::asio::const_buffer>& b, IoHandler handler);

    const bool tls_;
    std::unique_ptr<Base> impl_;
};

}  // namespace tolvaranix::relay

// The relay connection's stream: one TCP connection, plain or under TLS as
// the relay address says, behind one type chosen at run time. The
// connection above it (its coroutines, and the Asio/Beast operations
// composed over it) is generated once instead of once per stream kind.
//
// TLS is OpenSSL driven here on the socket itself, not through Asio's TLS
// stream: that one keeps OpenSSL's buffered bytes out of sight, and the
// connection's reads and writes that make no trip through the loop need to
// know them. OpenSSL reads the socket itself (ahead, a whole socket's worth
// at a time) and writes into a buffer of ours that goes out with the same
// non-blocking sends as a plain socket, so it never holds a write of its
// own half done.
//
// A read or write through the loop is one virtual call with its handler
// erased. A write takes the first eight non-empty buffers of its sequence
// (a partial write allows it): a frame's header and payload still leave in
// one write. Completions run on the stream's executor; a TLS write's
// completes once its bytes, encrypted, are all in the socket.
//
// Thread-safety: one stream belongs to one event loop; use it from there.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <span>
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

    // What a read that does not wait took: bytes, or the stream's end or
    // error (`ec`), or nothing yet (`would_block`: the socket is empty and
    // no whole TLS record is held).
    struct ReadNow {
        std::size_t bytes = 0;
        error_code ec;
        bool would_block = false;
    };
    // Plain: one non-blocking read of the socket. TLS: the records OpenSSL
    // holds and, when they do not fill `into`, what the socket holds.
    ReadNow read_now(std::span<char> into);
    // TLS bytes held by OpenSSL or read for it (decrypted or not): a wait on
    // the socket could sleep with them unread. Always false when plain.
    bool buffered() const;
    // What the socket takes of `buffers` at once, without waiting; 0 when
    // it takes nothing now (or fails: the write through the loop then meets
    // the same error). TLS: the bytes OpenSSL took, whose encrypted form may
    // still wait in part (output_pending()).
    std::size_t write_now(const Buffers<boost::asio::const_buffer>& buffers);
    // Encrypted bytes not yet in the socket; never when plain.
    bool output_pending() const;

    // Completes once no encrypted byte waits for the socket.
    template <class Token>
    auto async_flush(Token&& token) {
        return boost::asio::async_initiate<Token, void(error_code)>(
            [this](auto handler) { start_flush(DoneHandler(std::move(handler))); }, token);
    }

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

    // A read through the loop for a caller whose read_now() just found
    // nothing: no read is tried before the wait, and the socket's next
    // bytes (TLS: once they complete a record) complete it. A wait on the
    // socket itself would re-arm its poll registration each time, which,
    // the socket being writable, also wakes the loop once for nothing.
    template <class Sequence, class Token>
    auto async_read_when_ready(const Sequence& buffers, Token&& token) {
        return boost::asio::async_initiate<Token, void(error_code, std::size_t)>(
            [this](auto handler, boost::asio::mutable_buffer b) { start_read_when_ready(b, IoHandler(std::move(handler))); },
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
    void start_read_when_ready(boost::asio::mutable_buffer b, IoHandler handler);
    void start_write(const Buffers<boost::asio::const_buffer>& b, IoHandler handler);
    void start_flush(DoneHandler handler);

    const bool tls_;
    std::unique_ptr<Base> impl_;
};

}  // namespace tolvaranix::relay

// The fake backend's one Beast unit: every connection is a coroutine on the
// server's single event-loop thread. Plain and TLS connections share one
// stream type (Stream below), so Beast's HTTP and WebSocket templates are
// generated once, not once per stream.
#include "support/fake_backend/fake_relay_backend.hpp"

#include <array>
#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <type_traits>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "relay/session/buffer_list.hpp"
#include "support/stuck_work.hpp"

namespace tolvaranix::testing {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = beast::http;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
// Makes each awaited operation return its error code as the first tuple element instead of
// throwing. The coroutines below therefore unpack "[ec, n]" and must test ec themselves.
const auto use_tuple = asio::as_tuple(asio::use_awaitable);

// A plain or TLS connection behind one type: reads, writes and the
// WebSocket tear-down go to the stream it holds through a virtual call with
// a type-erased handler. A read or write moves the first eight non-empty
// buffers of the sequence (a frame's header and payload still leave in one
// write), which a partial read or write allows. Completions run on the
// connection's executor (the server's one loop, where every handler here
// belongs): the erased handler's own executor lacks what Beast's ops require.
class Stream {
public:
    using executor_type = asio::any_io_executor;
    using ReadHandler = asio::any_completion_handler<void(beast::error_code, std::size_t)>;
    using DoneHandler = asio::any_completion_handler<void(beast::error_code)>;

    explicit Stream(beast::tcp_stream plain) : impl_(std::make_unique<Holder<beast::tcp_stream>>(std::move(plain))) {}
    explicit Stream(ssl::stream<beast::tcp_stream> tls)
        : impl_(std::make_unique<Holder<ssl::stream<beast::tcp_stream>>>(std::move(tls))) {}

    executor_type get_executor() { return impl_->lowest().get_executor(); }
    tcp::socket& socket() { return impl_->lowest().socket(); }

    // The TLS handshake as the server; at once for a plain stream.
    template <class Token>
    auto async_handshake(Token&& token) {
        // async_initiate turns the caller's token, here use_tuple or one of Beast's own handlers,
        // into a concrete handler. It is erased to DoneHandler at this point because a virtual
        // function cannot be a template.
        return asio::async_initiate<Token, void(beast::error_code)>(
            [this](auto handler) { impl_->handshake(DoneHandler(std::move(handler))); }, token);
    }

    template <class Sequence, class Token>
    auto async_read_some(const Sequence& buffers, Token&& token) {
        // The buffer list is copied into the operation, so the caller's sequence object may go
        // away at once. The memory the buffers point to must still live until completion.
        return asio::async_initiate<Token, void(beast::error_code, std::size_t)>(
            [this](auto handler, Buffers<asio::mutable_buffer> b) { impl_->read_some(b, ReadHandler(std::move(handler))); },
            token, relay::first_buffers<asio::mutable_buffer>(buffers));
    }

    template <class Sequence, class Token>
    auto async_write_some(const Sequence& buffers, Token&& token) {
        return asio::async_initiate<Token, void(beast::error_code, std::size_t)>(
            [this](auto handler, Buffers<asio::const_buffer> b) { impl_->write_some(b, ReadHandler(std::move(handler))); },
            token, relay::first_buffers<asio::const_buffer>(buffers));
    }

    // Beast finds these friends through argument-dependent lookup when it ends a WebSocket over
    // this stream type. Without them its general version is chosen, which does not accept an
    // unknown stream.
    friend void teardown(beast::role_type role, Stream& s, beast::error_code& ec) { s.impl_->teardown(role, ec); }
    template <class Handler>
    friend void async_teardown(beast::role_type role, Stream& s, Handler&& handler) {
        s.impl_->async_teardown(role, DoneHandler(std::forward<Handler>(handler)));
    }
    friend void beast_close_socket(Stream& s) {
        beast::error_code ignored;
        s.socket().close(ignored);
    }

private:
    template <class Buffer>
    using Buffers = relay::BufferList<Buffer>;

    // Everything here takes erased handlers and fixed buffer lists, so that one table of virtual
    // functions serves both kinds of connection. A new operation on Stream needs an entry here and
    // its body in Holder.
    struct Base {
        virtual ~Base() = default;
        virtual beast::tcp_stream& lowest() = 0;
        virtual void handshake(DoneHandler handler) = 0;
        virtual void read_some(Buffers<asio::mutable_buffer> b, ReadHandler handler) = 0;
        virtual void write_some(Buffers<asio::const_buffer> b, ReadHandler handler) = 0;
        virtual void teardown(beast::role_type role, beast::error_code& ec) = 0;
        virtual void async_teardown(beast::role_type role, DoneHandler handler) = 0;
    };

    template <class S>
    struct Holder final : Base {
        // Anything that is not a bare tcp_stream counts as TLS. The constant picks the handshake
        // at compile time, so the plain holder never has to compile a call its stream lacks.
        static constexpr bool tls = !std::is_same_v<S, beast::tcp_stream>;
        S stream;
        explicit Holder(S s) : stream(std::move(s)) {}
        beast::tcp_stream& lowest() override { return beast::get_lowest_layer(stream); }
        template <class Handler>
        auto on_loop(Handler handler) {
            return asio::bind_executor(lowest().get_executor(), std::move(handler));
        }
        void handshake(DoneHandler handler) override {
            if constexpr (tls) {
                stream.async_handshake(ssl::stream_base::server, on_loop(std::move(handler)));
            } else {
                // A plain stream has nothing to negotiate, but the handler is still posted rather
                // than called here: an asynchronous operation must not complete inside its own
                // start. The lambda is mutable because the erased handler is move-only and is
                // consumed by its one call.
                asio::post(stream.get_executor(), [h = std::move(handler)]() mutable { std::move(h)(beast::error_code{}); });
            }
        }
        void read_some(Buffers<asio::mutable_buffer> b, ReadHandler handler) override {
            stream.async_read_some(b, on_loop(std::move(handler)));
        }
        void write_some(Buffers<asio::const_buffer> b, ReadHandler handler) override {
            stream.async_write_some(b, on_loop(std::move(handler)));
        }
        void teardown(beast::role_type role, beast::error_code& ec) override {
            using websocket::teardown;
            // The using line is needed because the member of the same name would hide Beast's
            // functions. With it, overload resolution picks the TCP or the TLS version by the type
            // of the stream.
            teardown(role, stream, ec);
        }
        void async_teardown(beast::role_type role, DoneHandler handler) override {
            using websocket::async_teardown;
            async_teardown(role, stream, on_loop(std::move(handler)));
        }
    };

    // Held on the heap, so the inner socket keeps its address when a Stream is moved into a
    // coroutine or into the WebSocket.
    std::unique_ptr<Base> impl_;
};

// One instruction for a peer's writer. "data" is the payload of text, binary, ping and raw, and
// the reason text of a close; "pieces" and "ping_payload" serve fragmented alone, "code" serves
// close alone. 1000 is the WebSocket code for a normal closure, and drop uses no field but its
// kind.
struct Op {
    enum Kind { text, binary, ping, close, fragmented, drop, raw } kind = text;
    std::string data;
    std::vector<std::string> pieces;
    std::optional<std::string> ping_payload;
    std::uint16_t code = 1000;
};

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

std::string percent_decode(std::string_view s) {
    std::string out;
    for (std::size_t i = 0; i < s.size(); ++i) {
        // Two digits must follow the percent sign, and a broken escape is kept as it stands. In
        // "a%2Fb" the sign is at index 1 and 3 < 5, so 2 * 16 + 15 = 47 gives "/"; i then skips
        // the digits and the loop goes on at "b". In "a%2" the test 3 < 3 fails and the text stays
        // "a%2".
        if (s[i] == '%' && i + 2 < s.size() && hex_value(s[i + 1]) >= 0 && hex_value(s[i + 2]) >= 0) {
            out.push_back(static_cast<char>(hex_value(s[i + 1]) * 16 + hex_value(s[i + 2])));
            i += 2;
        } else {
            out.push_back(s[i]);
        }
    }
    return out;
}

// The value of the last "token" parameter, wherever a "?" or "&" puts one.
std::optional<std::string> token_param(std::string_view target) {
    std::optional<std::string> found;
    for (std::size_t at = target.find("token="); at != std::string_view::npos; at = target.find("token=", at + 1)) {
        // Only a whole parameter name counts, so "mytoken=x" is passed over. For
        // "/relay?token=a%20b&v=1" the value starts six characters after the match, ends before
        // "&" and decodes to "a b". A later match overwrites an earlier one.
        if (at == 0 || (target[at - 1] != '?' && target[at - 1] != '&')) continue;
        std::string_view value = target.substr(at + 6);
        value = value.substr(0, value.find('&'));
        found = percent_decode(value);
    }
    return found;
}

}  // namespace

// The state of one WebSocket connection, shared by the test's threads, which queue instructions
// and read results, and by the event loop, which carries them out. The test's handles and the
// connection's coroutines both own it, so it can still be read after the connection has gone.
struct FakeRelayPeer::Impl {
    mutable std::mutex mutex;  // guards: everything below
    mutable std::condition_variable changed;
    std::string target;
    std::vector<RecordedFrame> frames;
    bool closed = false;
    Clock::time_point closed_at{};
    std::deque<Op> ops;
    bool stop_read = false;
    std::function<void()> kick;  // wakes the writer on the event loop
    // Sends a ping without going through "ops", so it does not wait behind instructions already
    // queued. Empty before the upgrade is complete and after the close.
    std::function<void(std::string)> ping_now;

    // Instructions given after the close are dropped without a word. Calling kick under the mutex
    // is fine because it merely posts to the loop; it never runs the writer, which takes this same
    // mutex, on the spot.
    void push(Op op) {
        std::lock_guard lock(mutex);
        if (closed) return;
        ops.push_back(std::move(op));
        if (kick) kick();
    }
    void record(RecordedFrame f) {
        std::lock_guard lock(mutex);
        frames.push_back(std::move(f));
        changed.notify_all();
    }
    // The reader, the writer and the backend's destructor may each report the end. The first call
    // wins, so closed_at keeps the moment of the first report. The writer is kicked before the
    // kick is given up; it then wakes, sees "closed" and leaves its loop.
    void mark_closed() {
        std::lock_guard lock(mutex);
        if (closed) return;
        closed = true;
        closed_at = Clock::now();
        ops.clear();
        if (kick) kick();
        // The kick holds the writer's timer, which must not outlive the loop.
        kick = nullptr;
        ping_now = nullptr;
        changed.notify_all();
    }
};

// The members above the mutex are set in the constructor before the loop's thread starts, which is
// why they are read without a lock. What stands below it is changed by tests while connections are
// being served.
struct FakeRelayBackend::Impl {
    Options options;
    std::optional<ssl::context> tls;
    std::optional<asio::io_context> ioc;
    std::optional<tcp::acceptor> acceptor;
    std::thread thread;
    std::uint16_t port = 0;

    mutable std::mutex mutex;  // guards: everything below
    mutable std::condition_variable changed;
    std::string token = "tok-relay-1";
    std::map<std::string, std::deque<ScriptedReply>, std::less<>> scripts;
    std::map<std::string, ScriptedReply, std::less<>> defaults;
    std::vector<RecordedRequest> log;
    PeerMode mode;
    std::vector<std::shared_ptr<FakeRelayPeer::Impl>> peers;
    std::size_t refused = 0;

    std::string scheme() const { return options.tls ? "https" : "http"; }

    ScriptedReply reply_for(const std::string& path) {
        std::lock_guard lock(mutex);
        // A pushed reply is used up by one request, in the order of pushing. When the queue is
        // empty the path's default answers, then the built-in replies for the three known paths,
        // and 404 for anything else.
        if (auto it = scripts.find(path); it != scripts.end() && !it->second.empty()) {
            ScriptedReply r = std::move(it->second.front());
            it->second.pop_front();
            return r;
        }
        if (auto it = defaults.find(path); it != defaults.end()) return it->second;
        // The token is read directly because the mutex is already held and is not recursive. The
        // relay address needs no lock, as it is made of the options and the port alone.
        if (path == kTokenPath) return {200, token_body(token, fmt_relay_url()), "application/json"};
        if (path == kHeartbeatPath) return {204, "", "text/plain"};
        if (path == kPairingPath)
            return {200, R"({"host_id":"host-paired","device_secret":"secret-paired"})", "application/json"};
        return {404, "not found", "text/plain"};
    }

    std::string fmt_relay_url() const {
        return scheme() + "://" + options.host + ":" + std::to_string(port) + "/relay";
    }

    void note(RecordedRequest r) {
        std::lock_guard lock(mutex);
        log.push_back(std::move(r));
        changed.notify_all();
    }

    asio::awaitable<void> accept_loop() {
        for (;;) {
            auto [ec, socket] = co_await acceptor->async_accept(use_tuple);
            // Closing the acceptor in the destructor makes the pending accept fail, which is how
            // this loop ends. Each connection gets a coroutine of its own, so one that hangs does
            // not hold up the next accept.
            if (ec) co_return;
            socket.set_option(tcp::no_delay(true));
            beast::tcp_stream plain(std::move(socket));
            if (tls) {
                asio::co_spawn(*ioc, serve(Stream(ssl::stream<beast::tcp_stream>(std::move(plain), *tls))), asio::detached);
            } else {
                asio::co_spawn(*ioc, serve(Stream(std::move(plain))), asio::detached);
            }
        }
    }

    // Serves one request per connection. The coroutine owns the stream, so each early return also
    // closes the connection; an upgrade instead hands the stream on to serve_ws.
    asio::awaitable<void> serve(Stream stream) {
        if (auto [ec] = co_await stream.async_handshake(use_tuple); ec) co_return;
        beast::flat_buffer buffer;
        bhttp::request_parser<bhttp::string_body> parser;
        // 256 << 20 is 268,435,456 bytes, or 256 MiB. Beast's own limit for a request body is far
        // lower and would refuse a large upload with an error.
        parser.body_limit(std::uint64_t{256} << 20);
        auto [ec, n] = co_await bhttp::async_read(stream, buffer, parser, use_tuple);
        (void)n;
        if (ec) co_return;
        auto request = parser.release();
        RecordedRequest rec;
        rec.method = std::string(request.method_string());
        rec.target = std::string(request.target());
        rec.path = rec.target.substr(0, rec.target.find('?'));
        for (const auto& field : request) rec.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
        rec.body = request.body();
        rec.at = Clock::now();
        // Both strings are copied before note() moves the record away; they are still needed to
        // choose the reply and to check the token.
        const std::string path = rec.path;
        const std::string target = rec.target;
        // Logged before any answer is written, so a client that has its reply can rely on the
        // request being in the log. Refused upgrades, hanging and dropped requests are logged as
        // well.
        note(std::move(rec));

        if (websocket::is_upgrade(request)) {
            const auto given = token_param(target);
            bool accepted = false;
            {
                std::lock_guard lock(mutex);
                // A missing token is refused just like a wrong one. The comparison is made against
                // the token valid now, so a change by the test counts from the next upgrade on.
                accepted = given && *given == token;
                if (!accepted) ++refused;
            }
            if (!accepted) {
                bhttp::response<bhttp::string_body> res{bhttp::status::unauthorized, 11};
                res.set(bhttp::field::content_type, "text/plain");
                res.body() = "jeton invalide";
                res.keep_alive(false);
                res.prepare_payload();
                (void)co_await bhttp::async_write(stream, res, use_tuple);
                co_return;
            }
            co_await serve_ws(std::move(stream), std::move(request), target);
            co_return;
        }

        ScriptedReply reply = reply_for(path);
        asio::steady_timer timer(co_await asio::this_coro::executor);
        // A deadline of time_point::max() never comes, so the client gets no answer and the
        // connection stays open until the loop is destroyed. "hang" is tested first and therefore
        // wins over a delay or a drop.
        if (reply.hang) {
            timer.expires_at(Clock::time_point::max());
            (void)co_await timer.async_wait(use_tuple);
            co_return;
        }
        if (reply.delay.count() > 0) {
            timer.expires_after(reply.delay);
            (void)co_await timer.async_wait(use_tuple);
        }
        // Tested after the delay, so a reply can both wait and then end the connection without a
        // single byte of response.
        if (reply.drop) co_return;
        bhttp::response<bhttp::string_body> res{static_cast<bhttp::status>(reply.status), 11};
        if (!reply.content_type.empty()) res.set(bhttp::field::content_type, reply.content_type);
        res.body() = reply.body;
        res.keep_alive(false);
        res.prepare_payload();
        (void)co_await bhttp::async_write(stream, res, use_tuple);
    }

    using Ws = websocket::stream<Stream>;

    asio::awaitable<void> serve_ws(Stream stream, bhttp::request<bhttp::string_body> request, std::string target) {
        auto ws = std::make_shared<Ws>(std::move(stream));
        auto peer = std::make_shared<FakeRelayPeer::Impl>();
        peer->target = target;
        PeerMode peer_mode;
        {
            std::lock_guard lock(mutex);
            // The mode is copied once per connection: a later set_peer_mode leaves this one as it
            // is and applies to the upgrades that follow.
            peer_mode = mode;
        }
        // 1 << 30 bytes is 1 GiB. Beast's default is 16 MiB, and a longer message would end the
        // connection with an error.
        ws->read_message_max(std::uint64_t{1} << 30);
        // The callback is stored inside the WebSocket, so it holds a raw pointer to it; a shared
        // one would keep the object alive for ever. Beast calls it from within reads, so with
        // reading switched off no incoming ping, pong or close is recorded.
        ws->control_callback([peer, ws_raw = ws.get()](websocket::frame_type kind, beast::string_view payload) {
            RecordedFrame f{FrameKind::ping, std::string(payload), 0, Clock::now()};
            if (kind == websocket::frame_type::pong) f.kind = FrameKind::pong;
            if (kind == websocket::frame_type::close) {
                f.kind = FrameKind::close;
                f.close_code = static_cast<std::uint16_t>(ws_raw->reason().code);
                f.data = std::string(ws_raw->reason().reason.c_str());
            }
            peer->record(std::move(f));
        });
        auto [ec] = co_await ws->async_accept(request, use_tuple);
        if (ec) co_return;
        auto wake = std::make_shared<asio::steady_timer>(*ioc);
        {
            std::lock_guard lock(peer->mutex);
            // The timer belongs to the loop's thread and must not be touched from another, so the
            // cancel is posted. The posted function has its own share of the timer and still works
            // if kick is cleared in the meantime.
            peer->kick = [this, wake] { asio::post(*ioc, [wake] { wake->cancel(); }); };
            // The WebSocket's control callback owns the peer, and the peer owns ping_now. A strong
            // pointer here would close that circle and neither would ever be freed.
            std::weak_ptr<Ws> weak = ws;
            peer->ping_now = [this, weak, peer_weak = std::weak_ptr<FakeRelayPeer::Impl>(peer)](std::string payload) {
                asio::post(*ioc, [weak, peer_weak, payload = std::move(payload)] {
                    auto w = weak.lock();
                    if (!w) return;
                    auto data = std::make_shared<websocket::ping_data>(payload.c_str());
                    // The handler holds the payload and the WebSocket until the ping has
                    // completed. The ping is recorded only if it was sent, with true as its last
                    // field, which frames received from the host are stored without.
                    w->async_ping(*data, [peer_weak, data, payload, w](beast::error_code ec) {
                        if (auto p = peer_weak.lock(); p && !ec)
                            p->record({FrameKind::ping, payload, 0, Clock::now(), true});
                    });
                });
            };
        }
        {
            // Added only after the upgrade succeeded and the two functions above were set, so a
            // peer obtained by a test can be given instructions at once and failed handshakes are
            // not counted.
            std::lock_guard lock(mutex);
            peers.push_back(peer);
            changed.notify_all();
        }
        // Reading and writing run as two coroutines, so instructions are carried out while a read
        // is pending. When the mode forbids reading, this function returns and the writer's share
        // keeps the WebSocket alive.
        asio::co_spawn(*ioc, write_loop(ws, peer, wake), asio::detached);
        if (peer_mode.read) co_await read_loop(ws, peer, peer_mode);
    }

    asio::awaitable<void> read_loop(std::shared_ptr<Ws> ws, std::shared_ptr<FakeRelayPeer::Impl> peer, PeerMode peer_mode) {
        std::size_t received = 0;
        // During this pause nothing is taken from the socket, so what the host sends piles up in
        // the system's buffers, while the writer is already at work.
        if (peer_mode.read_after.count() > 0) {
            asio::steady_timer pause(co_await asio::this_coro::executor);
            pause.expires_after(peer_mode.read_after);
            (void)co_await pause.async_wait(use_tuple);
        }
        for (;;) {
            {
                std::lock_guard lock(peer->mutex);
                // Looked at between messages only. A read already waiting when stop_reading is
                // called still completes, so one more message may be recorded after it.
                if (peer->stop_read || peer->closed) co_return;
            }
            beast::flat_buffer buffer;
            auto [ec, n] = co_await ws->async_read(buffer, use_tuple);
            (void)n;
            // A close from the host arrives here as an error too. The peer is marked first, so
            // waiting tests and the writer learn of it, and closing the socket then makes any
            // write still pending fail.
            if (ec) {
                peer->mark_closed();
                beast::error_code ignored;
                beast::get_lowest_layer(*ws).socket().close(ignored);
                co_return;
            }
            const auto data = buffer.cdata();
            peer->record({ws->got_text() ? FrameKind::text : FrameKind::binary,
                          std::string(static_cast<const char*>(data.data()), data.size()), 0, Clock::now()});
            ++received;
            // With 3, the third text or binary message queues a close; pings and pongs do not
            // count. The close takes its place behind earlier instructions, and reading goes on
            // meanwhile so that the host's answer can arrive.
            if (peer_mode.close_after_frames && received == *peer_mode.close_after_frames) {
                Op op;
                op.kind = Op::close;
                peer->push(std::move(op));
            }
        }
    }

    // The one place that takes instructions from the queue. It finishes one before it takes the
    // next, which keeps their order and respects Beast's rule of a single outstanding write per
    // WebSocket.
    asio::awaitable<void> write_loop(std::shared_ptr<Ws> ws, std::shared_ptr<FakeRelayPeer::Impl> peer,
                                     std::shared_ptr<asio::steady_timer> wake) {
        for (;;) {
            std::optional<Op> op;
            {
                std::lock_guard lock(peer->mutex);
                if (peer->closed) break;
                if (!peer->ops.empty()) {
                    op = std::move(peer->ops.front());
                    peer->ops.pop_front();
                }
            }
            if (!op) {
                // Sleeps until a kick cancels the timer. No kick is lost between the look at the
                // queue and the wait: its cancel is posted to this same thread and cannot run
                // before the coroutine has suspended. A kick that comes while an instruction is
                // being written cancels nothing, but the queue is looked at again before the next
                // sleep.
                wake->expires_at(Clock::time_point::max());
                (void)co_await wake->async_wait(use_tuple);
                continue;
            }
            beast::error_code ec;
            switch (op->kind) {
                case Op::text:
                case Op::binary: {
                    ws->text(op->kind == Op::text);
                    auto [e, n] = co_await ws->async_write(asio::buffer(op->data), use_tuple);
                    (void)n;
                    ec = e;
                    break;
                }
                case Op::ping: {
                    auto [e] = co_await ws->async_ping(websocket::ping_data(op->data.c_str()), use_tuple);
                    ec = e;
                    if (!ec) peer->record({FrameKind::ping, op->data, 0, Clock::now(), true});
                    break;
                }
                case Op::close: {
                    // The result does not matter, as the peer counts as closed either way. The
                    // next turn of the loop sees that and leaves; instructions still queued are
                    // discarded by mark_closed.
                    auto [e] = co_await ws->async_close(websocket::close_reason(static_cast<websocket::close_code>(op->code), op->data), use_tuple);
                    (void)e;
                    peer->mark_closed();
                    break;
                }
                case Op::fragmented: {
                    ws->text(true);
                    // Turned off so that a piece leaves as exactly one frame, and turned back on
                    // below for ordinary messages. The pieces "ab", "cd", "ef" become three
                    // frames, of which only "ef" carries the final bit; an optional ping goes out
                    // between "ab" and "cd".
                    ws->auto_fragment(false);
                    for (std::size_t i = 0; i < op->pieces.size() && !ec; ++i) {
                        const bool fin = i + 1 == op->pieces.size();
                        auto [e, n] = co_await ws->async_write_some(fin, asio::buffer(op->pieces[i]), use_tuple);
                        (void)n;
                        ec = e;
                        if (!ec && i == 0 && op->ping_payload) {
                            auto [pe] = co_await ws->async_ping(websocket::ping_data(op->ping_payload->c_str()), use_tuple);
                            ec = pe;
                        }
                    }
                    ws->auto_fragment(true);
                    break;
                }
                case Op::raw: {
                    // Writes below the WebSocket layer, with no frame header added, so a test can
                    // send any bytes, even ones that form no valid frame. Over TLS they are still
                    // encrypted.
                    auto [e, n] = co_await asio::async_write(ws->next_layer(), asio::buffer(op->data), use_tuple);
                    (void)n;
                    ec = e;
                    break;
                }
                case Op::drop: {
                    // The end of the stream, not a reset: closing with frames of
                    // the host still unread would send an RST instead of a FIN.
                    beast::error_code ignored;
                    beast::get_lowest_layer(*ws).socket().shutdown(tcp::socket::shutdown_both, ignored);
                    peer->mark_closed();
                    break;
                }
            }
            // The first failed write ends the connection: the peer is marked closed and the
            // remaining instructions are dropped rather than tried.
            if (ec) {
                peer->mark_closed();
                break;
            }
        }
        {
            std::lock_guard lock(peer->mutex);
            peer->kick = nullptr;
        }
        beast::error_code ignored;
        // Closing the socket also ends a read still pending in read_loop, which then gets an error
        // and returns.
        beast::get_lowest_layer(*ws).socket().close(ignored);
    }
};

std::string FakeRelayPeer::target() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->target;
}

// Like the other queued sends, this returns at once and reports nothing: the text leaves later on
// the loop, or not at all if the connection closes first.
void FakeRelayPeer::send_text(std::string text) const {
    Op op;
    op.kind = Op::text;
    op.data = std::move(text);
    impl_->push(std::move(op));
}

void FakeRelayPeer::send_binary(std::string bytes) const {
    Op op;
    op.kind = Op::binary;
    op.data = std::move(bytes);
    impl_->push(std::move(op));
}

void FakeRelayPeer::send_ping(std::string payload) const {
    Op op;
    op.kind = Op::ping;
    op.data = std::move(payload);
    impl_->push(std::move(op));
}

void FakeRelayPeer::send_ping_now(std::string payload) const {
    std::function<void(std::string)> ping;
    {
        std::lock_guard lock(impl_->mutex);
        // Copied under the lock and called outside it. After the close the copy is empty and the
        // call does nothing.
        ping = impl_->ping_now;
    }
    if (ping) ping(std::move(payload));
}

void FakeRelayPeer::send_close(std::uint16_t code, std::string reason) const {
    Op op;
    op.kind = Op::close;
    op.code = code;
    op.data = std::move(reason);
    impl_->push(std::move(op));
}

void FakeRelayPeer::send_fragmented(std::vector<std::string> pieces, std::optional<std::string> ping_payload) const {
    Op op;
    op.kind = Op::fragmented;
    op.pieces = std::move(pieces);
    op.ping_payload = std::move(ping_payload);
    impl_->push(std::move(op));
}

void FakeRelayPeer::send_texts(std::vector<std::string> texts) const {
    // One lock and one kick for the whole batch, so no other instruction can slip in between the
    // texts. push() cannot be used here: it would take the same mutex a second time.
    std::lock_guard lock(impl_->mutex);
    if (impl_->closed) return;
    for (auto& t : texts) {
        Op op;
        op.kind = Op::text;
        op.data = std::move(t);
        impl_->ops.push_back(std::move(op));
    }
    if (impl_->kick) impl_->kick();
}

void FakeRelayPeer::send_raw(std::string bytes) const {
    Op op;
    op.kind = Op::raw;
    op.data = std::move(bytes);
    impl_->push(std::move(op));
}

// Sets a flag without waking anyone; the reader notices it before its next read. Writing goes on
// as before.
void FakeRelayPeer::stop_reading() const {
    std::lock_guard lock(impl_->mutex);
    impl_->stop_read = true;
}

void FakeRelayPeer::drop() const {
    Op op;
    op.kind = Op::drop;
    impl_->push(std::move(op));
}

std::vector<RecordedFrame> FakeRelayPeer::frames() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->frames;
}

std::vector<std::string> FakeRelayPeer::texts() const {
    std::vector<std::string> out;
    for (const auto& f : frames())
        if (f.kind == FrameKind::text) out.push_back(f.data);
    return out;
}

bool FakeRelayPeer::wait_for(const std::function<bool(const std::vector<RecordedFrame>&)>& pred,
                             std::chrono::milliseconds limit) const {
    std::unique_lock lock(impl_->mutex);
    // The predicate runs with the peer's mutex held, so it must look at the frames it is given and
    // not call this peer's methods, which would block for ever. A close wakes the wait but does
    // not end it; with an unmet predicate it lasts until the limit and returns false.
    return impl_->changed.wait_for(lock, limit, [&] { return pred(impl_->frames); });
}

bool FakeRelayPeer::wait_for_texts(std::size_t count, std::chrono::milliseconds limit) const {
    return wait_for(
        [count](const std::vector<RecordedFrame>& frames) {
            std::size_t n = 0;
            for (const auto& f : frames) n += f.kind == FrameKind::text;
            return n >= count;
        },
        limit);
}

bool FakeRelayPeer::closed() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->closed;
}

bool FakeRelayPeer::wait_closed(std::chrono::milliseconds limit) const {
    std::unique_lock lock(impl_->mutex);
    return impl_->changed.wait_for(lock, limit, [&] { return impl_->closed; });
}

// Until the connection has closed this is the clock's zero point, so wait for the close before
// using it in a calculation.
std::chrono::steady_clock::time_point FakeRelayPeer::closed_at() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->closed_at;
}

FakeRelayBackend::FakeRelayBackend() : FakeRelayBackend(Options{}) {}

FakeRelayBackend::FakeRelayBackend(Options options) : impl_(std::make_shared<Impl>()) {
    Impl& s = *impl_;
    s.options = std::move(options);
    if (s.options.tls) {
        s.tls.emplace(ssl::context::tls_server);
        s.tls->use_certificate_chain(asio::buffer(s.options.tls->cert_pem));
        s.tls->use_private_key(asio::buffer(s.options.tls->key_pem), ssl::context::pem);
    }
    s.ioc.emplace(1);
    // Port 0 lets the system choose a free one, so several backends can run side by side. The
    // chosen number is read back next, before the thread starts, because replies and addresses are
    // built from it.
    s.acceptor.emplace(*s.ioc, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    s.port = s.acceptor->local_endpoint().port();
    // Started before run(): a loop with no work would return at once and the thread would end.
    asio::co_spawn(*s.ioc, s.accept_loop(), asio::detached);
    s.thread = std::thread([&s] { s.ioc->run(); });
}

FakeRelayBackend::~FakeRelayBackend() {
    Impl& s = *impl_;
    // The acceptor is in use on the loop's thread, so closing it is posted there. stop() then
    // makes run() return even though connections are still waiting on timers or reads.
    asio::post(*s.ioc, [&s] {
        beast::error_code ignored;
        s.acceptor->close(ignored);
        s.ioc->stop();
    });
    join_or_abandon(s.thread, "le fil du faux backend du relais ne s'arrête pas");
    {
        std::lock_guard lock(s.mutex);
        // A test may keep a peer longer than the backend. Marking it closed releases its waiters
        // and clears the two functions that point to this loop, so this must come before the loop
        // is destroyed.
        for (auto& p : s.peers) p->mark_closed();
    }
    // Pending connections are destroyed with the loop, before what they use.
    s.acceptor.reset();
    s.ioc.reset();
}

std::uint16_t FakeRelayBackend::port() const { return impl_->port; }

std::string FakeRelayBackend::url() const {
    return impl_->scheme() + "://" + impl_->options.host + ":" + std::to_string(impl_->port);
}

std::string FakeRelayBackend::relay_url() const { return impl_->fmt_relay_url(); }

// Applies to later upgrades and to built-in token replies. Connections already accepted stay open.
void FakeRelayBackend::set_relay_token(std::string token) {
    std::lock_guard lock(impl_->mutex);
    impl_->token = std::move(token);
}

std::string FakeRelayBackend::relay_token() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->token;
}

// The path must be given without a query, since requests are matched on the part before "?".
void FakeRelayBackend::push_reply(std::string_view path, ScriptedReply reply) {
    std::lock_guard lock(impl_->mutex);
    impl_->scripts[std::string(path)].push_back(std::move(reply));
}

void FakeRelayBackend::set_default_reply(std::string_view path, ScriptedReply reply) {
    std::lock_guard lock(impl_->mutex);
    impl_->defaults[std::string(path)] = std::move(reply);
}

std::string FakeRelayBackend::token_body(std::string_view token, std::string_view relay_url) {
    const auto quote = [](std::string_view s) {
        std::string out = "\"";
        for (char c : s) {
            // A quote or a backslash gets a backslash before it, so the token a"b is written as
            // "a\"b" and the body stays valid JSON.
            if (c == '"' || c == '\\') out.push_back('\\');
            out.push_back(c);
        }
        return out + "\"";
    };
    return "{\"token\":" + quote(token) + ",\"relay_url\":" + quote(relay_url) + "}";
}

std::vector<RecordedRequest> FakeRelayBackend::requests(std::string_view path) const {
    std::lock_guard lock(impl_->mutex);
    std::vector<RecordedRequest> out;
    for (const auto& r : impl_->log)
        if (path.empty() || r.path == path) out.push_back(r);
    return out;
}

std::size_t FakeRelayBackend::count(std::string_view path) const { return requests(path).size(); }

bool FakeRelayBackend::wait_for_requests(std::string_view path, std::size_t n, std::chrono::milliseconds limit) const {
    std::unique_lock lock(impl_->mutex);
    // Counts from the beginning of the log, not from the moment of the call: if one request has
    // already come, waiting for one more means passing 2.
    return impl_->changed.wait_for(lock, limit, [&] {
        std::size_t c = 0;
        for (const auto& r : impl_->log) c += r.path == path;
        return c >= n;
    });
}

void FakeRelayBackend::set_peer_mode(PeerMode mode) {
    std::lock_guard lock(impl_->mutex);
    impl_->mode = mode;
}

std::optional<FakeRelayPeer> FakeRelayBackend::peer(std::size_t index, std::chrono::milliseconds limit) const {
    std::unique_lock lock(impl_->mutex);
    // Peers are numbered from 0 in the order their upgrades were completed. Closed ones stay in
    // the list, so an index keeps naming the same connection.
    if (!impl_->changed.wait_for(lock, limit, [&] { return impl_->peers.size() > index; })) return std::nullopt;
    return FakeRelayPeer(impl_->peers[index]);
}

std::size_t FakeRelayBackend::peers_accepted() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->peers.size();
}

std::size_t FakeRelayBackend::peers_open() const {
    std::lock_guard lock(impl_->mutex);
    std::size_t n = 0;
    for (const auto& p : impl_->peers) {
        // The backend's mutex is taken first and the peer's second, as in the destructor. Code
        // that needs both must keep this order, or two threads could block each other.
        std::lock_guard peer_lock(p->mutex);
        n += !p->closed;
    }
    return n;
}

std::size_t FakeRelayBackend::upgrades_refused() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->refused;
}

}  // namespace tolvaranix::testing

// One relay connection, from the relay's address to its end, behind
// run_relay_session; run() shows its life in order:
//  - the relay's host resolved, the TCP connection (no delay, a bounded
//    receive buffer) and, on wss, the TLS handshake with the name checked,
//    all under the request deadline;
//  - the upgrade: our GET written by hand, the answer parsed by Beast and
//    checked (101, HTTP/1.1, "websocket" among the Upgrade tokens, "upgrade"
//    among the Connection ones, our accept key once); bytes behind the
//    answer are the first frames;
//  - connected(): the outbox (frames for the relay, from any thread), the
//    frame dispatcher (requests to the dispatch) and the sink installed,
//    then four coroutines on the session's event loop: the reader (frames
//    in, requests dispatched, pongs queued), the writer (control frames
//    first, then the outbox), the ticker ("host.status" on its grid, the
//    air-gap check) and the idle watch (our ping, the idle deadline);
//  - the end: finish() keeps the first reason, closes the outbox (every
//    waiting sender answered), queues our close (the relay's own code when
//    it may be sent) and gives the relay a short grace to end the stream;
//    hard_close() then closes the socket, every coroutine returns and the
//    loop runs out; run_connection() closes the dispatch behind it.
// The class sits over RelayStream, so its coroutines are generated once for
// plain and TLS relays. How the reader and the writer spare trips through
// the loop is told beside the reader and the constants that bound them.
#include <malloc.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <array>
#include <chrono>
#include <cstring>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_suffix.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/string_body.hpp>
#include <fmt/format.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include "base/codec.hpp"
#include "base/errno_text.hpp"
#include "base/json/writer.hpp"
#include "base/unicode.hpp"
#include "relay/session/frame_dispatcher.hpp"
#include "relay/session/outbox.hpp"
#include "relay/session/relay_session.hpp"
#include "relay/session/relay_stream.hpp"
#include "relay/session/ws_frames.hpp"

namespace tolvaranix::relay {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = beast::http;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

struct WsAddress {
    bool tls = false;
    std::string host;       // without brackets
    std::string host_field; // as the Host header carries it
    std::string port;
    std::string target;
    // The whole address, token included: the texts that name it are
    // scrubbed when the session hands them on.
    std::string url;
};

std::string ascii_lower(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

// Whether the header value `list` ("a, b ,c") holds `token` (lower case) as
// one of its elements, spaces and tabs around each left out.
bool list_holds_token(std::string_view list, std::string_view token) {
    while (!list.empty()) {
        const auto comma = list.find(',');
        std::string_view item = list.substr(0, comma);
        list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
        while (!item.empty() && (item.front() == ' ' || item.front() == '\t')) item.remove_prefix(1);
        while (!item.empty() && (item.back() == ' ' || item.back() == '\t')) item.remove_suffix(1);
        if (ascii_lower(item) == token) return true;
    }
    return false;
}

Result<WsAddress> parse_ws_address(std::string_view url) {
    constexpr std::string_view invalid = "Adresse du relais invalide";
    WsAddress out;
    const auto sep = url.find("://");
    if (sep == std::string_view::npos) return fail(std::string(invalid));
    const std::string scheme = ascii_lower(url.substr(0, sep));
    if (scheme == "wss") out.tls = true;
    else if (scheme != "ws") return fail(fmt::format("{} : schéma ws:// ou wss:// attendu", invalid));
    std::string_view rest = url.substr(sep + 3);
    const auto end = rest.find_first_of("/?#");
    const std::string_view authority = rest.substr(0, end);
    std::string_view target = end == std::string_view::npos ? std::string_view() : rest.substr(end);
    if (authority.empty() || authority.find('@') != std::string_view::npos) return fail(std::string(invalid));
    std::string_view host = authority, port;
    if (authority.starts_with('[')) {
        const auto close = authority.find(']');
        if (close == std::string_view::npos) return fail(std::string(invalid));
        host = authority.substr(1, close - 1);
        std::string_view after = authority.substr(close + 1);
        if (!after.empty()) {
            if (!after.starts_with(':')) return fail(std::string(invalid));
            port = after.substr(1);
        }
    } else if (const auto colon = authority.rfind(':'); colon != std::string_view::npos) {
        host = authority.substr(0, colon);
        port = authority.substr(colon + 1);
    }
    if (host.empty()) return fail(std::string(invalid));
    for (char c : port)
        if (c < '0' || c > '9') return fail(std::string(invalid));
    out.host = std::string(host);
    out.port = port.empty() ? std::string(out.tls ? "443" : "80") : std::string(port);
    out.host_field = std::string(authority);
    if (target.empty() || target.front() != '/') out.target = fmt::format("/{}", target);
    else out.target = std::string(target);
    out.url = std::string(url);
    return out;
}

// answers the next ones: a long read's first replies do not wait for its
// last ones. Measured here against a client with 64 requests in flight, the
// socket polled after answers (below): 64, the client's whole window in one
// write, and 32 give the same median, 64 the higher floor; 16 is slower
// (smaller writes cost the client more per reply).
constexpr std::size_t reply_flush_messages = 64;
// Reads that take what the socket (or TLS) holds at once, in a row
// at most, before one read through the event loop; and the bytes they may
// bring in all (an upload's reads go through the loop about every 256 KiB,
// so a due "host.status" never waits behind megabytes of them).
constexpr std::size_t direct_reads_in_row = 16;
constexpr std::size_t direct_read_bytes = 256 * 1024;
// After a pass that answered requests, the socket is polled
// up to `answer_poll` before the loop sleeps, while the relay's next requests
// have been coming within `busy_answer_gap` of the answers: on a busy
// session, going to sleep and being woken costs more than the polls.
// Measured against a client with 64 requests in flight: polls of 15-50 µs
// raise the replies/s by a fifth, 80 µs less; keeping them on while the next
// requests came within 90 µs (sleep and wake-up included) beats within 30 µs
// or always. A session whose requests come further apart sleeps at once.
constexpr auto answer_poll = std::chrono::microseconds(30);
constexpr auto busy_answer_gap = std::chrono::microseconds(90);

enum class EndKind { none, closed, stopped, error };

// Outbound messages past this size go out in fragments of it, so a pong or
// a close never waits behind a whole large message.
constexpr std::size_t fragment_bytes = 64 * 1024;
// Small frames waiting together leave in one write up to this size.
constexpr std::size_t batch_bytes = 64 * 1024;
// Large message buffers a connection keeps for reuse: one being read, one
// being dispatched.
constexpr std::size_t pooled_messages = 2;
// The socket's receive buffer (the kernel's autotuning would let it grow to
// tens of MiB on a fast link).
constexpr int receive_buffer_bytes = 1024 * 1024;
// Frames in line for the relay past which nothing more is read from it.
constexpr std::size_t outbox_pause_bytes = outbox_wait_bytes;

class Connection {
public:
    Connection(asio::io_context& ioc, RelayStream& stream, const WsAddress& address, const RelaySessionServices& services,
               std::uint64_t mark, std::string token)
        : ioc_(ioc),
          stream_(stream),
          address_(address),
          services_(services),
          relay_state_(*services.flags),
          start_mark_(mark),
          token_(std::move(token)),
          resolver_(ioc),
          tick_timer_(ioc),
          wake_timer_(ioc),
          write_timer_(ioc),
          grace_timer_(ioc),
          idle_timer_(ioc),
          room_timer_(ioc) {}

    asio::awaitable<void> run() {
        const auto& timings = services_.transport.timings;
        auto [rec, endpoints] = co_await resolver_.async_resolve(address_.host, address_.port, use_tuple);
        if (rec) co_return fail_connect("Hôte du relais introuvable", rec);
        if (ending()) co_return;

        stream_.expires_after(timings.request_timeout);
        auto [cec] = co_await stream_.async_connect(endpoints, use_tuple);
        if (cec) co_return fail_connect("Connexion au relais impossible", cec);
        if (ending()) co_return;
        stream_.socket().set_option(tcp::no_delay(true));
        // What the kernel holds for us is bounded, so a ping never waits
        // behind megabytes of an upload that a loaded machine left unread.
        stream_.socket().set_option(asio::socket_base::receive_buffer_size(receive_buffer_bytes), ignored_ec_);

        if (stream_.tls()) {
            if (!stream_.expect_peer(address_.host))
                co_return fail_text(fmt::format("Échec TLS vers le relais {} : nom de serveur refusé", address_.host));
            auto [hec] = co_await stream_.async_handshake(use_tuple);
            if (hec) co_return fail_connect("Échec de la vérification TLS du relais", hec);
            if (ending()) co_return;
        }

        if (auto upgraded = co_await upgrade(); !upgraded) co_return;
        stream_.expires_never();
        if (ending()) co_return;
        message_cap_ = message_cap();
        connected();
    }

    // Ends the connection; the first reason counts. An error with a close
    // code (a broken protocol) still tells the relay why.
    void finish(EndKind kind, std::string error = {}, std::uint16_t close_code = 0) {
        if (end_ != EndKind::none) return;
        end_ = kind;
        error_ = std::move(error);
        if (outbox_) outbox_->close(error_.empty() ? std::string("Connexion au relais fermée") : error_);
        // After a stop nothing more is looked at.
        if (dispatcher_ && kind == EndKind::stopped) dispatcher_->close();
        resolver_.cancel();
        tick_timer_.cancel();
        idle_timer_.cancel();
        room_timer_.cancel();
        if (connected_ && (kind != EndKind::error || close_code != 0)) {
            // Our close frame (after the fragment being written, before any
            // other data), and a short wait for the relay to end the stream.
            if (close_code == 0)
                close_code = close_answer_.value_or(kind == EndKind::stopped ? ws::close_going_away : ws::close_normal);
            if (!close_queued_) queue_control(ws::close, close_payload(close_code));
            grace_timer_.expires_after(services_.transport.timings.close_grace);
            grace_timer_.async_wait([this](beast::error_code) { hard_close(); });
        } else {
            hard_close();
        }
    }

    // Once the event loop has ended: frames still in line die with the
    // connection (their answers could go nowhere).
    void close_dispatch() {
        if (dispatcher_) dispatcher_->close();
    }

    bool was_connected() const { return connected_; }
    std::uint64_t generation() const { return generation_; }
    const std::optional<RelaySink>& sink() const { return sink_; }

    Status outcome() const {
        if (end_ == EndKind::error) return fail(scrub_relay_secret(error_, token_));
        return {};
    }

private:
    bool ending() const { return end_ != EndKind::none; }

    void hard_close() {
        grace_timer_.cancel();
        room_timer_.cancel();
        write_timer_.cancel();
        wake_timer_.cancel();
        idle_timer_.cancel();
        stream_.close();
    }

    void fail_connect(std::string_view what, const beast::error_code& ec) {
        if (ending()) return;
        finish(EndKind::error, fmt::format("{} : {} ({})", what, address_.url, base::errno_text(ec)));
    }
    void fail_text(std::string text) { finish(EndKind::error, std::move(text)); }

    std::uint64_t message_cap() const {
        auto settings = services_.load_settings();
        const std::uint32_t mb = settings ? settings->context_limits.max_file_mb : lib::ContextLimitsSettings{}.max_file_mb;
        return relay_message_cap(mb);
    }

    // The HTTP upgrade; bytes the relay sent after its answer stay in `upgrade_answer_`.
    asio::awaitable<bool> upgrade() {
        std::array<unsigned char, 16> nonce{};
        if (RAND_bytes(nonce.data(), static_cast<int>(nonce.size())) != 1) {
            fail_text("Ouverture de la connexion au relais impossible : aléa indisponible");
            co_return false;
        }
        const std::string key = base::base64_encode(std::string_view(reinterpret_cast<const char*>(nonce.data()), nonce.size()));
        // Written by hand: the serializer's templates cost more to build than
        // these five headers. The address holds no space or control byte
        // (require_secure_backend_url refused those).
        const std::string request = fmt::format(
            "GET {} HTTP/1.1\r\nHost: {}\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
            "Sec-WebSocket-Key: {}\r\nSec-WebSocket-Version: 13\r\n\r\n",
            address_.target, address_.host_field, key);
        auto [wec, wn] = co_await asio::async_write(stream_, asio::buffer(request), use_tuple);
        (void)wn;
        const std::string_view refused = "Ouverture de la connexion au relais refusée";
        if (wec) {
            fail_connect(refused, wec);
            co_return false;
        }
        bhttp::response_parser<bhttp::string_body> parser;
        parser.body_limit(4096);
        const beast::error_code rec = co_await read_answer(parser);
        if (rec) {
            fail_connect(refused, rec);
            co_return false;
        }
        const auto& response = parser.get();
        // Every field of that name read as one comma-separated list of
        // tokens, compared without regard to case.
        const auto has_token = [&response](bhttp::field name, std::string_view token) {
            const auto [first, last] = response.equal_range(name);
            for (auto it = first; it != last; ++it)
                if (list_holds_token(it->value(), token)) return true;
            return false;
        };
        if (response.result() != bhttp::status::switching_protocols) {
            fail_text(fmt::format("{} : {} (HTTP {})", refused, address_.url, response.result_int()));
            co_return false;
        }
        // An HTTP/1.1 answer with one accept field, and that field ours.
        if (response.version() != 11 || !has_token(bhttp::field::upgrade, "websocket") ||
            !has_token(bhttp::field::connection, "upgrade") ||
            response.count(bhttp::field::sec_websocket_accept) != 1 ||
            response[bhttp::field::sec_websocket_accept] != accept_key(key)) {
            fail_text(fmt::format("{} : {} (réponse d'ouverture invalide)", refused, address_.url));
            co_return false;
        }
        co_return true;
    }

    // The answer read into `upgrade_answer_` and parsed as it comes (the parser's own
    // header limit bounds it); what follows the answer stays in `upgrade_answer_`.
    asio::awaitable<beast::error_code> read_answer(bhttp::response_parser<bhttp::string_body>& parser) {
        constexpr std::size_t read_bytes = 4096;
        for (;;) {
            if (upgrade_answer_.size() > 0) {
                beast::error_code ec;
                const std::size_t used = parser.put(upgrade_answer_.data(), ec);
                upgrade_answer_.consume(used);
                if (parser.is_done()) co_return beast::error_code{};
                if (ec && ec != bhttp::error::need_more) co_return ec;
                if (!ec && used > 0) continue;
            }
            auto [ec, n] = co_await stream_.async_read_some(upgrade_answer_.prepare(read_bytes), use_tuple);
            upgrade_answer_.commit(n);
            if (ec == asio::error::eof) {
                if (!parser.got_some()) co_return beast::error_code(bhttp::error::end_of_stream);
                beast::error_code eof_ec;
                parser.put_eof(eof_ec);
                co_return eof_ec;
            }
            if (ec) co_return ec;
        }
    }

    static std::string accept_key(const std::string& key) {
        const std::string joined = key + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
        unsigned char digest[SHA_DIGEST_LENGTH];
        SHA1(reinterpret_cast<const unsigned char*>(joined.data()), joined.size(), digest);
        return base::base64_encode(std::string_view(reinterpret_cast<const char*>(digest), sizeof digest));
    }

    void connected() {
        connected_ = true;
        auto pool = std::make_shared<ws::MessagePool>(static_cast<std::size_t>(message_cap_), pooled_messages);
        frame_reader_.emplace(message_cap_, pool);
        // Bytes the relay sent right behind its upgrade answer.
        const auto early = upgrade_answer_.data();
        frame_reader_->prime(std::string_view(static_cast<const char*>(early.data()), early.size()));
        upgrade_answer_ = beast::flat_buffer();
        last_received_ = Clock::now();
        outbox_ = std::make_shared<Outbox>(services_.transport.timings.write_timeout, std::this_thread::get_id());
        // From the loop itself the writer is woken at once, so that it runs
        // before the reader goes on.
        outbox_->open([this] { asio::dispatch(ioc_, [this] { wake_timer_.cancel(); }); });
        sink_.emplace(outbox_);
        dispatcher_.emplace(
            services_, *sink_, pool, [this](std::function<void()> f) { asio::post(ioc_, std::move(f)); },
            [this] { invalid_text(); }, [this] { room_timer_.cancel(); });
        set_relay_sink(*sink_);
        generation_ = note_relay_session_connected(relay_state_);
        // The first status is best effort: a failure here does not end the session.
        send_status([](Status) {});
        asio::co_spawn(ioc_, writer(), asio::detached);
        asio::co_spawn(ioc_, reader(), asio::detached);
        asio::co_spawn(ioc_, ticker(), asio::detached);
        asio::co_spawn(ioc_, idle_watch(), asio::detached);
    }

    void send_status(std::function<void(Status)> done) {
        records::WsEnvelope envelope{"host.status", services_.host_status_payload(), std::nullopt};
        if (!outbox_->push(records::write_ws_envelope(envelope), std::move(done))) return;
    }

    static std::string close_payload(std::uint16_t code) {
        std::string p(2, '\0');
        p[0] = static_cast<char>(code >> 8);
        p[1] = static_cast<char>(code & 0xff);
        return p;
    }

    // Pongs, our pings and the close go out before any data frame waiting.
    void queue_control(std::uint8_t opcode, std::string payload) {
        if (close_queued_) return;
        if (opcode == ws::close) close_queued_ = true;
        control_frames_.push_back({opcode, std::move(payload)});
        wake_timer_.cancel();
    }

    // What the socket takes at once, without waiting and without a trip
    // through the loop; 0 when it takes nothing now (or fails: the write
    // through the loop then meets the same error). On TLS, encrypted bytes
    // the socket did not take may wait behind it (stream_.output_pending()).
    template <class Buffers>
    std::size_t send_now(const Buffers& buffers) {
        const auto pieces = first_buffers<asio::const_buffer>(buffers);
        return pieces.count == 0 && !stream_.output_pending() ? 0 : stream_.write_now(pieces);
    }

    // One write of the stream under its deadline, with the TLS bytes that
    // wait before it; false once the connection ends.
    template <class Buffers>
    asio::awaitable<bool> write_out(const Buffers& buffers, Clock::time_point deadline) {
        if (past_deadline(deadline)) co_return false;
        const std::size_t size = asio::buffer_size(buffers);
        const std::size_t sent = send_now(buffers);
        wrote_now_ = sent == size && !stream_.output_pending();
        if (wrote_now_) {
            // A reader held back by the frames in line may go on.
            room_timer_.cancel();
            co_return true;
        }
        beast::buffers_suffix<Buffers> rest(buffers);
        rest.consume(sent);
        write_timer_.expires_at(deadline);
        write_timer_.async_wait([this](beast::error_code ec) {
            if (!ec) finish(EndKind::error, write_deadline_text());
        });
        beast::error_code ec;
        if (sent < size) {
            auto [wec, n] = co_await asio::async_write(stream_, rest, use_tuple);
            (void)n;
            ec = wec;
        }
        if (!ec && stream_.output_pending()) {
            auto [fec] = co_await stream_.async_flush(use_tuple);
            ec = fec;
        }
        write_timer_.cancel();
        // A reader held back by the frames in line may go on.
        room_timer_.cancel();
        if (ec) {
            if (!ending()) finish(EndKind::error, lost_text(ec));
            co_return false;
        }
        co_return true;
    }

    // A write due by `deadline` comes too late: the connection ends.
    bool past_deadline(Clock::time_point deadline) {
        if (Clock::now() < deadline) return false;
        finish(EndKind::error, write_deadline_text());
        return true;
    }

    // The frames' texts masked into `wire`, one frame each; the earliest deadline.
    Clock::time_point append_frames(std::string& wire, const std::vector<OutFrame>& frames) {
        auto deadline = Clock::time_point::max();
        for (const auto& f : frames) {
            ws::append_frame(wire, ws::text, f.text, mask_keys_.next());
            deadline = std::min(deadline, f.deadline);
        }
        return deadline;
    }

    std::string ending_text() const { return error_.empty() ? std::string("Connexion au relais fermée") : error_; }

    asio::awaitable<void> writer() {
        const auto timeout = services_.transport.timings.write_timeout;
        std::optional<OutFrame> large;  // a message going out in fragments
        std::size_t large_at = 0;
        std::vector<OutFrame> batch;
        std::string wire;
        for (;;) {
            if (!loop_wire_.empty()) {
                // The rest of a write the loop began (flush_replies), before
                // anything else: a frame is never cut by another.
                const bool sent = co_await write_out(
                    asio::buffer(loop_wire_.data() + loop_sent_, loop_wire_.size() - loop_sent_), loop_deadline_);
                for (auto& f : loop_frames_) f.settle(sent ? Status{} : Status(fail(ending_text())));
                loop_frames_.clear();
                loop_wire_.clear();
                loop_sent_ = 0;
                if (!sent) break;
                continue;
            }
            if (!control_frames_.empty()) {
                // Every control frame in line, in one write.
                wire.clear();
                bool closing = false;
                for (auto& [opcode, payload] : control_frames_) {
                    ws::append_frame(wire, opcode, payload, mask_keys_.next());
                    closing |= opcode == ws::close;
                }
                control_frames_.clear();
                if (!co_await write_out(asio::buffer(wire), Clock::now() + timeout)) break;
                if (closing) break;
                continue;
            }
            if (ending()) break;
            if (large) {
                const std::size_t size = std::min(fragment_bytes, large->text.size() - large_at);
                const bool fin = large_at + size == large->text.size();
                const std::uint32_t key = mask_keys_.next();
                char head[ws::max_header];
                const std::size_t head_size =
                    ws::write_header(head, large_at == 0 ? ws::text : ws::continuation, fin, size, key);
                char* data = large->text.data() + large_at;
                ws::mask(data, data, size, key);
                const std::array<asio::const_buffer, 2> parts{asio::buffer(head, head_size), asio::buffer(data, size)};
                if (!co_await write_out(parts, large->deadline)) break;
                large_at += size;
                if (fin) {
                    large->settle({});
                    large.reset();
                }
                // The reader gets its turn between fragments (a ping read
                // meanwhile has its pong sent before the next one).
                if (wrote_now_) co_await asio::post(ioc_, asio::use_awaitable);
                continue;
            }
            batch.clear();
            outbox_->pop_batch(batch, batch_bytes);
            if (batch.empty()) {
                if (stream_.output_pending()) {
                    // TLS bytes a read made (an alert, a key update's answer).
                    if (!co_await write_out(asio::const_buffer(), Clock::now() + timeout)) break;
                    continue;
                }
                if (!outbox_->writer_sleeps()) continue;
                wake_timer_.expires_at(Clock::time_point::max());
                writer_parked_ = true;
                (void)co_await wake_timer_.async_wait(use_tuple);
                writer_parked_ = false;
                continue;
            }
            if (batch.size() == 1 && batch.front().text.size() > fragment_bytes) {
                large = std::move(batch.front());
                large_at = 0;
                continue;
            }
            wire.clear();
            const auto deadline = append_frames(wire, batch);
            const bool sent = co_await write_out(asio::buffer(wire), deadline);
            for (auto& f : batch) f.settle(sent ? Status{} : Status(fail(ending_text())));
            if (!sent) break;
            // Senders that keep the line full do not keep the loop from its other work.
            if (wrote_now_ && outbox_->queued_bytes() > 0) co_await asio::post(ioc_, asio::use_awaitable);
        }
        if (large) large->settle(fail(ending_text()));
        for (auto& f : loop_frames_) f.settle(fail(ending_text()));
        loop_frames_.clear();
    }

    // On the loop, at the end of a pass of requests it answered itself
    // (their replies were put in line under hold_wakes()). While the writer
    // sleeps with nothing begun, the small frames in line leave from here,
    // with no trip through the loop to wake it and put it back to sleep;
    // whatever is left (a large frame, a control frame, what the socket did
    // not take) is the writer's, woken for it. True when nothing was left.
    bool flush_replies() {
        const bool loop_writes = writer_parked_ && control_frames_.empty() && !ending() && loop_wire_.empty();
        loop_frames_.clear();
        const bool left = outbox_->end_hold(loop_writes ? &loop_frames_ : nullptr, batch_bytes, fragment_bytes);
        if (loop_frames_.empty()) return !left && control_frames_.empty();
        const auto deadline = append_frames(loop_wire_, loop_frames_);
        if (past_deadline(deadline)) {
            for (auto& f : loop_frames_) f.settle(fail(ending_text()));
            loop_frames_.clear();
            loop_wire_.clear();
            return false;
        }
        loop_sent_ = send_now(asio::buffer(loop_wire_));
        if (loop_sent_ == loop_wire_.size() && !stream_.output_pending()) {
            for (auto& f : loop_frames_) f.settle({});
            loop_frames_.clear();
            loop_wire_.clear();
            loop_sent_ = 0;
            return !left;
        }
        loop_deadline_ = deadline;
        wake_timer_.cancel();
        return false;
    }

    // A violation of the protocol by the relay ends the connection, with
    // the close code that names it.
    void protocol_error(std::string_view what, std::uint16_t code = ws::close_protocol_error) {
        finish(EndKind::error, fmt::format("Connexion au relais perdue : {}", what), code);
    }
    void invalid_text() { protocol_error("texte UTF-8 invalide", ws::close_invalid_text); }

    enum class Drained { need_bytes, pong_queued, replies_queued, ended };

    // The events the bytes read so far complete. Messages go to the dispatch
    // together, once per read and pass; a ping stops the pass so that its pong leaves
    // before the rest of what was read is parsed. While the loop answers
    // them itself, every `reply_flush_messages` of them stop the pass too,
    // so that their replies leave while the rest is answered.
    Drained drain() {
        Drained out = Drained::need_bytes;
        for (;;) {
            auto event = frame_reader_->next();
            using Kind = ws::FrameReader::Event::Kind;
            if (event.kind == Kind::message) {
                whole_messages_.push_back(std::move(event.message));
                if (whole_messages_.size() < reply_flush_messages || inline_budget_ == 0) continue;
                bool left = false;
                if (!answer(left)) return Drained::ended;
                // The writer goes first with what the loop could not send.
                if (left) return Drained::replies_queued;
                continue;
            }
            bool left = false;
            if (!whole_messages_.empty() && !answer(left)) return Drained::ended;
            if (event.kind == Kind::need_bytes) break;
            if (event.kind == Kind::violation) {
                protocol_error(event.payload, event.close_code);
                return Drained::ended;
            }
            const bool ping = event.opcode == ws::ping;
            if (!control_frame(event.opcode, std::move(event.payload))) return Drained::ended;
            if (ping) {
                out = Drained::pong_queued;
                break;
            }
        }
        return out;
    }

    // The messages gathered so far go to the dispatch, and the replies of
    // those answered here leave at once (flush_replies). False when one was
    // not UTF-8: the connection ends. `left`: frames wait for the writer.
    bool answer(bool& left) {
        answered_ = true;
        outbox_->hold_wakes(Clock::now());
        const bool valid = dispatcher_->push(whole_messages_, inline_budget_);
        left = !flush_replies();
        if (!valid) invalid_text();
        return valid;
    }

    bool control_frame(std::uint8_t opcode, std::string payload) {
        if (opcode == ws::ping) {
            queue_control(ws::pong, std::move(payload));
        } else if (opcode == ws::close) {
            if (payload.size() == 1) return protocol_error("trame de fermeture invalide"), false;
            if (payload.size() >= 2) {
                const auto code = static_cast<std::uint16_t>((static_cast<unsigned char>(payload[0]) << 8) |
                                                             static_cast<unsigned char>(payload[1]));
                // A code no endpoint may send is a broken protocol, not one to repeat.
                if (!ws::close_code_may_be_sent(code))
                    return protocol_error(fmt::format("code de fermeture invalide ({})", code)), false;
                // The reason is text: one that is not UTF-8 fails the connection, never echoed.
                if (!base::is_valid_utf8(std::string_view(payload).substr(2)))
                    return protocol_error("raison de fermeture invalide (UTF-8)", ws::close_invalid_text), false;
                // Our close answers with the relay's code.
                close_answer_ = code;
                // A close other than a normal end or a going away is the
                // cloud's refusal: its reason (or its code) is the session's error.
                if (code != ws::close_normal && code != ws::close_going_away) {
                    std::string reason = payload.substr(2);
                    if (base::trim_ws(reason).empty())
                        reason = fmt::format("Le relais a fermé la session (code {})", code);
                    finish(EndKind::error, std::move(reason), code);
                    return false;
                }
            }
            finish(EndKind::closed);
            return false;
        } else if (opcode != ws::pong) {
            return protocol_error("type de trame inconnu"), false;
        }
        return true;
    }

    // The WebSocket framing is our own (ws_frames.hpp), so that neither
    // direction waits on the other: the reader takes every whole frame a
    // read brought without a trip through the loop per frame, dispatches
    // small requests itself while none waits for the parsing thread (up to
    // a bound per read), hands the others to the parsing thread once per
    // read, and lets the writer send a pong before it parses on; the replies
    // to each batch it answered it writes itself while the writer sleeps
    // (flush_replies; the writer takes what the socket did not). Reads the
    // socket or TLS serves at once make no trip through the loop, a bounded
    // number in a row; on TLS as on a plain relay, since the stream tells
    // the records OpenSSL holds. Past the dispatch's bound or the outbox's,
    // nothing more is read.
    asio::awaitable<void> reader() {
        std::array<char, 4096> discard{};
        std::size_t direct_reads = 0, direct_bytes = 0;
        for (;;) {
            if (!ending()) {
                if (relay_stop_seen(start_mark_, relay_state_)) co_return finish(EndKind::stopped);
                const Drained drained = drain();
                if (drained == Drained::ended) continue;
                if (drained == Drained::pong_queued || drained == Drained::replies_queued) {
                    // The writer (woken by the pong or the replies) goes first.
                    co_await asio::post(ioc_, asio::use_awaitable);
                    continue;
                }
            }
            if (!ending() && backed_up()) {
                // Woken by the dispatch once it has room, by the writer once
                // it wrote, or by the end.
                dispatcher_->set_reader_waiting(true);
                if (backed_up()) {
                    room_timer_.expires_at(Clock::time_point::max());
                    (void)co_await room_timer_.async_wait(use_tuple);
                }
                dispatcher_->set_reader_waiting(false);
                continue;
            }
            // What the socket holds (or TLS holds) is read at once, without
            // a trip through the loop. Right after a pass that answered
            // requests, the next ones come only once the relay has read the
            // replies: the socket is polled a short while if they have been
            // coming that soon, else waited for rather than found empty by a
            // read first. A wait for the socket never leaves TLS bytes held.
            const bool fast = !ending();
            const bool after_answer = std::exchange(answered_, false) && fast;
            const bool direct = fast && direct_reads < direct_reads_in_row && direct_bytes < direct_read_bytes;
            // The clock is read only where the gap after answers is timed.
            const auto since = after_answer ? Clock::now() : Clock::time_point{};
            bool dry = false;  // a read found nothing to take
            if (direct && (!after_answer || poll_after_answer_ || stream_.buffered())) {
                const auto until = after_answer ? since + answer_poll : since;
                const auto space = frame_reader_->read_space();
                RelayStream::ReadNow got;
                do {
                    got = stream_.read_now(space);
                } while (got.would_block && Clock::now() < until);
                if (!got.would_block) {
                    ++direct_reads;
                    direct_bytes += got.bytes;
                    if (!received(got.ec, got.bytes)) co_return;
                    continue;
                }
                dry = true;
            }
            if (fast && (direct || after_answer) && (dry || !stream_.buffered())) {
                // Through the loop, with no read tried first.
                const auto space = frame_reader_->read_space();
                auto [ec, n] =
                    co_await stream_.async_read_when_ready(asio::buffer(space.data(), space.size()), use_tuple);
                if (after_answer) poll_after_answer_ = Clock::now() - since < busy_answer_gap;
                // What else waits on the loop had its turn.
                direct_reads = direct_bytes = 0;
                if (ending()) {
                    if (ec) co_return hard_close();
                    continue;
                }
                if (!received(ec, n)) co_return;
                continue;
            }
            // Every so many reads in a row, one through the loop: what else
            // waits on it (timers, posted work) gets its turn.
            direct_reads = direct_bytes = 0;
            // Once ending, only the end of the stream is waited for.
            const auto space = ending() ? std::span<char>(discard) : frame_reader_->read_space();
            auto [ec, n] = co_await stream_.async_read_some(asio::buffer(space.data(), space.size()), use_tuple);
            if (ending()) {
                if (ec) co_return hard_close();
                continue;
            }
            if (!received(ec, n)) co_return;
        }
    }

    // `n` bytes read into the last read_space(), and the read's outcome;
    // false when the reader is done.
    bool received(const beast::error_code& ec, std::size_t n) {
        frame_reader_->commit(n);
        inline_budget_ = inline_messages_per_read;
        // TLS bytes the read made for the relay (an alert, a key update's answer) are the writer's.
        if (writer_parked_ && stream_.output_pending()) wake_timer_.cancel();
        last_received_ = Clock::now();
        if (relay_stop_seen(start_mark_, relay_state_)) return finish(EndKind::stopped), false;
        // The relay ended the stream: a normal end (the next read sees it again and closes).
        if (ec == asio::error::eof || ec == ssl::error::stream_truncated) {
            finish(EndKind::closed);
            return true;
        }
        if (ec) return finish(EndKind::error, lost_text(ec)), false;
        return true;
    }

    // The dispatch or the relay is behind: nothing more is read for now.
    bool backed_up() const { return dispatcher_->full() || outbox_->queued_bytes() > outbox_pause_bytes; }

    // Nothing received for half the idle deadline: our ping; for all of it: the end.
    asio::awaitable<void> idle_watch() {
        const auto idle = services_.transport.timings.idle_timeout;
        bool pinged = false;
        while (!ending()) {
            const auto quiet_since = last_received_;
            idle_timer_.expires_at(quiet_since + (pinged ? idle : idle / 2));
            auto [ec] = co_await idle_timer_.async_wait(use_tuple);
            if (ec || ending()) co_return;
            if (last_received_ != quiet_since) {
                pinged = false;
                continue;
            }
            if (!pinged) {
                queue_control(ws::ping, std::string());
                pinged = true;
                continue;
            }
            co_return finish(EndKind::error, lost_text(beast::error::timeout));
        }
    }

    asio::awaitable<void> ticker() {
        const auto period = services_.transport.timings.status_period;
        auto next = Clock::now();
        while (!ending()) {
            tick_timer_.expires_at(next);
            auto [ec] = co_await tick_timer_.async_wait(use_tuple);
            if (ec || ending()) co_return;
            next += period;
            // The user may have cut the host off the cloud since the last
            // tick; a settings file that does not read counts as cut off.
            auto settings = services_.load_settings();
            if (!settings || settings->air_gapped) co_return finish(EndKind::stopped);
            send_status([this](Status sent) {
                if (!sent) finish(EndKind::closed);
            });
        }
    }

    std::string lost_text(const beast::error_code& ec) const {
        if (ec == beast::error::timeout)
            return "Connexion au relais perdue : aucune réponse du relais dans le délai";
        if (ec == asio::error::eof || ec == ssl::error::stream_truncated)
            return "Connexion au relais perdue : le relais a fermé la connexion";
        return fmt::format("Connexion au relais perdue : {}", base::errno_text(ec));
    }
    std::string write_deadline_text() const {
        return fmt::format("Délai d'écriture dépassé vers le relais ({} ms)",
                           services_.transport.timings.write_timeout.count());
    }

    asio::io_context& ioc_;
    RelayStream& stream_;
    const WsAddress& address_;
    const RelaySessionServices& services_;
    RelayState& relay_state_;  // the relay's shared state: stop requests, the connected flag
    const std::uint64_t start_mark_;  // a stop since this mark ends the connection
    const std::string token_;
    tcp::resolver resolver_;
    asio::steady_timer tick_timer_;
    asio::steady_timer wake_timer_;
    asio::steady_timer write_timer_;
    asio::steady_timer grace_timer_;
    asio::steady_timer idle_timer_;
    asio::steady_timer room_timer_;  // the reader waits on it for room
    std::shared_ptr<Outbox> outbox_;
    std::optional<RelaySink> sink_;
    std::optional<FrameDispatcher> dispatcher_;
    bool connected_ = false;
    std::uint64_t generation_ = 0;
    EndKind end_ = EndKind::none;
    std::string error_;

    // Read side.
    // The upgrade's answer as read; what follows it primes frame_reader_.
    beast::flat_buffer upgrade_answer_;
    // Largest message read whole (from the upload limit, read at connect).
    std::uint64_t message_cap_ = 0;
    std::optional<ws::FrameReader> frame_reader_;
    std::vector<ws::MessageBuffer> whole_messages_;  // whole, not yet handed to the dispatch
    // Messages the loop may still dispatch itself during this read (the
    // rest go to the parsing thread); set back at every read.
    std::size_t inline_budget_ = inline_messages_per_read;
    // Set by answer(), taken by the reader's next wait: the pass that just
    // ended answered requests, so the gap to the next ones is timed (and the
    // socket polled a while first when poll_after_answer_ says so).
    bool answered_ = false;
    // Set by the reader from that gap: the last requests came within
    // busy_answer_gap of our answers, so polling after answers pays.
    bool poll_after_answer_ = true;
    Clock::time_point last_received_{};  // read by the idle watch
    beast::error_code ignored_ec_;
    // The code of the relay's close, which ours repeats (only a code that may be sent).
    std::optional<std::uint16_t> close_answer_;

    // Write side.
    // Set by write_out(): the whole write left at once, with no trip through
    // the loop; the writer then yields to the loop before its next write.
    bool wrote_now_ = false;
    // Set while the writer sleeps on wake_timer_ with nothing begun: only
    // then may flush_replies() write from the reader's pass itself.
    bool writer_parked_ = false;
    // A write flush_replies() began: its frames, bytes, what left, its
    // deadline; the writer finishes it before anything else.
    std::vector<OutFrame> loop_frames_;
    std::string loop_wire_;
    std::size_t loop_sent_ = 0;
    Clock::time_point loop_deadline_{};
    // Pongs, our pings and the close, sent before any data frame in line.
    std::deque<std::pair<std::uint8_t, std::string>> control_frames_;
    // Our close is in control_frames_ (or sent): nothing more is queued.
    bool close_queued_ = false;
    ws::MaskKeys mask_keys_;
};

RelaySessionEnd run_connection(asio::io_context& ioc, RelayStream& stream, const WsAddress& address,
                               const RelaySessionServices& services, std::uint64_t mark, const std::string& token) {
    RelayState& flags = *services.flags;
    Connection connection(ioc, stream, address, services, mark, token);
    {
        RelayStopListener listener([&] { asio::post(ioc, [&] { connection.finish(EndKind::stopped); }); }, flags);
        if (relay_stop_seen(mark, flags)) return {};
        asio::co_spawn(ioc, connection.run(), asio::detached);
        ioc.run();
    }
    connection.close_dispatch();
    RelaySessionEnd end{connection.outcome(), connection.was_connected()};
    if (connection.was_connected()) {
        const RelaySink& own = *connection.sink();
        note_relay_session_ended(connection.generation(), [&] { clear_relay_sink_if(own); }, flags);
    }
    // A stop that came while connecting is no failure to report.
    if (!end.status && !end.connected && relay_stop_seen(mark, flags)) end.status = {};
    return end;
}

// What a connection's buffers and its dropped work took goes back to the
// system once it ended, so a flood leaves the host as it found it.
RelaySessionEnd release_memory(RelaySessionEnd end) {
    (void)::malloc_trim(0);
    return end;
}

}  // namespace

RelaySessionEnd run_relay_session(const lib::StoredCredentials& credentials, const std::string& base_url,
                                  const RelaySessionServices& services, std::uint64_t start_mark) {
    RelayState& flags = *services.flags;
    std::atomic<bool> cancel{false};
    Result<records::RelayTokenResponse> token = [&] {
        RelayStopListener listener([&] { cancel.store(true); }, flags);
        if (relay_stop_seen(start_mark, flags)) cancel.store(true);
        return request_relay_token(credentials, base_url, services.transport, &cancel);
    }();
    if (relay_stop_seen(start_mark, flags)) return {};
    if (!token) return {fail(token.error()), false};

    const std::string url = relay_ws_url(*token);
    const auto scrub = [&](const std::string& text) { return scrub_relay_secret(text, token->token); };
    if (auto secure = lib::require_secure_backend_url(url); !secure) return {fail(scrub(secure.error())), false};
    auto address = parse_ws_address(url);
    if (!address) return {fail(scrub(address.error())), false};

    asio::io_context ioc(1);
    if (!address->tls) {
        RelayStream stream(ioc, nullptr);
        return release_memory(run_connection(ioc, stream, *address, services, start_mark, token->token));
    }
    ssl::context tls(ssl::context::tls_client);
    tls.set_verify_mode(ssl::verify_peer);
    beast::error_code ec;
    if (services.transport.tls_roots_pem.empty()) {
        tls.set_default_verify_paths(ec);
    } else {
        const auto& pem = services.transport.tls_roots_pem;
        tls.add_certificate_authority(asio::buffer(pem.data(), pem.size()), ec);
    }
    if (ec) return {fail(fmt::format("Certificats racine indisponibles pour le relais : {}", base::errno_text(ec))), false};
    RelayStream stream(ioc, &tls);
    return release_memory(run_connection(ioc, stream, *address, services, start_mark, token->token));
}

}  // namespace tolvaranix::relay

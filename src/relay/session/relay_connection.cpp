// The relay WebSocket on Beast: the one unit of the program that includes
// it (it compiles slowly), behind run_relay_session.
//
// One Asio event loop per session, run by the session's own thread. Three
// coroutines share it once connected: the reader (frames, the stop check,
// the dispatch), the ticker ("host.status" on its grid, the air-gap check)
// and the writer, which takes frames from the outbox one at a time, each
// under its deadline. Writers on other threads put their frame in the
// outbox and wait for its write; the outbox is closed, and every waiter
// answered, as soon as the connection starts to end.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <variant>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <fmt/format.h>

#include "base/json/writer.hpp"
#include "relay/session/relay_session.hpp"

namespace tolvaranix::relay {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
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
};

std::string ascii_lower(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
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
    return out;
}

bool is_ip_literal(const std::string& host) {
    boost::system::error_code ec;
    (void)asio::ip::make_address(host, ec);
    return !ec;
}

// One frame waiting for the writer, with whoever waits for its outcome.
struct OutFrame {
    std::string text;
    Clock::time_point deadline;
    std::function<void(Status)> done;
};

// The write half of the session as RelaySink holders see it.
class Outbox final : public RelayWriter {
public:
    Outbox(std::chrono::milliseconds write_timeout, std::thread::id io_thread)
        : write_timeout_(write_timeout), io_thread_(io_thread) {}

    Status write_text(std::string_view frame) override { return queue_text(frame)(); }

    // Called from any thread. The wait is answered by the writer within the
    // write deadline; from the event loop's own thread the frame is queued
    // and not waited for (the loop would wait for itself).
    Pending queue_text(std::string_view frame) override {
        if (std::this_thread::get_id() == io_thread_) {
            if (!push(std::string(frame), [](Status) {})) return [text = closed_text()] { return Status(fail(text)); };
            return [] { return Status{}; };
        }
        struct Waiter {
            std::mutex mutex;
            std::condition_variable cv;
            std::optional<Status> result;
        };
        auto waiter = std::make_shared<Waiter>();
        const bool queued = push(std::string(frame), [waiter](Status s) {
            std::lock_guard lock(waiter->mutex);
            waiter->result = std::move(s);
            waiter->cv.notify_all();
        });
        if (!queued) return [text = closed_text()] { return Status(fail(text)); };
        return [waiter, limit = write_timeout_ + std::chrono::seconds(2)]() -> Status {
            std::unique_lock lock(waiter->mutex);
            // The margin covers a loop late in answering: no caller waits much
            // longer than the deadline.
            if (!waiter->cv.wait_for(lock, limit, [&] { return waiter->result.has_value(); }))
                return fail("Délai d'écriture dépassé vers le relais");
            return *waiter->result;
        };
    }

    // From the event loop: queued, `done` runs on the loop with the outcome.
    bool push(std::string text, std::function<void(Status)> done) {
        std::lock_guard lock(mutex_);
        if (closed_) return false;
        queue_.push_back({std::move(text), Clock::now() + write_timeout_, std::move(done)});
        if (kick_) kick_();
        return true;
    }

    void open(std::function<void()> kick) {
        std::lock_guard lock(mutex_);
        kick_ = std::move(kick);
    }

    std::optional<OutFrame> pop() {
        std::lock_guard lock(mutex_);
        if (closed_ || queue_.empty()) return std::nullopt;
        OutFrame f = std::move(queue_.front());
        queue_.pop_front();
        return f;
    }

    // No frame is taken any more; those waiting are answered with `why`.
    void close(const std::string& why) {
        std::deque<OutFrame> left;
        {
            std::lock_guard lock(mutex_);
            if (closed_) return;
            closed_ = true;
            close_text_ = why;
            kick_ = nullptr;
            left.swap(queue_);
        }
        for (auto& f : left) f.done(fail(why));
    }

private:
    std::string closed_text() const {
        std::lock_guard lock(mutex_);
        return close_text_.empty() ? std::string("Connexion au relais fermée") : close_text_;
    }

    const std::chrono::milliseconds write_timeout_;
    const std::thread::id io_thread_;
    mutable std::mutex mutex_;  // guards: queue_, closed_, close_text_, kick_
    std::deque<OutFrame> queue_;
    bool closed_ = false;
    std::string close_text_;
    std::function<void()> kick_;
};

// Request frames are parsed and handed to the dispatch on a thread of the
// session's own, in the order they came, so a large frame never holds up the
// event loop (pongs, ticks and writes go on meanwhile).
class FrameDispatcher {
public:
    FrameDispatcher(const RelaySessionServices& services, RelaySink sink)
        : services_(services), sink_(std::move(sink)), thread_([this] { run(); }) {}
    ~FrameDispatcher() { close(false); }

    // The dispatch thread is woken only when it sleeps: under a flood of
    // requests the reader hands frames over without a system call each.
    void push(std::string frame) {
        bool wake = false;
        {
            std::lock_guard lock(mutex_);
            if (closed_) return;
            queue_.push_back(std::move(frame));
            wake = sleeping_;
            sleeping_ = false;
        }
        if (wake) changed_.notify_one();
    }

    // The frames in line are dispatched first, unless `drop`.
    void close(bool drop) {
        {
            std::lock_guard lock(mutex_);
            closed_ = true;
            if (drop) {
                queue_.clear();
                dropped_.store(true, std::memory_order_relaxed);
            }
        }
        changed_.notify_one();
        if (thread_.joinable()) thread_.join();
    }

private:
    void run() {
        std::deque<std::string> batch;
        std::unique_lock lock(mutex_);
        for (;;) {
            while (!closed_ && queue_.empty()) {
                sleeping_ = true;
                changed_.wait(lock);
            }
            sleeping_ = false;
            if (queue_.empty()) return;
            batch.swap(queue_);
            lock.unlock();
            for (auto& frame : batch) {
                // A frame that is not an envelope is dropped without a word.
                if (auto envelope = records::read_ws_envelope(frame)) services_.dispatch(std::move(*envelope), sink_);
                // A stop drops what is still in line, this batch included.
                if (dropped_.load(std::memory_order_relaxed)) break;
            }
            batch.clear();
            lock.lock();
        }
    }

    const RelaySessionServices& services_;
    const RelaySink sink_;
    std::mutex mutex_;  // guards: queue_, closed_, sleeping_
    std::condition_variable changed_;
    std::deque<std::string> queue_;
    bool closed_ = false;
    bool sleeping_ = false;
    std::atomic<bool> dropped_{false};
    std::thread thread_;
};

enum class EndKind { none, closed, stopped, error };

template <class Ws>
class Connection {
public:
    Connection(asio::io_context& ioc, Ws& ws, const WsAddress& address, const RelaySessionServices& services,
               std::uint64_t mark, std::string token)
        : ioc_(ioc),
          ws_(ws),
          address_(address),
          services_(services),
          flags_(*services.flags),
          mark_(mark),
          token_(std::move(token)),
          resolver_(ioc),
          tick_timer_(ioc),
          wake_timer_(ioc),
          write_timer_(ioc),
          grace_timer_(ioc) {}

    asio::awaitable<void> run() {
        const auto& timings = services_.transport.timings;
        auto [rec, endpoints] = co_await resolver_.async_resolve(address_.host, address_.port, use_tuple);
        if (rec) co_return fail_connect("Hôte du relais introuvable", rec);
        if (ending()) co_return;

        auto& tcp_layer = beast::get_lowest_layer(ws_);
        tcp_layer.expires_after(timings.request_timeout);
        auto [cec, ep] = co_await tcp_layer.async_connect(endpoints, use_tuple);
        if (cec) co_return fail_connect("Connexion au relais impossible", cec);
        if (ending()) co_return;
        (void)ep;

        if constexpr (!std::is_same_v<typename Ws::next_layer_type, beast::tcp_stream>) {
            auto& tls = ws_.next_layer();
            if (!is_ip_literal(address_.host) && !SSL_set_tlsext_host_name(tls.native_handle(), address_.host.c_str())) {
                co_return fail_text(fmt::format("Échec TLS vers le relais {} : nom de serveur refusé", address_.host));
            }
            tls.set_verify_mode(ssl::verify_peer);
            tls.set_verify_callback(ssl::host_name_verification(address_.host));
            auto [hec] = co_await tls.async_handshake(ssl::stream_base::client, use_tuple);
            if (hec) co_return fail_connect("Échec de la vérification TLS du relais", hec);
            if (ending()) co_return;
        }

        tcp_layer.expires_never();
        websocket::stream_base::timeout limits;
        limits.handshake_timeout = timings.request_timeout;
        limits.idle_timeout = timings.idle_timeout;
        limits.keep_alive_pings = true;
        ws_.set_option(limits);
        ws_.read_message_max(message_cap());
        auto [wec] = co_await ws_.async_handshake(address_.host_field, address_.target, use_tuple);
        if (wec) co_return fail_connect("Ouverture de la connexion au relais refusée", wec);
        if (ending()) co_return;

        connected();
    }

    // Ends the connection; the first reason counts.
    void finish(EndKind kind, std::string error = {}) {
        if (end_ != EndKind::none) return;
        end_ = kind;
        error_ = std::move(error);
        if (outbox_) outbox_->close(error_.empty() ? std::string("Connexion au relais fermée") : error_);
        // After a stop nothing more is looked at.
        if (dispatcher_ && kind == EndKind::stopped) dispatcher_->close(true);
        resolver_.cancel();
        tick_timer_.cancel();
        wake_timer_.cancel();
        write_timer_.cancel();
        if (connected_ && kind != EndKind::error) {
            // Our close frame, and a short wait for the relay's answer.
            grace_timer_.expires_after(services_.transport.timings.close_grace);
            grace_timer_.async_wait([this](beast::error_code) { hard_close(); });
            ws_.async_close(websocket::close_code::normal, [this](beast::error_code) {
                grace_timer_.cancel();
                hard_close();
            });
        } else {
            hard_close();
        }
    }

    // Once the event loop has ended: the frames read before the end are dispatched.
    void close_dispatch() {
        if (dispatcher_) dispatcher_->close(false);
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
        beast::error_code ignored;
        beast::get_lowest_layer(ws_).socket().shutdown(tcp::socket::shutdown_both, ignored);
        beast::get_lowest_layer(ws_).socket().close(ignored);
    }

    void fail_connect(std::string_view what, const beast::error_code& ec) {
        if (ending()) return;
        finish(EndKind::error, fmt::format("{} : {}:{} ({})", what, address_.host, address_.port, ec.message()));
    }
    void fail_text(std::string text) { finish(EndKind::error, std::move(text)); }

    std::uint64_t message_cap() const {
        auto settings = services_.load_settings();
        const std::uint32_t mb = settings ? settings->context_limits.max_file_mb : lib::ContextLimitsSettings{}.max_file_mb;
        return relay_message_cap(mb);
    }

    void connected() {
        connected_ = true;
        outbox_ = std::make_shared<Outbox>(services_.transport.timings.write_timeout, std::this_thread::get_id());
        outbox_->open([this] { asio::post(ioc_, [this] { wake_timer_.cancel(); }); });
        sink_.emplace(outbox_);
        dispatcher_.emplace(services_, *sink_);
        set_relay_sink(*sink_);
        generation_ = note_relay_session_connected(flags_);
        // The first status is best effort: a failure here does not end the session.
        send_status([](Status) {});
        asio::co_spawn(ioc_, writer(), asio::detached);
        asio::co_spawn(ioc_, reader(), asio::detached);
        asio::co_spawn(ioc_, ticker(), asio::detached);
    }

    void send_status(std::function<void(Status)> done) {
        records::WsEnvelope envelope{"host.status", services_.host_status_payload(), std::nullopt};
        if (!outbox_->push(records::write_ws_envelope(envelope), std::move(done))) return;
    }

    asio::awaitable<void> writer() {
        while (!ending()) {
            auto frame = outbox_->pop();
            if (!frame) {
                wake_timer_.expires_at(Clock::time_point::max());
                (void)co_await wake_timer_.async_wait(use_tuple);
                continue;
            }
            if (Clock::now() >= frame->deadline) {
                frame->done(fail("Délai d'écriture dépassé vers le relais"));
                finish(EndKind::error, write_deadline_text());
                co_return;
            }
            write_timer_.expires_at(frame->deadline);
            write_timer_.async_wait([this](beast::error_code ec) {
                if (!ec) finish(EndKind::error, write_deadline_text());
            });
            ws_.text(true);
            auto [ec, n] = co_await ws_.async_write(asio::buffer(frame->text), use_tuple);
            (void)n;
            write_timer_.cancel();
            if (ec) {
                const std::string text = ending() && !error_.empty() ? error_ : lost_text(ec);
                frame->done(fail(text));
                finish(EndKind::error, text);
                co_return;
            }
            frame->done({});
        }
    }

    asio::awaitable<void> reader() {
        while (!ending()) {
            std::string frame;
            auto buffer = asio::dynamic_buffer(frame);
            auto [ec, n] = co_await ws_.async_read(buffer, use_tuple);
            (void)n;
            if (ending()) co_return;
            if (relay_stop_seen(mark_, flags_)) co_return finish(EndKind::stopped);
            if (ec == websocket::error::closed || ec == asio::error::eof) co_return finish(EndKind::closed);
            if (ec) co_return finish(EndKind::error, lost_text(ec));
            // Binary frames are not requests; pings were answered by the read.
            if (ws_.got_text()) dispatcher_->push(std::move(frame));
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
        return fmt::format("Connexion au relais perdue : {}", ec.message());
    }
    std::string write_deadline_text() const {
        return fmt::format("Délai d'écriture dépassé vers le relais ({} ms)",
                           services_.transport.timings.write_timeout.count());
    }

    asio::io_context& ioc_;
    Ws& ws_;
    const WsAddress& address_;
    const RelaySessionServices& services_;
    RelayState& flags_;
    const std::uint64_t mark_;
    const std::string token_;
    tcp::resolver resolver_;
    asio::steady_timer tick_timer_;
    asio::steady_timer wake_timer_;
    asio::steady_timer write_timer_;
    asio::steady_timer grace_timer_;
    std::shared_ptr<Outbox> outbox_;
    std::optional<RelaySink> sink_;
    std::optional<FrameDispatcher> dispatcher_;
    bool connected_ = false;
    std::uint64_t generation_ = 0;
    EndKind end_ = EndKind::none;
    std::string error_;
};

template <class Ws>
RelaySessionEnd run_connection(asio::io_context& ioc, Ws& ws, const WsAddress& address,
                               const RelaySessionServices& services, std::uint64_t mark, const std::string& token) {
    RelayState& flags = *services.flags;
    Connection<Ws> connection(ioc, ws, address, services, mark, token);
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
        websocket::stream<beast::tcp_stream> ws(ioc);
        return run_connection(ioc, ws, *address, services, start_mark, token->token);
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
    if (ec) return {fail(fmt::format("Certificats racine indisponibles pour le relais : {}", ec.message())), false};
    websocket::stream<ssl::stream<beast::tcp_stream>> ws(ioc, tls);
    return run_connection(ioc, ws, *address, services, start_mark, token->token);
}

}  // namespace tolvaranix::relay

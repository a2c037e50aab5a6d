// The only translation unit with Beast in it: it takes a minute to compile.
#include "e2e/harness/bridge_harness.hpp"

#include <sys/random.h>

#include <atomic>
#include <deque>
#include <mutex>
#include <thread>

#include <boost/asio.hpp>
#include <boost/beast.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "platform/shell/bridge.hpp"

namespace tolvaranix::testing {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

// The transport script below spells this path out as well, so changing it means changing both.
// serve() compares it with the target after cutting the query.
constexpr std::string_view kBridgePath = "/__tlx/bridge";
constexpr std::string_view kScriptPath = "/__tlx/bridge.js";
constexpr std::string_view kCookie = "tlx_bridge";

// Calls made before the socket opens collect in `waiting`; opening sends them in order and sets it
// to null, which is the sign to send directly from then on. When the socket closes, pending calls
// are settled with an error so that no promise hangs, and later calls get that error at once. A
// reply that is not valid JSON settles its call with null.
constexpr std::string_view kWebSocketTransport = R"JS((() => {
  const pending = new Map();
  let waiting = [];
  let closed = false;
  const socket = new WebSocket(`ws://${location.host}/__tlx/bridge`);
  const fail = () => {
    closed = true;
    for (const [id, settle] of pending) settle({ kind: 'reply', id, ok: false, error: 'Pont fermé' });
    pending.clear();
  };
  socket.onopen = () => {
    for (const m of waiting) socket.send(m);
    waiting = null;
  };
  socket.onclose = fail;
  // Each call travels with a number of the transport's own, so that its
  // reply finds it whatever the host made of the call: the page then judges
  // the reply itself, as it does the window's.
  let nextSeq = 0;
  socket.onmessage = (e) => {
    const message = JSON.parse(e.data);
    if (message.kind === 'event') return window.__TOLVARANIX_INTERNALS__.receive(message);
    if (message.kind !== 'transport-reply') return;
    const settle = pending.get(message.seq);
    if (!settle) return;
    pending.delete(message.seq);
    let reply = null;
    try { reply = JSON.parse(message.reply); } catch (_) {}
    settle(reply);
  };
  return {
    send(message) {
      const seq = nextSeq++;
      return new Promise((resolve) => {
        if (closed) {
          let id;
          try { id = JSON.parse(message).id; } catch (_) {}
          return resolve({ kind: 'reply', id, ok: false, error: 'Pont fermé' });
        }
        pending.set(seq, resolve);
        const frame = JSON.stringify({ seq, message });
        if (waiting) waiting.push(frame);
        else socket.send(frame);
      });
    },
  };
})())JS";

// The page's policy with the harness's socket added to its connection
// sources (the policy holds at most one connect-src; a second would be ignored).
std::string with_socket_source(std::string_view policy, std::string_view host) {
    std::string out(policy);
    const std::string socket = fmt::format("ws://{}", host);
    // The 12 used below is the length of "connect-src ". With S for the socket source,
    // "connect-src 'self'; img-src *" gives the sources "'self'" and becomes "connect-src S
    // 'self'; img-src *". A policy without the directive gets one appended.
    const std::size_t at = out.find("connect-src ");
    if (at == std::string::npos) return out + "; connect-src " + socket;
    std::size_t end = out.find(';', at);
    if (end == std::string::npos) end = out.size();
    std::string sources = out.substr(at + 12, end - at - 12);
    // 'none' counts only when it stands alone in a source list, so it has to go once the socket is
    // added.
    if (sources == "'none'") sources.clear();
    out.replace(at, end - at, "connect-src " + socket + (sources.empty() ? "" : " " + sources));
    return out;
}

// Gives 48 lowercase hex characters for 24 random bytes, so the token can sit in a query or a
// cookie without any escaping.
std::string random_token() {
    unsigned char bytes[24];
    std::size_t got = 0;
    // getrandom may deliver fewer bytes than asked or be interrupted by a signal; only positive
    // counts move `got` forward, and the next round asks for the rest.
    while (got < sizeof bytes) {
        ssize_t n = getrandom(bytes + got, sizeof bytes - got, 0);
        if (n > 0) got += std::size_t(n);
    }
    std::string out;
    for (unsigned char b : bytes) out += fmt::format("{:02x}", b);
    return out;
}

// Differences are gathered over the whole length instead of stopping at the first one, so the time
// taken does not tell how many leading characters matched. A missing value arrives here as an
// empty string and fails on size, since the token is never empty.
bool same_secret(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    unsigned char diff = 0;
    for (std::size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
    return diff == 0;
}

// Returns the first value under that name, exactly as written: nothing is percent-decoded, which
// the hex token does not need. "/?a=1&token=ff" gives "ff" for "token"; a name without "=" is
// passed over, and an absent one gives an empty string.
std::string query_value(std::string_view target, std::string_view name) {
    auto q = target.find('?');
    if (q == std::string_view::npos) return "";
    std::string_view query = target.substr(q + 1);
    while (!query.empty()) {
        auto amp = query.find('&');
        std::string_view pair = query.substr(0, amp);
        if (pair.substr(0, pair.find('=')) == name && pair.find('=') != std::string_view::npos)
            return std::string(pair.substr(pair.find('=') + 1));
        if (amp == std::string_view::npos) break;
        query = query.substr(amp + 1);
    }
    return "";
}

// Pairs are split at ";" and the spaces before a name are dropped, so "a=1; b=2" gives "2" for
// "b". The value runs from the first "=" to the end of the pair, and may itself contain "=".
std::string cookie_value(std::string_view header, std::string_view name) {
    while (!header.empty()) {
        auto semi = header.find(';');
        std::string_view part = header.substr(0, semi);
        while (!part.empty() && part.front() == ' ') part.remove_prefix(1);
        auto eq = part.find('=');
        if (eq != std::string_view::npos && part.substr(0, eq) == name) return std::string(part.substr(eq + 1));
        if (semi == std::string_view::npos) break;
        header = header.substr(semi + 1);
    }
    return "";
}

class HarnessApp;

// One connected page.
class SocketPage final : public platform::PageChannel, public std::enable_shared_from_this<SocketPage> {
public:
    SocketPage(std::shared_ptr<websocket::stream<beast::tcp_stream>> ws, asio::io_context& io) : ws_(std::move(ws)), io_(io) {}

    // May be called from any thread: the message is handed to the I/O thread, where the queue and
    // both flags are used without a lock. The handler's shared pointer keeps the page alive until
    // it has run. A write starts only when none is running, because a WebSocket stream takes one
    // async_write at a time.
    void post(std::string message) override {
        asio::post(io_, [self = shared_from_this(), message = std::move(message)]() mutable {
            self->queue_.push_back(std::move(message));
            if (!self->writing_) self->write_next();
        });
    }

private:
    // Sends the front message and is called again by its completion, so one post can set off a
    // chain that drains the queue. Clearing `writing_` when the chain stops lets the next post
    // start another.
    void write_next() {
        if (queue_.empty() || closed_) {
            writing_ = false;
            return;
        }
        writing_ = true;
        ws_->text(true);
        // The buffer only points at the queued string, so the message must stay at the front until
        // the write completes. Appending to a deque leaves references to its elements valid, so
        // posts arriving meanwhile do no harm.
        ws_->async_write(asio::buffer(queue_.front()), [self = shared_from_this()](beast::error_code ec, std::size_t) {
            self->queue_.pop_front();
            // After a failed write nothing more is sent; the reading loop in run_socket() notices
            // the end of the connection on its own.
            if (ec) self->closed_ = true;
            self->write_next();
        });
    }

    std::shared_ptr<websocket::stream<beast::tcp_stream>> ws_;
    asio::io_context& io_;
    std::deque<std::string> queue_;  // I/O thread only
    bool writing_ = false;
    bool closed_ = false;
};

// Each picker takes the next scripted answer: no path (cancelled), one path
// or several. With nothing queued the picker is cancelled.
class ScriptedDialogs final : public platform::FileDialogs {
public:
    void queue(std::vector<std::string> answer) {
        std::lock_guard lock(mutex_);
        answers_.push_back(std::move(answer));
    }
    // The request is ignored and `done` runs before show() returns, on the caller's thread. It is
    // called after the lock is released, so a callback that queues an answer or opens another
    // picker does not deadlock.
    void show(platform::FileDialogRequest, platform::FileDialogDone done) override {
        std::vector<std::string> answer;
        {
            std::lock_guard lock(mutex_);
            if (!answers_.empty()) {
                answer = std::move(answers_.front());
                answers_.pop_front();
            }
        }
        done(std::move(answer));
    }

private:
    std::mutex mutex_;  // guards: answers_
    std::deque<std::vector<std::string>> answers_;
};

}  // namespace

struct BridgeHarness::Impl {
    HarnessOptions options;
    std::shared_ptr<ScriptedDialogs> dialogs = std::make_shared<ScriptedDialogs>();
    std::string token = random_token();
    asio::io_context io;
    // Built from `io`, so it must stay declared after it: members are constructed in order and
    // destroyed in reverse.
    tcp::acceptor acceptor{io};
    // Zero until start() has bound the acceptor; origin() and host() are meaningful only after
    // that.
    std::uint16_t port = 0;
    std::shared_ptr<platform::Bridge> bridge;
    std::shared_ptr<platform::App> app;
    std::thread thread;

    std::string origin() const { return fmt::format("http://127.0.0.1:{}", port); }
    // Compared as a whole string with the Host header, so a request that names the machine
    // "localhost" is refused even with the right port.
    std::string host() const { return fmt::format("127.0.0.1:{}", port); }

    asio::awaitable<void> accept_loop();
    asio::awaitable<void> serve(tcp::socket socket);
    asio::awaitable<void> run_socket(beast::tcp_stream stream, http::request<http::string_body> request);
    http::response<http::string_body> answer(const http::request<http::string_body>& request);
};

namespace {

// The handle the host's emitters keep (the global app handle, job threads)
// may outlive the harness, so it owns everything it serves.
class HarnessApp final : public platform::App {
public:
    HarnessApp(const HarnessOptions& options, std::shared_ptr<ScriptedDialogs> dialogs)
        : info_(options.context.info),
          icon_(options.context.default_window_icon),
          open_url_(options.open_url),
          dialogs_(std::move(dialogs)) {}
    // The bridge's configuration refers to the app, so the app is made first and receives its
    // bridge here. An event emitted before this call is dropped.
    void attach(std::shared_ptr<platform::Bridge> bridge) {
        std::lock_guard lock(mutex_);
        bridge_ = std::move(bridge);
    }
    const platform::AppInfo& info() const override { return info_; }
    std::shared_ptr<platform::Window> window(std::string_view) override { return nullptr; }
    std::optional<platform::Icon> default_window_icon() const override { return icon_; }
    Status build_tray(platform::TrayDefinition) override { return fail("Pas de tray dans le banc de test"); }
    std::shared_ptr<platform::TrayIcon> tray_by_id(std::string_view) override { return nullptr; }
    // The pointer is copied under the lock and used outside it: the copy keeps the bridge alive,
    // and the lock is not held while the event is delivered.
    void emit(std::string_view event, std::string payload_json) override {
        std::shared_ptr<platform::Bridge> bridge;
        {
            std::lock_guard lock(mutex_);
            bridge = bridge_;
        }
        if (bridge) bridge->emit(event, payload_json);
    }
    void notify(platform::Notification) override {}
    platform::FileDialogs& dialogs() override { return *dialogs_; }
    Status open_url(std::string_view url) override {
        if (open_url_) return open_url_(url);
        return fail("Ouverture indisponible dans le banc de test");
    }
    // Does nothing, so a page that asks to quit cannot end the test program.
    void exit(int) override {}

private:
    const platform::AppInfo info_;
    const std::optional<platform::Icon> icon_;
    const std::function<Status(std::string_view url)> open_url_;
    const std::shared_ptr<ScriptedDialogs> dialogs_;
    std::mutex mutex_;  // guards: bridge_
    std::shared_ptr<platform::Bridge> bridge_;
};

}  // namespace

// as_tuple turns a failed accept into a value instead of an exception; closing the acceptor in the
// destructor therefore ends the loop quietly. Connections run as coroutines of their own, so an
// idle one does not hold up the next.
asio::awaitable<void> BridgeHarness::Impl::accept_loop() {
    for (;;) {
        auto [ec, socket] = co_await acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
        if (ec) co_return;
        asio::co_spawn(io, serve(std::move(socket)), asio::detached);
    }
}

http::response<http::string_body> BridgeHarness::Impl::answer(const http::request<http::string_body>& request) {
    // prepare_payload() derives Content-Length from the body, so it has to come after the body is
    // set.
    auto reply = [&](http::status status, std::string body, std::string type) {
        http::response<http::string_body> res{status, request.version()};
        res.set(http::field::content_type, type);
        res.set(http::field::cache_control, "no-store");
        res.body() = std::move(body);
        res.keep_alive(request.keep_alive());
        res.prepare_payload();
        return res;
    };
    std::string_view target(request.target().data(), request.target().size());
    std::string path(target.substr(0, target.find('?')));
    if (request.method() != http::verb::get) return reply(http::status::method_not_allowed, "", "text/plain");
    if (path == kScriptPath)
        return reply(http::status::ok, platform::bridge_script(kWebSocketTransport, options.context.page_config),
                     "text/javascript");

    // With no asset source configured, a failed result is made up so that both cases leave through
    // the same 404 below.
    auto asset = options.context.assets ? options.context.assets(path) : Result<platform::AssetReply>(fail("asset not found"));
    if (!asset) return reply(http::status::not_found, asset.error(), "text/plain; charset=utf-8");
    std::string type = asset->mime_type;
    // A prefix test, because the type may carry a parameter, as in "text/html; charset=utf-8".
    const bool page = type.starts_with("text/html");
    std::string body = std::move(asset->body);
    // Filled only when the page was opened with the token in its address; a reload that relies on
    // the cookie does not set it again.
    std::string cookie_to_set;
    if (page) {
        // The page (and with it the bridge) opens only with the token.
        std::string given = query_value(target, "token");
        std::string kept = cookie_value(std::string_view(request[http::field::cookie]), kCookie);
        // Either proof is enough: the first visit brings the token in the query, later ones bring
        // it in the cookie.
        if (!same_secret(given, token) && !same_secret(kept, token))
            return reply(http::status::forbidden, "Jeton du banc de test absent ou faux", "text/plain; charset=utf-8");
        if (same_secret(given, token))
            cookie_to_set = fmt::format("{}={}; Path=/; HttpOnly; SameSite=Strict", kCookie, token);
        // The bridge script goes first, before any script of the page.
        std::string tag = fmt::format(R"(<script src="{}"></script>)", kScriptPath);
        // The 6 is the length of "<head>": in "<html><head><title>" the tag is found at 6 and the
        // script goes in at 12, before the title. A page without that exact tag gets the script at
        // its very start.
        auto head = body.find("<head>");
        if (head != std::string::npos) body.insert(head + 6, tag);
        else body.insert(0, tag);
    }
    auto res = reply(http::status::ok, std::move(body), type);
    if (!cookie_to_set.empty()) res.set(http::field::set_cookie, cookie_to_set);
    if (!options.context.content_security_policy.empty())
        res.set("Content-Security-Policy", with_socket_source(options.context.content_security_policy, host()));
    return res;
}

asio::awaitable<void> BridgeHarness::Impl::serve(tcp::socket socket) {
    beast::tcp_stream stream(std::move(socket));
    // Kept across requests: a read may take in bytes of the following request, and they must still
    // be there for the next round.
    beast::flat_buffer buffer;
    for (;;) {
        http::request<http::string_body> request;
        // The deadline is renewed once per round, so it covers waiting for a request and writing
        // its reply; a kept-open connection that stays silent for 60 seconds is dropped.
        stream.expires_after(60s);
        auto [ec, n] = co_await http::async_read(stream, buffer, request, asio::as_tuple(asio::use_awaitable));
        (void)n;
        if (ec) co_return;
        // A rebinding name in Host is not us.
        if (request[http::field::host] != host()) {
            http::response<http::string_body> res{http::status::forbidden, request.version()};
            res.body() = "Hôte refusé";
            res.keep_alive(false);
            res.prepare_payload();
            co_await http::async_write(stream, res, asio::as_tuple(asio::use_awaitable));
            co_return;
        }
        std::string_view target(request.target().data(), request.target().size());
        if (target.substr(0, target.find('?')) == kBridgePath) {
            // The token is taken from the cookie alone, as the page's script opens the socket
            // without a query. A browser must therefore have loaded the page before it can
            // connect.
            const bool allowed = websocket::is_upgrade(request) && request[http::field::origin] == origin() &&
                                 same_secret(cookie_value(std::string_view(request[http::field::cookie]), kCookie), token);
            if (!allowed) {
                http::response<http::string_body> res{http::status::forbidden, request.version()};
                res.body() = "Pont refusé";
                res.keep_alive(false);
                res.prepare_payload();
                co_await http::async_write(stream, res, asio::as_tuple(asio::use_awaitable));
                co_return;
            }
            // The stream is moved away here, so this loop cannot go on with it.
            co_await run_socket(std::move(stream), std::move(request));
            co_return;
        }
        auto res = answer(request);
        const bool keep = res.keep_alive();
        auto [wec, wn] = co_await http::async_write(stream, res, asio::as_tuple(asio::use_awaitable));
        (void)wn;
        if (wec || !keep) co_return;
    }
}

asio::awaitable<void> BridgeHarness::Impl::run_socket(beast::tcp_stream stream, http::request<http::string_body> request) {
    // The 60-second deadline set by serve() would otherwise cut the socket; the WebSocket layer
    // keeps its own timeouts, set just below, and the two must not run together.
    stream.expires_never();
    auto ws = std::make_shared<websocket::stream<beast::tcp_stream>>(std::move(stream));
    ws->set_option(websocket::stream_base::timeout::suggested(beast::role_type::server));
    // 16u << 20 is 16,777,216 bytes; a longer message fails the read and so ends the connection.
    ws->read_message_max(16u << 20);
    // serve() has already read the upgrade request, so it is passed in rather than awaited from
    // the stream.
    auto [ec] = co_await ws->async_accept(request, asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    auto page = std::make_shared<SocketPage>(ws, io);
    platform::CallOrigin caller{"main", "main", true, origin() + "/"};
    beast::flat_buffer buffer;
    for (;;) {
        auto [rec, n] = co_await ws->async_read(buffer, asio::as_tuple(asio::use_awaitable));
        (void)n;
        if (rec) break;
        // With exceptions off, malformed text gives a discarded value, which is not an object and
        // is skipped below.
        const nlohmann::json frame = nlohmann::json::parse(beast::buffers_to_string(buffer.data()), nullptr, false);
        // Done before any `continue`: async_read appends to the buffer, so leftovers would run
        // into the next message.
        buffer.consume(buffer.size());
        // Frames of another shape are skipped without a reply and the connection stays open; a
        // `seq` of -1 or 1.5 is among them. Each contains() must come before its lookup, since
        // reading a missing key of a const object is undefined.
        if (!frame.is_object() || !frame.contains("seq") || !frame["seq"].is_number_unsigned() ||
            !frame.contains("message") || !frame["message"].is_string())
            continue;
        const auto seq = frame["seq"].get<std::uint64_t>();
        // The callback holds the page by shared pointer, so a reply may come late or from another
        // thread: post() brings it back to the I/O thread.
        bridge->handle(page, caller, frame["message"].get<std::string>(), [page, seq](std::string reply) {
            const nlohmann::json out = {{"kind", "transport-reply"}, {"seq", seq}, {"reply", std::move(reply)}};
            // The reply stays a string inside the frame, which is why the page parses twice.
            // Invalid UTF-8 is replaced, where the default handler would throw.
            page->post(out.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
        });
    }
    // Reached when a read fails, an ordinary close included. `page` still holds the object, so the
    // pointer passed is valid.
    bridge->forget(page.get());
}

BridgeHarness::BridgeHarness(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

BridgeHarness::~BridgeHarness() {
    // The acceptor belongs to the I/O thread, so it is closed there. stop() is needed as well,
    // because open connections would keep run() from returning. The raw pointer holds because the
    // join below comes before the members are freed; for that join, the harness must not be
    // destroyed on its own I/O thread.
    asio::post(impl_->io, [impl = impl_.get()] {
        beast::error_code ec;
        impl->acceptor.close(ec);
        impl->io.stop();
    });
    if (impl_->thread.joinable()) impl_->thread.join();
}

Result<std::unique_ptr<BridgeHarness>> BridgeHarness::start(HarnessOptions options) {
    auto impl = std::make_unique<Impl>();
    impl->options = std::move(options);
    beast::error_code ec;
    // Port 0 lets the system choose a free one, read back below, so several harnesses can run side
    // by side.
    tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), 0);
    impl->acceptor.open(endpoint.protocol(), ec);
    if (!ec) impl->acceptor.bind(endpoint, ec);
    if (!ec) impl->acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) return fail("Banc de test : écoute impossible sur 127.0.0.1 : " + ec.message());
    impl->port = impl->acceptor.local_endpoint().port();
    auto app = std::make_shared<HarnessApp>(impl->options, impl->dialogs);
    impl->app = app;
    impl->bridge = std::make_shared<platform::Bridge>(platform::BridgeConfig{
        .info = impl->options.context.info,
        .access = impl->options.context.access,
        .commands = impl->options.commands,
        .plugins = impl->options.plugins,
        .app = [app = std::weak_ptr<platform::App>(impl->app)] { return app.lock(); },
    });
    // The app now owns the bridge, while the bridge's configuration reaches the app through a weak
    // pointer; two owning pointers would keep both alive for good.
    app->attach(impl->bridge);
    // Queued before the thread starts, since run() returns at once when it has no work.
    asio::co_spawn(impl->io, impl->accept_loop(), asio::detached);
    Impl* raw = impl.get();
    // Started last, so the thread finds port, app and bridge already set and needs no lock to read
    // them. The raw pointer stays good when `impl` is moved, as only its ownership changes hands.
    impl->thread = std::thread([raw] { raw->io.run(); });
    return std::unique_ptr<BridgeHarness>(new BridgeHarness(std::move(impl)));
}

std::uint16_t BridgeHarness::port() const { return impl_->port; }
const std::string& BridgeHarness::token() const { return impl_->token; }
std::string BridgeHarness::page_url() const { return fmt::format("{}/?token={}", impl_->origin(), impl_->token); }
void BridgeHarness::emit(std::string_view event, std::string payload_json) { impl_->bridge->emit(event, payload_json); }
// The caller shares ownership, so the handle may be kept after the harness is gone.
platform::AppHandle BridgeHarness::app() const { return impl_->app; }
void BridgeHarness::queue_dialog_answer(std::vector<std::string> paths) { impl_->dialogs->queue(std::move(paths)); }

// The view points at static text and stays valid for the whole program.
std::string_view websocket_transport_js() { return kWebSocketTransport; }

}  // namespace tolvaranix::testing

/*
 * Runs a small HTTP server on blocking sockets: one thread accepts, and each connection gets a
 * worker that reads a request, logs it, runs its handler and sends the reply with the faults it
 * asks for. Routes, log, descriptors and the stop flag are shared under one mutex, which is
 * released while handlers run and replies are sent. Stopping relies on three wake-ups: a pipe for
 * the accept loop, a socket shutdown for blocked reads and writes, and a condition variable for
 * timed waits. Joining then follows a fixed order, acceptor before workers.
 */
#include "support/fake_http_server.hpp"

#include "support/stuck_work.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

namespace tolvaranix::testing {
namespace {

// 1 MiB, tested before each read, so the buffer can pass it by up to one 8192-byte chunk.
constexpr std::size_t kMaxHead = 1 << 20;

char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool iequal(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (lower(a[i]) != lower(b[i])) return false;
    return true;
}

std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
    return s;
}

const char* reason(int status) {
    switch (status) {
        case 100: return "Continue";
        case 200: return "OK";
        case 201: return "Created";
        case 204: return "No Content";
        case 301: return "Moved Permanently";
        case 302: return "Found";
        case 400: return "Bad Request";
        case 401: return "Unauthorized";
        case 403: return "Forbidden";
        case 404: return "Not Found";
        case 500: return "Internal Server Error";
        case 502: return "Bad Gateway";
        case 503: return "Service Unavailable";
        // Any other code still gets a phrase, so 429 goes out as "HTTP/1.1 429 Status".
        default: return "Status";
    }
}

// Sends everything; false when the peer went away.
bool send_all(int fd, std::string_view data, std::atomic<std::size_t>* sent = nullptr) {
    // send() may take less than it is offered, hence the loop. MSG_NOSIGNAL turns a closed peer
    // into an error return; otherwise SIGPIPE could end the whole test process.
    while (!data.empty()) {
        // In pieces: a peer that goes away mid-send leaves the count right to one piece.
        ssize_t n = ::send(fd, data.data(), std::min<std::size_t>(data.size(), 64 * 1024), MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        if (sent) *sent += static_cast<std::size_t>(n);
        data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

// Reads one request; none when the peer closed early or sent garbage.
std::optional<HttpRequest> read_request(int fd) {
    std::string buf;
    char chunk[8192];
    std::size_t head_end = std::string::npos;
    // Searches the whole buffer again after each read, so a terminator split between two reads is
    // still found.
    while ((head_end = buf.find("\r\n\r\n")) == std::string::npos) {
        if (buf.size() > kMaxHead) return std::nullopt;
        ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return std::nullopt;
        buf.append(chunk, static_cast<std::size_t>(n));
    }
    HttpRequest req;
    // head and the views cut from it point into buf, so buf must stay unchanged until the headers
    // are parsed.
    std::string_view head(buf.data(), head_end);
    auto line_end = head.find("\r\n");
    std::string_view first = head.substr(0, line_end);
    auto sp1 = first.find(' ');
    auto sp2 = first.find(' ', sp1 == std::string_view::npos ? sp1 : sp1 + 1);
    if (sp1 == std::string_view::npos || sp2 == std::string_view::npos) return std::nullopt;
    req.method = std::string(first.substr(0, sp1));
    // "GET /a?b=1 HTTP/1.1" gives target "/a?b=1", path "/a" and query "b=1". Routes and count()
    // compare the path, so a query does not affect them.
    req.target = std::string(first.substr(sp1 + 1, sp2 - sp1 - 1));
    auto q = req.target.find('?');
    req.path = req.target.substr(0, q);
    if (q != std::string::npos) req.query = req.target.substr(q + 1);

    std::size_t content_length = 0;
    std::string_view rest = line_end == std::string_view::npos ? std::string_view{} : head.substr(line_end + 2);
    while (!rest.empty()) {
        auto e = rest.find("\r\n");
        std::string_view line = rest.substr(0, e);
        rest = e == std::string_view::npos ? std::string_view{} : rest.substr(e + 2);
        auto colon = line.find(':');
        if (colon == std::string_view::npos) continue;
        std::string name(line.substr(0, colon));
        std::string value(trim(line.substr(colon + 1)));
        // Without this header, or with no digits in it, the length is 0 and the body ends up
        // empty. If it is repeated, the last one counts.
        if (iequal(name, "content-length")) content_length = std::strtoul(value.c_str(), nullptr, 10);
        // Such a client may hold its body back until it sees this interim answer, so it must go
        // out before the body is read. It is not added to the sent byte count.
        if (iequal(name, "expect") && iequal(value, "100-continue"))
            send_all(fd, "HTTP/1.1 100 Continue\r\n\r\n");
        req.headers.emplace_back(std::move(name), std::move(value));
    }
    // The reads for the head may already have taken some of the body; the 4 skips the blank line's
    // "\r\n\r\n".
    req.body = buf.substr(head_end + 4);
    while (req.body.size() < content_length) {
        ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return std::nullopt;
        req.body.append(chunk, static_cast<std::size_t>(n));
    }
    // Drops bytes received beyond the announced length.
    req.body.resize(content_length);
    return req;
}

}  // namespace

std::string HttpRequest::header(std::string_view name) const {
    for (const auto& [n, v] : headers)
        if (iequal(n, name)) return v;
    return {};
}

HttpReply HttpReply::text(int status, std::string body, std::string content_type) {
    HttpReply r;
    r.status = status;
    r.body = std::move(body);
    r.headers.emplace_back("Content-Type", std::move(content_type));
    return r;
}

HttpReply HttpReply::json(std::string body, int status) { return text(status, std::move(body), "application/json"); }

FakeHttpServer::FakeHttpServer() : FakeHttpServer(0) {}

FakeHttpServer::FakeHttpServer(std::uint16_t port) {
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listen_fd_ < 0) throw std::runtime_error("socket failed");
    // Allows a fixed port to be bound again while old connections on it are still in TIME_WAIT.
    int one = 1;
    ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(port);
    // A constructor that throws gets no destructor call, so the failure paths here close the
    // socket themselves.
    if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listen_fd_, 64) != 0) {
        ::close(listen_fd_);
        throw std::runtime_error("bind/listen failed");
    }
    socklen_t len = sizeof addr;
    ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    // For port 0 the system has picked one by now, and url() needs the real number.
    port_ = ntohs(addr.sin_port);
    if (::pipe2(wake_pipe_, O_CLOEXEC) != 0) {
        ::close(listen_fd_);
        throw std::runtime_error("pipe failed");
    }
    // Started last, once the socket and the pipe it polls exist. The socket already listens, so
    // clients can connect as soon as the constructor returns.
    acceptor_ = std::thread([this] { accept_loop(); });
}

FakeHttpServer::~FakeHttpServer() { stop(); }

void FakeHttpServer::observe(std::function<void(const HttpRequest&)> observer) {
    std::lock_guard lock(mutex_);
    observer_ = std::move(observer);
}

void FakeHttpServer::route(std::string method, std::string path, HttpHandler handler) {
    std::lock_guard lock(mutex_);
    for (auto& r : routes_) {
        if (r.method == method && r.path == path) {
            // Replaced in place, so the route keeps its old rank in the table, which matters when
            // serve() finds several matches.
            r.handler = std::move(handler);
            return;
        }
    }
    routes_.push_back({std::move(method), std::move(path), std::move(handler)});
}

std::string FakeHttpServer::url() const { return "http://127.0.0.1:" + std::to_string(port_); }

std::vector<HttpRequest> FakeHttpServer::requests() const {
    std::lock_guard lock(mutex_);
    return log_;
}

// Counts unrouted requests too, whatever their method.
std::size_t FakeHttpServer::count(std::string_view path) const {
    std::lock_guard lock(mutex_);
    return static_cast<std::size_t>(
        std::count_if(log_.begin(), log_.end(), [&](const HttpRequest& r) { return r.path == path; }));
}

// Must not be called from a handler or an observer, since it would join the thread it runs on.
void FakeHttpServer::stop() {
    std::vector<std::thread> workers;
    {
        std::lock_guard lock(mutex_);
        if (stopping_ && !acceptor_.joinable()) return;
        stopping_ = true;
        // Unblocks workers waiting in recv() or send(). Workers close and unlist their descriptor
        // under this same mutex, so each number here still belongs to its connection.
        for (int fd : open_fds_) ::shutdown(fd, SHUT_RDWR);
    }
    stopped_cv_.notify_all();
    if (wake_pipe_[1] >= 0) {
        char c = 1;
        (void)!::write(wake_pipe_[1], &c, 1);
    }
    StuckWorkGuard guard("un fil du serveur HTTP de test ne s'arrête pas");
    // The acceptor goes first: after this join nothing can add to workers_, so the swap below
    // takes them all.
    if (acceptor_.joinable()) acceptor_.join();
    {
        std::lock_guard lock(mutex_);
        workers.swap(workers_);
    }
    // Joined without the mutex, because each worker needs it in finish() before it can end.
    for (auto& t : workers) t.join();
    // Closed after the joins, as the accept loop polls these descriptors until it returns.
    for (int* fd : {&listen_fd_, &wake_pipe_[0], &wake_pipe_[1]}) {
        if (*fd >= 0) ::close(*fd);
        *fd = -1;
    }
}

bool FakeHttpServer::wait_for(std::chrono::milliseconds delay) {
    std::unique_lock lock(mutex_);
    // The predicate covers spurious wake-ups and a stop that came before the wait, which then
    // returns at once.
    stopped_cv_.wait_for(lock, delay, [this] { return stopping_; });
    return !stopping_;
}

void FakeHttpServer::accept_loop() {
    for (;;) {
        pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {wake_pipe_[0], POLLIN, 0}};
        int rc = ::poll(fds, 2, -1);
        if (rc < 0 && errno == EINTR) continue;
        // The wake pipe is looked at before the listening socket, so a stop wins over a pending
        // connection.
        if (rc < 0 || (fds[1].revents & POLLIN)) return;
        if (!(fds[0].revents & POLLIN)) continue;
        int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        // The check and the registration share one lock: either stop() finds fd in open_fds_ and
        // shuts it down, or this thread sees stopping_ and closes it.
        std::lock_guard lock(mutex_);
        if (stopping_) {
            ::close(fd);
            return;
        }
        open_fds_.push_back(fd);
        workers_.emplace_back([this, fd] { serve(fd); });
    }
}

void FakeHttpServer::serve(int fd) {
    // Every way out of serve() goes through here. Unlisting and closing under one lock keeps
    // stop() from shutting down a number the system has since given to another socket.
    auto finish = [&] {
        std::lock_guard lock(mutex_);
        open_fds_.erase(std::remove(open_fds_.begin(), open_fds_.end(), fd), open_fds_.end());
        ::close(fd);
    };
    auto request = read_request(fd);
    if (!request) return finish();

    // Copied out so that both run without the mutex; a handler can then call route() or
    // requests(), and a slow one does not hold up other connections.
    HttpHandler handler;
    std::function<void(const HttpRequest&)> observer;
    {
        std::lock_guard lock(mutex_);
        // Logged before the handler runs, so a request whose reply is dropped or cut still shows
        // up in the log.
        log_.push_back(*request);
        // There is no break, so the last match wins: with "*" and then "GET" on one path, a GET
        // gets the second handler.
        for (const auto& r : routes_)
            if ((r.method == "*" || r.method == request->method) && r.path == request->path) handler = r.handler;
        observer = observer_;
    }
    if (observer) observer(*request);
    HttpReply reply = handler ? handler(*request) : HttpReply::text(404, "not found");

    if (reply.delay.count() > 0 && !wait_for(reply.delay)) return finish();
    // Tested after the delay, so a reply can be held back first and then dropped.
    if (reply.drop) return finish();

    std::string head = "HTTP/1.1 " + std::to_string(reply.status) + " " + reason(reply.status) + "\r\n";
    for (const auto& [n, v] : reply.headers) head += n + ": " + v + "\r\n";
    const bool chunked = !reply.chunks.empty();
    if (chunked) {
        head += "Transfer-Encoding: chunked\r\n";
    } else if (reply.status != 204 && reply.status != 304) {
        // A HEAD answer still announces the length of the body it leaves out; 204 and 304 announce
        // none.
        head += "Content-Length: " + std::to_string(reply.body.size()) + "\r\n";
    }
    head += "Connection: close\r\n\r\n";

    if (!chunked) {
        std::string whole = head + (request->method == "HEAD" ? std::string() : reply.body);
        // The limit counts the head too: cut_after = 10 sends just "HTTP/1.1 2".
        if (reply.cut_after) whole.resize(std::min(whole.size(), *reply.cut_after));
        send_all(fd, whole, &sent_);
        ::shutdown(fd, SHUT_WR);
        return finish();
    }

    // npos stands for no limit and is never decremented. Otherwise head, size lines and pieces all
    // draw on it: with 100 and a 90-byte head, 10 bytes remain for the first chunk. A cut send
    // returns false, which ends the body.
    std::size_t budget = reply.cut_after.value_or(std::string::npos);
    auto send_budgeted = [&](std::string_view data) {
        if (budget == 0) return false;
        std::string_view part = data.substr(0, std::min(data.size(), budget));
        if (budget != std::string::npos) budget -= part.size();
        return send_all(fd, part, &sent_) && part.size() == data.size();
    };
    bool ok = send_budgeted(head);
    for (std::size_t i = 0; i < reply.chunks.size(); ++i) {
        const auto& piece = reply.chunks[i];
        if (!ok) break;
        // Tested before piece i is sent, so a value of 2 lets pieces 0 and 1 through.
        if (reply.drop_after_chunks && i == *reply.drop_after_chunks) {
            ok = false;
            break;
        }
        if (reply.chunk_delay.count() > 0 && !wait_for(reply.chunk_delay)) {
            ok = false;
            break;
        }
        // Added to chunk_delay; several stalls for the same index add up.
        for (const auto& [at, stall] : reply.chunk_stalls)
            if (at == i && !wait_for(stall)) ok = false;
        if (!ok) break;
        if (piece.empty()) continue;  // an empty chunk would end the body early
        char size[32];
        // Chunk sizes are written in hexadecimal: a 26-byte piece is preceded by "1a".
        std::snprintf(size, sizeof size, "%zx\r\n", piece.size());
        ok = send_budgeted(std::string(size) + piece + "\r\n");
    }
    // The zero-size chunk marks a complete body, so it is left out after a drop. The loop cannot
    // catch a drop after the last piece: with 2 pieces and a value of 2, both are sent and this
    // test withholds the end. A value of 5 would let the body end normally.
    if (ok && !(reply.drop_after_chunks && *reply.drop_after_chunks <= reply.chunks.size())) send_budgeted("0\r\n\r\n");
    ::shutdown(fd, SHUT_WR);
    finish();
}

}  // namespace tolvaranix::testing

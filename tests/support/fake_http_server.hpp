// FakeHttpServer: a small HTTP/1.1 server on 127.0.0.1 for tests, the base of
// every fake peer (model server, cloud backend, providers).
//
// It listens on a free port chosen by the system, answers each connection on
// a thread of its own (one request per connection, then "Connection: close"),
// and looks the request up in a route table of handlers. A reply can be held
// back (to run a client into its time-out), dropped without a word, cut after
// some bytes, or sent as timed chunks for streaming clients. Request bodies
// are read by Content-Length.
//
// Thread-safety: route() and the request log may be used from any thread
// while the server runs; handlers run on the connection threads, concurrently.
// The destructor (or stop()) wakes every held-back reply and joins all threads.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace tolvaranix::testing {

struct HttpRequest {
    std::string method;
    std::string target;  // as sent: path and query
    std::string path;
    std::string query;   // after "?", without it
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;

    // First header of that name, compared without case; empty when absent.
    std::string header(std::string_view name) const;
};

struct HttpReply {
    int status = 200;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    // Waited before anything is sent; a stopping server cuts the wait short.
    std::chrono::milliseconds delay{0};
    // Close the connection after the delay without answering.
    bool drop = false;
    // Send only this many bytes of the whole answer, then close.
    std::optional<std::size_t> cut_after;
    // When not empty: the body is sent chunked, one piece per entry, with
    // `chunk_delay` before each piece; `body` is then ignored.
    std::vector<std::string> chunks;
    std::chrono::milliseconds chunk_delay{0};
    // Extra waits before single pieces, by index (a stall mid-body).
    std::vector<std::pair<std::size_t, std::chrono::milliseconds>> chunk_stalls;
    // Close the connection after this many pieces, without ending the body.
    std::optional<std::size_t> drop_after_chunks;

    static HttpReply text(int status, std::string body, std::string content_type = "text/plain; charset=utf-8");
    static HttpReply json(std::string body, int status = 200);
};

using HttpHandler = std::function<HttpReply(const HttpRequest&)>;

class FakeHttpServer {
public:
    FakeHttpServer();
    // On a port chosen by the caller (0: any free port); throws when taken.
    explicit FakeHttpServer(std::uint16_t port);
    ~FakeHttpServer();
    FakeHttpServer(const FakeHttpServer&) = delete;
    FakeHttpServer& operator=(const FakeHttpServer&) = delete;

    // `method` "*" matches any method; a later route for the same pair
    // replaces the earlier one. Unrouted requests get 404.
    void route(std::string method, std::string path, HttpHandler handler);
    // Called with every request on its connection's thread, before its handler.
    void observe(std::function<void(const HttpRequest&)> observer);

    std::uint16_t port() const { return port_; }
    // "http://127.0.0.1:<port>"
    std::string url() const;

    // Every request received so far, in arrival order.
    std::vector<HttpRequest> requests() const;
    std::size_t count(std::string_view path) const;
    // Bytes of answers the peers took so far (heads and bodies).
    std::size_t bytes_sent() const { return sent_.load(); }

    // Stops accepting, wakes held-back replies and joins the threads. Idempotent.
    void stop();

private:
    void accept_loop();
    void serve(int fd);
    // False when the server stopped during the wait.
    bool wait_for(std::chrono::milliseconds delay);

    int listen_fd_ = -1;
    int wake_pipe_[2] = {-1, -1};
    std::uint16_t port_ = 0;
    std::thread acceptor_;

    mutable std::mutex mutex_;  // guards: routes_, observer_, log_, workers_, open_fds_, stopping_
    std::condition_variable stopped_cv_;
    bool stopping_ = false;
    struct Route {
        std::string method;
        std::string path;
        HttpHandler handler;
    };
    std::vector<Route> routes_;
    std::function<void(const HttpRequest&)> observer_;
    std::vector<HttpRequest> log_;
    std::vector<std::thread> workers_;
    std::vector<int> open_fds_;
    std::atomic<std::size_t> sent_{0};
};

}  // namespace tolvaranix::testing

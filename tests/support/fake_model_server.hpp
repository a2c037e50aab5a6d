// FakeModelServer: a local model server on 127.0.0.1 for tests, on top of
// FakeHttpServer. It speaks the routes the host uses:
//   GET  /api/tags              the model list (mutable)
//   POST /api/embeddings        {"embedding":[…]}
//   POST /api/chat              native chat; NDJSON lines when "stream" is
//                               true or absent, one object otherwise
//   POST /v1/chat/completions   compatible chat; SSE "data:" events ending
//                               with "data: [DONE]" when "stream" is true
// Each route's answer can be changed: status, body, a delay before the
// headers, a pace between streamed pieces, a dropped connection, a cut, and
// malformed or duplicate-key JSON. Every request is logged.
//
// Thread-safety: every method may be called from any thread while it runs.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "support/fake_http_server.hpp"

namespace tolvaranix::testing {

enum class JsonFault { none, malformed, duplicate_key };

struct RouteBehaviour {
    std::optional<int> status;        // replaces 200
    std::optional<std::string> body;  // replaces the generated body, sent as it is
    std::chrono::milliseconds header_delay{0};
    std::chrono::milliseconds pace{0};  // before each streamed piece
    // Extra waits before single pieces, by index (a stall mid-answer).
    std::vector<std::pair<std::size_t, std::chrono::milliseconds>> stalls;
    bool drop = false;                   // close without answering (after the delay)
    std::optional<std::size_t> cut_after;
    JsonFault json = JsonFault::none;
};

class FakeModelServer {
public:
    FakeModelServer();
    // Throws when the port is taken.
    explicit FakeModelServer(std::uint16_t port);
    // Stops the server's threads before the state they serve goes.
    ~FakeModelServer();
    FakeModelServer(const FakeModelServer&) = delete;
    FakeModelServer& operator=(const FakeModelServer&) = delete;

    std::string url() const { return http_.url(); }
    std::uint16_t port() const { return http_.port(); }

    void set_models(std::vector<std::string> names);
    std::vector<std::string> models() const;

    // For one path ("/api/tags"…); replaces what was set before.
    void set_behaviour(const std::string& path, RouteBehaviour behaviour);
    void clear_behaviour(const std::string& path);

    // The chat answer: one streamed piece per entry, joined when not streamed.
    void set_reply_pieces(std::vector<std::string> pieces);
    void set_embedding(std::vector<float> values);

    std::vector<HttpRequest> requests() const { return http_.requests(); }
    std::size_t count(std::string_view path) const { return http_.count(path); }
    FakeHttpServer& http() { return http_; }
    std::size_t bytes_sent() const { return http_.bytes_sent(); }
    void stop() { http_.stop(); }

    // A port that was free a moment ago (for a server started later by a child).
    static std::uint16_t free_port();

private:
    void install_routes();
    RouteBehaviour behaviour(const std::string& path) const;
    HttpReply tags();
    HttpReply embeddings(const HttpRequest& request);
    HttpReply chat(const HttpRequest& request);
    HttpReply completions(const HttpRequest& request);

    FakeHttpServer http_;  // stopped first by the destructor: its handlers read the fields below
    mutable std::mutex mutex_;  // guards the fields below
    std::vector<std::string> models_;
    std::map<std::string, RouteBehaviour> behaviours_;
    std::vector<std::string> pieces_{"Bonjour", " !"};
    std::vector<float> embedding_{0.25f, -0.5f, 1.0f};
};

}  // namespace tolvaranix::testing

// FakeOpenAiServer and FakeAnthropicServer: the two cloud chat providers on
// 127.0.0.1 for tests, on top of FakeHttpServer.
//
//   FakeOpenAiServer      POST /v1/chat/completions   SSE "data: {…}" chunks, "data: [DONE]"
//   FakeAnthropicServer   POST /v1/messages           SSE events: message_start, ping,
//                                                     content_block_delta…, message_stop
//
// By default each answers the reply pieces ("Bonjour", " !") in its own
// format. A CloudScript replaces that: any status and body, or raw stream
// bytes cut at any offsets (inside a UTF-8 sequence too), with a stall before
// the head or before any piece, a pace between pieces, and a connection
// dropped before the head or after some pieces. The builders below write the
// usual stream lines (role-only and usage-only chunks, non-JSON lines, CRLF,
// "data:[DONE]" without its space, Anthropic error events). Every request is
// logged with its raw headers and body; the base address is url().
//
// Thread-safety: every method may be called from any thread while it runs.
#pragma once

#include <chrono>
#include <cstddef>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "support/fake_http_server.hpp"

namespace tolvaranix::testing {

struct CloudScript {
    int status = 200;
    // Sent whole when `stream` is empty (error answers).
    std::string body;
    std::string content_type = "text/event-stream";
    // Raw bytes of a streamed body, one network piece per entry.
    std::vector<std::string> stream;
    std::chrono::milliseconds head_delay{0};
    std::chrono::milliseconds pace{0};
    std::vector<std::pair<std::size_t, std::chrono::milliseconds>> stalls;  // before piece i
    bool drop = false;                             // close without answering (after head_delay)
    std::optional<std::size_t> drop_after_pieces;  // close mid-body
};

// The whole text cut before each offset (offsets ascending, within the text).
std::vector<std::string> split_at(std::string_view whole, const std::vector<std::size_t>& offsets);
// Pieces of `n` bytes (the last may be shorter).
std::vector<std::string> split_every(std::string_view whole, std::size_t n);

// OpenAI-form lines, each ending with "\n\n" (or "\r\n\r\n" when crlf).
std::string openai_delta(std::string_view content, bool crlf = false);
std::string openai_role_only();
std::string openai_usage_only();
std::string openai_done();  // "data: [DONE]\n\n"

// One Anthropic event: "event: <type>\ndata: <json>\n\n".
std::string anthropic_event(std::string_view type, const std::string& data_json, bool crlf = false);
std::string anthropic_text_delta(std::string_view text, bool crlf = false);
// message_start, ping, one delta per piece, message_stop.
std::string anthropic_stream(const std::vector<std::string>& pieces);
std::string openai_stream(const std::vector<std::string>& pieces);

class FakeCloudServer {
public:
    std::string url() const { return http_.url(); }
    void script(CloudScript s);
    void reset();  // back to the default answer
    void set_reply_pieces(std::vector<std::string> pieces);

    std::vector<HttpRequest> requests() const { return http_.requests(); }
    std::size_t count() const { return http_.count(path_); }
    const std::string& path() const { return path_; }
    void stop() { http_.stop(); }

protected:
    FakeCloudServer(std::string path, std::string (*format)(const std::vector<std::string>&));

private:
    HttpReply answer(const HttpRequest& request);

    std::string path_;
    std::string (*format_)(const std::vector<std::string>&);
    mutable std::mutex mutex_;  // guards: script_, pieces_
    std::optional<CloudScript> script_;
    std::vector<std::string> pieces_{"Bonjour", " !"};
    FakeHttpServer http_;
};

class FakeOpenAiServer : public FakeCloudServer {
public:
    FakeOpenAiServer();
};

class FakeAnthropicServer : public FakeCloudServer {
public:
    FakeAnthropicServer();
};

}  // namespace tolvaranix::testing

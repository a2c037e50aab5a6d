/*
 * Answers four fixed routes with JSON or streamed text built from a few settable fields. Each
 * handler copies its route's behaviour and the state it needs under mutex_, builds a normal
 * answer, puts in broken JSON if asked, and passes the result to shape(), which applies the
 * overrides last. A change made through a setter therefore shows from the next request on.
 */
#include "support/fake_model_server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>

#include "base/nlohmann_json.hpp"

namespace tolvaranix::testing {
namespace {

constexpr const char* kCreated = "2026-01-01T00:00:00Z";

std::string join(const std::vector<std::string>& pieces) {
    std::string out;
    for (const auto& p : pieces) out += p;
    return out;
}

// The stream flag of a request body; `absent` when it is missing or unreadable.
bool stream_flag(const HttpRequest& request, bool absent) {
    // With exceptions turned off, text that does not parse gives a discarded value. That is not an
    // object, so the next test sends it to the fallback.
    auto body = nlohmann::json::parse(request.body, nullptr, false);
    if (!body.is_object() || !body.contains("stream") || !body["stream"].is_boolean()) return absent;
    return body["stream"].get<bool>();
}

// Echoes the name the client asked for, whether or not models_ lists it; a missing, non-string or
// unreadable model gets the fixed name.
std::string model_of(const HttpRequest& request) {
    auto body = nlohmann::json::parse(request.body, nullptr, false);
    if (body.is_object() && body.contains("model") && body["model"].is_string()) return body["model"].get<std::string>();
    return "llama3.2:3b";
}

// The generated answer, with the route's behaviour applied on top.
HttpReply shape(const RouteBehaviour& b, HttpReply reply) {
    if (b.status) reply.status = *b.status;
    if (b.body) {
        reply.body = *b.body;
        // A body override also replaces a streamed answer, so its pieces must go. The Content-Type
        // set by streamed() stays.
        reply.chunks.clear();
    }
    reply.delay = b.header_delay;
    reply.chunk_delay = b.pace;
    reply.chunk_stalls = b.stalls;
    reply.drop = b.drop;
    reply.cut_after = b.cut_after;
    return reply;
}

// Each entry becomes one chunk, and stall indexes count these entries. In a chat stream the first
// text piece is index 0; in a completions stream it is index 1, after the role event.
HttpReply streamed(std::vector<std::string> pieces, std::string content_type) {
    HttpReply r;
    r.headers.emplace_back("Content-Type", std::move(content_type));
    r.chunks = std::move(pieces);
    return r;
}

}  // namespace

FakeModelServer::FakeModelServer() : FakeModelServer(0) {}

// Routes are added in the constructor's body, once every field exists, because the handlers
// capture `this` and read those fields.
FakeModelServer::FakeModelServer(std::uint16_t port) : http_(port) { install_routes(); }

// http_ is declared first and would be destroyed last, after the mutex and the data its handlers
// read, so it has to be stopped here.
FakeModelServer::~FakeModelServer() { http_.stop(); }

std::uint16_t FakeModelServer::free_port() {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) throw std::runtime_error("socket failed");
    // The zeroed address leaves the port at 0, which lets the kernel choose a free one;
    // getsockname() then reads the choice back.
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
        ::close(fd);
        throw std::runtime_error("bind failed");
    }
    ::close(fd);
    // The port is in network byte order. Without the swap, 8080 (0x1F90) would read as 36895
    // (0x901F) on a little-endian machine.
    return ntohs(addr.sin_port);
}

void FakeModelServer::set_models(std::vector<std::string> names) {
    std::lock_guard lock(mutex_);
    models_ = std::move(names);
}

// Returns a copy, so callers can loop over it without holding the lock.
std::vector<std::string> FakeModelServer::models() const {
    std::lock_guard lock(mutex_);
    return models_;
}

void FakeModelServer::set_behaviour(const std::string& path, RouteBehaviour behaviour) {
    std::lock_guard lock(mutex_);
    // Handlers look up their own literal route path, so a key spelled differently, such as one
    // with a trailing slash, has no effect.
    behaviours_[path] = std::move(behaviour);
}

void FakeModelServer::clear_behaviour(const std::string& path) {
    std::lock_guard lock(mutex_);
    behaviours_.erase(path);
}

void FakeModelServer::set_reply_pieces(std::vector<std::string> pieces) {
    std::lock_guard lock(mutex_);
    pieces_ = std::move(pieces);
}

void FakeModelServer::set_embedding(std::vector<float> values) {
    std::lock_guard lock(mutex_);
    embedding_ = std::move(values);
}

// A path with no entry gives the default behaviour, which overrides nothing. The copy keeps one
// request consistent even if the setting changes while it is being answered.
RouteBehaviour FakeModelServer::behaviour(const std::string& path) const {
    std::lock_guard lock(mutex_);
    auto it = behaviours_.find(path);
    return it == behaviours_.end() ? RouteBehaviour{} : it->second;
}

void FakeModelServer::install_routes() {
    http_.route("GET", "/api/tags", [this](const HttpRequest&) { return tags(); });
    http_.route("POST", "/api/embeddings", [this](const HttpRequest& r) { return embeddings(r); });
    http_.route("POST", "/api/chat", [this](const HttpRequest& r) { return chat(r); });
    http_.route("POST", "/v1/chat/completions", [this](const HttpRequest& r) { return completions(r); });
}

HttpReply FakeModelServer::tags() {
    const RouteBehaviour b = behaviour("/api/tags");
    nlohmann::json list = nlohmann::json::array();
    // models() takes mutex_ itself, and the mutex is not recursive, so this loop must not run
    // under the lock.
    for (const auto& name : models())
        list.push_back({{"name", name}, {"model", name}, {"size", 1000}, {"digest", "0"}, {"details", nlohmann::json::object()}});
    std::string body = nlohmann::json{{"models", list}}.dump();
    if (b.json == JsonFault::malformed) body = R"({"models":[{"name":)";
    // Fault bodies are written as text because a JSON object in the library holds one value per
    // key and could not produce the repeat.
    if (b.json == JsonFault::duplicate_key) body = R"({"models":[],"models":[]})";
    // shape() runs after the fault is chosen, so when a behaviour sets both `json` and `body`,
    // `body` wins.
    return shape(b, HttpReply::json(body));
}

HttpReply FakeModelServer::embeddings(const HttpRequest&) {
    const RouteBehaviour b = behaviour("/api/embeddings");
    std::vector<float> values;
    {
        std::lock_guard lock(mutex_);
        values = embedding_;
    }
    // Floats are widened to double before printing: 0.25 stays 0.25, but 0.1f prints as
    // 0.10000000149011612. Tests that compare text need values that are exact in binary.
    const std::string list = nlohmann::json(values).dump();
    std::string body = R"({"embedding":)" + list + "}";
    if (b.json == JsonFault::malformed) body = R"({"embedding":[0.1,)";
    if (b.json == JsonFault::duplicate_key) body = R"({"embedding":)" + list + R"(,"embedding":)" + list + "}";
    return shape(b, HttpReply::json(body));
}

HttpReply FakeModelServer::chat(const HttpRequest& request) {
    const RouteBehaviour b = behaviour("/api/chat");
    std::vector<std::string> pieces;
    {
        std::lock_guard lock(mutex_);
        // One copy serves the whole answer, so the text and eval_count agree even if the pieces
        // are replaced meanwhile.
        pieces = pieces_;
    }
    const std::string model = model_of(request);
    // Builds one message object as text; only the closing one carries the counts. The default two
    // pieces give an eval_count of 2. dump() throws on invalid UTF-8, so a piece must not split a
    // multi-byte character.
    auto message = [&](const std::string& content, bool done) {
        nlohmann::json m = {{"model", model},
                            {"created_at", kCreated},
                            {"message", {{"role", "assistant"}, {"content", content}}},
                            {"done", done}};
        if (done) {
            m["done_reason"] = "stop";
            m["total_duration"] = 1000000;
            m["prompt_eval_count"] = 10;
            m["eval_count"] = static_cast<int>(pieces.size());
            m["eval_duration"] = 500000;
        }
        return m.dump();
    };
    // This route streams unless told not to, while completions() passes false and streams only on
    // request.
    if (!stream_flag(request, true)) {
        std::string body = message(join(pieces), true);
        if (b.json == JsonFault::malformed) body = R"({"message":{"content":)";
        if (b.json == JsonFault::duplicate_key)
            body = R"({"message":{"role":"assistant","content":"a"},"message":{"role":"assistant","content":"b"},"done":true})";
        return shape(b, HttpReply::json(body));
    }
    std::vector<std::string> lines;
    // dump() escapes line breaks inside strings, so the added newline is the only one and marks
    // the end of the object.
    for (const auto& p : pieces) lines.push_back(message(p, false) + "\n");
    // The faulty line comes after the text and before the closing message, so a client meets it
    // with part of the answer already received.
    if (b.json == JsonFault::malformed) lines.push_back("{\"message\":{\"content\":\n");
    if (b.json == JsonFault::duplicate_key)
        lines.push_back(R"({"message":{"role":"assistant","content":"a"},"message":{"role":"assistant","content":"b"},"done":false})"
                        "\n");
    lines.push_back(message("", true) + "\n");
    return shape(b, streamed(std::move(lines), "application/x-ndjson"));
}

HttpReply FakeModelServer::completions(const HttpRequest& request) {
    const RouteBehaviour b = behaviour("/v1/chat/completions");
    std::vector<std::string> pieces;
    {
        std::lock_guard lock(mutex_);
        pieces = pieces_;
    }
    const std::string model = model_of(request);
    if (!stream_flag(request, false)) {
        // The usage figures follow the piece count: two pieces give 2 completion tokens and a
        // total of 12.
        nlohmann::json m = {
            {"id", "chatcmpl-1"},
            {"object", "chat.completion"},
            {"created", 1767225600},
            {"model", model},
            {"choices",
             {{{"index", 0}, {"message", {{"role", "assistant"}, {"content", join(pieces)}}}, {"finish_reason", "stop"}}}},
            {"usage", {{"prompt_tokens", 10}, {"completion_tokens", pieces.size()}, {"total_tokens", 10 + pieces.size()}}}};
        std::string body = m.dump();
        if (b.json == JsonFault::malformed) body = R"({"choices":[{"message":)";
        if (b.json == JsonFault::duplicate_key)
            body = R"({"choices":[{"index":0,"message":{"role":"assistant","content":"a"},"finish_reason":"stop"}],"choices":[]})";
        return shape(b, HttpReply::json(body));
    }
    // Wraps one delta as a server-sent event; the blank line ends it. A null `finish` is written
    // as JSON null, meaning the answer goes on.
    auto event = [&](const nlohmann::json& delta, const nlohmann::json& finish) {
        nlohmann::json m = {{"id", "chatcmpl-1"},
                            {"object", "chat.completion.chunk"},
                            {"created", 1767225600},
                            {"model", model},
                            {"choices", {{{"index", 0}, {"delta", delta}, {"finish_reason", finish}}}}};
        return "data: " + m.dump() + "\n\n";
    };
    std::vector<std::string> events;
    events.push_back(event({{"role", "assistant"}, {"content", ""}}, nullptr));
    for (const auto& p : pieces) events.push_back(event({{"content", p}}, nullptr));
    if (b.json == JsonFault::malformed) events.push_back("data: {\"choices\":[{\"delta\":\n\n");
    if (b.json == JsonFault::duplicate_key)
        events.push_back("data: {\"choices\":[{\"index\":0,\"delta\":{\"content\":\"a\"}}],\"choices\":[]}\n\n");
    // An empty delta with a finish reason closes the answer. The [DONE] event after it is not
    // JSON, so a client must compare its text before parsing.
    events.push_back(event(nlohmann::json::object(), "stop"));
    events.push_back("data: [DONE]\n\n");
    return shape(b, streamed(std::move(events), "text/event-stream"));
}

}  // namespace tolvaranix::testing

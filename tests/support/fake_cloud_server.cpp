/*
 * Builds the event-stream text of two chat APIs and serves it over HTTP from a single POST route.
 * A subclass supplies the path and a formatter; a request on that path reaches answer(), which
 * turns either the stored script or the formatter's output into an HttpReply. The script and the
 * reply pieces are shared between test threads and connection threads, so both are touched under
 * mutex_, while the waits they ask for happen later, outside it.
 */
#include "support/fake_cloud_server.hpp"

#include "base/nlohmann_json.hpp"

namespace tolvaranix::testing {
namespace {

std::string event_end(bool crlf) { return crlf ? "\r\n\r\n" : "\n\n"; }

}  // namespace

// k offsets give k + 1 pieces: "Bonjour" with {3} gives "Bon" and "jour". A repeated offset gives
// an empty piece, which still takes an index.
std::vector<std::string> split_at(std::string_view whole, const std::vector<std::size_t>& offsets) {
    std::vector<std::string> out;
    std::size_t from = 0;
    for (const std::size_t at : offsets) {
        out.emplace_back(whole.substr(from, at - from));
        from = at;
    }
    out.emplace_back(whole.substr(from));
    return out;
}

// "Bonjour" with n = 3 gives "Bon", "jou", "r"; an empty text gives no pieces. n must be above
// zero, or i would not advance.
std::vector<std::string> split_every(std::string_view whole, std::size_t n) {
    std::vector<std::string> out;
    for (std::size_t i = 0; i < whole.size(); i += n) out.emplace_back(whole.substr(i, n));
    return out;
}

// dump() throws on invalid UTF-8, so content must hold whole characters. To cut inside one, split
// the finished line with split_at() or split_every().
std::string openai_delta(std::string_view content, bool crlf) {
    const nlohmann::json chunk = {{"id", "chatcmpl-1"},
                                  {"object", "chat.completion.chunk"},
                                  {"choices", {{{"index", 0}, {"delta", {{"content", std::string(content)}}}}}}};
    return "data: " + chunk.dump() + event_end(crlf);
}

std::string openai_role_only() {
    const nlohmann::json chunk = {{"choices", {{{"index", 0}, {"delta", {{"role", "assistant"}}}}}}};
    return "data: " + chunk.dump() + "\n\n";
}

std::string openai_usage_only() {
    // Needs array(): a bare {} would not become an empty JSON array.
    const nlohmann::json chunk = {{"choices", nlohmann::json::array()},
                                  {"usage", {{"prompt_tokens", 5}, {"completion_tokens", 2}}}};
    return "data: " + chunk.dump() + "\n\n";
}

std::string openai_done() { return "data: [DONE]\n\n"; }

// data_json must be a single line, since a raw line break would end the data field; dump() without
// an indent gives one.
std::string anthropic_event(std::string_view type, const std::string& data_json, bool crlf) {
    const std::string nl = crlf ? "\r\n" : "\n";
    return "event: " + std::string(type) + nl + "data: " + data_json + nl + nl;
}

std::string anthropic_text_delta(std::string_view text, bool crlf) {
    const nlohmann::json data = {{"type", "content_block_delta"},
                                 {"index", 0},
                                 {"delta", {{"type", "text_delta"}, {"text", std::string(text)}}}};
    return anthropic_event("content_block_delta", data.dump(), crlf);
}

std::string anthropic_stream(const std::vector<std::string>& pieces) {
    std::string out = anthropic_event("message_start", R"({"type":"message_start","message":{"id":"msg_1","role":"assistant"}})");
    out += anthropic_event("content_block_start", R"({"type":"content_block_start","index":0,"content_block":{"type":"text","text":""}})");
    out += anthropic_event("ping", R"({"type":"ping"})");
    for (const auto& p : pieces) out += anthropic_text_delta(p);
    out += anthropic_event("content_block_stop", R"({"type":"content_block_stop","index":0})");
    out += anthropic_event("message_stop", R"({"type":"message_stop"})");
    return out;
}

std::string openai_stream(const std::vector<std::string>& pieces) {
    std::string out = openai_role_only();
    for (const auto& p : pieces) out += openai_delta(p);
    out += openai_usage_only();
    out += openai_done();
    return out;
}

// http_ is declared last, so it is destroyed first and joins its threads while the mutex, script
// and pieces that answer() uses still exist.
FakeCloudServer::FakeCloudServer(std::string path, std::string (*format)(const std::vector<std::string>&))
    : path_(std::move(path)), format_(format) {
    http_.route("POST", path_, [this](const HttpRequest& r) { return answer(r); });
}

// Stays in force for later requests until reset() or another script; an answer already built keeps
// its own copy.
void FakeCloudServer::script(CloudScript s) {
    std::lock_guard lock(mutex_);
    script_ = std::move(s);
}

void FakeCloudServer::reset() {
    std::lock_guard lock(mutex_);
    script_.reset();
}

// Has no visible effect while a script is set, because answer() looks at the script first.
void FakeCloudServer::set_reply_pieces(std::vector<std::string> pieces) {
    std::lock_guard lock(mutex_);
    pieces_ = std::move(pieces);
}

HttpReply FakeCloudServer::answer(const HttpRequest&) {
    CloudScript s;
    {
        std::lock_guard lock(mutex_);
        if (script_) {
            s = *script_;
        } else {
            // One network piece per event, as the providers send them.
            const std::string whole = format_(pieces_);
            // Cuts after each blank line. The formatters write "\n\n" just at event ends, as JSON
            // escapes line breaks inside the text. With the two default pieces the OpenAI form
            // gives 5 network pieces: role, two deltas, usage, done.
            for (std::size_t from = 0; from < whole.size();) {
                const std::size_t end = whole.find("\n\n", from);
                const std::size_t to = end == std::string::npos ? whole.size() : end + 2;
                s.stream.push_back(whole.substr(from, to - from));
                from = to;
            }
        }
    }
    HttpReply reply;
    reply.status = s.status;
    reply.headers.emplace_back("Content-Type", s.content_type);
    reply.delay = s.head_delay;
    reply.drop = s.drop;
    reply.body = s.body;
    // An empty stream leaves chunks empty, and the server then sends body with a Content-Length
    // instead.
    reply.chunks = s.stream;
    reply.chunk_delay = s.pace;
    reply.chunk_stalls = s.stalls;
    reply.drop_after_chunks = s.drop_after_pieces;
    return reply;
}

FakeOpenAiServer::FakeOpenAiServer() : FakeCloudServer("/v1/chat/completions", &openai_stream) {}
FakeAnthropicServer::FakeAnthropicServer() : FakeCloudServer("/v1/messages", &anthropic_stream) {}

}  // namespace tolvaranix::testing

// The fake model server that later tests of chats and embeddings rely on.
#include "support/fake_model_server.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include "base/nlohmann_json.hpp"

#include "base/http/client.hpp"

namespace tolvaranix::testing {
namespace {

using namespace std::chrono_literals;

// Keeps only lines closed by a line break: "a\nb" gives just "a". Blank lines are kept as empty
// strings.
std::vector<std::string> split_lines(const std::string& body) {
    std::vector<std::string> out;
    std::size_t start = 0;
    for (std::size_t nl; (nl = body.find('\n', start)) != std::string::npos; start = nl + 1)
        out.push_back(body.substr(start, nl - start));
    return out;
}

// Goes through each route once, streamed and whole, so that a failure in a chat or embedding test
// can be told from one in the fake itself.
TEST(FakeModelServer, RoutesStreamedAndNot) {
    FakeModelServer server;
    server.set_models({"a:1", "b:2"});
    server.set_reply_pieces({"Bon", "jour"});

    auto tags = http::send(http::get(server.url() + "/api/tags"));
    ASSERT_TRUE(tags);
    EXPECT_EQ(nlohmann::json::parse(tags->body)["models"][1]["name"], "b:2");

    auto chat = http::send(http::post(server.url() + "/api/chat", R"({"model":"m","stream":false})"));
    ASSERT_TRUE(chat);
    // The whole answer joins the pieces set above: "Bon" and "jour" give "Bonjour".
    EXPECT_EQ(nlohmann::json::parse(chat->body)["message"]["content"], "Bonjour");

    // With no "stream" field, /api/chat streams. The /v1/chat/completions route does the opposite
    // and answers whole, as the later request without the field shows.
    auto streamed = http::send(http::post(server.url() + "/api/chat", R"({"model":"m"})"));
    ASSERT_TRUE(streamed);
    const auto lines = split_lines(streamed->body);
    // One line for each of the two pieces, then a closing line that carries "done".
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(nlohmann::json::parse(lines[0])["message"]["content"], "Bon");
    EXPECT_TRUE(nlohmann::json::parse(lines[2])["done"].get<bool>());

    // Read as a stream reader reads it: the headers, then the body.
    std::vector<http::Header> sse_headers;
    std::string sse_body;
    // The first callback gets the headers, the second the body bytes as they arrive; returning
    // true lets the transfer go on.
    auto sse = http::send_streaming(
        http::post(server.url() + "/v1/chat/completions", R"({"model":"m","stream":true})"),
        [&](long, const std::vector<http::Header>& headers) { sse_headers = headers; },
        [&](long, std::string_view bytes) {
            sse_body += bytes;
            return true;
        });
    ASSERT_TRUE(sse);
    EXPECT_TRUE(std::ranges::any_of(sse_headers, [](const http::Header& h) {
        return h.name == "Content-Type" && h.value == "text/event-stream";
    }));
    EXPECT_NE(sse_body.find(R"("delta":{"content":"jour"})"), std::string::npos);
    EXPECT_TRUE(sse_body.ends_with("data: [DONE]\n\n"));

    auto plain = http::send(http::post(server.url() + "/v1/chat/completions", R"({"model":"m"})"));
    ASSERT_TRUE(plain);
    EXPECT_EQ(nlohmann::json::parse(plain->body)["choices"][0]["message"]["content"], "Bonjour");

    auto emb = http::send(http::post(server.url() + "/api/embeddings", R"({"model":"nomic-embed-text","prompt":"x"})"));
    ASSERT_TRUE(emb);
    // No embedding was set on this server, so this is the length of its default one.
    EXPECT_EQ(nlohmann::json::parse(emb->body)["embedding"].size(), 3u);

    const auto log = server.requests();
    // The log holds requests of all routes in the order sent, the GET included, so the embedding
    // call is the sixth, at index 5.
    ASSERT_EQ(log.size(), 6u);
    EXPECT_EQ(log[5].body, R"({"model":"nomic-embed-text","prompt":"x"})");
}

// Behaviours are kept by path, so a fault on one route leaves the others as they were.
TEST(FakeModelServer, FaultsPerRoute) {
    FakeModelServer server;
    server.set_behaviour("/api/embeddings", {.json = JsonFault::duplicate_key});
    auto dup = http::send(http::post(server.url() + "/api/embeddings", "{}"));
    ASSERT_TRUE(dup);
    // Compares raw text because a parsed object would keep a single entry for the key. The first
    // and last positions differ only if the key is there twice; if it were absent, both would be
    // npos and the check would fail.
    EXPECT_NE(dup->body.find("\"embedding\""), dup->body.rfind("\"embedding\""));

    server.set_behaviour("/api/tags", {.json = JsonFault::malformed});
    auto bad = http::send(http::get(server.url() + "/api/tags"));
    ASSERT_TRUE(bad);
    // With exceptions turned off, parse() returns a discarded value for broken JSON instead of
    // throwing.
    EXPECT_TRUE(nlohmann::json::parse(bad->body, nullptr, false).is_discarded());

    server.set_behaviour("/api/chat", {.drop = true});
    // A dropped connection is a failed send, unlike the 500 below, which is a successful transfer
    // with an error status.
    EXPECT_FALSE(http::send(http::post(server.url() + "/api/chat", "{}")));

    server.set_behaviour("/api/chat", {.status = 500, .body = "boom"});
    auto err = http::send(http::post(server.url() + "/api/chat", "{}"));
    ASSERT_TRUE(err);
    EXPECT_EQ(err->status, 500);
    EXPECT_EQ(err->body, "boom");

    // A paced stream arrives piece by piece.
    server.clear_behaviour("/api/chat");
    // The 500 has to be cleared first, so that the route gives its normal streamed answer again,
    // now with a pause between pieces.
    server.set_behaviour("/api/chat", {.pace = 20ms});
    std::vector<std::string> pieces;
    auto paced = http::send_streaming(http::post(server.url() + "/api/chat", "{}"), [&](long, std::string_view b) {
        pieces.emplace_back(b);
        return true;
    });
    ASSERT_TRUE(paced);
    // Pieces can still merge on the way, so only a lower bound is checked.
    EXPECT_GE(pieces.size(), 2u);

    server.set_behaviour("/api/tags", {.header_delay = 2s});
    http::Request slow = http::get(server.url() + "/api/tags");
    // The limit is a twentieth of the 2 s delay, so the send has to give up before the headers
    // come.
    slow.timeout = 100ms;
    EXPECT_FALSE(http::send(slow));
}

}  // namespace
}  // namespace tolvaranix::testing

#include "providers/cloud_stream.hpp"

#include "providers/cloud_fixture.hpp"
#include "support/fake_model_server.hpp"
#include "support/local_model_runtime.hpp"

namespace tolvaranix::testing {
namespace {

// The names of the logged headers, lower-cased, in the order they were sent.
std::vector<std::string> header_names(const HttpRequest& r) {
    std::vector<std::string> out;
    for (const auto& [n, v] : r.headers) {
        std::string l = n;
        for (auto& c : l) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        out.push_back(l);
    }
    return out;
}

std::size_t index_of(const std::vector<std::string>& v, const std::string& s) {
    return static_cast<std::size_t>(std::find(v.begin(), v.end(), s) - v.begin());
}

TEST_F(CloudStreamTest, OpenAiRequestIsExactAndPassesMessagesUnchanged) {
    const std::vector<json> messages = {json{{"role", "system"}, {"content", "Règles"}},
                                        json{{"role", "user"}, {"content", "Bonjour é"}, {"name", "moi"}}};
    const auto r = run("openai:gpt-4o-mini", messages);
    ASSERT_TRUE(r.result.has_value()) << r.result.error();
    EXPECT_EQ(r.pieces, (std::vector<std::string>{"Bonjour", " !"}));

    const auto log = openai.requests();
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0].method, "POST");
    EXPECT_EQ(log[0].target, "/v1/chat/completions");
    EXPECT_EQ(log[0].header("Authorization"), "Bearer sk-test-0123456789abcdef");
    EXPECT_EQ(log[0].header("content-type"), "application/json");
    EXPECT_EQ(log[0].header("x-api-key"), "");
    EXPECT_EQ(log[0].body,
              R"({"messages":[{"content":"Règles","role":"system"},{"content":"Bonjour é","name":"moi","role":"user"}],)"
              R"("model":"gpt-4o-mini","stream":true})");
}

TEST_F(CloudStreamTest, AnthropicRequestIsExactWithTheConvertedConversation) {
    const std::vector<json> messages = {
        json{{"role", "system"}, {"content", "A"}},   json{{"role", "system"}, {"content", ""}},
        json{{"role", "system"}, {"content", "B"}},   json{{"role", "user"}, {"content", "q"}, {"extra", 1}},
        json{{"role", "assistant"}, {"content", "r"}}, json{{"role", "tool"}, {"content", "t"}},
        json{{"content", "sans rôle"}},                json{{"role", "user"}, {"content", json::array({"part"})}},
    };
    const auto r = run("anthropic:claude-3-5-haiku-20241022", messages);
    ASSERT_TRUE(r.result.has_value()) << r.result.error();
    EXPECT_EQ(r.answer(), "Bonjour !");

    const auto log = anthropic.requests();
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0].target, "/v1/messages");
    EXPECT_EQ(log[0].header("x-api-key"), "sk-test-0123456789abcdef");
    EXPECT_EQ(log[0].header("anthropic-version"), "2023-06-01");
    EXPECT_EQ(log[0].header("content-type"), "application/json");
    EXPECT_EQ(log[0].header("Authorization"), "");
    const auto names = header_names(log[0]);
    EXPECT_LT(index_of(names, "x-api-key"), index_of(names, "anthropic-version"));
    EXPECT_LT(index_of(names, "anthropic-version"), index_of(names, "content-type"));
    EXPECT_EQ(log[0].body,
              R"({"max_tokens":4096,"messages":[{"content":"q","role":"user"},{"content":"r","role":"assistant"},)"
              R"({"content":"t","role":"user"},{"content":"sans rôle","role":"user"},{"content":"","role":"user"}],)"
              R"("model":"claude-3-5-haiku-20241022","stream":true,"system":"A\n\nB"})");

    // Only empty system texts: no "system" key at all.
    run("anthropic:claude-3-5-haiku-20241022",
        {json{{"role", "system"}, {"content", ""}}, json{{"role", "user"}, {"content", "q"}}});
    EXPECT_EQ(anthropic.requests().back().body,
              R"({"max_tokens":4096,"messages":[{"content":"q","role":"user"}],"model":"claude-3-5-haiku-20241022","stream":true})");
}

TEST_F(CloudStreamTest, OpenAiStreamLinesAnyCutAndTheEndMarker) {
    const std::string body = openai_role_only() + ": commentaire\n\n" + openai_delta("") + openai_delta("caf\xC3\xA9 ") +
                             "data: pas du json\n\n" + "data:[DONE]\n\n" + openai_delta("\xF0\x9F\x98\x80", true) +
                             openai_usage_only() + "data: {\"choices\":[{\"delta\":{\"content\":null}}]}\n\n" +
                             openai_done() + openai_delta("après la fin");
    const std::vector<std::string> expected = {"", "café ", "😀"};
    const std::size_t in_e = body.find("\xC3\xA9") + 1;
    const std::size_t in_emoji = body.find("\xF0\x9F") + 2;
    const std::size_t in_prefix = body.find("data: {\"id\"") + 3;
    const std::vector<std::vector<std::string>> cuts = {
        {body}, split_at(body, {in_prefix, in_e, in_emoji}), split_every(body, 1), split_every(body, 7)};
    for (const auto& pieces : cuts) {
        openai.script({.stream = pieces});
        const auto r = run("openai:gpt-4o");
        ASSERT_TRUE(r.result.has_value()) << r.result.error();
        EXPECT_EQ(r.pieces, expected) << pieces.size() << " pieces";
    }
}

TEST_F(CloudStreamTest, AnthropicEventsOnlyTextDeltasCount) {
    const std::string body =
        anthropic_event("message_start", R"({"type":"message_start","message":{"id":"m"}})") +
        anthropic_event("ping", R"({"type":"ping"})") + anthropic_text_delta("Bon") +
        anthropic_text_delta("jour \xC3\xA9", true) + ": commentaire\n\n" + "data: pas du json\n\n" +
        anthropic_text_delta("") + anthropic_event("message_stop", R"({"type":"message_stop"})") +
        "data: {\"type\":\"content_block_delta\",\"delta\":{\"text\":\"sans fin\"}}\n";
    const std::size_t in_e = body.find("\xC3\xA9") + 1;
    for (const auto& pieces : {std::vector<std::string>{body}, split_at(body, {in_e}), split_every(body, 1)}) {
        anthropic.script({.stream = pieces});
        const auto r = run("anthropic:claude-3-5-sonnet-20241022");
        // An event never closed by a blank line is dropped.
        ASSERT_TRUE(r.result.has_value()) << r.result.error();
        EXPECT_EQ(r.pieces, (std::vector<std::string>{"Bon", "jour é", ""})) << pieces.size() << " pieces";
    }
}

// An answer the provider breaks off inside a successful stream is a failure
// with the provider's text, never a finished answer; so is a line past the cap.
TEST_F(CloudStreamTest, AnErrorInsideASuccessfulStreamFailsTheStream) {
    const std::string huge_line = "data: " + std::string((std::size_t{16} << 20) + 1, 'x');
    auto pieces_of = [](const std::string& body) { return split_every(body, 1 << 20); };
    const std::string too_long(providers::stream_line_too_long_text);
    struct Case {
        const char* label;
        std::string model;  // "local": the local compatible stream of the cloud road
        std::vector<std::string> body;
        std::string error;
    };
    const std::vector<Case> cases = {
        {"OpenAI error chunk", "openai:gpt-4o",
         {openai_delta("Bon"), "data: {\"error\":{\"message\":\"Rate limit reached\",\"type\":\"requests\"}}\n\n",
          openai_delta("jamais"), openai_done()},
         "Rate limit reached"},
        {"Anthropic error event", "anthropic:claude-3-5-sonnet-20241022",
         {anthropic_text_delta("Bon"),
          anthropic_event("error", R"({"type":"error","error":{"type":"overloaded_error","message":"Overloaded"}})"),
          anthropic_text_delta("jamais")},
         "Overloaded"},
        {"local error line", "local",
         {openai_delta("Bon"), "data: {\"error\":{\"message\":\"model runner has unexpectedly stopped\"}}\n\n",
          openai_delta("jamais"), openai_done()},
         "model runner has unexpectedly stopped"},
        {"OpenAI line past 16 MiB", "openai:gpt-4o", [&] {
             auto b = pieces_of(huge_line);
             b.insert(b.begin(), openai_delta("Bon"));
             return b;
         }(), too_long},
        {"Anthropic line past 16 MiB", "anthropic:claude-3-5-sonnet-20241022", [&] {
             auto b = pieces_of(huge_line);
             b.insert(b.begin(), anthropic_text_delta("Bon"));
             return b;
         }(), too_long},
        {"local line past 16 MiB", "local", [&] {
             auto b = pieces_of(huge_line);
             b.insert(b.begin(), openai_delta("Bon"));
             return b;
         }(), too_long},
    };
    FakeModelServer server;
    auto rt = local_model_runtime(server.url(), {"llama3.2"});
    local = [&](std::string_view m, const std::vector<json>& msgs) { return ollama::ollama_chat_stream(*rt, m, msgs); };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        std::string model = c.model;
        if (model == "local") {
            model = "llama3.2";
            server.http().route("POST", "/v1/chat/completions", [body = c.body](const HttpRequest&) {
                HttpReply h;
                h.headers = {{"Content-Type", "text/event-stream"}};
                h.chunks = body;
                return h;
            });
        } else if (model.starts_with("openai:")) {
            openai.script({.stream = c.body});
        } else {
            anthropic.script({.stream = c.body});
        }
        const auto r = run(model);
        ASSERT_FALSE(r.result.has_value());
        EXPECT_EQ(r.result.error(), c.error);
        EXPECT_EQ(r.pieces, std::vector<std::string>{"Bon"});
    }
}

TEST_F(CloudStreamTest, AnErrorBodyIsReadToItsFirst64KiB) {
    const std::string body(1 << 20, 'e');
    openai.script({.status = 500, .body = body});
    const auto r = run("openai:gpt-4o");
    ASSERT_FALSE(r.result.has_value());
    EXPECT_EQ(r.result.error(), "OpenAI a renvoyé une erreur (500 Internal Server Error) : " + body.substr(0, 64 * 1024) + "…");
}

TEST_F(CloudStreamTest, ChecksBeforeAnyNetworkCall) {
    struct Case {
        const char* name;
        std::string model;
        bool settings_ok, openai_on, has_key;
        std::optional<std::string> key_error;
        std::string expected;
    };
    const Case cases[] = {
        {"no key openai", "openai:gpt-4o", true, true, false, {},
         "Aucune clé API configurée pour « openai ». Ajoutez-la dans l'app Host."},
        {"no key anthropic", "anthropic:claude-3-5-haiku-20241022", true, true, false, {},
         "Aucune clé API configurée pour « anthropic ». Ajoutez-la dans l'app Host."},
        {"provider off", "openai:gpt-4o", true, false, true, {},
         "Le fournisseur « openai » est désactivé dans les paramètres Host."},
        {"settings unreadable", "anthropic:claude-3-5-haiku-20241022", false, true, true, {},
         "Le fournisseur « anthropic » est désactivé dans les paramètres Host."},
        {"key store error", "openai:gpt-4o", true, true, true, "Trousseau verrouillé", "Trousseau verrouillé"},
    };
    for (const auto& c : cases) {
        settings_ok = c.settings_ok;
        openai_on = c.openai_on;
        key = c.has_key ? std::optional<std::string>("k") : std::nullopt;
        key_error = c.key_error;
        const auto r = run(c.model);
        ASSERT_FALSE(r.result.has_value()) << c.name;
        EXPECT_EQ(r.result.error(), c.expected) << c.name;
        EXPECT_TRUE(r.pieces.empty()) << c.name;
    }
    EXPECT_EQ(openai.count() + anthropic.count(), 0u);
}

TEST_F(CloudStreamTest, StatusAndTransportFailures) {
    openai.script({.status = 401, .body = R"({"error":{"message":"Incorrect API key"}})", .content_type = "application/json"});
    auto r = run("openai:gpt-4o");
    ASSERT_FALSE(r.result.has_value());
    EXPECT_EQ(r.result.error(), R"(OpenAI a renvoyé une erreur (401 Unauthorized) : {"error":{"message":"Incorrect API key"}})");

    anthropic.script({.status = 529, .body = "surchargé", .content_type = "text/plain"});
    r = run("anthropic:claude-3-5-haiku-20241022");
    ASSERT_FALSE(r.result.has_value());
    EXPECT_EQ(r.result.error(), "Anthropic a renvoyé une erreur (529 <unknown status code>) : surchargé");

    // A connection dropped mid-body: the pieces before stay, the client's own text ends it.
    openai.script({.stream = {openai_delta("début"), openai_delta("fin")}, .drop_after_pieces = 1});
    r = run("openai:gpt-4o");
    ASSERT_FALSE(r.result.has_value());
    EXPECT_EQ(r.pieces, (std::vector<std::string>{"début"}));
    EXPECT_TRUE(r.result.error().starts_with("Réponse incomplète")) << r.result.error();

    // A stall before the head runs into the exchange limit.
    // The limit stays well above what a loaded machine takes to send the
    // first piece, the stalls well above the limit.
    timeout = 1000ms;
    openai.script({.stream = {openai_done()}, .head_delay = 10000ms});
    r = run("openai:gpt-4o");
    ASSERT_FALSE(r.result.has_value());
    EXPECT_EQ(r.result.error(), "L'API OpenAI met trop de temps à répondre.");
    EXPECT_EQ(r.result.error().kind(), ErrorKind::timed_out);
    anthropic.script({.stream = {anthropic_stream({"x"})}, .head_delay = 10000ms});
    r = run("anthropic:claude-3-5-haiku-20241022");
    ASSERT_FALSE(r.result.has_value());
    EXPECT_TRUE(r.result.error().starts_with("Délai d'attente dépassé : POST http://127.0.0.1:")) << r.result.error();

    // A stall mid-body: the limit of the whole exchange, worded by the client.
    openai.script({.stream = {openai_delta("a"), openai_done()}, .stalls = {{1, 10000ms}}});
    r = run("openai:gpt-4o");
    ASSERT_FALSE(r.result.has_value());
    EXPECT_EQ(r.pieces, (std::vector<std::string>{"a"}));
    EXPECT_TRUE(r.result.error().starts_with("Délai d'attente dépassé")) << r.result.error();
    timeout = 600000ms;

    // Nobody listening.
    openai.stop();
    anthropic.stop();
    r = run("openai:gpt-4o");
    ASSERT_FALSE(r.result.has_value());
    EXPECT_EQ(r.result.error(), "Impossible de joindre l'API OpenAI. Vérifiez votre connexion.");
    EXPECT_EQ(r.result.error().kind(), ErrorKind::unreachable);
    r = run("anthropic:claude-3-5-haiku-20241022");
    ASSERT_FALSE(r.result.has_value());
    EXPECT_TRUE(r.result.error().starts_with("Connexion impossible : POST http://127.0.0.1:")) << r.result.error();
    EXPECT_EQ(r.result.error().kind(), ErrorKind::unreachable);
}

TEST_F(CloudStreamTest, PlainHttpIsRefusedExceptOnLoopback) {
    EXPECT_TRUE(providers::is_allowed_provider_url("https://api.openai.com"));
    EXPECT_TRUE(providers::is_allowed_provider_url("HTTPS://api.anthropic.com"));
    EXPECT_TRUE(providers::is_allowed_provider_url("http://127.0.0.1:8080"));
    EXPECT_TRUE(providers::is_allowed_provider_url("http://localhost/"));
    EXPECT_TRUE(providers::is_allowed_provider_url("http://[::1]:9"));
    for (const char* url : {"http://api.openai.com", "http://127.0.0.1.evil.example", "http://localhost.example",
                            "ftp://127.0.0.1", "api.openai.com"})
        EXPECT_FALSE(providers::is_allowed_provider_url(url)) << url;

    auto s = services();
    s.openai_base_url = "http://api.openai.com";
    const auto r = run("openai:gpt-4o", {json{{"role", "user"}, {"content", "x"}}}, s);
    ASSERT_FALSE(r.result.has_value());
    EXPECT_EQ(r.result.error(), "Adresse refusée pour « openai » : seule une adresse https est admise.");
}

TEST_F(CloudStreamTest, CancelMidAnswerEndsWithSuccessAndKeepsThePiecesBefore) {
    openai.script({.stream = {openai_delta("un"), openai_delta("deux"), openai_done()}, .stalls = {{1, 150ms}}});
    auto [tx, rx] = providers::make_text_channel();
    Status result;
    auto s = services();
    std::thread task([&, tx = std::move(tx)]() mutable {
        result = providers::stream_cloud_chat(s, "openai:gpt-4o", {json{{"role", "user"}, {"content", "x"}}},
                                              std::move(tx), cancel);
    });
    std::vector<std::string> pieces;
    auto first = rx.recv();
    ASSERT_TRUE(first.has_value());
    pieces.push_back(*first);
    cancel = true;
    while (auto p = rx.recv()) pieces.push_back(*p);
    task.join();
    ASSERT_TRUE(result.has_value()) << result.error();
    EXPECT_EQ(pieces, (std::vector<std::string>{"un"}));
}

TEST_F(CloudStreamTest, IdWithoutCloudNameGoesToTheLocalServer) {
    FakeModelServer server;
    server.set_reply_pieces({"lo", "cal"});
    auto rt = local_model_runtime(server.url(), {"openai:"});
    local = [&](std::string_view m, const std::vector<json>& msgs) { return ollama::ollama_chat_stream(*rt, m, msgs); };
    openai_on = false;  // no provider check on this road
    const auto r = run("openai:");
    ASSERT_TRUE(r.result.has_value()) << r.result.error();
    EXPECT_EQ(r.answer(), "local");
    EXPECT_EQ(openai.count(), 0u);
    ASSERT_EQ(server.count("/v1/chat/completions"), 1u);
    EXPECT_NE(server.requests().back().body.find(R"("model":"openai:")"), std::string::npos);
}

}  // namespace
}  // namespace tolvaranix::testing

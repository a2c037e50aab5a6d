#include "providers/local_stream.hpp"
#include "providers/stream_lines.hpp"

#include <gtest/gtest.h>

#include "providers/stream_lines.hpp"
#include "support/fake_cloud_server.hpp"
#include "support/fake_model_server.hpp"
#include "support/local_model_runtime.hpp"

namespace tolvaranix::testing {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

class LocalStreamTest : public ::testing::Test {
protected:
    FakeModelServer server;
    std::unique_ptr<ollama::OllamaRuntime> rt;
    local_metrics::MetricsRecorder metrics{{[] { return std::chrono::steady_clock::now(); },
                                            [] { return std::string("2026-12-15T10:00:00+00:00"); },
                                            [] { return std::pair{16.0, 8.0}; }, [] {}}};
    std::atomic<bool> cancel{false};
    std::vector<std::string> events;  // "delta:…", "thinking:…", "finish:…"
    std::function<void()> on_delta;
    const std::vector<json> hello{json{{"role", "user"}, {"content", "Salut"}}};

    void SetUp() override { rt = runtime_with(server.url(), 600000ms); }

    static std::unique_ptr<ollama::OllamaRuntime> runtime_with(std::string url, std::chrono::milliseconds timeout) {
        return local_model_runtime(std::move(url), {"llama3.2:3b", "qwen3:8b"}, timeout);
    }

    void script(const std::string& path, std::vector<std::string> chunks, std::chrono::milliseconds pace = 0ms,
                std::vector<std::pair<std::size_t, std::chrono::milliseconds>> stalls = {}) {
        server.http().route("POST", path, [=](const HttpRequest&) {
            HttpReply r;
            r.headers = {{"Content-Type", "application/x-ndjson"}};
            r.chunks = chunks;
            r.chunk_delay = pace;
            r.chunk_stalls = stalls;
            return r;
        });
    }

    Status stream(std::string_view model, bool thinking) {
        providers::LocalAnswerOutput out;
        out.delta = [this](std::string_view t) {
            events.push_back("delta:" + std::string(t));
            if (on_delta) on_delta();
        };
        out.thinking = [this](std::string_view t) { events.push_back("thinking:" + std::string(t)); };
        out.finish = [this](std::string answer) -> Status {
            metrics.finish_request_metrics();
            events.push_back("finish:" + answer);
            return {};
        };
        return providers::stream_local_answer(*rt, metrics, cancel, model, hello, thinking, out);
    }
};

TEST_F(LocalStreamTest, PlainStreamAcrossCutsThenMetricsAtTheEnd) {
    const std::string body = "data: {\"choices\":[{\"delta\":{\"role\":\"assistant\",\"content\":\"\"}}]}\n\n" +
                             std::string("data: {\"choices\":[{\"delta\":{\"content\":\"caf\xC3\xA9\"}}]}\r\n\r\n") +
                             "data: pas du json\n\n" + "data:[DONE]\n\n" + ": ping\n\n" +
                             "data: {\"choices\":[{\"delta\":{\"content\":\" \xF0\x9F\x98\x80\"}}]}\n\n" +
                             "data: {\"choices\":[],\"usage\":{\"prompt_tokens\":7,\"completion_tokens\":3}}\n\n" +
                             "data: [DONE]\n\n" + "data: {\"choices\":[{\"delta\":{\"content\":\"jamais\"}}]}\n\n";
    const std::size_t in_e = body.find("\xC3\xA9") + 1;
    const std::size_t in_prefix = body.find("data: {", 10) + 2;
    const std::size_t in_emoji = body.find("\xF0\x9F") + 3;
    script("/v1/chat/completions", split_at(body, {in_prefix, in_e, in_emoji}), 5ms);

    ASSERT_TRUE(stream("llama3.2", false).has_value());
    EXPECT_EQ(events, (std::vector<std::string>{"delta:", "delta:café", "delta: 😀", "finish:café 😀"}));
    EXPECT_EQ(server.requests().back().body,
              R"({"keep_alive":"10m","messages":[{"content":"Salut","role":"user"}],"model":"llama3.2","stream":true})");
    const auto last = metrics.get_last_metrics();
    ASSERT_TRUE(last.has_value());
    EXPECT_EQ(last->model, "llama3.2");
    EXPECT_EQ(last->prompt_tokens, 7u);
    EXPECT_EQ(last->completion_tokens, 3u);
}

TEST_F(LocalStreamTest, ThinkingLinesSendReasoningFirstAndEndAtDone) {
    auto line = [](json message, bool done) { return json{{"message", message}, {"done", done}}.dump() + "\n"; };
    const std::string body = line({{"role", "assistant"}, {"thinking", "Je ré"}, {"content", ""}}, false) +
                             "   \r\n" + "pas du json\n" +
                             line({{"thinking", "fléchis"}, {"content", "Ré"}}, false) +
                             json{{"message", {{"content", "ponse"}}}, {"done", true}, {"eval_count", 4},
                                  {"prompt_eval_count", 9}, {"eval_duration", 1000000000}}.dump() +
                             "\n" + line({{"content", "après"}}, false);
    const std::size_t in_e = body.find("\xC3\xA9") + 1;
    script("/api/chat", split_at(body, {in_e}), 5ms);

    ASSERT_TRUE(stream("qwen3:8b", true).has_value());
    EXPECT_EQ(events, (std::vector<std::string>{"thinking:Je ré", "thinking:fléchis", "delta:Ré", "delta:ponse",
                                                "finish:Réponse"}));
    const auto log = server.requests();
    const auto& req = log.back();
    EXPECT_EQ(req.path, "/api/chat");
    EXPECT_EQ(req.body,
              R"({"keep_alive":"10m","messages":[{"content":"Salut","role":"user"}],"model":"qwen3:8b","stream":true,"think":true})");
    ASSERT_TRUE(metrics.get_last_metrics().has_value());
    EXPECT_EQ(metrics.get_last_metrics()->completion_tokens, 4u);
}

// A body that ends before its end marker is a cut answer: the pieces that
// came were sent, then the error; it is never finished (so never saved) as a
// whole one, and its metrics stay open.
TEST_F(LocalStreamTest, AStreamEndedBeforeItsMarkerIsAnErrorNeverAFinishedAnswer) {
    auto native = [](json message, bool done) { return json{{"message", message}, {"done", done}}.dump() + "\n"; };
    const std::string plain_piece = "data: {\"choices\":[{\"delta\":{\"content\":\"Bon\"}}]}\n\n";
    struct Case {
        const char* label;
        bool thinking;
        std::vector<std::string> body;
    };
    const std::vector<Case> cases = {
        {"compatible stream without [DONE]", false, {plain_piece}},
        {"compatible stream whose [DONE] has no line feed", false, {plain_piece, "data: [DONE]"}},
        {"native stream without a done line", true, {native({{"content", "Bon"}}, false)}},
        {"native stream whose done line has no line feed", true,
         {native({{"content", "Bon"}}, false), R"({"message":{"content":"jour"},"done":true})"}},
        {"native stream whose last line says done false", true,
         {native({{"content", "Bon"}}, false), native({{"content", ""}}, false)}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        events.clear();
        script(c.thinking ? "/api/chat" : "/v1/chat/completions", c.body);
        const auto r = stream(c.thinking ? "qwen3:8b" : "llama3.2:3b", c.thinking);
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error(), "Réponse incomplète : le serveur de modèles local a fermé le flux avant la fin de la "
                             "réponse. Réessayez votre question.");
        EXPECT_EQ(events, std::vector<std::string>{"delta:Bon"});
        EXPECT_FALSE(metrics.get_last_metrics().has_value());
    }
}

TEST_F(LocalStreamTest, ErrorsEndWithoutFinishing) {
    // Not installed: no request at all.
    auto r = stream("mistral", false);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(),
              "Le modèle « mistral » n'est pas installé sur ce PC. Téléchargez-le depuis le gestionnaire de modèles.");
    EXPECT_EQ(server.count("/v1/chat/completions"), 0u);

    server.set_behaviour("/v1/chat/completions", {.status = 404, .body = R"({"error":"model \"x\" not found"})"});
    r = stream("llama3.2:3b", false);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), R"(Ollama a renvoyé une erreur (404 Not Found) : {"error":"model \"x\" not found"})");

    rt = runtime_with(server.url(), 100ms);
    server.set_behaviour("/api/chat", {.header_delay = 1000ms});
    r = stream("qwen3:8b", true);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), "Ollama met trop de temps à répondre. Le modèle charge peut-être encore en mémoire.");

    rt = runtime_with("http://127.0.0.1:" + std::to_string(FakeModelServer::free_port()), 600000ms);
    r = stream("llama3.2:3b", false);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), "Impossible de joindre Ollama sur ce PC. Vérifiez qu'il est démarré.");

    // A body that breaks off: the pieces before were sent, then the error.
    rt = runtime_with(server.url(), 600000ms);
    server.http().route("POST", "/v1/chat/completions", [](const HttpRequest&) {
        HttpReply h;
        h.chunks = {"data: {\"choices\":[{\"delta\":{\"content\":\"a\"}}]}\n\n", "data: [DONE]\n\n"};
        h.drop_after_chunks = 1;
        return h;
    });
    r = stream("llama3.2:3b", false);
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().starts_with("Réponse incomplète")) << r.error();
    EXPECT_EQ(events, (std::vector<std::string>{"delta:a"}));
    EXPECT_FALSE(metrics.get_last_metrics().has_value());
}

// An error the server sends inside a successful stream, or a line past the
// cap, ends it with that text: the cut answer is never finished (nor saved).
TEST_F(LocalStreamTest, AnErrorInsideASuccessfulStreamIsNotFinished) {
    auto native = [](json message, bool done) { return json{{"message", message}, {"done", done}}.dump() + "\n"; };
    const std::string plain_piece = "data: {\"choices\":[{\"delta\":{\"content\":\"Bon\"}}]}\n\n";
    const std::string huge(std::size_t{16} << 20, 'x');
    struct Case {
        const char* label;
        bool thinking;
        std::vector<std::string> body;
        std::string error;
    };
    const std::vector<Case> cases = {
        {"compatible error line", false,
         {plain_piece, "data: {\"error\":{\"message\":\"model runner has unexpectedly stopped\"}}\n\n",
          "data: {\"choices\":[{\"delta\":{\"content\":\"jamais\"}}]}\n\n", "data: [DONE]\n\n"},
         "model runner has unexpectedly stopped"},
        {"native error line", true,
         {native({{"content", "Bon"}}, false), R"({"error":"an error was encountered while running the model"})" "\n",
          native({{"content", "jamais"}}, true)},
         "an error was encountered while running the model"},
        {"compatible line past 16 MiB", false,
         {plain_piece, "data: ", huge, "y\n\n", "data: [DONE]\n\n"},
         std::string(providers::stream_line_too_long_text)},
        {"native line past 16 MiB", true,
         {native({{"content", "Bon"}}, false), huge, "yy\n", native({{"content", "jamais"}}, true)},
         std::string(providers::stream_line_too_long_text)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        events.clear();
        script(c.thinking ? "/api/chat" : "/v1/chat/completions", c.body);
        const auto r = stream(c.thinking ? "qwen3:8b" : "llama3.2:3b", c.thinking);
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error(), c.error);
        EXPECT_EQ(events, std::vector<std::string>{"delta:Bon"});
    }
}

TEST_F(LocalStreamTest, CancelKeepsThePartialAnswer) {
    const std::string d1 = "data: {\"choices\":[{\"delta\":{\"content\":\"Bon\"}}]}\n\n";
    const std::string d2 = "data: {\"choices\":[{\"delta\":{\"content\":\"jour\"}}]}\n\n";
    script("/v1/chat/completions", {d1, d2, "data: [DONE]\n\n"}, 0ms, {{1, 100ms}});
    on_delta = [this] { cancel = true; };
    ASSERT_TRUE(stream("llama3.2:3b", false).has_value());
    EXPECT_EQ(events, (std::vector<std::string>{"delta:Bon", "finish:Bon"}));

    // Set before anything came (the model still loading): seen at the first chunk.
    events.clear();
    on_delta = nullptr;
    script("/api/chat", {R"({"message":{"content":"x"},"done":true})"
                         "\n"},
           50ms);
    ASSERT_TRUE(stream("qwen3:8b", true).has_value());
    EXPECT_EQ(events, (std::vector<std::string>{"finish:"}));
}

}  // namespace
}  // namespace tolvaranix::testing

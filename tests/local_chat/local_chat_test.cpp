/*
 * Runs the window's chat against a fake model server and compares the emitted events, the request
 * body and the metrics calls with what is expected. The fixture fills LocalChatServices with
 * closures over its own members, so a test changes behaviour by setting a member or the server's
 * reply before calling run_local_chat. A run starts the server, checks the model, adds excerpts
 * and the formats prompt, then turns each streamed line into an event. Some failures come back as
 * the return value and others as an event, and the tests keep the two apart.
 */
#include "local_chat/local_chat.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/nlohmann_json.hpp"

#include "ollama/runtime.hpp"
#include "support/fake_model_server.hpp"
#include "support/no_server_host.hpp"
#include "support/temp_dir.hpp"
#include "support/test_model_runtime.hpp"

namespace tolvaranix::local_chat {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// content is any JSON value, so a test can also send a message whose content is an array and not
// text.
json msg(const std::string& role, json content) { return {{"role", role}, {"content", std::move(content)}}; }

// The window's chat against the fake model server, its events recorded.
class LocalChatTest : public ::testing::Test {
protected:
    // Every closure captures this and reads the members when it is called, so a test may change
    // them between two runs.
    LocalChatTest() {
        models = testing::make_test_model_runtime(server.url(), fs::absolute(tmp.path()), {"llama3.2:3b"});

        s.start_ollama = [this]() -> Status {
            // An empty start_error means that the start succeeds.
            if (start_error.empty()) return {};
            return fail(start_error);
        };
        s.is_model_installed = [this](std::string_view m) { return models->is_model_installed(m); };
        s.chat_stream = [this](std::string_view m, const std::vector<json>& messages) {
            return ollama::ollama_chat_stream(*models, m, messages);
        };
        // Puts its prompt after the leading system messages: with excerpts in front it lands at
        // index 1, without them at index 0. The position in the sent body therefore shows whether
        // the excerpts were added first.
        s.ensure_output_formats_prompt = [](std::vector<json>& m) {
            std::size_t at = 0;
            while (at < m.size() && m[at].value("role", "") == "system") ++at;
            m.insert(m.begin() + static_cast<std::ptrdiff_t>(at), msg("system", "formats"));
        };
        s.retrieve_excerpts = [this](const std::vector<std::string>& ids,
                                     std::string_view q) -> Result<std::optional<std::string>> {
            // Recorded before the outcome is chosen, so failed and empty retrievals count as well.
            questions.emplace_back(q);
            // front() needs at least one id, so retrieval must not be called with an empty list of
            // bases.
            if (ids.front() == "broken") return fail("index indisponible");
            if (q.empty()) return std::optional<std::string>();
            return std::optional<std::string>("extraits");
        };
        s.begin_request_metrics = [this](std::string m) { metrics.push_back("begin " + m); };
        s.record_usage_metrics = [this](const json&) { ++recorded; };
        s.finish_request_metrics = [this] { metrics.push_back("finish"); };
        s.emit = [this](std::string_view event, std::string payload) {
            // The lock is still held while on_event runs, so a hook must not emit an event itself:
            // the mutex is not recursive and would deadlock.
            std::lock_guard lock(mutex);
            events.push_back(std::string(event) + " " + payload);
            if (on_event) on_event();
        };
    }

    // Reads the newest request only and needs at least one to have reached the server.
    std::vector<json> sent_messages() { return json::parse(server.requests().back().body)["messages"]; }

    testing::TempDir tmp;
    testing::FakeModelServer server;
    // Declared after tmp and server, from which it is built, so it is destroyed before them.
    std::unique_ptr<ollama::OllamaRuntime> models;
    LocalChatServices s;
    std::string start_error;
    std::vector<std::string> questions, metrics;
    int recorded = 0;
    std::mutex mutex;
    std::vector<std::string> events;
    std::function<void()> on_event;
};

TEST_F(LocalChatTest, StreamsThePiecesThenDoneWithExcerptsAndFormats) {
    std::vector<json> messages;
    // Four messages more than are kept: q0 to q3 are dropped, and q4 to q23 are sent.
    for (int i = 0; i < 24; ++i) messages.push_back(msg("user", "q" + std::to_string(i)));
    ASSERT_TRUE(run_local_chat("llama3.2:3b", messages, {"kb"}, s));
    // The empty first piece is passed on like any other, so empty content is not filtered out.
    EXPECT_EQ(events, (std::vector<std::string>{R"(local-chat-delta {"content":""})",
                                                R"(local-chat-delta {"content":"Bonjour"})",
                                                R"(local-chat-delta {"content":" !"})", "local-chat-done null"}));
    const auto sent = sent_messages();
    // 20 kept messages plus the excerpts and the formats prompt; the two additions do not count
    // against the 20.
    ASSERT_EQ(sent.size(), 22u);
    EXPECT_EQ(sent[0], msg("system", "extraits")) << "excerpts first, before the formats";
    EXPECT_EQ(sent[1], msg("system", "formats"));
    EXPECT_EQ(sent[2], msg("user", "q4")) << "the 20 newest messages";
    EXPECT_EQ(questions, std::vector<std::string>{"q23"});
    EXPECT_EQ(metrics, (std::vector<std::string>{"begin llama3.2:3b", "finish"}));
    EXPECT_GT(recorded, 0);
}

TEST_F(LocalChatTest, RetrievalOnlyWithBasesAndATextQuestion) {
    // The last user message holds an array, so the question is empty and the earlier "texte" is
    // not used in its place. Retrieval then finds nothing and the formats prompt comes first.
    ASSERT_TRUE(run_local_chat("llama3.2:3b", {msg("user", "texte"), msg("user", json::array())}, {"kb"}, s));
    EXPECT_EQ(questions, std::vector<std::string>{""}) << "only the last user message counts";
    EXPECT_EQ(sent_messages()[0], msg("system", "formats"));
    ASSERT_TRUE(run_local_chat("llama3.2:3b", {msg("user", "texte")}, {}, s));
    ASSERT_TRUE(run_local_chat("llama3.2:3b", {msg("user", "texte")}, {"broken"}, s));
    // Three runs but two questions: one from the first run and one from the run with the broken
    // base, which still sends its message.
    EXPECT_EQ(questions.size(), 2u) << "no bases: no retrieval";
    EXPECT_EQ(sent_messages().size(), 2u) << "a failed retrieval adds nothing";
}

TEST_F(LocalChatTest, AModelThatIsNotInstalledGetsOneErrorEvent) {
    // The call succeeds although the user gets an error: the event is the whole report, and no
    // chat request is sent.
    ASSERT_TRUE(run_local_chat("mistral", {msg("user", "x")}, {}, s));
    EXPECT_EQ(events, std::vector<std::string>{
                          R"(local-chat-error {"message":"Le modèle « mistral » n'est pas installé sur ce PC. Téléchargez-le depuis le gestionnaire de modèles."})"});
    EXPECT_EQ(server.count(ollama::kChatPath), 0u);

    events.clear();
    start_error = "Ollama ne démarre pas.";
    // A failed start is reported the other way round, through the return value and without an
    // event.
    auto failed = run_local_chat("llama3.2:3b", {msg("user", "x")}, {}, s);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(), "Ollama ne démarre pas.");
    EXPECT_TRUE(events.empty());
}

TEST_F(LocalChatTest, LinesOfTheStream) {
    struct Case {
        std::string body;
        std::vector<std::string> events;
    };
    // Has no line ending, so each case chooses its own: "\r\n", "\n" or none.
    const std::string a = R"(data: {"choices":[{"delta":{"content":"a"}}]})";
    // Pieces after [DONE] are ignored, and the space after "data:" is optional. Comments, invalid
    // JSON and deltas without content produce no event, and a stream that ends without [DONE]
    // still closes with "done".
    const std::vector<Case> cases{
        {a + "\r\ndata: [DONE]\ndata: {\"choices\":[{\"delta\":{\"content\":\"après\"}}]}\n",
         {R"(local-chat-delta {"content":"a"})", "local-chat-done null"}},
        {": commentaire\ndata: pas du json\n" + a + "\n", {R"(local-chat-delta {"content":"a"})", "local-chat-done null"}},
        {"data: {\"choices\":[{\"delta\":{\"role\":\"assistant\"}}]}\ndata:[DONE]\n", {"local-chat-done null"}},
        // Each invalid byte becomes one U+FFFD; the rest of the line stays.
        {"data: {\"choices\":[{\"delta\":{\"content\":\"caf\xC3 \xE2\x82\"}}]}\n",
         {"local-chat-delta {\"content\":\"caf\xEF\xBF\xBD \xEF\xBF\xBD\xEF\xBF\xBD\"}", "local-chat-done null"}},
        // A last line without its line feed is dropped.
        {a + "\n" + R"(data: {"choices":[{"delta":{"content":"b"}}]})",
         {R"(local-chat-delta {"content":"a"})", "local-chat-done null"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body);
        // Events pile up over the runs of one test, so they are cleared before each run.
        events.clear();
        server.set_behaviour(std::string(ollama::kChatPath), {.body = c.body});
        ASSERT_TRUE(run_local_chat("llama3.2:3b", {msg("user", "x")}, {}, s));
        EXPECT_EQ(events, c.events);
    }
    // An error line inside the answer: the error, no "done".
    server.set_behaviour(std::string(ollama::kChatPath),
                         {.body = a + "\n" + R"(data: {"error":{"message":"panne du modèle"}})" + "\n" + a + "\n"});
    events.clear();
    auto broken = run_local_chat("llama3.2:3b", {msg("user", "x")}, {}, s);
    ASSERT_FALSE(broken);
    EXPECT_EQ(broken.error(), "panne du modèle");
    // The same piece follows the error line in the body, so a single delta shows that reading
    // stopped at the error.
    EXPECT_EQ(events, std::vector<std::string>{R"(local-chat-delta {"content":"a"})"});

    server.set_behaviour(std::string(ollama::kChatPath), {.status = 500, .body = "panne"});
    events.clear();
    auto failed = run_local_chat("llama3.2:3b", {msg("user", "x")}, {}, s);
    ASSERT_FALSE(failed);
    // A result of 0 from rfind means the text starts with this prefix; the rest of the message is
    // left open.
    EXPECT_EQ(failed.error().rfind("Ollama a renvoyé une erreur (500", 0), 0u);
    EXPECT_TRUE(events.empty());
    // The newest metrics entry is still the "begin" of this run, so no "finish" came after it.
    EXPECT_EQ(metrics.back(), "begin llama3.2:3b") << "the metrics are not finished";
}

TEST_F(LocalChatTest, CancelStopsThePiecesAndStillSaysDone) {
    server.set_reply_pieces({"un", "deux", "trois"});
    // The hook fires at every event, the first being the empty piece, so none of the three words
    // gets through. It fires again at "done", and the next run clears that leftover cancel when it
    // starts.
    on_event = [] { cancel_local_chat(); };
    cancel_local_chat();  // a cancel before the start is wiped
    ASSERT_TRUE(run_local_chat("llama3.2:3b", {msg("user", "x")}, {}, s));
    EXPECT_EQ(events, (std::vector<std::string>{R"(local-chat-delta {"content":""})", "local-chat-done null"}));
}

// The host's chat on a PC without the model server: the message fails with
// the server's absence and nothing sets out to download it.
TEST(LocalChatOnHost, AMessageNeverInstallsTheServer) {
    testing::NoServerHost host;
    std::vector<std::string> seen;
    // Uses the services built for the real host, not the fixture's closures, so the start step
    // under test is the real one.
    const auto chat = LocalChatServices::for_host(
        [&seen](std::string_view event, std::string payload) { seen.push_back(std::string(event) + " " + payload); },
        *host.runtime);
    const auto sent = run_local_chat("llama3.2:3b", {msg("user", "bonjour")}, {}, chat);
    ASSERT_FALSE(sent);
    EXPECT_EQ(sent.error(), "Ollama non installé");
    EXPECT_FALSE(host.install_attempted());
    // As with any failed start, the error is only returned and the window receives no event.
    EXPECT_TRUE(seen.empty());
}

}  // namespace
}  // namespace tolvaranix::local_chat

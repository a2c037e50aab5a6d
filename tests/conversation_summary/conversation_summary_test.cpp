/*
 * Runs the history summary against a fake model server, with settings read from a temporary data
 * folder, so limits, model choice, request body and error texts pass through the real settings and
 * chat code. A test writes settings.json if it needs one, calls summarize_history on a made-up
 * dialogue, then compares the returned messages and the requests the server recorded. An empty
 * request list shows that a history went through without the model.
 */
#include "conversation_summary/conversation_summary.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

#include "lib/settings_store.hpp"
#include "ollama/chat.hpp"
#include "ollama/runtime.hpp"
#include "support/fake_model_server.hpp"
#include "support/temp_dir.hpp"

namespace tolvaranix::conversation_summary {
namespace {

using nlohmann::json;
using tolvaranix::testing::FakeModelServer;
using tolvaranix::testing::RouteBehaviour;

json msg(const std::string& role, const std::string& content) { return {{"role", role}, {"content", content}}; }

// Alternating user and assistant messages of `chars` characters each.
std::vector<json> dialogue(int n, std::size_t chars) {
    std::vector<json> out;
    for (int i = 0; i < n; ++i) {
        // The index in front keeps the texts distinct, so a wrongly shifted window fails the
        // comparison; resize then pads to the exact length, e.g. "3:" plus eight x for 10.
        std::string text = std::to_string(i) + ":";
        text.resize(chars, 'x');
        out.push_back(msg(i % 2 == 0 ? "user" : "assistant", text));
    }
    return out;
}

// Members are destroyed in reverse order, so services, whose chat function uses rt, goes before
// rt. XDG_DATA_HOME belongs to the whole process, hence the restoring destructor.
class SummaryTest : public ::testing::Test {
protected:
    SummaryTest() {
        // Copied at once, because setenv may invalidate the pointer from getenv; an empty optional
        // means the variable was not set and must be unset again.
        if (const char* old = std::getenv("XDG_DATA_HOME")) saved_xdg_ = old;
        ::setenv("XDG_DATA_HOME", (tmp.path() / "xdg").c_str(), 1);
        ollama::Environment env;
        env.base_url = server.url();
        rt = std::make_unique<ollama::OllamaRuntime>(env);
        rt->cache_ollama_status({.installed = true, .running = true, .models = {"llama3.2:3b", "resumeur:1b"}});
        services.load_settings = [] { return lib::load_host_settings(); };
        services.chat = [this](std::string_view model, const std::vector<json>& messages) {
            return ollama::ollama_chat(*rt, model, messages);
        };
        server.set_reply_pieces({"  Le résumé.  "});
    }
    ~SummaryTest() override {
        if (saved_xdg_) ::setenv("XDG_DATA_HOME", saved_xdg_->c_str(), 1);
        else ::unsetenv("XDG_DATA_HOME");
    }
    void settings(const std::string& text) {
        tolvaranix::testing::write_text(tmp.path() / "xdg" / "Tolvaranix" / "settings.json", text);
    }
    std::vector<json> chat_requests() const {
        std::vector<json> out;
        for (const auto& r : server.requests()) {
            if (r.path == "/v1/chat/completions") out.push_back(json::parse(r.body));
        }
        return out;
    }

    tolvaranix::testing::TempDir tmp;
    FakeModelServer server;
    std::unique_ptr<ollama::OllamaRuntime> rt;
    SummaryServices services;

private:
    std::optional<std::string> saved_xdg_;
};

TEST_F(SummaryTest, LimitsAreRaisedToTheirMinimums) {
    settings(R"({"chatTokenThreshold": 500, "chatRecentMessages": 0})");
    // Both values lie under their floor: 500 becomes 1000 and 0 becomes 4.
    EXPECT_EQ(summary_limits(services), (SummaryLimits{1000, 4}));
    settings(R"({"chatTokenThreshold": 7000, "chatRecentMessages": 5})");
    EXPECT_EQ(summary_limits(services), (SummaryLimits{7000, 5}));
    // A file that does not parse yields the defaults 6000 and 12, which the tests without a
    // settings file also count on.
    settings("{ pas du JSON");
    EXPECT_EQ(summary_limits(services), (SummaryLimits{6000, 12}));
}

TEST(EstimateTokens, CountsCharactersByFour) {
    // Division rounds down with a floor of 1: 0 and 7 characters both give 1, 8 give 2.
    EXPECT_EQ(estimate_tokens(std::vector<json>{msg("user", "")}), 1u);
    EXPECT_EQ(estimate_tokens(std::vector<json>{msg("user", "1234567")}), 1u);
    EXPECT_EQ(estimate_tokens(std::vector<json>{msg("user", "12345678")}), 2u);
    // Eight é take 16 bytes in UTF-8, so counting bytes would give 4.
    EXPECT_EQ(estimate_tokens(std::vector<json>{msg("user", "éééééééé")}), 2u);  // characters, not bytes
    // Content that is not a string adds nothing, not even the floor of 1.
    EXPECT_EQ(estimate_tokens(std::vector<json>{json{{"role", "user"}, {"content", json::array({"long texte"})}}}), 0u);
}

TEST_F(SummaryTest, OlderMessagesAreSummarisedAndTheRecentOnesKept) {
    // 20 messages of 2000 characters: 10 000 estimated tokens, 8 older and 12 kept.
    auto messages = dialogue(20, 2000);
    // With the two extra entries counted, 22 - 12 would leave 10 older messages; the expected 8
    // shows that neither the system nor the tool message takes part.
    messages.insert(messages.begin(), msg("system", "consigne"));
    messages.insert(messages.begin() + 3, json{{"role", "tool"}, {"content", "hors dialogue"}});
    auto out = summarize_history(messages, "llama3.2:3b", services);
    ASSERT_TRUE(out) << out.error();
    ASSERT_EQ(out->size(), 13u);
    EXPECT_EQ((*out)[0], msg("system", "[Résumé de la conversation précédente — 8 messages condensés]\n\nLe résumé."));
    const auto all = dialogue(20, 2000);
    EXPECT_EQ(std::vector<json>(out->begin() + 1, out->end()), std::vector<json>(all.begin() + 8, all.end()));

    const auto requests = chat_requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0]["model"], "llama3.2:3b");
    EXPECT_EQ(requests[0]["stream"], false);
    const auto& sent = requests[0]["messages"];
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0], msg("system", std::string(summary_system_prompt)));
    // The comparison above uses the constant itself, so this byte count is what notices a changed
    // prompt length.
    EXPECT_EQ(std::string(summary_system_prompt).size(), 256u);
    std::string transcript;
    for (int i = 0; i < 8; ++i) {
        if (i > 0) transcript += "\n\n";
        transcript += (i % 2 == 0 ? "Utilisateur: " : "Assistant: ") + all[static_cast<std::size_t>(i)]["content"].get<std::string>();
    }
    EXPECT_EQ(sent[1], msg("user", "Voici l'historique à résumer (8 messages) :\n\n" + transcript));
}

TEST_F(SummaryTest, ShortOrFewMessagesPassWithoutARequest) {
    // 10 messages of 3000 characters: 7500 tokens, but 10 is not more than 12.
    auto few = dialogue(10, 3000);
    few.insert(few.begin(), msg("system", "consigne"));
    auto out = summarize_history(few, "llama3.2:3b", services);
    ASSERT_TRUE(out) << out.error();
    EXPECT_EQ(*out, dialogue(10, 3000));  // the system message is dropped all the same

    // Here the count passes 12 but the size stays low: 30 messages of 10 characters are at most 75
    // tokens against 6000. Both limits must be exceeded for a summary.
    auto small = dialogue(30, 10);
    auto kept = summarize_history(small, "llama3.2:3b", services);
    ASSERT_TRUE(kept);
    EXPECT_EQ(*kept, small);

    auto none = summarize_history(std::vector<json>{msg("system", "x")}, "llama3.2:3b", services);
    ASSERT_TRUE(none);
    EXPECT_TRUE(none->empty());
    EXPECT_TRUE(chat_requests().empty());
}

TEST_F(SummaryTest, BlankOlderMessagesMakeNoRequest) {
    auto messages = dialogue(20, 2000);
    // U+3000 is a space outside ASCII, so the blank check has to know more than ASCII whitespace.
    for (int i = 0; i < 8; ++i) messages[static_cast<std::size_t>(i)]["content"] = i % 2 ? "  \n " : "\u3000";
    // Still above the threshold with the twelve kept messages alone.
    for (int i = 8; i < 20; ++i) messages[static_cast<std::size_t>(i)]["content"] = std::string(3000, 'y');
    auto out = summarize_history(messages, "llama3.2:3b", services);
    ASSERT_TRUE(out) << out.error();
    EXPECT_EQ(*out, messages);
    EXPECT_TRUE(chat_requests().empty());
}

TEST_F(SummaryTest, TheRoutingsSummaryModelIsUsedAsStored) {
    settings(R"({"modelRouting": {"summaryModel": "resumeur:1b"}})");
    EXPECT_EQ(pick_summary_model("llama3.2:3b", services), "resumeur:1b");
    settings(R"({"modelRouting": {"summaryModel": "  "}})");
    EXPECT_EQ(pick_summary_model("llama3.2:3b", services), "llama3.2:3b");
    // A stored name is used without a fallback: the chat call refuses it and the error is passed
    // on, rather than trying llama3.2:3b.
    settings(R"({"modelRouting": {"summaryModel": "openai:gpt-4o"}})");
    auto out = summarize_history(dialogue(20, 2000), "llama3.2:3b", services);
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error(),
              "Le modèle « openai:gpt-4o » n'est pas installé sur ce PC. Téléchargez-le depuis le gestionnaire de modèles.");
}

TEST_F(SummaryTest, ModelErrorsEndTheSummary) {
    const auto messages = dialogue(20, 2000);
    server.set_behaviour("/v1/chat/completions", RouteBehaviour{.status = 500, .body = "panne"});
    auto status = summarize_history(messages, "llama3.2:3b", services);
    ASSERT_FALSE(status);
    EXPECT_EQ(status.error(), "Ollama a renvoyé une erreur (500 Internal Server Error) : panne");

    // A blank reply is an error too, so the older messages are not exchanged for an empty summary.
    server.set_behaviour("/v1/chat/completions",
                         RouteBehaviour{.body = R"({"choices":[{"message":{"content":"  "}}]})"});
    auto empty = summarize_history(messages, "llama3.2:3b", services);
    ASSERT_FALSE(empty);
    EXPECT_EQ(empty.error(), "Réponse vide du modèle.");

    server.stop();
    auto down = summarize_history(messages, "llama3.2:3b", services);
    ASSERT_FALSE(down);
    EXPECT_EQ(down.error(), "Impossible de joindre Ollama sur ce PC. Vérifiez qu'il est démarré.");
}

}  // namespace
}  // namespace tolvaranix::conversation_summary

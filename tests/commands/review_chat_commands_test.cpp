// The review and local chat commands with the fake model server: a temp
// repository's unstaged edit and a pasted diff reviewed through the command,
// and the local chat's events.
#include <gtest/gtest.h>

#include "commands/served_fixture.hpp"

namespace tolvaranix::commands {
namespace {

using testing::Answer;
using testing::err;
using testing::Answer;
using testing::ok;
using testing::Answer;
namespace fs = std::filesystem;
using nlohmann::json;

// ServedFixture's constructor has already listed llama3.2:3b and nomic-embed-text:latest as
// installed, and the tests below lean on that list.
class ReviewChatCommands : public testing::ServedFixture {
protected:
    // Sent in two pieces, so the review test also shows that the streamed parts are joined
    // unchanged. A test may replace this reply before its call.
    ReviewChatCommands() { server.set_reply_pieces({"## Résumé", "\n\nRien à signaler."}); }

    // The bodies of the chat requests the server received.
    std::vector<std::string> chat_bodies() const {
        std::vector<std::string> out;
        // Link sync and indexing use the same server, so filtering by path keeps their requests
        // out of the counts the tests make.
        for (const auto& r : server.requests())
            if (r.path == "/v1/chat/completions") out.push_back(r.body);
        return out;
    }

    // One committed file of one line: replacing that line later gives a diff of exactly one line
    // removed and one added.
    fs::path committed_repo() {
        const fs::path repo = tmp.path() / "depot";
        fs::create_directories(repo);
        git(repo, {"init", "-q"});
        testing::write_text(repo / "app.py", "print('un')\n");
        git(repo, {"add", "app.py"});
        git(repo, {"commit", "-q", "-m", "premier"});
        return repo;
    }
};

TEST_F(ReviewChatCommands, AnUnstagedEditOfARepositoryIsReviewedByTheLocalModel) {
    const fs::path repo = committed_repo();
    // Written after the commit and never added, so the index still holds 'un' and the edit shows
    // up in the unstaged diff.
    testing::write_text(repo / "app.py", "print('deux')\n");
    json result = value("review_git_diff", {{"input", {{"repoPath", repo.string()}, {"diffMode", "unstaged"}}}});
    EXPECT_EQ(result["repoPath"], repo.string());
    EXPECT_EQ(result["diffStats"]["filesChanged"], 1);
    EXPECT_EQ(result["diffStats"]["linesAdded"], 1);
    EXPECT_EQ(result["diffStats"]["linesRemoved"], 1);
    EXPECT_EQ(result["filesTouched"], json::array({"app.py"}));
    EXPECT_EQ(result["aiReview"], "## Résumé\n\nRien à signaler.");
    // The call named no model; the installed chat model is expected here.
    EXPECT_EQ(result["model"], "llama3.2:3b");
    const auto bodies = chat_bodies();
    ASSERT_EQ(bodies.size(), 1u);
    // The leading + shows that the diff itself reached the model, not just the file's new text.
    EXPECT_NE(bodies[0].find("+print('deux')"), std::string::npos);
}

TEST_F(ReviewChatCommands, APastedDiffIsReviewedWithoutARepository) {
    // The added line assigns a quoted password, which gives the securityFindings check below
    // something to find.
    const std::string diff =
        "diff --git a/config.js b/config.js\n--- a/config.js\n+++ b/config.js\n@@ -1 +1 @@\n"
        "-const debug = false;\n+const password = \"correct-horse-battery\";\n";
    json result = value("review_git_diff", {{"input", {{"diff", diff}, {"model", "llama3.2:3b"}}}});
    EXPECT_TRUE(result["repoPath"].is_null());
    EXPECT_EQ(result["filesTouched"], json::array({"config.js"}));
    EXPECT_FALSE(result["securityFindings"].empty());
    // Answered in the record's own key order.
    const Answer raw = call("review_git_diff", {{"input", {{"diff", diff}}}});
    ASSERT_TRUE(raw.ok);
    // nlohmann::json sorts object keys, so a parsed result would put diffStats before repoPath;
    // the order can be checked on the raw text alone.
    EXPECT_TRUE(raw.text.starts_with(R"({"repoPath":null,"diffStats":)")) << raw.text;
}

TEST_F(ReviewChatCommands, ReviewsWithoutADiffOrWithABadInputAreRefusedBeforeTheModel) {
    const fs::path repo = committed_repo();
    EXPECT_EQ(call("review_git_diff", {{"input", json::object()}}),
              err("Fournissez un diff collé ou un dépôt lié (repoPath / linkId)."));
    // Nothing was edited since the commit, so the repository is valid but its unstaged diff is
    // empty.
    EXPECT_EQ(call("review_git_diff", {{"input", {{"repoPath", repo.string()}, {"diffMode", "unstaged"}}}}),
              err("Le diff est vide — rien à reviewer."));
    // Leaving out the input key fails while the arguments are read, with another message than the
    // empty object above.
    EXPECT_EQ(call("review_git_diff"),
              err(R"(invalid args `input` for command `"review_git_diff"`: command "review_git_diff" missing required key input)"));
    EXPECT_FALSE(call("review_git_diff", {{"input", "diff"}}).ok);
    // Covers the four refused calls above together, since they share one server.
    EXPECT_TRUE(chat_bodies().empty());
}

TEST_F(ReviewChatCommands, ALocalChatStreamsItsAnswerAsEventsAndAnswersNull) {
    server.set_reply_pieces({"Bonjour", " à vous"});
    const json messages = json::array({{{"role", "user"}, {"content", "Salut"}}});
    // The answer itself is null; the text travels as events. They are read below without waiting,
    // so the command must emit them before it answers.
    EXPECT_EQ(call_in_window("local_chat", {{"model", "llama3.2:3b"}, {"messages", messages}, {"contextIds", json::array()}}),
              ok("null"));
    std::string answer;
    // Joining the deltas leaves their number open; the space that starts the second piece must
    // survive.
    for (const auto& p : app->payloads("local-chat-delta")) answer += json::parse(p)["content"].get<std::string>();
    EXPECT_EQ(answer, "Bonjour à vous");
    EXPECT_EQ(app->payloads("local-chat-done"), std::vector<std::string>{"null"});
    EXPECT_TRUE(app->payloads("local-chat-error").empty());
}

TEST_F(ReviewChatCommands, ALocalChatDrawsExcerptsFromTheChosenBases) {
    const fs::path folder = tmp.path() / "docs";
    testing::write_text(folder / "horaires.txt", "La piscine ouvre à sept heures trente.");
    const std::string base = new_base();
    // No wait follows before the chat, so the test relies on the folder being indexed by the time
    // excerpts are looked up.
    ASSERT_TRUE(call("link_context_folder", {{"kbId", base}, {"path", folder.string()}, {"recursive", true}}).ok);
    const json messages = json::array({{{"role", "user"}, {"content", "Quand ouvre la piscine ?"}}});
    EXPECT_EQ(call_in_window("local_chat", {{"model", "llama3.2:3b"}, {"messages", messages}, {"contextIds", {base}}}),
              ok("null"));
    const auto bodies = chat_bodies();
    ASSERT_EQ(bodies.size(), 1u);
    // The question does not contain these words, so they can only have come from the linked file.
    EXPECT_NE(bodies[0].find("sept heures trente"), std::string::npos) << bodies[0];
}

TEST_F(ReviewChatCommands, ALocalChatWithAModelThatIsNotInstalledSaysSoOnce) {
    const json messages = json::array({{{"role", "user"}, {"content", "Salut"}}});
    EXPECT_EQ(call_in_window("local_chat", {{"model", "mistral:7b"}, {"messages", messages}, {"contextIds", json::array()}}),
              ok("null"));
    // Comparing the whole list also fails on a repeated error event.
    EXPECT_EQ(app->messages("local-chat-error"),
              std::vector<std::string>{"Le modèle « mistral:7b » n'est pas installé sur ce PC. Téléchargez-le depuis le "
                                       "gestionnaire de modèles."});
    EXPECT_TRUE(app->payloads("local-chat-delta").empty());
    EXPECT_TRUE(app->payloads("local-chat-done").empty());
    EXPECT_TRUE(chat_bodies().empty());
    // A missing argument is refused in the command's own answer, unlike the absent model, which is
    // reported by an event after an ok answer.
    EXPECT_EQ(call("local_chat", {{"model", "llama3.2:3b"}, {"contextIds", json::array()}}),
              err(R"(invalid args `messages` for command `"local_chat"`: command "local_chat" missing required key messages)"));
}

}  // namespace
}  // namespace tolvaranix::commands

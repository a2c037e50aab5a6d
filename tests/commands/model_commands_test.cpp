// The window's model commands against the fake model server and the fake
// "ollama" program: list pulls in order with their announcements, the first
// failure ending the list, the embedding model check, the status cache.
#include <gtest/gtest.h>

#include "commands/served_fixture.hpp"

namespace tolvaranix::commands {
namespace {

using testing::Answer;
using testing::err;
using testing::Answer;
using testing::ok;
using testing::Answer;

class ModelCommands : public testing::ServedFixture {
protected:
    ModelCommands() { install_fake_program({"llama3.2:3b"}); }
};

// Builds the exact text of the event, so key order, the nulls and 0.0 are all compared. For (1, 2,
// "m") the message reads "Modèle 1 sur 2 : m", with modelIndex 1 and modelCount 2. Doubled braces
// are fmt's escape for a literal one.
std::string announcement(int index, int count, const std::string& model) {
    return fmt::format(
        R"({{"phase":"model_pull","message":"Modèle {} sur {} : {}","percent":0.0,"bytesDownloaded":null,)"
        R"("bytesTotal":null,"currentModel":"{}","modelIndex":{},"modelCount":{}}})",
        index, count, model, model, index, count);
}

TEST_F(ModelCommands, PullModelsAnnouncesEachModelOnlyAfterThePreviousPullSucceeded) {
    EXPECT_EQ(call_in_window("pull_models", {{"models", {"llama3.2:3b", "nomic-embed-text"}}}), ok("null"));
    // The first model is already installed and is pulled all the same: the list is not filtered by
    // what is present.
    EXPECT_EQ(program_runs(), (std::vector<std::string>{"pull llama3.2:3b", "pull nomic-embed-text"}));
    const auto progress = app->payloads("ollama-progress");
    // Three messages for each of the two models, so the announcements are at 0 and 3.
    ASSERT_EQ(progress.size(), 6u);
    EXPECT_EQ(progress[0], announcement(1, 2, "llama3.2:3b"));
    EXPECT_EQ(app->messages("ollama-progress"),
              (std::vector<std::string>{"Modèle 1 sur 2 : llama3.2:3b", "Préparation du modèle llama3.2:3b…",
                                        "Modèle llama3.2:3b prêt !", "Modèle 2 sur 2 : nomic-embed-text",
                                        "Préparation du modèle nomic-embed-text…", "Modèle nomic-embed-text prêt !"}));
    EXPECT_EQ(progress[3], announcement(2, 2, "nomic-embed-text"));
}

TEST_F(ModelCommands, PullModelsStopsAtTheFirstFailure) {
    control_file("pull_exit", "1");
    EXPECT_EQ(call_in_window("pull_models", {{"models", {"mistral:7b", "nomic-embed-text"}}}),
              err("Échec du téléchargement du modèle mistral:7b"));
    EXPECT_EQ(program_runs(), std::vector<std::string>{"pull mistral:7b"});
    // No "prêt" message follows the failed pull, and the second model is not even announced.
    EXPECT_EQ(app->messages("ollama-progress"),
              (std::vector<std::string>{"Modèle 1 sur 2 : mistral:7b", "Préparation du modèle mistral:7b…"}));
}

TEST_F(ModelCommands, PullModelsRefusesANameThatWouldBeAnOptionAndGoesNoFurther) {
    // The program would read a name starting with dashes as an option, so it is refused before the
    // program runs. The announcement has already gone out by then, and the valid second name is
    // not tried.
    const Answer a = call_in_window("pull_models", {{"models", {"--insecure", "llama3.2:3b"}}});
    EXPECT_FALSE(a.ok);
    EXPECT_TRUE(a.text.starts_with("Nom de modèle refusé")) << a.text;
    EXPECT_TRUE(program_runs().empty());
    EXPECT_EQ(app->messages("ollama-progress"), std::vector<std::string>{"Modèle 1 sur 2 : --insecure"});
}

TEST_F(ModelCommands, PullModelsWithAnEmptyListAnswersNullAndEmitsNothing) {
    EXPECT_EQ(call_in_window("pull_models", {{"models", nlohmann::json::array()}}), ok("null"));
    // With nothing to pull there is no closing message either, so the window cannot count on
    // hearing one.
    EXPECT_TRUE(app->payloads("ollama-progress").empty());
    EXPECT_TRUE(program_runs().empty());
}

TEST_F(ModelCommands, PullModelPullsAgainAnInstalledModelAndPassesItsFailureOn) {
    EXPECT_EQ(call_in_window("pull_model", {{"model", "llama3.2:3b"}}), ok("null"));
    // Set after the first pull, which therefore succeeds; only the second one meets the failing
    // exit code.
    control_file("pull_exit", "1");
    EXPECT_EQ(call_in_window("pull_model", {{"model", "qwen2.5:7b"}}), err("Échec du téléchargement du modèle qwen2.5:7b"));
    EXPECT_EQ(program_runs(), (std::vector<std::string>{"pull llama3.2:3b", "pull qwen2.5:7b"}));
    // A number in place of the name is refused as a bad argument.
    EXPECT_EQ(call("pull_model", {{"model", 3}}).ok, false);
}

TEST_F(ModelCommands, EnsureEmbeddingModelPullsOnlyWithoutTheModelOrOneOfItsTags) {
    use_models({"nomic-embed-text:v1.5"}, true);
    // Any tag will do: "nomic-embed-text:v1.5" is the wanted name followed by a colon. The longer
    // name below has a dash at that place, so a plain prefix test would wrongly skip the pull.
    EXPECT_EQ(call_in_window("ensure_embedding_model"), ok("null"));
    EXPECT_TRUE(program_runs().empty());

    // A longer name that merely begins like it is another model.
    use_models({"nomic-embed-text-long"}, true);
    EXPECT_EQ(call_in_window("ensure_embedding_model"), ok("null"));
    EXPECT_EQ(program_runs(), std::vector<std::string>{"pull nomic-embed-text"});
}

TEST_F(ModelCommands, CheckOllamaAnswersAFreshCachedStatusWithoutAskingTheServer) {
    use_models({"llama3.2:3b", "nomic-embed-text:latest"}, true);
    EXPECT_EQ(call("check_ollama"), ok(R"({"installed":true,"running":true,"models":["llama3.2:3b","nomic-embed-text:latest"]})"));
    // No request for the model list reached the server, so the answer came from the status already
    // held.
    EXPECT_EQ(server.count("/api/tags"), 0u);
}

TEST_F(ModelCommands, EnsureOllamaRunningAnswersNullForAServerThatAnswers) {
    EXPECT_EQ(call_in_window("ensure_ollama_running"), ok("null"));
    // The program is installed here, so an empty list of runs means it was not needed, not that it
    // was missing.
    EXPECT_TRUE(program_runs().empty());
}

}  // namespace
}  // namespace tolvaranix::commands

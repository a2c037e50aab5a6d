// Lanes by cost: the window commands that only check and queue a job answer
// while every long slot is held by model downloads of the fake "ollama"
// program; a download of the embedding model that the window asks for is run
// once on the long lane, the calls that find it running answered when it
// ends, and a sync never waits for it.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <future>

#include "commands/served_fixture.hpp"

namespace tolvaranix::commands {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testing::Answer;

class CommandLanes : public testing::ServedFixture {
protected:
    // Every download waits for the test's release (at most 120 s).
    void use_program(std::vector<std::string> installed) {
        install_fake_program(std::move(installed));
        control_file("pull_script", "wait release\n");
    }
    ~CommandLanes() override {
        if (!fake_control.empty()) release();
    }
    void release() { control_file("release", "1"); }

    std::future<Answer> post(std::string name, nlohmann::json args = nlohmann::json::object()) {
        auto promise = std::make_shared<std::promise<Answer>>();
        auto future = promise->get_future();
        dispatcher->dispatch(platform::Invocation{std::move(name), std::move(args), {}, app},
                             platform::Responder([promise](bool ok, std::string text) {
                                 promise->set_value(Answer{ok, std::move(text)});
                             }));
        return future;
    }
    std::size_t runs_of(const std::string& args) const {
        const auto runs = program_runs();
        return static_cast<std::size_t>(std::count(runs.begin(), runs.end(), args));
    }
};

bool answered_within(std::future<Answer>& f, std::chrono::milliseconds within = 0ms) {
    return f.wait_for(within) == std::future_status::ready;
}

// Four held downloads fill every long slot; the three commands answer within
// their own cost (a store check, a model list read, a job queued), well
// inside the hold, and the downloads are still held after them.
TEST_F(CommandLanes, QueueingCommandsAnswerWhileEveryLongSlotIsHeld) {
    use_program({"llama3.2:3b", "nomic-embed-text:latest"});
    std::vector<std::future<Answer>> pulls;
    for (int i = 0; i < 4; ++i) pulls.push_back(post("pull_model", {{"model", "llama3.2:3b"}}));
    ASSERT_TRUE(testing::wait_until_true([&] { return runs_of("pull llama3.2:3b") == 4; }, 30s))
        << runs_of("pull llama3.2:3b") << " téléchargement(s) lancé(s)";

    struct Case {
        std::string command;
        nlohmann::json args;
        bool job;  // answered with a job id, else null
    };
    const std::vector<Case> cases = {
        {"sync_context_link", {{"linkId", "lien-inconnu"}}, true},
        {"sync_all_context_links", nlohmann::json::object(), true},
        {"ensure_embedding_model", nlohmann::json::object(), false},
    };
    for (const Case& c : cases) {
        const auto started = Clock::now();
        auto answer = post(c.command, c.args);
        // Held behind the downloads they would wait for the release.
        ASSERT_TRUE(answered_within(answer, 15s)) << c.command;
        const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started);
        const Answer a = answer.get();
        ASSERT_TRUE(a.ok) << c.command << " : " << a.text;
        if (c.job)
            EXPECT_TRUE(nlohmann::json::parse(a.text).is_string()) << c.command << " : " << a.text;
        else
            EXPECT_EQ(a.text, "null");
        std::printf("%s : réponse en %lld ms, les quatre téléchargements tenus\n", c.command.c_str(),
                    static_cast<long long>(took.count()));
    }
    for (auto& p : pulls) EXPECT_FALSE(answered_within(p)) << "un téléchargement a répondu avant sa libération";
    EXPECT_EQ(runs_of("pull nomic-embed-text"), 0u);

    release();
    for (auto& p : pulls) {
        ASSERT_TRUE(answered_within(p, 60s));
        EXPECT_EQ(p.get(), testing::ok("null"));
    }
}

// Without the embedding model: the first call downloads it on the long
// lane, and a call that finds that download running joins it without a slot
// of its own; both answer once it ends. A sync asked meanwhile, every long
// slot held, answers at once with its job, which downloads the model itself.
TEST_F(CommandLanes, AnEmbeddingModelDownloadRunsOnceAndASyncAnswersWithItsJobMeanwhile) {
    use_program({"llama3.2:3b"});
    auto first_ensure = post("ensure_embedding_model");
    ASSERT_TRUE(testing::wait_until_true([&] { return runs_of("pull nomic-embed-text") == 1; }, 30s))
        << runs_of("pull nomic-embed-text");
    auto second_ensure = post("ensure_embedding_model");
    // One slot is held; three more downloads fill the lane.
    std::vector<std::future<Answer>> pulls;
    for (int i = 0; i < 3; ++i) pulls.push_back(post("pull_model", {{"model", "llama3.2:3b"}}));
    ASSERT_TRUE(testing::wait_until_true([&] { return runs_of("pull llama3.2:3b") == 3; }, 30s));
    EXPECT_EQ(runs_of("pull nomic-embed-text"), 1u) << "un appel tardif a lancé son propre téléchargement";

    for (const char* command : {"sync_context_link", "sync_all_context_links"}) {
        const auto started = Clock::now();
        auto answer = post(command, {{"linkId", "lien-a"}});
        // Held behind the download it would wait for the release.
        ASSERT_TRUE(answered_within(answer, 15s)) << command;
        const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started);
        const Answer a = answer.get();
        ASSERT_TRUE(a.ok) << command << " : " << a.text;
        EXPECT_TRUE(nlohmann::json::parse(a.text).is_string()) << command << " : " << a.text;
        std::printf("%s : tâche répondue en %lld ms, le modèle encore à télécharger\n", command,
                    static_cast<long long>(took.count()));
    }
    EXPECT_EQ(post("get_host_status").wait_for(15s), std::future_status::ready);
    for (auto* f : {&first_ensure, &second_ensure})
        EXPECT_FALSE(answered_within(*f)) << "répondu avant la fin du téléchargement";

    release();
    for (auto* f : {&first_ensure, &second_ensure}) {
        ASSERT_TRUE(answered_within(*f, 60s));
        EXPECT_EQ(f->get(), testing::ok("null"));
    }
    for (auto& p : pulls) ASSERT_TRUE(answered_within(p, 60s));
    EXPECT_EQ(runs_of("pull nomic-embed-text"), 1u);
}

}  // namespace
}  // namespace tolvaranix::commands

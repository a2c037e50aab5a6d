/*
 * Drives the updater plugin's commands as a caller would, against the local fake backend. Each
 * test publishes a release, sends a command through run_command() and checks the answer, then
 * publishes something else with the same environment and asks again. The install test also looks
 * at the program file and the recorded restarts.
 */
#include "updater/updater_plugin.hpp"

#include <future>

#include <gtest/gtest.h>

#include "update_fixtures.hpp"

namespace tolvaranix::updater {
namespace {

using testing::FakeApp;
using testing::Release;

// One plugin command through the blocking pool; its answer as {ok, text}.
std::pair<bool, std::string> run_command(runtime::Runtime& rt, const UpdateEnvironment& env,
                                         const std::shared_ptr<FakeApp>& app, const std::string& command) {
    auto plugin = platform::updater_plugin(nlohmann::json::object(), updater_plugin_commands(rt, env));
    // Shared with the responder, so an answer arriving after the wait below has given up still
    // finds a live promise.
    auto answer = std::make_shared<std::promise<std::pair<bool, std::string>>>();
    auto future = answer->get_future();
    plugin.handle(platform::Invocation{command, nlohmann::json::object(), {}, app},
                  platform::Responder([answer](bool ok, std::string text) { answer->set_value({ok, std::move(text)}); }));
    // Turns a missing answer into a failed result instead of hanging. Twenty seconds leaves room
    // for the environment's 10-second limits.
    if (future.wait_for(std::chrono::seconds(20)) != std::future_status::ready) return {false, "pas de réponse"};
    return future.get();
}

TEST(UpdaterPlugin, CheckAnswersTheOfferedUpdateOrNull) {
    Release release;
    runtime::Runtime rt;
    auto app = std::make_shared<FakeApp>();
    const UpdateEnvironment env = release.environment();

    release.publish_signed("0.3.0");
    auto offered = run_command(rt, env, app, "check");
    ASSERT_TRUE(offered.first) << offered.second;
    EXPECT_EQ(nlohmann::json::parse(offered.second),
              (nlohmann::json{{"body", "Corrections"},
                              {"currentVersion", "0.2.6"},
                              {"date", "2025-01-01T00:00:00Z"},
                              {"version", "0.3.0"}}));

    // The running version is also 0.2.6, so the command succeeds with "null": no update is not an
    // error.
    release.publish_signed("0.2.6");
    EXPECT_EQ(run_command(rt, env, app, "check"), (std::pair<bool, std::string>{true, "null"}));

    release.manifest_body("pas du json");
    auto broken = run_command(rt, env, app, "check");
    EXPECT_FALSE(broken.first);
    EXPECT_NE(broken.second.find("Manifeste de mise à jour illisible"), std::string::npos) << broken.second;
}

TEST(UpdaterPlugin, DownloadAndInstallGoesThroughTheVerifiedInstall) {
    Release release;
    runtime::Runtime rt;
    auto app = std::make_shared<FakeApp>();
    const UpdateEnvironment env = release.environment();

    // The right key signs other bytes, so key and id match and the file's content alone is wrong.
    // The refusal must leave the old program in place and request no restart.
    release.publish("0.3.0", release.new_program, release.key.sign("autre chose"));
    auto refused = run_command(rt, env, app, "download_and_install");
    EXPECT_FALSE(refused.first);
    EXPECT_EQ(tolvaranix::testing::read_text(release.program), release.old_program);
    EXPECT_EQ(release.restart_count(), 0u);

    release.publish_signed("0.3.0");
    EXPECT_EQ(run_command(rt, env, app, "download_and_install"), (std::pair<bool, std::string>{true, "null"}));
    EXPECT_EQ(tolvaranix::testing::read_text(release.program), release.new_program);
    // One restart in total: the refused attempt added none.
    EXPECT_EQ(release.restart_count(), 1u);
}

}  // namespace
}  // namespace tolvaranix::updater

#include <signal.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <fstream>
#include <sstream>
#include <filesystem>
#include <stop_token>
#include <thread>

#include "ollama/ollama_fixture.hpp"
#include "support/fake_model_server.hpp"
#include "support/proc_stat.hpp"

namespace tolvaranix::testing {
namespace {

using namespace std::chrono_literals;
using ollama::OllamaRuntime;

nlohmann::json pull_event(const std::string& message, double percent, nlohmann::json done = nullptr,
                          nlohmann::json total = nullptr) {
    return {{"phase", "model_pull"},     {"message", message},   {"percent", percent},
            {"bytesDownloaded", done},   {"bytesTotal", total},  {"currentModel", "llama3.2:3b"},
            {"modelIndex", nullptr},     {"modelCount", nullptr}};
}

class PullTest : public OllamaTest {
protected:
    void SetUp() override {
        OllamaTest::SetUp();
        install_fake_in_home();
    }
    ollama::Environment env() {
        auto e = environment();
        e.base_url = server.url();
        clock.wire(e);
        return e;
    }
    FakeModelServer server;
    ManualClock clock;
};

TEST_F(PullTest, LinesOfBothPipesBecomeProgressEvents) {
    control_file("pull_script",
                 "out {\"status\":\"pulling manifest\"}\n"
                 "err \x1b[?25lnot json at all\n"
                 "out {\"status\":\"downloading\",\"digest\":\"sha256:a\",\"total\":100,\"completed\":50}\n"
                 "err   {\"status\":\"verifying sha256 digest\"}  \r\n"
                 "out {\"status\":\"downloading\",\"completed\":7}\n"
                 "err \n"
                 "out {\"status\":\"success\"}\n");
    OllamaRuntime rt(env());
    EventLog events;
    std::mutex m;
    std::vector<nlohmann::json> called;
    auto callback = std::make_shared<const std::function<void(ollama::OllamaProgress)>>([&](ollama::OllamaProgress p) {
        std::lock_guard lock(m);
        called.push_back(nlohmann::json::parse(ollama::write_ollama_progress(p)));
    });
    ASSERT_TRUE(rt.pull_ollama_model("llama3.2:3b", events.sink(), callback));

    const auto p = events.payloads();
    ASSERT_EQ(p.size(), 6u);
    EXPECT_EQ(p.front(), pull_event("Préparation du modèle llama3.2:3b…", 0.0));
    EXPECT_EQ(p.back(), pull_event("Modèle llama3.2:3b prêt !", 100.0));
    // Each pipe keeps its own order; the two pipes interleave freely.
    std::vector<nlohmann::json> middle(p.begin() + 1, p.end() - 1);
    const std::vector<nlohmann::json> out_lines = {
        pull_event("Récupération du manifeste…", 0.0),
        pull_event("Téléchargement : 50 o / 100 o (50 %)", 50.0, 50, 100),
        pull_event("Modèle prêt !", 100.0)};
    const nlohmann::json err_line = pull_event("Vérification de l'intégrité…", 95.0);
    std::vector<nlohmann::json> without_err;
    for (const auto& e : middle)
        if (e != err_line) without_err.push_back(e);
    EXPECT_EQ(without_err, out_lines);
    EXPECT_EQ(middle.size(), 4u);
    // The callback saw the same records.
    std::lock_guard lock(m);
    std::multiset<std::string> a, b;
    for (const auto& e : p) a.insert(e.dump());
    for (const auto& e : called) b.insert(e.dump());
    EXPECT_EQ(a, b);

    const auto pulls = calls();
    ASSERT_FALSE(pulls.empty());
    EXPECT_EQ(pulls.back().args, "pull llama3.2:3b");
    EXPECT_EQ(pulls.back().models, (data / "models").string());
}

TEST_F(PullTest, CallbackWithoutWindowAndOnlyNonJsonLines) {
    control_file("pull_script", "out pulling...\nerr 45%\n");
    OllamaRuntime rt(env());
    std::vector<std::string> seen;
    std::mutex m;
    auto callback = std::make_shared<const std::function<void(ollama::OllamaProgress)>>([&](ollama::OllamaProgress p) {
        std::lock_guard lock(m);
        seen.push_back(p.message);
    });
    ASSERT_TRUE(rt.pull_ollama_model("llama3.2:3b", {}, callback));
    EXPECT_EQ(seen, (std::vector<std::string>{"Préparation du modèle llama3.2:3b…", "Modèle llama3.2:3b prêt !"}));
}

TEST_F(PullTest, FailedPullSendsNoFinalEvent) {
    control_file("pull_script", "out {\"status\":\"pulling manifest\"}\nerr Error: pull model manifest: file does not exist\n");
    control_file("pull_exit", "1");
    OllamaRuntime rt(env());
    EventLog events;
    const auto r = rt.pull_ollama_model("nosuch:model", events.sink());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "Échec du téléchargement du modèle nosuch:model");
    EXPECT_EQ(events.messages(),
              (std::vector<std::string>{"Préparation du modèle nosuch:model…", "Récupération du manifeste…"}));
}

TEST_F(PullTest, SuccessfulPullAndRemovalRefreshTheStatus) {
    OllamaRuntime rt(env());
    EXPECT_FALSE(rt.is_model_installed("nomic-embed-text"));
    server.set_models({"nomic-embed-text:latest"});
    ASSERT_TRUE(rt.pull_ollama_model("nomic-embed-text", {}));
    EXPECT_TRUE(rt.is_model_installed("nomic-embed-text")) << "the cached status still showed the old list";

    server.set_models({});
    ASSERT_TRUE(rt.remove_ollama_model("nomic-embed-text"));
    EXPECT_FALSE(rt.is_model_installed("nomic-embed-text"));
    EXPECT_EQ(calls().back().args, "rm nomic-embed-text");
    EXPECT_EQ(calls().back().models, (data / "models").string());
}

TEST_F(PullTest, RemovalPassesStandardErrorThrough) {
    control_file("rm_stderr", "Error: model 'x' not found\n  \xff\n");
    control_file("rm_exit", "1");
    OllamaRuntime rt(env());
    const auto r = rt.remove_ollama_model("x");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "Error: model 'x' not found\n  \xef\xbf\xbd\n");
}

TEST_F(PullTest, HostileModelNamesStartNoProcess) {
    OllamaRuntime rt(env());
    const std::string names[] = {"-rf",      "--insecure", "a b",   "x;rm -rf ~", "", std::string(201, 'a'),
                                 "modèle",   "a\nb",       "$(id)", "m`id`"};
    for (const auto& name : names) {
        SCOPED_TRACE(name);
        const auto pulled = rt.pull_ollama_model(name, {});
        ASSERT_FALSE(pulled);
        EXPECT_EQ(pulled.error().rfind("Nom de modèle refusé", 0), 0u);
        ASSERT_FALSE(rt.remove_ollama_model(name));
    }
    EXPECT_TRUE(calls().empty());
    EXPECT_EQ(server.count("/api/tags"), 0u);
    EXPECT_TRUE(ollama::check_model_name(std::string(200, 'a')));
    EXPECT_TRUE(ollama::check_model_name("hf.co/org/model-GGUF:Q4_K_M"));
}

TEST_F(PullTest, ServerAnsweringWithoutAProgram) {
    fs::remove(home / ".local" / "bin" / "ollama");
    OllamaRuntime rt(env());
    const auto r = rt.pull_ollama_model("llama3.2:3b", {});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "Binaire Ollama introuvable");
    EXPECT_EQ(rt.remove_ollama_model("llama3.2:3b").error(), "Binaire Ollama introuvable");
}

TEST_F(PullTest, ServerStartedDuringAPullDoesNotHoldItsPipes) {
    control_file("pull_script", "out {\"status\":\"pulling manifest\"}\nsleep 150\nout {\"status\":\"success\"}\n");
    OllamaRuntime puller(env());
    Status pulled;
    std::thread t([&] { pulled = puller.pull_ollama_model("llama3.2:3b", {}); });
    ASSERT_TRUE(eventually([&] { return count_calls("pull llama3.2:3b") == 1; }));

    // A second host view whose server is down starts one meanwhile.
    const auto port = FakeModelServer::free_port();
    control_file("port", std::to_string(port));
    auto e = environment();
    e.base_url = "http://127.0.0.1:" + std::to_string(port);
    e.timings.start_pause = 20ms;
    OllamaRuntime starter(e);
    ASSERT_TRUE(starter.start_ollama({}));
    t.join();
    ASSERT_TRUE(pulled) << pulled.error();
    for (const auto& c : calls()) {
        if (c.args == "serve") {
            EXPECT_EQ(read_text(control / ("serve_fds." + std::to_string(c.pid))), "0\n1\n2\n");
        }
    }
}

// The host's quit during a pull the server holds: the pull's whole process
// group ends at once (its own child too, which held the pipes), the pull
// fails as stopped, and no pull starts after.
TEST_F(PullTest, TheQuitEndsAHeldPullWithItsWholeProcessGroup) {
    control_file("pull_script", "out {\"status\":\"pulling manifest\"}\nfork\nwait never\n");
    std::stop_source quit;
    auto e = env();
    e.stop = quit.get_token();
    OllamaRuntime rt(e);
    Status pulled;
    std::thread t([&] { pulled = rt.pull_ollama_model("llama3.2:3b", {}); });
    ASSERT_TRUE(eventually([&] { return !read_text(control / "pull_children").empty(); })) << "pas de pull en cours";
    pid_t puller = 0;
    for (const auto& c : calls())
        if (c.args == "pull llama3.2:3b") puller = c.pid;
    const pid_t child = std::stoi(read_text(control / "pull_children"));
    ASSERT_GT(puller, 0);
    const auto asked = std::chrono::steady_clock::now();
    quit.request_stop();
    t.join();
    EXPECT_LT(std::chrono::steady_clock::now() - asked, 5s);
    ASSERT_FALSE(pulled);
    EXPECT_TRUE(pulled.error().is(ErrorKind::cancelled)) << pulled.error();
    EXPECT_EQ(pulled.error(), "Téléchargement du modèle llama3.2:3b interrompu : le host s'arrête");
    EXPECT_TRUE(eventually([&] { return process_gone(puller) && process_gone(child); }, 10s))
        << "pull " << puller << ", son enfant " << child;
    EXPECT_FALSE(group_alive(puller)) << "le groupe du pull vit encore";

    auto again = rt.pull_ollama_model("llama3.2:3b", {});
    ASSERT_FALSE(again);
    EXPECT_TRUE(again.error().is(ErrorKind::cancelled));
    EXPECT_EQ(count_calls("pull llama3.2:3b"), 1u);
}

// The quit ends a pull's group from its own thread, and must never wait for
// the pull's thread to look up from its wait: with a pull that looks only
// every 3 s, the quit's stop still returns at once, three pulls in a row.
TEST_F(PullTest, TheQuitsKillNeverWaitsForThePullToLookUp) {
    control_file("pull_script", "out {\"status\":\"pulling manifest\"}\nfork\nwait never\n");
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        std::stop_source quit;
        auto e = env();
        e.stop = quit.get_token();
        e.timings.pull_stop_check = 3s;
        OllamaRuntime rt(e);
        std::filesystem::remove(control / "pull_children");
        Status pulled;
        std::thread t([&] { pulled = rt.pull_ollama_model("llama3.2:3b", {}); });
        ASSERT_TRUE(eventually([&] { return !read_text(control / "pull_children").empty(); })) << "pas de pull en cours";
        const auto asked = std::chrono::steady_clock::now();
        quit.request_stop();
        const auto stopped_in = std::chrono::steady_clock::now() - asked;
        t.join();
        EXPECT_LT(stopped_in, 1s) << "l'arrêt a attendu le pull";
        EXPECT_LT(std::chrono::steady_clock::now() - asked, 2s) << "le pull a attendu son prochain regard";
        ASSERT_FALSE(pulled);
        EXPECT_TRUE(pulled.error().is(ErrorKind::cancelled)) << pulled.error();
    }
}

}  // namespace
}  // namespace tolvaranix::testing

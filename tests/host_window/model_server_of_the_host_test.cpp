// The model server a paired host launches, as the stand-in `ollama` of the
// tests plays it: a server that writes one line on its stderr per request, as
// a real one does, with its signals' default dispositions, so a write to a
// stderr nobody reads any more would end it. It must outlive the host that
// launched it, however that host ends: "Quitter" in the real window, SIGTERM
// to the program, the program executed again in the same process (an
// update's restart, through the real restart). After each, it answers three
// more requests, each logged. A server that ends at once is still told at
// once with its code and last lines; "Réessayer" on a server that never
// listens waits on it, and never leaves two.
//
// The program reaches its model server at its fixed address, which this test
// takes; it runs with no session bus, so its credentials and seal key come
// from its own folders. Every server a case let start is ended by the case.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "base/http/client.hpp"
#include "commands/dispatcher.hpp"
#include "commands/page_driver.hpp"
#include "lib/credentials.hpp"
#include "ollama/runtime.hpp"
#include "support/closed_ports.hpp"
#include "support/fake_http_server.hpp"
#include "support/fake_model_server.hpp"
#include "support/fake_servers.hpp"
#include "support/host_program.hpp"
#include "support/rerun_in_child.hpp"
#include "support/temp_dir.hpp"
#include "updater/restart.hpp"

namespace tolvaranix::model_server_window {
namespace {

using testing::wait_until;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr std::uint16_t kModelServerPort = 11434;
constexpr const char* kCaseVariable = "TLX_SERVE_CASE";

bool port_free(std::uint16_t port) {
    try {
        testing::FakeHttpServer probe(port);
        return true;
    } catch (...) {
        return false;
    }
}

// The status of one request to the server's fixed address; 0 when none came.
// `mark` names it in the server's log, among other hosts' probes.
long ask_server(const std::string& mark = "essai") {
    auto request = http::get(fmt::format("http://127.0.0.1:{}/api/tags?{}", kModelServerPort, mark));
    request.connect_timeout = 10s;
    request.timeout = 20s;
    const auto answer = http::send(request);
    return answer ? answer->status : 0;
}

std::string how_ended(int status) {
    return WIFSIGNALED(status) ? fmt::format("signal {}", WTERMSIG(status)) : fmt::format("code {}", WEXITSTATUS(status));
}

// One paired host of its own: its folders, its stored pairing (the backend on
// a closed port), the fake `ollama` where the host looks first, whose `serve`
// listens on the fixed address; its servers ended with it.
struct PairedHome {
    testing::TempDir home;
    fs::path control = home / "fake-ollama";
    fs::path data = home / "share" / "Tolvaranix";
    testing::FakeServersEnder servers{control};

    PairedHome() {
        for (const char* dir : {"home/.local/bin", "share/Tolvaranix", "config", "cache", "run", "tmp", "fake-ollama"})
            fs::create_directories(home / dir);
        fs::permissions(home / "run", fs::perms::owner_all);
        fs::copy_file(TLX_FAKE_OLLAMA, home / "home/.local/bin/ollama");
        testing::write_text(control / "port", std::to_string(kModelServerPort));
        testing::write_text(data / "credentials.json",
                            lib::credentials_to_json({.host_id = "hote-serveur",
                                                      .device_secret = "secret-serveur",
                                                      .supabase_url = "http://127.0.0.1:9"}));
    }

    testing::ProgramEnv env() const {
        testing::ProgramEnv e = testing::closed_port_addresses();
        e.insert({{"HOME", (home / "home").string()},
                  {"XDG_DATA_HOME", (home / "share").string()},
                  {"XDG_CONFIG_HOME", (home / "config").string()},
                  {"XDG_CACHE_HOME", (home / "cache").string()},
                  {"XDG_RUNTIME_DIR", (home / "run").string()},
                  {"TMPDIR", (home / "tmp").string()},
                  {"DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (home / "no-bus").string()},
                  {"TLX_FAKE_OLLAMA_DIR", control.string()}});
        return e;
    }
    // This test again in a child process, in the case named.
    testing::ProgramEnv child_env(const std::string& which) const {
        auto e = env();
        e[testing::child_marker] = "1";
        e[kCaseVariable] = which;
        return e;
    }

    std::vector<pid_t> launched() const {
        std::vector<pid_t> out;
        std::ifstream in(control / "calls.log");
        for (std::string line; std::getline(in, line);)
            if (line.find("\tserve\t") != std::string::npos) out.push_back(std::atoi(line.c_str()));
        return out;
    }
    std::string serve_log() const { return testing::read_text(data / "activity" / "ollama-serve.log"); }
    // Requests the server logged; those whose query is `mark` only, when given.
    std::size_t logged_requests(const std::string& mark = "") const {
        const std::string log = serve_log();
        const std::string line = mark.empty() ? "[GIN] " : "[GIN] GET /api/tags?" + mark + "\n";
        std::size_t n = 0;
        for (auto at = log.find(line); at != std::string::npos; at = log.find(line, at + 1)) ++n;
        return n;
    }
};

std::vector<std::string> test_filter() {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    return {fmt::format("--gtest_filter={}.{}", info->test_suite_name(), info->name())};
}

// What the page's "Réessayer" does, as its answer's text ("prêt" on success).
std::string ensure_running(testing::Driver& d) {
    const auto said = testing::in_page(d.app(),
                                       "try { await window.__TOLVARANIX__.invoke('ensure_ollama_running', {});"
                                       " return 'prêt'; } catch (e) { return String(e?.message ?? e); }",
                                       180s);
    return said ? *said : "ERREUR " + said.error();
}

// The host that launched the server is gone: the server, the one launched,
// answers three more requests and logs each of them on its stderr.
void expect_three_answers(const PairedHome& h, const std::string& after) {
    SCOPED_TRACE(after);
    const auto launched = h.launched();
    ASSERT_EQ(launched.size(), 1u) << h.serve_log();
    static int asked = 0;  // each request of the run its own mark
    for (int i = 1; i <= 3; ++i) {
        const std::string mark = fmt::format("essai={}", ++asked);
        EXPECT_EQ(ask_server(mark), 200) << "requête " << i << "\n" << h.serve_log();
        EXPECT_EQ(h.logged_requests(mark), 1u) << "requête " << i << "\n" << h.serve_log();
    }
    EXPECT_EQ(testing::running_fake_servers(h.control), launched) << "le serveur ne tourne plus";
}

void run_quitter_child() {
    auto run = testing::driven([](testing::Driver& d) {
        const std::string said = ensure_running(d);
        d.check(said == "\"prêt\"", "ensure_ollama_running : " + said);
    });
    run.dispatch = testing::dispatch_offline;
    lib::run(testing::window_parts(std::move(run)));
}

// Launches the server as a host does, then becomes the program again in this
// same process, through the update's own restart.
void run_exec_child() {
    const auto started = ollama::start_unattended(ollama::runtime());
    ASSERT_TRUE(started) << started.error();
    const auto restarted = updater::exec_program(TLX_HOST_PROGRAM);
    FAIL() << "pas de redémarrage : " << restarted.error();
}

enum class EndBy { quitter, sigterm, exec_again };

struct EndCase {
    const char* name;
    EndBy by;
};

void check_outlives(const EndCase& c) {
    SCOPED_TRACE(c.name);
    PairedHome h;
    const auto program = fs::canonical(TLX_HOST_PROGRAM);
    if (c.by == EndBy::quitter) {
        testing::HostProgram child("/proc/self/exe", h.home / "child.log", h.child_env("quitter"), test_filter());
        ASSERT_GT(child.pid(), 0) << child.spawn_error();
        const auto status = child.wait(300s);
        ASSERT_TRUE(status) << "la fenêtre ne s'est pas fermée\n" << child.output();
        EXPECT_EQ(how_ended(*status), "code 0") << child.output();
        EXPECT_NE(child.output().find("PILOTE OK"), std::string::npos) << child.output();
        expect_three_answers(h, "après « Quitter »");
        return;
    }
    if (c.by == EndBy::sigterm) {
        testing::HostProgram host(TLX_HOST_PROGRAM, h.home / "host.log", h.env());
        ASSERT_GT(host.pid(), 0) << host.spawn_error();
        // The paired start's monitor launches it at once.
        ASSERT_TRUE(wait_until([&] { return !h.launched().empty() && ask_server() == 200; }, 180s)) << host.output();
        ::kill(host.pid(), SIGTERM);
        const auto status = host.wait(60s);
        ASSERT_TRUE(status) << "le host ne s'est pas arrêté\n" << host.output();
        EXPECT_EQ(how_ended(*status), "code 0") << host.output();
        expect_three_answers(h, "après SIGTERM");
        return;
    }
    testing::HostProgram child("/proc/self/exe", h.home / "child.log", h.child_env("exec"), test_filter());
    ASSERT_GT(child.pid(), 0) << child.spawn_error();
    const auto exe = fs::path("/proc") / std::to_string(child.pid()) / "exe";
    ASSERT_TRUE(wait_until([&] {
        std::error_code ec;
        return fs::read_symlink(exe, ec) == program;
    }, 180s)) << "le programme n'a pas été exécuté à nouveau\n" << child.output();
    // Its first status probe reaches the server, unless that ended it.
    const std::size_t logged = h.logged_requests();
    EXPECT_TRUE(wait_until([&] {
        return h.logged_requests() > logged || testing::running_fake_servers(h.control).empty();
    }, 120s)) << child.output();
    expect_three_answers(h, "après la nouvelle exécution");
    ::kill(child.pid(), SIGTERM);
    const auto status = child.wait(60s);
    ASSERT_TRUE(status) << "le host ne s'est pas arrêté\n" << child.output();
    EXPECT_EQ(how_ended(*status), "code 0") << child.output();
    expect_three_answers(h, "après SIGTERM au programme exécuté à nouveau");
}

#define SKIP_WITHOUT_DISPLAY_OR_PORT()                                                         \
    if (!testing::have_display()) GTEST_SKIP() << "pas d'affichage (lancer sous scripts/test-env)"; \
    if (!port_free(kModelServerPort)) GTEST_SKIP() << "le port " << kModelServerPort << " du serveur de modèles est pris"

TEST(ModelServerOfTheHost, OutlivesQuitterSigtermAndTheProgramExecutedAgain) {
    if (testing::in_child()) {
        const std::string which = std::getenv(kCaseVariable);
        if (which == "quitter") return run_quitter_child();
        if (which == "exec") return run_exec_child();
        FAIL() << which;
    }
    SKIP_WITHOUT_DISPLAY_OR_PORT();
    const EndCase cases[] = {
        {"« Quitter » dans la fenêtre", EndBy::quitter},
        {"SIGTERM au programme", EndBy::sigterm},
        {"le programme exécuté à nouveau (redémarrage d'une mise à jour)", EndBy::exec_again},
    };
    for (const auto& c : cases) check_outlives(c);
}

// The real program's own start of the server, which ends at once: its code
// (128 + the signal for a signal) and its last lines, cleaned, are on the
// host's stderr well before its 45 s of waiting would have ended.
TEST(ModelServerOfTheHost, AnEarlyEndIsToldAtOnceWithItsCodeAndLastLines) {
    SKIP_WITHOUT_DISPLAY_OR_PORT();
    struct Case {
        const char* name;
        std::string code, signal, err, told;
    };
    const Case cases[] = {
        {"code 3", "3", "", "Chargement\nError: listen tcp 127.0.0.1:11434: bind: permission denied\n",
         "Ollama s'est arrêté au démarrage (code 3) : Chargement\nError: listen tcp 127.0.0.1:11434: bind: permission "
         "denied"},
        {"SIGKILL", "0", "9", "GPU \xC3\x28 introuvable\n",
         "Ollama s'est arrêté au démarrage (code 137) : GPU \uFFFD( introuvable"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        PairedHome h;
        testing::write_text(h.control / "serve_exit", c.code);
        if (!c.signal.empty()) testing::write_text(h.control / "serve_signal", c.signal);
        testing::write_text(h.control / "serve_stderr", c.err);
        testing::HostProgram host(TLX_HOST_PROGRAM, h.home / "host.log", h.env());
        ASSERT_GT(host.pid(), 0) << host.spawn_error();
        // Told one way or the other: its end, or the wait's end.
        std::chrono::steady_clock::time_point seen;
        ASSERT_TRUE(wait_until([&] {
            seen = std::chrono::steady_clock::now();
            const std::string out = host.output();
            return out.find("Ollama s'est arrêté au démarrage") != std::string::npos ||
                   out.find("Ollama n'a pas démarré à temps") != std::string::npos;
        }, 180s)) << host.output();
        EXPECT_NE(host.output().find(c.told), std::string::npos) << host.output();
        // The first run's end: the host's monitor may have started it again since.
        const auto ended = std::chrono::steady_clock::time_point(
            std::chrono::nanoseconds(std::stoll(testing::read_text(h.control / "serve_ended"))));
        EXPECT_LT(seen - ended, 10s) << host.output();
        ::kill(host.pid(), SIGTERM);
        const auto status = host.wait(60s);
        ASSERT_TRUE(status) << host.output();
        EXPECT_EQ(how_ended(*status), "code 0") << host.output();
    }
}

// The page's "Réessayer" (ensure_ollama_running) three times on a server that
// never listens, one after the other and then three at once: the server the
// host launched first is still starting (far within its patience), so each
// waits on it and none launches another; each says it has not started yet.
void run_retries_child() {
    ollama::Environment env = ollama::product_environment();
    // Nothing there, whoever holds the fixed address: a closed port, which
    // no other test's server can take meanwhile, as a free one it could.
    env.base_url = "http://127.0.0.1:9";
    env.timings.start_pause = 100ms;
    env.timings.readiness_checks = 20;
    ollama::set_runtime_environment(std::move(env));
    auto run = testing::driven([](testing::Driver& d) {
        const fs::path control = std::getenv("TLX_FAKE_OLLAMA_DIR");
        const auto not_yet = [](const std::string& said) {
            return said.find("Ollama n'a pas démarré à temps") != std::string::npos ||
                   said.find("Ollama est en cours de démarrage") != std::string::npos;
        };
        for (int i = 1; i <= 3; ++i) {
            const std::string said = ensure_running(d);
            d.check(not_yet(said), fmt::format("Réessayer {} : {}", i, said));
            const auto running = testing::running_fake_servers(control);
            d.check(running.size() == 1, fmt::format("Réessayer {} : {} serveurs", i, running.size()));
        }
        const auto together = testing::in_page(d.app(), 
            "const one = () => window.__TOLVARANIX__.invoke('ensure_ollama_running', {}).then(() => 'prêt',"
            " (e) => String(e?.message ?? e));"
            "return (await Promise.all([one(), one(), one()])).join(' | ');",
            180s);
        const auto running = testing::running_fake_servers(control);
        d.check(running.size() == 1, fmt::format("trois à la fois : {} serveurs ({})", running.size(),
                                                 together ? *together : together.error().text()));
    });
    run.dispatch = testing::dispatch_offline;
    lib::run(testing::window_parts(std::move(run)));
}

TEST(ModelServerOfTheHost, RetriesOnAServerThatNeverListensLeaveOne) {
    if (testing::in_child()) return run_retries_child();
    if (!testing::have_display()) GTEST_SKIP() << "pas d'affichage (lancer sous scripts/test-env)";
    PairedHome h;
    testing::write_text(h.control / "serve_silent", "");
    testing::HostProgram child("/proc/self/exe", h.home / "child.log", h.child_env("retries"), test_filter());
    ASSERT_GT(child.pid(), 0) << child.spawn_error();
    const auto status = child.wait(600s);
    ASSERT_TRUE(status) << "la fenêtre ne s'est pas fermée\n" << child.output();
    EXPECT_EQ(how_ended(*status), "code 0") << child.output();
    EXPECT_NE(child.output().find("PILOTE OK"), std::string::npos) << child.output();
    EXPECT_EQ(h.launched().size(), 1u) << "un serveur encore en démarrage est attendu, jamais remplacé";
}

}  // namespace
}  // namespace tolvaranix::model_server_window

// A page that stops reading while a pull floods it with progress: the real
// window, its web process stopped by SIGSTOP, the fake "ollama" printing
// 1 000 download lines a second for 60 s. The host's memory stays within a
// few megabytes of where it was, and once the page reads again it hears the
// pull's latest state.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

#include <fmt/format.h>

#include "commands/page_driver.hpp"
#include "lib/settings_env.hpp"
#include "ollama/progress.hpp"
#include "ollama/runtime.hpp"
#include "support/fake_model_server.hpp"
#include "support/proc_stat.hpp"
#include "support/rerun_in_child.hpp"
#include "support/temp_dir.hpp"

namespace tolvaranix {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr long kLines = 60000;
constexpr long kLinesPerSecond = 1000;
constexpr long kGrowthLimit = 20L << 20;

long rss_bytes() {
    std::ifstream in("/proc/self/statm");
    long size = 0, resident = 0;
    in >> size >> resident;
    return resident * ::sysconf(_SC_PAGESIZE);
}

// The window's web process: a child of this one.
pid_t web_process() {
    pid_t found = 0;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator("/proc", ec)) {
        const auto stat = testing::read_proc_stat(e.path() / "stat");
        if (!stat || stat->parent != ::getpid()) continue;
        std::ifstream comm(e.path() / "comm");
        std::string name;
        std::getline(comm, name);
        if (name.starts_with("WebKitWebProces")) found = static_cast<pid_t>(std::stol(e.path().filename().string()));
    }
    return found;
}

TEST(PageEventFlood, AStoppedPageLeavesTheHostFlatAndHearsThePullsLatestStateOnceResumed) {
    if (!testing::have_display()) GTEST_SKIP() << "pas d'affichage (lancer sous scripts/test-env)";
    if (!testing::in_child()) {
        // The sanitizer's quarantine of freed blocks is not the host's memory:
        // kept small, it hides no growth of the host's own.
        const char* asan = std::getenv("ASAN_OPTIONS");
        std::string options = asan && *asan ? std::string(asan) + ":" : std::string();
        testing::expect_driver_ok(testing::rerun_in_child({{"ASAN_OPTIONS", options + "quarantine_size_mb=1"}}));
        return;
    }

    static testing::TempDir tmp;
    static testing::EnvGuard env;
    env.set("XDG_DATA_HOME", (tmp / "xdg").string());
    env.set("HOME", (tmp / "home").string());
    const fs::path control = tmp / "fake";
    fs::create_directories(control);
    fs::create_directories(tmp / "bin");
    const fs::path program = tmp / "bin" / "ollama";
    fs::copy_file(TLX_FAKE_OLLAMA, program);
    env.set("TLX_FAKE_OLLAMA_DIR", control.string());
    testing::write_text(control / "pull_script", fmt::format("progress {} {}\n", kLines, kLinesPerSecond));

    static testing::FakeModelServer server;
    server.set_models({"llama3.2:3b"});
    ollama::Environment oenv;
    oenv.base_url = server.url();
    oenv.data_dir = [d = tmp / "data"] { return d; };
    oenv.candidates = [program] { return std::vector<fs::path>{program}; };
    oenv.path_program = "tlx-absent-program";
    oenv.is_paired = [] { return false; };
    oenv.emit_host_status = [] {};
    static ollama::OllamaRuntime models(oenv);

    auto run = testing::driven([](testing::Driver& d) {
        // Heard as the views hear it: the latest record.
        d.check(d.page("window.__latest = null;"
                       "await window.__TOLVARANIX__.listen('ollama-progress', (e) => { window.__latest = e.payload; });"
                       "return true;") == "true",
                "écoute de la progression");
        const pid_t web = web_process();
        d.check(web > 0, "processus web introuvable");
        if (web <= 0) return;
        d.check(::kill(web, SIGSTOP) == 0, "SIGSTOP refusé");

        const long before = rss_bytes();
        std::atomic<long> peak = before;
        std::atomic<bool> pulling = true;
        std::thread sampler([&] {
            while (pulling) {
                peak = std::max(peak.load(), rss_bytes());
                std::this_thread::sleep_for(100ms);
            }
        });
        const auto began = std::chrono::steady_clock::now();
        const Status pulled = models.pull_ollama_model("flood:1b", ollama::window_events(d.app()), nullptr);
        const auto took = std::chrono::steady_clock::now() - began;
        pulling = false;
        sampler.join();
        const long grown = std::max(peak.load(), rss_bytes()) - before;
        fmt::print("mémoire du host : +{} Ko en {} s\n", grown / 1024,
                   std::chrono::duration_cast<std::chrono::seconds>(took).count());
        ::kill(web, SIGCONT);

        d.check(pulled.has_value(), "téléchargement : " + (pulled ? std::string() : pulled.error().text()));
        d.check(took >= 55s, fmt::format("téléchargement trop court : {} ms",
                                         std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));
        d.check(grown < kGrowthLimit, fmt::format("mémoire du host : +{} Ko (avant {} Ko)", grown / 1024, before / 1024));
        const bool latest = testing::wait_until(
            [&] { return d.page("return window.__latest?.message ?? null;") == "\"Modèle flood:1b prêt !\""; }, 60s);
        d.check(latest, "dernier état : " + d.page("return window.__latest;"));
    });
    run.options.tray.embed_grace = 60000ms;
    lib::run(testing::window_parts(std::move(run)));
}

}  // namespace
}  // namespace tolvaranix

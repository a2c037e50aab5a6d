// A page whose web process stops while a pull floods it with progress: the
// real window, the fake "ollama" printing 1 000 download lines a second, the
// page animating as the dashboard's live dot does, its web process stopped by
// SIGSTOP. A page that only waits is asked and answers; stopped for a few
// seconds, it resumes where it was and hears the pull's latest state; stopped
// for good, it is ended by the window and loaded again, and the host's heap
// stays flat from 20 s after the stop to the end of a minute: the engine keeps
// in the host every message it owes a stopped page, some dozens a second
// while the page animates.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stop_token>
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

// The sanitizer's count of the bytes its allocator has handed out and not
// taken back; absent from a build without it.
extern "C" std::size_t __sanitizer_get_current_allocated_bytes() __attribute__((weak));

namespace tolvaranix {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr long kLinesPerSecond = 1000;
// Enough for the short stop, the resumption and a whole minute stopped.
constexpr long kLines = 90 * kLinesPerSecond;
// Longer than the window's wait on a silent page, and shorter.
constexpr auto kQuiet = 25s;
constexpr auto kShortStop = 8s;
constexpr auto kLongStop = 60s;
// What the host may grow by from this long after the stop to its end.
constexpr auto kSettled = 20s;
constexpr long kGrowthLimit = 1L << 20;

// The host's heap in use. Under the sanitizer, its allocator serves every
// allocation, the engine's included, and counts them without its quarantine
// of freed blocks or its shadow memory; without it, the engine keeps its own
// heap apart from malloc's, so the resident size is what tells.
long heap_in_use() {
    if (__sanitizer_get_current_allocated_bytes) return static_cast<long>(__sanitizer_get_current_allocated_bytes());
    std::ifstream in("/proc/self/statm");
    long size = 0, resident = 0;
    in >> size >> resident;
    return resident * ::sysconf(_SC_PAGESIZE);
}

// Heard as the views hear it: the latest record; the page animates meanwhile.
constexpr const char* kListen =
    "window.__latest = null;"
    "await window.__TOLVARANIX__.listen('ollama-progress', (e) => { window.__latest = e.payload; });"
    "(function frame() { requestAnimationFrame(frame); })();"
    "return true;";

TEST(PageEventFlood, AStoppedPageResumesWhereItWasOrIsEndedAndLoadedAgainAndTheHostStaysFlat) {
    if (!testing::have_display()) GTEST_SKIP() << "pas d'affichage (lancer sous scripts/test-env)";
    if (!testing::in_child()) {
        testing::expect_driver_ok(testing::rerun_in_child({}));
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
        d.check(d.page(kListen) == "true", "écoute de la progression");
        const pid_t web = testing::web_process();
        d.check(web > 0, "processus web introuvable");
        if (web <= 0) return;
        // Quiet for longer than the window waits on a silent page: asked, it
        // answers, and stays the same document.
        d.check(d.page("window.__quiet = true; return true;") == "true", "marque de la page");
        std::this_thread::sleep_for(kQuiet);
        d.check(testing::web_process() == web && d.page("return window.__quiet === true;") == "true",
                "la page restée sans événements a été rechargée");

        // Out of the other window tests' sight on the shared display: a page
        // that cannot paint would hide theirs beneath it.
        (void)platform::call_on_main<bool>([] {
            if (GtkWindow* window = testing::main_gtk_window()) gtk_window_move(window, -4000, -4000);
            return true;
        });

        Status pulled = fail("pas lancé");
        std::chrono::steady_clock::duration took{};
        std::stop_source cut;
        std::thread pull([&] {
            const auto began = std::chrono::steady_clock::now();
            pulled = models.pull_ollama_model("flood:1b", ollama::window_events(d.app()), nullptr,
                                              ollama::Install::allowed, cut.get_token());
            took = std::chrono::steady_clock::now() - began;
        });
        // A failed step ends the pull: what follows would only wait.
        const auto give_up = [&] {
            cut.request_stop();
            pull.join();
        };
        const auto figure = [&] {
            const std::string text = d.page("return window.__latest?.bytesDownloaded ?? 0;");
            return text.starts_with("ERREUR") ? -1L : std::atol(text.c_str());
        };

        // A few seconds stopped: the same page hears what came since.
        const bool flowing = testing::wait_until([&] { return figure() > 0; }, 60s);
        d.check(flowing, "aucune progression entendue");
        if (!flowing) return give_up();
        const long before_stop = figure();
        d.check(::kill(web, SIGSTOP) == 0, "SIGSTOP refusé");
        std::this_thread::sleep_for(kShortStop);
        ::kill(web, SIGCONT);
        // Past what the pull had reached before the stop by half the lines
        // printed meanwhile: heard since, not left in the stream.
        const long since = before_stop + kLinesPerSecond * kShortStop.count() / 2;
        const bool resumed = testing::wait_until([&] { return figure() > since; }, 30s);
        d.check(resumed, fmt::format("la page reprise n'entend plus la progression ({} avant l'arrêt, {} ensuite)",
                                     before_stop, figure()));
        const bool same = testing::live_child(web) && testing::web_process() == web;
        d.check(same, "la page arrêtée quelques secondes a été fermée");
        if (!resumed || !same) return give_up();

        // Stopped for good: ended and loaded again, the host flat meanwhile.
        d.check(::kill(web, SIGSTOP) == 0, "second SIGSTOP refusé");
        const auto stop = std::chrono::steady_clock::now();
        long settled = -1, peak = -1;
        bool waited_on = false;
        while (std::chrono::steady_clock::now() - stop < kLongStop) {
            const long now = heap_in_use();
            if (!waited_on && std::chrono::steady_clock::now() - stop >= kShortStop) waited_on = testing::live_child(web);
            if (std::chrono::steady_clock::now() - stop >= kSettled) {
                if (settled < 0) settled = now;
                peak = std::max(peak, now);
                if (peak - settled >= kGrowthLimit) break;
            }
            std::this_thread::sleep_for(100ms);
        }
        const bool ended = !testing::live_child(web);
        if (!ended) ::kill(web, SIGCONT);
        fmt::print("tas du host après {} s : {} Ko, au plus {} Ko ensuite\n",
                   std::chrono::duration_cast<std::chrono::seconds>(kSettled).count(), settled / 1024, peak / 1024);
        d.check(waited_on, "la page arrêtée a pris fin avant que la fenêtre ait attendu sa réponse");
        d.check(ended, "la page arrêtée n'a pas été fermée");
        d.check(peak - settled < kGrowthLimit,
                fmt::format("tas du host : +{} Ko passé les {} premières secondes de l'arrêt de la page",
                            (peak - settled) / 1024, std::chrono::duration_cast<std::chrono::seconds>(kSettled).count()));
        if (!ended) return give_up();

        // The page loaded again in a process of its own hears the pull's end.
        d.check(testing::wait_for_page(d.app()), "la page n'a pas été rechargée");
        const pid_t again = testing::web_process();
        d.check(again > 0 && again != web, "aucun nouveau processus web");
        d.check(d.page(kListen) == "true", "écoute de la progression après le rechargement");
        pull.join();
        d.check(pulled.has_value(), "téléchargement : " + (pulled ? std::string() : pulled.error().text()));
        d.check(took >= 85s, fmt::format("téléchargement trop court : {} ms",
                                         std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));
        const bool latest = testing::wait_until(
            [&] { return d.page("return window.__latest?.message ?? null;") == "\"Modèle flood:1b prêt !\""; }, 60s);
        d.check(latest, "dernier état : " + d.page("return window.__latest;"));
    });
    run.options.tray.embed_grace = 60000ms;
    lib::run(testing::window_parts(std::move(run)));
}

}  // namespace
}  // namespace tolvaranix

// BM_StoppedPage: the host's resident memory while its page's web process is
// stopped (SIGSTOP) and a pull's progress floods the page, 1 000 download
// records a second, the page animating meanwhile as the dashboard's live dot
// does. Its figures: the resident size 1, 5 and 10 minutes after the stop,
// the growth after the first minute, and when the window ended the stopped
// page (0: never).
//
// Built with the release preset (cmake --preset release; build/release) and
// run by hand under a display, for example:
//   scripts/test-env build/release/bench/bench_stopped_page
// TLX_BENCH_MINUTES shortens or lengthens the run (10 by default).
#include <benchmark/benchmark.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "commands/window_driver.hpp"
#include "ollama/progress.hpp"
#include "support/proc_stat.hpp"
#include "window_child.hpp"

namespace {

using namespace tolvaranix;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr long kRecordsPerSecond = 1000;

long resident_bytes() {
    std::ifstream in("/proc/self/statm");
    long size = 0, resident = 0;
    in >> size >> resident;
    return resident * ::sysconf(_SC_PAGESIZE);
}

// A pull's records as the model server's lines become them.
void flood(const platform::AppHandle& app, const std::atomic<bool>& going) {
    const auto events = ollama::window_events(app);
    const auto start = std::chrono::steady_clock::now();
    constexpr std::uint64_t total = 4'000'000'000;
    for (std::uint64_t i = 1; going; ++i) {
        std::this_thread::sleep_until(start + std::chrono::microseconds(i * 1'000'000 / kRecordsPerSecond));
        ollama::OllamaProgress p;
        p.phase = std::string(ollama::kPhasePull);
        const std::uint64_t done = (i * 1000) % total;
        p.percent = 100.0 * static_cast<double>(done) / static_cast<double>(total);
        p.message = fmt::format("Téléchargement de flood:1b… {} / {}", ollama::format_bytes_fr(done),
                                ollama::format_bytes_fr(total));
        p.bytes_downloaded = done;
        p.bytes_total = total;
        p.current_model = "flood:1b";
        ollama::emit_ollama_progress(events, p);
    }
}

nlohmann::json measure(const platform::AppHandle& app, int minutes) {
    if (!testing::wait_for_page(app)) return nullptr;
    const std::string listen = testing::page_text(
        app,
        "window.__latest = null;"
        "await window.__TOLVARANIX__.listen('ollama-progress', (e) => { window.__latest = e.payload; });"
        "(function frame() { requestAnimationFrame(frame); })();"
        "return true;");
    const pid_t web = testing::web_process();
    if (listen != "true" || web <= 0) return nullptr;
    (void)platform::call_on_main<bool>([] {
        if (GtkWindow* window = testing::main_gtk_window()) gtk_window_move(window, -4000, -4000);
        return true;
    });
    std::atomic<bool> going = true;
    std::thread producer([&] { flood(app, going); });
    std::this_thread::sleep_for(2s);
    ::kill(web, SIGSTOP);
    const auto stop = std::chrono::steady_clock::now();
    nlohmann::json figures = {{"before_mb", resident_bytes() / 1048576.0}, {"ended_after_s", 0}};
    for (int minute = 1; minute <= minutes; ++minute) {
        while (std::chrono::steady_clock::now() - stop < std::chrono::minutes(minute)) {
            if (figures["ended_after_s"] == 0 && !testing::live_child(web))
                figures["ended_after_s"] =
                    std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - stop).count();
            std::this_thread::sleep_for(200ms);
        }
        const double mb = resident_bytes() / 1048576.0;
        figures[fmt::format("rss_{}min_mb", minute)] = mb;
        fmt::print(stderr, "{} min : {:.1f} Mo\n", minute, mb);
    }
    going = false;
    producer.join();
    ::kill(web, SIGCONT);
    return figures;
}

void BM_StoppedPage(benchmark::State& state) {
    if (!testing::have_display()) return state.SkipWithError("pas d'affichage (lancer sous scripts/test-env)");
    const char* wanted = std::getenv("TLX_BENCH_MINUTES");
    const int minutes = std::max(1, wanted ? std::atoi(wanted) : 10);
    nlohmann::json figures;
    for (auto _ : state)
        figures = bench::measure_in_window_child("stopped", [minutes](platform::AppHandle app) { return measure(app, minutes); });
    if (!figures.is_object()) return state.SkipWithError("pas de mesure");
    for (const auto& [name, value] : figures.items()) state.counters[name] = value.get<double>();
    const auto last = fmt::format("rss_{}min_mb", minutes);
    state.counters["growth_after_1min_mb"] = figures[last].get<double>() - figures["rss_1min_mb"].get<double>();
}
BENCHMARK(BM_StoppedPage)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace

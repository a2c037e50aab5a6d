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
//
// The window runs in a child process, since the application ends its
// process when it stops; the figures come back in a file.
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
#include "lib/startup.hpp"
#include "ollama/progress.hpp"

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

// The fields of /proc/<pid>/stat after the command name.
std::vector<std::string> stat_fields(pid_t pid) {
    std::ifstream stat(fs::path("/proc") / std::to_string(pid) / "stat");
    std::string line;
    std::getline(stat, line);
    const auto close = line.rfind(')');
    if (close == std::string::npos || close + 2 >= line.size()) return {};
    std::istringstream in(line.substr(close + 2));
    std::vector<std::string> out;
    for (std::string field; in >> field;) out.push_back(field);
    return out;
}

// A live child of this one (a stopped one too).
bool live_child(pid_t pid) {
    const auto fields = stat_fields(pid);
    return fields.size() > 1 && fields[0] != "Z" && std::stol(fields[1]) == ::getpid();
}

// The window's web process: the one that has worked the most, should the
// engine keep a spare beside it.
pid_t web_process() {
    pid_t found = 0;
    long most = -1;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator("/proc", ec)) {
        const std::string name = e.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        const auto pid = static_cast<pid_t>(std::stol(name));
        if (!live_child(pid)) continue;
        std::ifstream comm(e.path() / "comm");
        std::string command;
        std::getline(comm, command);
        const auto fields = stat_fields(pid);
        if (!command.starts_with("WebKitWebProces") || fields.size() < 13) continue;
        if (const long ticks = std::stol(fields[11]) + std::stol(fields[12]); ticks > most) {
            most = ticks;
            found = pid;
        }
    }
    return found;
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
    const pid_t web = web_process();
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
            if (figures["ended_after_s"] == 0 && !live_child(web))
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
    const fs::path root = fs::temp_directory_path() / ("tlx-bench-stopped-" + std::to_string(::getpid()));
    fs::create_directories(root);
    const fs::path out = root / "figures.json";
    for (auto _ : state) {
        pid_t child = ::fork();
        if (child == 0) {
            ::setenv("XDG_DATA_HOME", (root / "share").c_str(), 1);
            lib::StartupTasks tasks;
            tasks.init_tray_status = [out, minutes](platform::AppHandle app) {
                std::ofstream(out) << measure(app, minutes).dump();
                app->exit(0);
            };
            lib::run(testing::window_parts(testing::WindowRun{.tasks = std::move(tasks)}));
            std::_Exit(1);
        }
        int status = 0;
        ::waitpid(child, &status, 0);
    }
    std::ifstream in(out);
    std::stringstream text;
    text << in.rdbuf();
    const auto figures = nlohmann::json::parse(text.str(), nullptr, false);
    fs::remove_all(root);
    if (!figures.is_object()) return state.SkipWithError("pas de mesure");
    for (const auto& [name, value] : figures.items()) state.counters[name] = value.get<double>();
    const auto last = fmt::format("rss_{}min_mb", minutes);
    state.counters["growth_after_1min_mb"] = figures[last].get<double>() - figures["rss_1min_mb"].get<double>();
}
BENCHMARK(BM_StoppedPage)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace

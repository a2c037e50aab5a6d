// Time from the window "main" being mapped to its first painted screen (the
// first frame that is not a single colour), each run a fresh process so the
// web process, the page and its fonts start cold, as at a user's start.
// Beside it, the times from the process's start: the page received, loaded,
// the window mapped and painted (what the user waits in all).
// Needs a display: run under scripts/test-env. Goal: at most 300 ms.
//   bench_page_paint [runs]
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "commands/window_driver.hpp"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

Clock::time_point g_start;
Clock::time_point g_mapped;
std::atomic<double> g_paint_ms{-1};
std::atomic<double> g_mapped_at{-1};
std::atomic<double> g_committed_at{-1};
std::atomic<double> g_loaded_at{-1};

double ms_since(Clock::time_point t) { return std::chrono::duration<double, std::milli>(Clock::now() - t).count(); }
double since_map() { return ms_since(g_mapped); }

// Load events may come before the window maps: hooked for every view.
gboolean on_load(GSignalInvocationHint*, guint, const GValue* values, gpointer) {
    const auto event = static_cast<WebKitLoadEvent>(g_value_get_enum(&values[1]));
    if (event == WEBKIT_LOAD_COMMITTED && g_committed_at < 0) g_committed_at = ms_since(g_start);
    if (event == WEBKIT_LOAD_FINISHED && g_loaded_at < 0) g_loaded_at = ms_since(g_start);
    return TRUE;
}

gboolean poll_paint(gpointer) {
    GtkWindow* window = tolvaranix::testing::main_gtk_window();
    GdkWindow* gdk = window ? gtk_widget_get_window(GTK_WIDGET(window)) : nullptr;
    if (!gdk) return G_SOURCE_CONTINUE;
    GdkPixbuf* shot = gdk_pixbuf_get_from_window(gdk, 0, 0, gdk_window_get_width(gdk), gdk_window_get_height(gdk));
    if (!shot) return G_SOURCE_CONTINUE;
    const int w = gdk_pixbuf_get_width(shot), h = gdk_pixbuf_get_height(shot);
    const int n = gdk_pixbuf_get_n_channels(shot), stride = gdk_pixbuf_get_rowstride(shot);
    const guchar* px = gdk_pixbuf_read_pixels(shot);
    bool painted = false;
    for (int y = 0; y < h && !painted; ++y)
        for (int x = 0; x < w && !painted; ++x) {
            const guchar* p = px + y * stride + x * n;
            painted = p[0] != px[0] || p[1] != px[1] || p[2] != px[2];
        }
    g_object_unref(shot);
    if (!painted) return G_SOURCE_CONTINUE;
    g_paint_ms = since_map();
    return G_SOURCE_REMOVE;
}

gboolean on_map(GSignalInvocationHint*, guint, const GValue* values, gpointer) {
    GObject* object = G_OBJECT(g_value_get_object(&values[0]));
    if (!GTK_IS_WINDOW(object) || !GTK_IS_BIN(object)) return TRUE;
    GtkWidget* child = gtk_bin_get_child(GTK_BIN(object));
    if (!child || !WEBKIT_IS_WEB_VIEW(child)) return TRUE;
    g_mapped = Clock::now();
    g_mapped_at = ms_since(g_start);
    // Below the view's own work, so the probe never delays the paint it waits for.
    g_timeout_add_full(G_PRIORITY_LOW, 4, poll_paint, nullptr, nullptr);
    return FALSE;
}

[[noreturn]] void child() {
    using namespace tolvaranix;
    g_start = Clock::now();
    if (!gtk_init_check(nullptr, nullptr)) std::exit(2);
    g_signal_add_emission_hook(g_signal_lookup("map-event", GTK_TYPE_WIDGET), 0, on_map, nullptr, nullptr);
    g_type_class_unref(g_type_class_ref(WEBKIT_TYPE_WEB_VIEW));  // its signals exist once its class does
    g_signal_add_emission_hook(g_signal_lookup("load-changed", WEBKIT_TYPE_WEB_VIEW), 0, on_load, nullptr, nullptr);
    testing::WindowRun run;
    run.tasks.init_tray_status = [](platform::AppHandle app) {
        testing::wait_until([] { return g_paint_ms >= 0; }, std::chrono::seconds(30));
        std::printf("PAINT_MS %.1f TOTAL_MS %.1f (depuis le lancement : page reçue %.1f, chargée %.1f, "
                    "fenêtre mappée %.1f)\n",
                    g_paint_ms.load(), g_mapped_at.load() + g_paint_ms.load(), g_committed_at.load(),
                    g_loaded_at.load(), g_mapped_at.load());
        std::fflush(stdout);
        app->exit(0);
    };
    lib::run(testing::window_parts(std::move(run)));
}

double one_run(std::string& detail, double& total) {
    int out[2];
    if (pipe(out) != 0) return -1;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    std::vector<std::string> vars;
    for (char** e = environ; *e; ++e) vars.emplace_back(*e);
    vars.emplace_back("TLX_PAINT_CHILD=1");
    std::vector<char*> envp;
    for (auto& v : vars) envp.push_back(v.data());
    envp.push_back(nullptr);
    std::string exe = "/proc/self/exe";
    char* argv[] = {exe.data(), nullptr};
    pid_t pid = -1;
    const int rc = posix_spawn(&pid, exe.c_str(), &actions, nullptr, argv, envp.data());
    posix_spawn_file_actions_destroy(&actions);
    close(out[1]);
    std::string text;
    char buf[256];
    for (ssize_t got; rc == 0 && (got = read(out[0], buf, sizeof buf)) > 0;) text.append(buf, std::size_t(got));
    close(out[0]);
    if (rc != 0) return -1;
    int status = 0;
    waitpid(pid, &status, 0);
    const auto at = text.find("PAINT_MS ");
    if (at == std::string::npos) return -1;
    const auto open = text.find('(', at), close = text.find(')', at);
    if (open != std::string::npos && close != std::string::npos) detail = text.substr(open, close - open + 1);
    const auto total_at = text.find("TOTAL_MS ", at);
    total = total_at == std::string::npos ? -1 : std::atof(text.c_str() + total_at + 9);
    return std::atof(text.c_str() + at + 9);
}

}  // namespace

int main(int argc, char** argv) {
    if (std::getenv("TLX_PAINT_CHILD")) child();
    const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 7;
    std::vector<double> times, totals;
    for (int i = 0; i < runs; ++i) {
        std::string detail;
        double total = -1;
        const double ms = one_run(detail, total);
        if (ms < 0) {
            fmt::print(stderr, "exécution {} : pas de mesure\n", i + 1);
            return 1;
        }
        times.push_back(ms);
        totals.push_back(total);
        fmt::print("exécution {} : {:.1f} ms {}\n", i + 1, ms, detail);
    }
    std::sort(times.begin(), times.end());
    fmt::print("premier écran après le mappage : médiane {:.1f} ms, min {:.1f}, max {:.1f} (objectif ≤ 300 ms)\n",
               times[times.size() / 2], times.front(), times.back());
    std::sort(totals.begin(), totals.end());
    fmt::print("du lancement au premier écran : médiane {:.1f} ms, min {:.1f}, max {:.1f}\n", totals[totals.size() / 2],
               totals.front(), totals.back());
    return 0;
}

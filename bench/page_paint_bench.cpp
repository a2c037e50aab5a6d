// Time from the window "main" being mapped to its first painted screen (the
// first frame that is not a single colour), each run a fresh process so the
// web process, the page and its fonts start cold, as at a user's start.
// Beside it, the times from the process's start: the page received, loaded,
// the window mapped and painted (what the user waits in all). Each host run
// alternates with a bare WebKitGTK window showing one small page, started and
// measured the same way, so both see the same machine load.
// Needs a display: run under scripts/test-env. Goals: at most 300 ms after
// the mapping; host start to first paint at most 1.2x the bare window's.
//   bench_page_paint [runs]
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "commands/window_driver.hpp"
#include "commands/window_host.hpp"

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

void hook_signals() {
    g_signal_add_emission_hook(g_signal_lookup("map-event", GTK_TYPE_WIDGET), 0, on_map, nullptr, nullptr);
    g_type_class_unref(g_type_class_ref(WEBKIT_TYPE_WEB_VIEW));  // its signals exist once its class does
    g_signal_add_emission_hook(g_signal_lookup("load-changed", WEBKIT_TYPE_WEB_VIEW), 0, on_load, nullptr, nullptr);
}

void print_times() {
    std::printf("PAINT_MS %.1f TOTAL_MS %.1f (depuis le lancement : page reçue %.1f, chargée %.1f, "
                "fenêtre mappée %.1f)\n",
                g_paint_ms.load(), g_mapped_at.load() + g_paint_ms.load(), g_committed_at.load(), g_loaded_at.load(),
                g_mapped_at.load());
    std::fflush(stdout);
}

// The reference: a plain window with one web view and one small page, shown
// at once, with the engine's defaults.
[[noreturn]] void bare_child() {
    g_start = Clock::now();
    if (!gtk_init_check(nullptr, nullptr)) std::exit(2);
    hook_signals();
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_default_size(GTK_WINDOW(window), 520, 780);
    GtkWidget* view = webkit_web_view_new();
    gtk_container_add(GTK_CONTAINER(window), view);
    webkit_web_view_load_html(WEBKIT_WEB_VIEW(view),
                              "<!doctype html><html lang=\"fr\"><body style=\"font:14px sans-serif\">"
                              "<h1>Bienvenue</h1><p>Une page.</p></body></html>",
                              "about:blank");
    gtk_widget_show_all(window);
    g_timeout_add(100, [](gpointer) -> gboolean {
        if (g_paint_ms < 0) return G_SOURCE_CONTINUE;
        print_times();
        std::exit(0);
    }, nullptr);
    gtk_main();
    std::exit(0);
}

// `product`: the program's own run parts (its context, dispatcher, plugins,
// shell options and web data kept on disk), without its network loops; else
// the window tests' parts (memory-only web data, a small dispatcher).
[[noreturn]] void child(bool product) {
    using namespace tolvaranix;
    g_start = Clock::now();
    if (!gtk_init_check(nullptr, nullptr)) std::exit(2);
    hook_signals();
    auto report = [](platform::AppHandle app) {
        testing::wait_until([] { return g_paint_ms >= 0; }, std::chrono::seconds(30));
        print_times();
        app->exit(0);
    };
    if (product) {
        lib::StartupTasks tasks;
        tasks.monitor_ollama_loop = [](std::stop_token) {};
        tasks.autostart_relay = [] {};
        tasks.update_check_loop = [](platform::AppHandle, std::stop_token) {};
        tasks.init_tray_status = report;
        lib::run(commands::host_run_parts(std::move(tasks)));
    }
    testing::WindowRun run;
    run.tasks.init_tray_status = report;
    lib::run(testing::window_parts(std::move(run)));
}

double one_run(const char* kind, std::string& detail, double& total) {
    int out[2];
    if (pipe(out) != 0) return -1;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    std::vector<std::string> vars;
    for (char** e = environ; *e; ++e) vars.emplace_back(*e);
    vars.emplace_back(std::string("TLX_PAINT_CHILD=") + kind);
    // A new user each run: empty data and configuration folders (the font
    // cache stays the machine's, as on a user's second start of any program).
    char home_template[] = "/tmp/tlx-paint-XXXXXX";
    const std::string home = mkdtemp(home_template) ? home_template : "/tmp";
    for (const char* sub : {"/data", "/config"}) std::filesystem::create_directories(home + sub);
    std::erase_if(vars, [](const std::string& v) {
        return v.starts_with("XDG_DATA_HOME=") || v.starts_with("XDG_CONFIG_HOME=");
    });
    vars.push_back("XDG_DATA_HOME=" + home + "/data");
    vars.push_back("XDG_CONFIG_HOME=" + home + "/config");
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
    std::error_code ignored;
    if (home != "/tmp") std::filesystem::remove_all(home, ignored);
    const auto at = text.find("PAINT_MS ");
    if (at == std::string::npos) return -1;
    const auto open = text.find('(', at), close = text.find(')', at);
    if (open != std::string::npos && close != std::string::npos) detail = text.substr(open, close - open + 1);
    const auto total_at = text.find("TOTAL_MS ", at);
    total = total_at == std::string::npos ? -1 : std::atof(text.c_str() + total_at + 9);
    return std::atof(text.c_str() + at + 9);
}

}  // namespace

struct Series {
    std::vector<double> after_map, totals;
    static double median(std::vector<double> v) {
        std::sort(v.begin(), v.end());
        return v[v.size() / 2];
    }
    static double min(const std::vector<double>& v) { return *std::min_element(v.begin(), v.end()); }
    static double max(const std::vector<double>& v) { return *std::max_element(v.begin(), v.end()); }
};

int main(int argc, char** argv) {
    if (const char* kind = std::getenv("TLX_PAINT_CHILD")) {
        if (std::string_view(kind) == "bare") bare_child();
        child(std::string_view(kind) == "product");
    }
    const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 7;
    // Alternated, bare window first, so all three see the same machine.
    const char* const kinds[] = {"bare", "window", "product"};
    const char* const names[] = {"fenêtre nue", "host (parts des tests)", "host (parts du programme)"};
    Series series[3];
    std::vector<double> ratios;
    for (int i = 0; i < runs; ++i) {
        double totals[3] = {-1, -1, -1};
        for (int which = 0; which < 3; ++which) {
            std::string detail;
            double total = -1;
            const double ms = one_run(kinds[which], detail, total);
            if (ms < 0 || total < 0) {
                fmt::print(stderr, "exécution {} ({}) : pas de mesure\n", i + 1, names[which]);
                return 1;
            }
            series[which].after_map.push_back(ms);
            series[which].totals.push_back(total);
            totals[which] = total;
            fmt::print("exécution {} {} : {:.1f} ms après le mappage, {:.1f} ms depuis le lancement {}\n", i + 1,
                       names[which], ms, total, detail);
        }
        ratios.push_back(totals[2] / totals[0]);
    }
    for (int which = 0; which < 3; ++which) {
        const Series& s = series[which];
        fmt::print("{} : du lancement au premier écran médiane {:.1f} ms (min {:.1f}, max {:.1f}) ; "
                   "après le mappage médiane {:.1f} ms\n",
                   names[which], Series::median(s.totals), Series::min(s.totals), Series::max(s.totals),
                   Series::median(s.after_map));
    }
    fmt::print("host (programme), premier écran après le mappage : médiane {:.1f} ms (objectif ≤ 300 ms)\n",
               Series::median(series[2].after_map));
    fmt::print("rapport host (programme) / fenêtre nue, du lancement au premier écran : médiane des paires {:.2f}, "
               "des médianes {:.2f} (objectif ≤ 1.2)\n",
               Series::median(ratios), Series::median(series[2].totals) / Series::median(series[0].totals));
    return 0;
}

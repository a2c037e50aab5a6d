// What a user waits for at start: from posix_spawn of the shipped program to
// the first painted frame of its page (the first frame of its window that is
// not one colour), beside a bare GTK + WebKitGTK program (bench_bare_window,
// its own small binary, the host window's engine settings), the two
// alternated, each run a new process with fresh home and XDG folders, no
// model server and no network. Both are watched from outside, through the X
// server: the window's mapping (MapNotify on the root) and its pixels
// (XGetImage every few milliseconds), so neither program carries a probe.
// Then each stays idle and its UI process's RSS is read (the web process is
// the engine's, the same in both); with TLX_PAINT_SMAPS=<dir> the smaps of
// both UI processes of the last round are kept there and compared by mapping.
// Goals: start to first paint at most 1.2x the bare program's, idle RSS at
// most 1.1x.
// Needs a display: run under scripts/test-env. The host program may be any
// command that ends in the host, e.g. scripts/run; TLX_PAINT_LIMIT_S (default
// 60) is how long a start may take, and TLX_PAINT_KEEP_HOME=1 keeps HOME (the
// XDG folders are still fresh), for a build whose tools read their caches there.
//   bench_first_paint [rounds] [host program] [bare program]
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

double ms_between(Clock::time_point a, Clock::time_point b) {
    return std::chrono::duration<double, std::milli>(b - a).count();
}

struct Run {
    double mapped_ms = -1;  // spawn to the window's mapping
    double paint_ms = -1;   // spawn to its first frame of more than one colour
    double rss_mb = -1;     // the UI process, idle
    std::string smaps;
};

bool more_than_one_colour(XImage* image) {
    const unsigned long first = XGetPixel(image, 0, 0);
    for (int y = 0; y < image->height; y += 2)
        for (int x = 0; x < image->width; ++x)
            if (XGetPixel(image, x, y) != first) return true;
    return false;
}

std::string read_file(const std::string& path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

double rss_mb(pid_t pid) {
    std::istringstream status(read_file(fmt::format("/proc/{}/status", pid)));
    for (std::string line; std::getline(status, line);)
        if (line.starts_with("VmRSS:")) return std::atof(line.c_str() + 6) / 1024;
    return -1;
}

int g_x_error = 0;
int on_x_error(Display*, XErrorEvent* e) {
    g_x_error = e->error_code;  // a window gone between the event and the look at it
    return 0;
}

// A fresh user: empty home and XDG folders, the rest of this environment.
std::vector<std::string> fresh_environment(const fs::path& home) {
    std::vector<std::string> vars;
    const bool keep_home = std::getenv("TLX_PAINT_KEEP_HOME") != nullptr;
    for (char** e = environ; *e; ++e) {
        const std::string_view v(*e);
        if ((v.starts_with("HOME=") && !keep_home) || v.starts_with("XDG_DATA_HOME=") || v.starts_with("XDG_CONFIG_HOME=") ||
            v.starts_with("XDG_CACHE_HOME=") || v.starts_with("XDG_STATE_HOME="))
            continue;
        vars.emplace_back(v);
    }
    for (const char* sub : {"data", "config", "cache", "state"}) fs::create_directories(home / sub);
    if (!keep_home) vars.push_back("HOME=" + home.string());
    vars.push_back("XDG_DATA_HOME=" + (home / "data").string());
    vars.push_back("XDG_CONFIG_HOME=" + (home / "config").string());
    vars.push_back("XDG_CACHE_HOME=" + (home / "cache").string());
    vars.push_back("XDG_STATE_HOME=" + (home / "state").string());
    return vars;
}

std::optional<Run> one_run(Display* dpy, const std::string& program, bool keep_smaps) {
    const Window root = DefaultRootWindow(dpy);
    char home_template[] = "/tmp/tlx-first-paint-XXXXXX";
    if (!mkdtemp(home_template)) return std::nullopt;
    const fs::path home = home_template;
    std::vector<std::string> vars = fresh_environment(home);
    std::vector<char*> envp;
    for (auto& v : vars) envp.push_back(v.data());
    envp.push_back(nullptr);
    std::string exe = program;
    char* argv[] = {exe.data(), nullptr};

    // Its own process group, so the engine's processes end with it.
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attr, 0);
    XSync(dpy, True);  // events of earlier windows are dropped
    pid_t pid = -1;
    const auto t0 = Clock::now();
    const int rc = posix_spawn(&pid, exe.c_str(), nullptr, &attr, argv, envp.data());
    posix_spawnattr_destroy(&attr);
    if (rc != 0) {
        fmt::print(stderr, "lancement de {} impossible : {}\n", program, rc);
        return std::nullopt;
    }

    Run run;
    std::set<Window> mapped;
    const char* limit_s = std::getenv("TLX_PAINT_LIMIT_S");
    const auto limit = t0 + std::chrono::seconds(limit_s ? std::max(1, std::atoi(limit_s)) : 60);
    while (run.paint_ms < 0 && Clock::now() < limit) {
        while (XPending(dpy)) {
            XEvent ev;
            XNextEvent(dpy, &ev);
            if (ev.type != MapNotify || ev.xmap.event != root || ev.xmap.override_redirect) continue;
            XWindowAttributes a;
            if (!XGetWindowAttributes(dpy, ev.xmap.window, &a) || a.width < 100 || a.height < 100) continue;
            mapped.insert(ev.xmap.window);
            if (run.mapped_ms < 0) run.mapped_ms = ms_between(t0, Clock::now());
        }
        for (Window w : mapped) {
            XWindowAttributes a;
            g_x_error = 0;
            if (!XGetWindowAttributes(dpy, w, &a) || a.map_state != IsViewable) continue;
            XImage* image = XGetImage(dpy, w, 0, 0, unsigned(a.width), unsigned(a.height), AllPlanes, ZPixmap);
            if (!image) continue;
            const bool painted = more_than_one_colour(image);
            XDestroyImage(image);
            if (painted) {
                run.paint_ms = ms_between(t0, Clock::now());
                break;
            }
        }
        if (run.paint_ms < 0) std::this_thread::sleep_for(std::chrono::milliseconds(4));
    }
    if (run.paint_ms >= 0) {
        // Idle: whatever the start set going has settled.
        std::this_thread::sleep_for(std::chrono::seconds(3));
        run.rss_mb = rss_mb(pid);
        if (keep_smaps) run.smaps = read_file(fmt::format("/proc/{}/smaps", pid));
    }
    ::kill(-pid, SIGTERM);
    int status = 0;
    for (int i = 0; i < 500 && waitpid(pid, &status, WNOHANG) == 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ::kill(-pid, SIGKILL);
    waitpid(pid, &status, WNOHANG);
    // The engine's helpers go with their group; give them a moment before the next start.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    std::error_code ignored;
    fs::remove_all(home, ignored);
    if (run.paint_ms < 0) {
        fmt::print(stderr, "{} : pas de premier affichage dans le temps donné\n", program);
        return std::nullopt;
    }
    return run;
}

// RSS by mapping (the file, or [heap], [anon], ...), in kB.
std::map<std::string, long> rss_by_mapping(const std::string& smaps) {
    std::map<std::string, long> out;
    std::istringstream in(smaps);
    std::string name = "?";
    for (std::string line; std::getline(in, line);) {
        if (!line.empty() && std::isxdigit(static_cast<unsigned char>(line[0])) && line.find('-') < 17 &&
            line.find(':') > 16) {
            // address perms offset dev inode [path]
            std::istringstream f(line);
            std::string addr, perms, offset, dev, inode, path;
            f >> addr >> perms >> offset >> dev >> inode;
            std::getline(f, path);
            path.erase(0, path.find_first_not_of(' '));
            name = path.empty() ? "[anon]" : path;
        } else if (line.starts_with("Rss:")) {
            out[name] += std::atol(line.c_str() + 4);
        }
    }
    return out;
}

void compare_smaps(const std::string& host, const std::string& bare, const char* dir) {
    std::ofstream(fs::path(dir) / "host.smaps") << host;
    std::ofstream(fs::path(dir) / "bare.smaps") << bare;
    const auto h = rss_by_mapping(host), b = rss_by_mapping(bare);
    std::vector<std::pair<long, std::string>> diff;
    std::set<std::string> names;
    for (auto& [k, v] : h) names.insert(k);
    for (auto& [k, v] : b) names.insert(k);
    long only_host = 0;
    for (const auto& n : names) {
        const long hv = h.contains(n) ? h.at(n) : 0, bv = b.contains(n) ? b.at(n) : 0;
        if (!b.contains(n)) only_host += hv;
        diff.emplace_back(hv - bv, n);
    }
    std::sort(diff.begin(), diff.end(), [](auto& x, auto& y) { return std::abs(x.first) > std::abs(y.first); });
    fmt::print("RSS par correspondance, host − fenêtre nue (kB), les 25 plus grands écarts :\n");
    for (std::size_t i = 0; i < std::min<std::size_t>(25, diff.size()); ++i) {
        const auto& n = diff[i].second;
        fmt::print("  {:+8} kB  (host {:7}, nue {:7})  {}\n", diff[i].first, h.contains(n) ? h.at(n) : 0,
                   b.contains(n) ? b.at(n) : 0, n);
    }
    fmt::print("  fichiers que seul le host charge : {} kB au total\n", only_host);
}

struct Stats {
    double min, median, max;
};
Stats stats(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return {v.front(), v[v.size() / 2], v.back()};
}

double load_average() {
    double load[1] = {0};
    return ::getloadavg(load, 1) == 1 ? load[0] : -1;
}

}  // namespace

int main(int argc, char** argv) {
    const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
    const std::string host = argc > 2 ? argv[2] : TLX_HOST_PROGRAM;
    const std::string bare = argc > 3 ? argv[3] : TLX_BARE_PROGRAM;
    Display* dpy = XOpenDisplay(nullptr);
    if (!dpy) {
        fmt::print(stderr, "aucun affichage : lancez sous scripts/test-env\n");
        return 1;
    }
    XSetErrorHandler(on_x_error);
    XSelectInput(dpy, DefaultRootWindow(dpy), SubstructureNotifyMask);
    const char* smaps_dir = std::getenv("TLX_PAINT_SMAPS");
    std::vector<double> paint[2], mapped[2], rss[2], paint_ratio, rss_ratio, loads;
    std::string last_smaps[2];
    const char* names[2] = {"fenêtre nue", "host"};
    for (int r = 0; r < rounds; ++r) {
        Run runs[2];
        loads.push_back(load_average());
        // The bare program first in even rounds: both see the same drift of the machine.
        for (int k = 0; k < 2; ++k) {
            const int which = (r % 2 == 0) ? k : 1 - k;
            auto got = one_run(dpy, which ? host : bare, smaps_dir && r + 1 == rounds);
            if (!got) return 1;
            runs[which] = *got;
            fmt::print("tour {} {} : mappée à {:.0f} ms, premier affichage à {:.0f} ms, RSS au repos {:.1f} Mo\n",
                       r + 1, names[which], got->mapped_ms, got->paint_ms, got->rss_mb);
        }
        for (int which = 0; which < 2; ++which) {
            paint[which].push_back(runs[which].paint_ms);
            mapped[which].push_back(runs[which].mapped_ms);
            rss[which].push_back(runs[which].rss_mb);
            last_smaps[which] = std::move(runs[which].smaps);
        }
        paint_ratio.push_back(runs[1].paint_ms / runs[0].paint_ms);
        rss_ratio.push_back(runs[1].rss_mb / runs[0].rss_mb);
    }
    loads.push_back(load_average());
    for (int which = 0; which < 2; ++which) {
        const Stats p = stats(paint[which]), m = stats(mapped[which]), s = stats(rss[which]);
        fmt::print("{} : premier affichage {:.0f} / {:.0f} / {:.0f} ms (min / médiane / max), mappée {:.0f} / {:.0f} / "
                   "{:.0f} ms, RSS au repos {:.1f} / {:.1f} / {:.1f} Mo\n",
                   names[which], p.min, p.median, p.max, m.min, m.median, m.max, s.min, s.median, s.max);
    }
    const Stats pr = stats(paint_ratio), rr = stats(rss_ratio), l = stats(loads);
    fmt::print("host / fenêtre nue, par tour : premier affichage {:.2f} / {:.2f} / {:.2f} (objectif ≤ 1.2), "
               "RSS {:.2f} / {:.2f} / {:.2f} (objectif ≤ 1.1) ; charge {:.1f} / {:.1f} / {:.1f}\n",
               pr.min, pr.median, pr.max, rr.min, rr.median, rr.max, l.min, l.median, l.max);
    if (smaps_dir) compare_smaps(last_smaps[1], last_smaps[0], smaps_dir);
    XCloseDisplay(dpy);
    return 0;
}

// Reading the states of processes and of this one's threads from /proc, for tests that check what a
// child left behind.
#pragma once

#include <sys/types.h>
#include <unistd.h>

#include <charconv>
#include <cstddef>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "base/process/process.hpp"

namespace tolvaranix::testing {

using process::ProcStat;
using process::read_proc_stat;

// `f(pid, stat)` for every process there is.
template <class F>
void for_each_process(F&& f) {
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator("/proc", ec)) {
        const std::string name = e.path().filename().string();
        pid_t pid = 0;
        if (std::from_chars(name.data(), name.data() + name.size(), pid).ec != std::errc()) continue;
        if (const auto s = read_proc_stat(pid)) f(pid, *s);
    }
}

// The children of `parent` still running (zombies left out).
inline std::vector<pid_t> live_children_of(pid_t parent) {
    std::vector<pid_t> out;
    for_each_process([&](pid_t pid, const ProcStat& s) {
        if (s.parent == parent && s.state != 'Z' && s.state != 'X') out.push_back(pid);
    });
    return out;
}

// Still a live child of this process (a stopped one too).
inline bool live_child(pid_t pid) {
    const auto s = read_proc_stat(pid);
    return s && s->parent == ::getpid() && s->state != 'Z' && s->state != 'X';
}

// The processor time a process has had (its own, user and system, in clock
// ticks); -1 once it is gone.
inline long cpu_ticks(pid_t pid) {
    std::ifstream in(std::filesystem::path("/proc") / std::to_string(pid) / "stat");
    std::string line;
    std::getline(in, line);
    const auto close = line.rfind(')');
    if (close == std::string::npos || close + 2 >= line.size()) return -1;
    std::istringstream fields(line.substr(close + 2));
    std::string skip;
    for (int i = 0; i < 11; ++i) fields >> skip;
    long user = 0, system = 0;
    fields >> user >> system;
    return fields ? user + system : -1;
}

// The window's web process: a live child of this one, the one that has
// worked the most should the engine keep a spare beside it; 0 for none.
inline pid_t web_process() {
    pid_t found = 0;
    long most = -1;
    for (const pid_t pid : live_children_of(::getpid())) {
        std::ifstream comm(std::filesystem::path("/proc") / std::to_string(pid) / "comm");
        std::string name;
        std::getline(comm, name);
        if (!name.starts_with("WebKitWebProces")) continue;
        if (const long ticks = cpu_ticks(pid); ticks > most) {
            most = ticks;
            found = pid;
        }
    }
    return found;
}

// A process of group `group` still running (zombies waiting for their reaper
// do not count).
inline bool group_alive(pid_t group) {
    bool alive = false;
    for_each_process([&](pid_t, const ProcStat& s) { alive = alive || (s.group == group && s.state != 'Z'); });
    return alive;
}

// Threads of this process right now.
inline std::size_t thread_count() {
    std::size_t n = 0;
    std::error_code ec;
    for (auto it = std::filesystem::directory_iterator("/proc/self/task", ec);
         !ec && it != std::filesystem::directory_iterator(); it.increment(ec))
        ++n;
    return n;
}

// Gone, dead, or a zombie left for its parent to reap.
inline bool process_gone(pid_t pid) {
    const auto s = read_proc_stat(pid);
    return !s || s->state == 'Z' || s->state == 'X';
}

// Processes whose parent is `parent`, zombies included.
inline std::size_t children_of(pid_t parent) {
    std::size_t n = 0;
    for_each_process([&](pid_t, const ProcStat& s) { n += s.parent == parent ? 1 : 0; });
    return n;
}

}  // namespace tolvaranix::testing

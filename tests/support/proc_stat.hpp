// Reading the states of processes and of this one's threads from /proc, for tests that check what a
// child left behind.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>

namespace tolvaranix::testing {

struct ProcStat {
    char state = '?';
    pid_t parent = 0;
    pid_t group = 0;
};

// The fields after the command name, which may itself hold ')' or spaces.
inline std::optional<ProcStat> read_proc_stat(const std::filesystem::path& stat_file) {
    std::ifstream in(stat_file);
    std::string line;
    if (!std::getline(in, line)) return std::nullopt;
    const auto close = line.rfind(')');
    if (close == std::string::npos || close + 2 >= line.size()) return std::nullopt;
    std::istringstream fields(line.substr(close + 2));
    ProcStat s;
    fields >> s.state >> s.parent >> s.group;
    if (!fields) return std::nullopt;
    return s;
}

inline std::optional<ProcStat> read_proc_stat(pid_t pid) {
    if (pid <= 0) return std::nullopt;
    return read_proc_stat(std::filesystem::path("/proc") / std::to_string(pid) / "stat");
}

template <class F>
void for_each_process(F&& f) {
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator("/proc", ec))
        if (const auto s = read_proc_stat(e.path() / "stat")) f(*s);
}

// A process of group `group` still running (zombies waiting for their reaper
// do not count).
inline bool group_alive(pid_t group) {
    bool alive = false;
    for_each_process([&](const ProcStat& s) { alive = alive || (s.group == group && s.state != 'Z'); });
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
    for_each_process([&](const ProcStat& s) { n += s.parent == parent ? 1 : 0; });
    return n;
}

}  // namespace tolvaranix::testing

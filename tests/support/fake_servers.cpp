/*
 * Finds servers by taking the "serve" runs from calls.log and checking each pid against /proc.
 * Ending them repeats that same search until it finds none, so the log and /proc are the only
 * state.
 */
#include "support/fake_servers.hpp"

#include <signal.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>

#include "support/proc_stat.hpp"

namespace tolvaranix::testing {
namespace fs = std::filesystem;

namespace {

bool is_server_of(pid_t pid, const fs::path& control) {
    const auto stat = read_proc_stat(pid);
    // A zombie keeps its /proc entry until its parent reaps it; counting it would hold up
    // end_fake_servers().
    if (!stat || stat->state == 'Z' || stat->state == 'X') return false;
    std::ifstream in(fs::path("/proc") / std::to_string(pid) / "environ", std::ios::binary);
    const std::string environ((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const std::string wanted = "TLX_FAKE_OLLAMA_DIR=" + control.string();
    std::istringstream entries(environ);
    for (std::string entry; std::getline(entries, entry, '\0');)
        if (entry == wanted) return true;
    return false;
}

}  // namespace

std::vector<pid_t> running_fake_servers(const fs::path& control) {
    std::vector<pid_t> out;
    std::ifstream log(control / "calls.log");
    for (std::string line; std::getline(log, line);) {
        std::istringstream fields(line);
        std::string pid, args;
        std::getline(fields, pid, '\t');
        std::getline(fields, args, '\t');
        if (args != "serve") continue;
        const pid_t p = static_cast<pid_t>(std::atoi(pid.c_str()));
        // Unreadable pids become 0, and kill() with 0 would signal the test's own process group.
        if (p > 0 && std::find(out.begin(), out.end(), p) == out.end() && is_server_of(p, control)) out.push_back(p);
    }
    return out;
}

bool end_fake_servers(const fs::path& control, std::chrono::milliseconds limit) {
    // A negative pid addresses the group that process leads; when that fails, the process alone is
    // signalled.
    for (pid_t pid : running_fake_servers(control))
        if (::kill(-pid, SIGKILL) != 0) ::kill(pid, SIGKILL);
    const auto until = std::chrono::steady_clock::now() + limit;
    while (!running_fake_servers(control).empty()) {
        if (std::chrono::steady_clock::now() >= until) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

}  // namespace tolvaranix::testing

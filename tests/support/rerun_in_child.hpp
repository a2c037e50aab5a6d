// Runs the current test again in a child process of the same test program,
// with a changed environment. For paths that need the process itself to be
// different (no session bus, a missing HOME) without touching the parent.
//
// Use: inside a test, `if (!in_child()) { auto r = rerun_in_child({...}); ...; return; }`
// then the child body follows; the child's gtest assertions decide its exit code.
#pragma once

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <cstring>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/temp_dir.hpp"

extern char** environ;

namespace tolvaranix::testing {

inline constexpr const char* child_marker = "TLX_RERUN_CHILD";

inline bool in_child() { return std::getenv(child_marker) != nullptr; }

struct ChildRun {
    int exit_code = -1;  // -1 when the child did not exit normally
    int signal = 0;      // the signal that ended it, if one did
    std::string output;  // its stdout and stderr together
    // When its process ended: first seen as a zombie, else reaped. The kernel's
    // tear-down of a sanitizer-built process's threads and memory comes after
    // this and can take seconds on a loaded machine.
    std::chrono::steady_clock::time_point ended;
};

// `env`: variable → value; std::nullopt removes the variable.
inline ChildRun rerun_in_child(const std::map<std::string, std::optional<std::string>>& env) {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    std::string filter = std::string("--gtest_filter=") + info->test_suite_name() + "." + info->name();

    std::vector<std::string> vars;
    for (char** e = environ; *e; ++e) {
        std::string entry = *e;
        std::string name = entry.substr(0, entry.find('='));
        if (env.count(name) || name == child_marker) continue;
        vars.push_back(entry);
    }
    for (const auto& [name, value] : env)
        if (value) vars.push_back(name + "=" + *value);
    vars.push_back(std::string(child_marker) + "=1");

    std::vector<char*> envp;
    for (auto& v : vars) envp.push_back(v.data());
    envp.push_back(nullptr);
    std::string exe = "/proc/self/exe";
    std::vector<char*> argv{exe.data(), filter.data(), nullptr};

    TempDir dir;
    std::string log = (dir / "child.log").string();
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);

    ChildRun run;
    pid_t pid = 0;
    int rc = posix_spawn(&pid, exe.c_str(), &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) {
        run.output = std::string("posix_spawn: ") + std::strerror(rc);
        return run;
    }
    int status = 0;
    const std::string stat_path = "/proc/" + std::to_string(pid) + "/stat";
    bool ended = false;
    for (;;) {
        const pid_t got = waitpid(pid, &status, WNOHANG);
        if (got == pid || (got < 0 && errno != EINTR)) break;
        if (!ended) {
            std::string stat;
            std::getline(std::ifstream(stat_path), stat);
            const auto close = stat.rfind(')');
            if (close != std::string::npos && stat.compare(close, 3, ") Z") == 0) {
                run.ended = std::chrono::steady_clock::now();
                ended = true;
            }
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(ended ? 20 : 5));
    }
    if (!ended) run.ended = std::chrono::steady_clock::now();
    if (WIFEXITED(status)) run.exit_code = WEXITSTATUS(status);
    if (WIFSIGNALED(status)) run.signal = WTERMSIG(status);
    run.output = read_text(log);
    return run;
}

// The test run again in a child with `env`, which must pass; a child that
// skipped makes the test skipped.
inline void expect_child_passes(const std::map<std::string, std::optional<std::string>>& env = {}) {
    const ChildRun run = rerun_in_child(env);
    if (run.output.find("[  SKIPPED ]") != std::string::npos) {
        // GTEST_SKIP returns from the function it stands in: one of its own.
        [&] { GTEST_SKIP() << run.output; }();
        return;
    }
    EXPECT_EQ(run.exit_code, 0) << run.output;
}

}  // namespace tolvaranix::testing

// A program the tests start as a user would: stdin from /dev/null, stdout
// and stderr into a log file, this process's environment with some variables
// replaced. One still running when it goes out of scope is killed and reaped.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace tolvaranix::testing {

using ProgramEnv = std::map<std::string, std::string>;

class HostProgram {
public:
    // `env`: variables set to these values, replacing this process's own;
    // `args`: its arguments after its name.
    HostProgram(const std::string& program, const std::filesystem::path& log, const ProgramEnv& env = {},
                const std::vector<std::string>& args = {});
    ~HostProgram();
    HostProgram(const HostProgram&) = delete;
    HostProgram& operator=(const HostProgram&) = delete;

    // -1 when it could not be started; spawn_error() then says why.
    pid_t pid() const { return pid_; }
    std::string spawn_error() const;
    // Its wait status once it has ended, waiting at most `limit`; the same
    // status again on later calls.
    std::optional<int> wait(std::chrono::milliseconds limit);
    // Killed and reaped if still running.
    void kill();
    // What it printed so far.
    std::string output() const;

private:
    pid_t pid_ = -1;
    int spawn_rc_ = 0;
    std::optional<int> status_;
    std::filesystem::path log_;
};

struct ProgramRun {
    int code = -1;  // its exit code; -1 when it did not start, did not end normally or within the limit
    std::string output;
};

// A host of its own: its home, data, settings and temporary folders below `home`, and
// `runtime` as its runtime folder; for a test's child process.
std::map<std::string, std::optional<std::string>> host_folders_env(const std::filesystem::path& home,
                                                                   const std::filesystem::path& runtime);

// Runs `program` to its end, killed at `limit`; its log in a folder of its own.
ProgramRun run_program(const std::string& program, std::chrono::milliseconds limit, const ProgramEnv& env = {});

}  // namespace tolvaranix::testing

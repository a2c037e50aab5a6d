/*
 * Starts a program with posix_spawn, polls for its end and reaps it. The constructor leaves either
 * a pid or an error code; wait() and kill() set pid_ to -1 after reaping, so later calls touch no
 * process. run_program() chains these steps for a single run.
 */
#include "support/host_program.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <thread>
#include <vector>

#include "support/temp_dir.hpp"

extern char** environ;

namespace tolvaranix::testing {

HostProgram::HostProgram(const std::string& program, const std::filesystem::path& log, const ProgramEnv& env,
                         const std::vector<std::string>& args)
    : log_(log) {
    std::vector<std::string> vars;
    for (char** e = environ; *e; ++e) {
        const std::string entry = *e;
        // The name is the part before '=', so "HOME=/root" is dropped when `env` sets HOME and the
        // child sees one value.
        if (!env.contains(entry.substr(0, entry.find('=')))) vars.push_back(entry);
    }
    for (const auto& [name, value] : env) vars.push_back(name + "=" + value);
    std::vector<char*> envp;
    // These pointers refer to the strings in `vars`, which must not grow or change from here until
    // the spawn.
    for (auto& v : vars) envp.push_back(v.data());
    envp.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    // Must follow the open of descriptor 1. Sharing one open file also shares its offset, so
    // stdout and stderr do not overwrite each other.
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    std::string exe = program;
    std::vector<std::string> words = args;
    std::vector<char*> argv{exe.data()};
    for (auto& w : words) argv.push_back(w.data());
    argv.push_back(nullptr);
    // The error comes back as the return value, not in errno. PATH is not searched, so `program`
    // must be a path.
    spawn_rc_ = ::posix_spawn(&pid_, exe.c_str(), &actions, nullptr, argv.data(), envp.data());
    if (spawn_rc_ != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
}

HostProgram::~HostProgram() { kill(); }

std::string HostProgram::spawn_error() const {
    return spawn_rc_ == 0 ? std::string() : std::string("posix_spawn: ") + std::strerror(spawn_rc_);
}

std::optional<int> HostProgram::wait(std::chrono::milliseconds limit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (!status_ && pid_ > 0) {
        int status = 0;
        if (::waitpid(pid_, &status, WNOHANG) == pid_) {
            status_ = status;
            // Once reaped, the pid can be given to another process, so it is forgotten at once.
            pid_ = -1;
        } else if (std::chrono::steady_clock::now() >= until) {
            break;
        } else {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }
    return status_;
}

void HostProgram::kill() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    int status = 0;
    // This wait can block without a limit because SIGKILL cannot be caught or ignored.
    if (::waitpid(pid_, &status, 0) == pid_) status_ = status;
    pid_ = -1;
}

std::string HostProgram::output() const { return read_text(log_); }

std::map<std::string, std::optional<std::string>> host_folders_env(const std::filesystem::path& home,
                                                                   const std::filesystem::path& runtime) {
    // A temporary folder of its own: the host's fallback beside a missing
    // runtime folder is never another host's.
    std::filesystem::create_directories(home / "tmp");
    return {{"XDG_RUNTIME_DIR", runtime.string()},
            {"TMPDIR", (home / "tmp").string()},
            {"HOME", (home / "home").string()},
            {"XDG_DATA_HOME", (home / "share").string()},
            {"XDG_CONFIG_HOME", (home / "config").string()}};
}

ProgramRun run_program(const std::string& program, std::chrono::milliseconds limit, const ProgramEnv& env) {
    TempDir dir;
    HostProgram run(program, dir.path() / "program.log", env);
    if (run.pid() <= 0) return {-1, run.spawn_error()};
    const auto status = run.wait(limit);
    run.kill();
    // `status` was taken before the kill, so a run stopped at the limit gives -1, as does one
    // ended by a signal; a normal exit with 3 gives 3.
    return {status && WIFEXITED(*status) ? WEXITSTATUS(*status) : -1, run.output()};
}

}  // namespace tolvaranix::testing

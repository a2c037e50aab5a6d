// Child processes without a shell: an argument vector, an optional search of
// PATH, the environment of this process plus a few changes, and for each
// standard stream a choice of inheriting it, /dev/null, a pipe or a copy of a
// descriptor the caller holds (a log file).
//
// Every descriptor this layer opens is close-on-exec, so a child never holds
// the pipe of another child (a reader would then never see end of file); a
// child also gets no descriptor above 2 that this process inherited; and
// SIGPIPE is ignored in this process once the first child is spawned, so a
// write to a child that went away fails with EPIPE instead of killing us.
// Each child runs in a process group of its own (a new session when asked),
// so kill_group() and stop_group() reach whatever it started in turn.
//
// A Child is owned by one thread at a time. It must be reaped: wait() does
// it; the destructor of a child still running kills its group and reaps it;
// detach() hands it to a reaper thread that collects it when it ends, so no
// zombie is left behind by a server started in the background.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.hpp"
#include "base/unique_fd.hpp"

namespace tolvaranix::process {

enum class Stdio { inherit, null, pipe, descriptor };

struct SpawnOptions {
    // A path, or a bare name looked up in PATH when `search_path` is set.
    std::string program;
    // Without the program name: argv[0] is the program as given.
    std::vector<std::string> args;
    bool search_path = false;
    // Set (or replaced) in the child's copy of this process's environment.
    std::vector<std::pair<std::string, std::string>> env;
    Stdio in = Stdio::null;
    Stdio out = Stdio::inherit;
    Stdio err = Stdio::inherit;
    // For Stdio::descriptor: what the child's stdout / stderr is a copy of.
    // The caller keeps its own (close-on-exec is fine: the copy loses it).
    int out_fd = -1;
    int err_fd = -1;
    // setsid() in the child: it leaves our session and controlling terminal.
    bool new_session = false;
    // The child's working folder; empty keeps ours. A folder that cannot be
    // entered fails the spawn.
    std::string cwd;
};

// How a child ended: its exit code, or the signal that ended it.
struct Exit {
    int code = -1;   // -1 when ended by a signal
    int signal = 0;  // 0 when it exited

    bool success() const { return code == 0; }
};

// How a child's group was ended: all of it went at SIGTERM (or before), or
// some of it still ran after the grace and got SIGKILL.
enum class GroupEnd { terminated, killed };

class Child {
public:
    Child() = default;
    ~Child();
    Child(Child&& other) noexcept;
    Child& operator=(Child&&) = delete;
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    pid_t pid() const { return pid_; }
    // The parent's ends of the pipes asked for (-1 otherwise). Take them to
    // hand them to reader threads; close `in` to send end of file.
    base::UniqueFd take_in() { return std::exchange(in_, base::UniqueFd()); }
    base::UniqueFd take_out() { return std::exchange(out_, base::UniqueFd()); }
    base::UniqueFd take_err() { return std::exchange(err_, base::UniqueFd()); }

    // Waits for the end and reaps. Fails only when the wait itself fails.
    Result<Exit> wait();
    // None when the child still runs at the deadline (it is left running).
    Result<std::optional<Exit>> wait_until(std::chrono::steady_clock::time_point deadline);
    // Returns once the child has ended or at the deadline, without reaping
    // it, so another thread may still signal it meanwhile. True once it has
    // ended.
    bool await_end(std::chrono::steady_clock::time_point deadline) const;
    // The same without a deadline, and holding no descriptor meanwhile.
    void await_end() const;
    // SIGKILL to the child's whole process group; it still has to be reaped.
    void kill_group();
    // SIGTERM to the child's whole process group, so that what it runs may
    // clean up (a lock file removed, a half-written file put back).
    void terminate_group();
    // Waits until the child and the rest of its group have ended, up to
    // `deadline`, then sends SIGKILL to the group for whatever still runs.
    // The child is left unreaped meanwhile, so its pid keeps naming its
    // group; it still has to be reaped.
    GroupEnd finish_group(std::chrono::steady_clock::time_point deadline);
    // terminate_group(), then finish_group() after at most `grace`.
    GroupEnd stop_group(std::chrono::milliseconds grace);
    // Lets go of the child: a reaper thread collects it when it ends.
    void detach() &&;

private:
    friend Result<Child> spawn(const SpawnOptions& options);
    pid_t pid_ = -1;
    base::UniqueFd in_, out_, err_;
};

Result<Child> spawn(const SpawnOptions& options);

// The first regular executable file `name` in the folders of PATH (a name
// with a "/" is taken as it is); none when there is none.
std::optional<std::string> find_in_path(std::string_view name);

struct Captured {
    Exit exit;
    std::string out;
    std::string err;
};

// Runs to the end with stdout and stderr collected. With a time limit, a child
// still running at its end is killed (its whole group) and reaped, and the
// run fails with "Délai dépassé : {program}".
Result<Captured> run_captured(SpawnOptions options,
                              std::optional<std::chrono::milliseconds> limit = std::nullopt);

// Reads `fd` to its end through an 8192-byte buffer and calls `line` for each
// line: a line ends at "\n", which is removed with a "\r" just before it; a
// last line without "\n" is delivered too. Read errors other than EINTR end it.
void read_lines(int fd, const std::function<void(std::string_view)>& line);

// What /proc/<pid>/stat says of a process: its state letter ('Z' a zombie),
// parent, process group, session and start time (clock ticks since boot, which with the
// pid names one process); none once it is gone.
struct ProcStat {
    char state = '?';
    pid_t parent = 0;
    pid_t group = 0;
    pid_t session = 0;
    std::uint64_t start_ticks = 0;
};
std::optional<ProcStat> read_proc_stat(pid_t pid);

// Whether a live process (not a zombie) other than `except` is in the
// process group `group`.
bool group_has_others(pid_t group, pid_t except);

}  // namespace tolvaranix::process

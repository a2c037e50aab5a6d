#include "base/process/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "base/deadline.hpp"
#include "base/errno_text.hpp"
#include "base/process/spawn_handles.hpp"

extern char** environ;

namespace tolvaranix::process {
namespace {

std::string errno_text(int err) { return base::errno_text(err); }

void ignore_sigpipe_once() {
    static std::once_flag once;
    std::call_once(once, [] { ::signal(SIGPIPE, SIG_IGN); });
}

Exit exit_of(int status) {
    Exit e;
    if (WIFEXITED(status)) e.code = WEXITSTATUS(status);
    if (WIFSIGNALED(status)) e.signal = WTERMSIG(status);
    return e;
}

// A pidfd lets a deadline wait sleep in poll(); kernels without it fall back
// to short naps between non-blocking checks.
int open_pidfd(pid_t pid) {
#ifdef SYS_pidfd_open
    return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
#else
    (void)pid;
    errno = ENOSYS;
    return -1;
#endif
}

bool is_executable_file(const std::string& path) {
    struct stat st{};
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

}  // namespace

Child::~Child() {
    if (pid_ > 0) {
        kill_group();
        (void)wait();
    }
}

Child::Child(Child&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      in_(std::move(other.in_)),
      out_(std::move(other.out_)),
      err_(std::move(other.err_)) {}

Result<Exit> Child::wait() {
    if (pid_ <= 0) return fail("Aucun processus à attendre");
    int status = 0;
    for (;;) {
        if (::waitpid(pid_, &status, 0) >= 0) break;
        if (errno == EINTR) continue;
        const int err = errno;
        pid_ = -1;
        return fail(fmt::format("Attente du processus impossible : {}", errno_text(err)));
    }
    pid_ = -1;
    return exit_of(status);
}

Result<std::optional<Exit>> Child::wait_until(std::chrono::steady_clock::time_point deadline) {
    if (pid_ <= 0) return fail("Aucun processus à attendre");
    base::UniqueFd pidfd(open_pidfd(pid_));
    for (;;) {
        int status = 0;
        const pid_t r = ::waitpid(pid_, &status, WNOHANG);
        if (r == pid_) {
            pid_ = -1;
            return std::optional<Exit>(exit_of(status));
        }
        if (r < 0 && errno != EINTR) {
            const int err = errno;
            pid_ = -1;
            return fail(fmt::format("Attente du processus impossible : {}", errno_text(err)));
        }
        const auto now = std::chrono::steady_clock::now();
        if (now >= deadline) return std::optional<Exit>();
        const auto left = base::time_left(deadline).count();
        if (pidfd.get() >= 0) {
            pollfd p{pidfd.get(), POLLIN, 0};
            (void)::poll(&p, 1, static_cast<int>(std::min<long long>(left, 1000)));
        } else {
            std::this_thread::sleep_for(std::chrono::milliseconds(std::min<long long>(left, 10)));
        }
    }
}

bool Child::await_end(std::chrono::steady_clock::time_point deadline) const {
    if (pid_ <= 0) return true;
    base::UniqueFd pidfd(open_pidfd(pid_));
    for (;;) {
        siginfo_t info{};
        // WNOWAIT: the child is looked at, not reaped.
        const int r = ::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT);
        if ((r == 0 && info.si_pid == pid_) || (r < 0 && errno != EINTR)) return true;
        const auto now = std::chrono::steady_clock::now();
        if (now >= deadline) return false;
        const auto left = base::time_left(deadline).count();
        if (pidfd.get() >= 0) {
            pollfd p{pidfd.get(), POLLIN, 0};
            (void)::poll(&p, 1, static_cast<int>(std::min<long long>(left, 1000)));
        } else {
            std::this_thread::sleep_for(std::chrono::milliseconds(std::min<long long>(left, 10)));
        }
    }
}

void Child::await_end() const {
    if (pid_ <= 0) return;
    siginfo_t info{};
    while (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT) < 0 && errno == EINTR) {
    }
}

void Child::kill_group() {
    if (pid_ > 0) {
        // The child leads its own group; the group may already be gone.
        if (::kill(-pid_, SIGKILL) != 0) ::kill(pid_, SIGKILL);
    }
}

void Child::terminate_group() {
    if (pid_ > 0 && ::kill(-pid_, SIGTERM) != 0) ::kill(pid_, SIGTERM);
}

GroupEnd Child::finish_group(std::chrono::steady_clock::time_point deadline) {
    if (pid_ <= 0) return GroupEnd::terminated;
    bool ended = await_end(deadline);
    // What the child started may outlive it in its group (a wrapper's server).
    while (ended && group_has_others(pid_, pid_) && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    if (ended && !group_has_others(pid_, pid_)) return GroupEnd::terminated;
    kill_group();
    return GroupEnd::killed;
}

GroupEnd Child::stop_group(std::chrono::milliseconds grace) {
    terminate_group();
    return finish_group(std::chrono::steady_clock::now() + grace);
}

void Child::detach() && {
    if (pid_ <= 0) return;
    in_ = base::UniqueFd();
    out_ = base::UniqueFd();
    err_ = base::UniqueFd();
    const pid_t pid = std::exchange(pid_, -1);
    std::thread([pid] {
        int status = 0;
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
    }).detach();
}

std::optional<std::string> find_in_path(std::string_view name) {
    if (name.empty()) return std::nullopt;
    if (name.find('/') != std::string_view::npos) {
        std::string p(name);
        if (is_executable_file(p)) return p;
        return std::nullopt;
    }
    const char* path = std::getenv("PATH");
    std::string_view dirs = path ? path : "/usr/local/bin:/usr/bin:/bin";
    while (true) {
        auto colon = dirs.find(':');
        std::string_view dir = dirs.substr(0, colon);
        // An empty entry is the current folder.
        std::string candidate = (dir.empty() ? std::string(".") : std::string(dir)) + "/" + std::string(name);
        if (is_executable_file(candidate)) return candidate;
        if (colon == std::string_view::npos) break;
        dirs.remove_prefix(colon + 1);
    }
    return std::nullopt;
}

Result<Child> spawn(const SpawnOptions& options) {
    ignore_sigpipe_once();
    if (options.program.empty()) return fail("Programme vide");

    std::string program = options.program;
    if (options.search_path) {
        auto found = find_in_path(options.program);
        if (!found) return fail(fmt::format("Programme introuvable : {}", options.program));
        program = *found;
    }

    // Pipes: [0] read end, [1] write end, both close-on-exec; the child's end
    // is put on 0/1/2 by dup2, which clears the flag on that copy only.
    int pipes[3][2] = {{-1, -1}, {-1, -1}, {-1, -1}};
    auto close_all = [&] {
        for (auto& p : pipes)
            for (int& fd : p)
                if (fd >= 0) ::close(std::exchange(fd, -1));
    };
    const Stdio modes[3] = {options.in, options.out, options.err};
    for (int i = 0; i < 3; ++i) {
        if (modes[i] == Stdio::pipe && ::pipe2(pipes[i], O_CLOEXEC) != 0) {
            const int err = errno;
            close_all();
            return fail(fmt::format("Création d'un tube impossible : {}", errno_text(err)));
        }
    }

    base::SpawnFileActions actions;
    for (int i = 0; i < 3; ++i) {
        if (modes[i] == Stdio::pipe) {
            const int child_end = i == 0 ? pipes[i][0] : pipes[i][1];
            posix_spawn_file_actions_adddup2(&actions.a, child_end, i);
        } else if (modes[i] == Stdio::null) {
            posix_spawn_file_actions_addopen(&actions.a, i, "/dev/null", i == 0 ? O_RDONLY : O_WRONLY, 0);
        } else if (modes[i] == Stdio::descriptor) {
            const int fd = i == 1 ? options.out_fd : i == 2 ? options.err_fd : -1;
            if (fd < 0) {
                close_all();
                return fail("Descripteur absent pour la sortie du programme");
            }
            posix_spawn_file_actions_adddup2(&actions.a, fd, i);
        }
    }

    if (!options.cwd.empty()) posix_spawn_file_actions_addchdir_np(&actions.a, options.cwd.c_str());

    // Whatever this process inherited without close-on-exec stays here too.
    posix_spawn_file_actions_addclosefrom_np(&actions.a, 3);

    base::SpawnAttributes attrs;
    short flags = POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK;
    flags |= options.new_session ? POSIX_SPAWN_SETSID : POSIX_SPAWN_SETPGROUP;
    posix_spawnattr_setflags(&attrs.a, flags);
    posix_spawnattr_setpgroup(&attrs.a, 0);
    // The child starts with default dispositions (SIGPIPE included) and no mask.
    sigset_t all, none;
    sigfillset(&all);
    sigemptyset(&none);
    posix_spawnattr_setsigdefault(&attrs.a, &all);
    posix_spawnattr_setsigmask(&attrs.a, &none);

    std::vector<std::string> argv_text;
    argv_text.push_back(options.program);
    argv_text.insert(argv_text.end(), options.args.begin(), options.args.end());
    std::vector<char*> argv;
    for (auto& a : argv_text) argv.push_back(a.data());
    argv.push_back(nullptr);

    std::map<std::string, std::string> changes(options.env.begin(), options.env.end());
    std::vector<std::string> env_text;
    for (char** e = environ; e && *e; ++e) {
        std::string_view entry(*e);
        std::string name(entry.substr(0, entry.find('=')));
        if (!changes.count(name)) env_text.emplace_back(entry);
    }
    for (const auto& [name, value] : changes) env_text.push_back(name + "=" + value);
    std::vector<char*> envp;
    for (auto& e : env_text) envp.push_back(e.data());
    envp.push_back(nullptr);

    pid_t pid = -1;
    const int rc = ::posix_spawn(&pid, program.c_str(), &actions.a, &attrs.a, argv.data(), envp.data());
    if (rc != 0) {
        close_all();
        return fail(fmt::format("Lancement de {} impossible : {}", options.program, errno_text(rc)));
    }

    Child child;
    child.pid_ = pid;
    if (modes[0] == Stdio::pipe) {
        ::close(std::exchange(pipes[0][0], -1));
        child.in_ = base::UniqueFd(std::exchange(pipes[0][1], -1));
    }
    if (modes[1] == Stdio::pipe) {
        ::close(std::exchange(pipes[1][1], -1));
        child.out_ = base::UniqueFd(std::exchange(pipes[1][0], -1));
    }
    if (modes[2] == Stdio::pipe) {
        ::close(std::exchange(pipes[2][1], -1));
        child.err_ = base::UniqueFd(std::exchange(pipes[2][0], -1));
    }
    return child;
}

void read_lines(int fd, const std::function<void(std::string_view)>& line) {
    std::string pending;
    char buf[8192];
    auto deliver = [&](std::string_view l) {
        if (!l.empty() && l.back() == '\r') l.remove_suffix(1);
        line(l);
    };
    for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        pending.append(buf, static_cast<std::size_t>(n));
        std::size_t start = 0;
        for (std::size_t nl; (nl = pending.find('\n', start)) != std::string::npos; start = nl + 1)
            deliver(std::string_view(pending).substr(start, nl - start));
        pending.erase(0, start);
    }
    if (!pending.empty()) deliver(pending);
}

Result<Captured> run_captured(SpawnOptions options, std::optional<std::chrono::milliseconds> limit) {
    options.out = Stdio::pipe;
    options.err = Stdio::pipe;
    const std::string name = options.program;
    const auto deadline = limit ? std::chrono::steady_clock::now() + *limit
                                : std::chrono::steady_clock::time_point::max();
    auto child = spawn(options);
    if (!child) return fail(child.error());

    Captured captured;
    base::UniqueFd fds[2] = {child->take_out(), child->take_err()};
    std::string* sinks[2] = {&captured.out, &captured.err};
    bool open[2] = {true, true};
    bool timed_out = false;
    // Both pipes are drained together, so a child that fills one while we
    // read the other never blocks.
    while (open[0] || open[1]) {
        pollfd p[2];
        int count = 0;
        int index[2];
        for (int i = 0; i < 2; ++i)
            if (open[i]) {
                p[count] = {fds[i].get(), POLLIN, 0};
                index[count++] = i;
            }
        int wait_ms = -1;
        if (limit) {
            const auto left = base::time_left(deadline);
            if (left.count() <= 0) {
                timed_out = true;
                break;
            }
            wait_ms = static_cast<int>(std::min<long long>(left.count(), 1000));
        }
        const int rc = ::poll(p, static_cast<nfds_t>(count), wait_ms);
        if (rc < 0 && errno == EINTR) continue;
        if (rc < 0) break;
        for (int k = 0; k < count; ++k) {
            if (!(p[k].revents & (POLLIN | POLLHUP | POLLERR))) continue;
            char buf[8192];
            const ssize_t n = ::read(p[k].fd, buf, sizeof buf);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) {
                open[index[k]] = false;
                continue;
            }
            sinks[index[k]]->append(buf, static_cast<std::size_t>(n));
        }
    }
    if (timed_out) {
        child->kill_group();
        (void)child->wait();
        return fail(fmt::format("Délai dépassé : {}", name));
    }
    if (limit) {
        auto ended = child->wait_until(deadline);
        if (!ended) return fail(ended.error());
        if (!*ended) {
            child->kill_group();
            (void)child->wait();
            return fail(fmt::format("Délai dépassé : {}", name));
        }
        captured.exit = **ended;
        return captured;
    }
    auto ended = child->wait();
    if (!ended) return fail(ended.error());
    captured.exit = *ended;
    return captured;
}

bool group_has_others(pid_t group, pid_t except) {
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
        const std::string name = entry.path().filename().string();
        pid_t pid = 0;
        if (std::from_chars(name.data(), name.data() + name.size(), pid).ec != std::errc() || pid == except) continue;
        const auto stat = read_proc_stat(pid);
        if (stat && stat->state != 'Z' && stat->state != 'X' && stat->group == group) return true;
    }
    return false;
}

std::optional<ProcStat> read_proc_stat(pid_t pid) {
    if (pid <= 0) return std::nullopt;
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(in, line)) return std::nullopt;
    // The fields after the command name, which may itself hold ')' or spaces.
    const auto close = line.rfind(')');
    if (close == std::string::npos || close + 2 >= line.size()) return std::nullopt;
    std::istringstream fields(line.substr(close + 2));
    ProcStat s;
    fields >> s.state >> s.parent >> s.group >> s.session;
    // Fields 7 to 21, then the start time (field 22).
    std::string skipped;
    for (int i = 7; i <= 21; ++i) fields >> skipped;
    fields >> s.start_ticks;
    if (!fields) return std::nullopt;
    return s;
}

}  // namespace tolvaranix::process

// An X server of a test's own (Xvfb, numbered by itself), without the tray
// host of the test session: for what a desktop without a tray makes of us.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

extern char** environ;

namespace tolvaranix::testing {

class PrivateDisplay {
public:
    // None when Xvfb is missing or never said which display it took.
    static std::optional<PrivateDisplay> start() {
        int fds[2];
        if (pipe2(fds, O_CLOEXEC) != 0) return std::nullopt;
        // Kept clear of 3, where the child expects it.
        int writer = fcntl(fds[1], F_DUPFD_CLOEXEC, 10);
        close(fds[1]);
        fds[1] = writer;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, fds[1], 3);
        std::vector<std::string> args{"Xvfb", "-displayfd", "3", "-screen", "0", "1024x900x24", "-nolisten", "tcp"};
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        pid_t pid = -1;
        int rc = posix_spawnp(&pid, "Xvfb", &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        close(fds[1]);
        if (rc != 0) {
            close(fds[0]);
            return std::nullopt;
        }
        std::string number;
        pollfd p{fds[0], POLLIN, 0};
        char c = 0;
        // A loaded machine can take a while to start a server.
        while (poll(&p, 1, 60000) == 1 && read(fds[0], &c, 1) == 1 && c != '\n') number += c;
        close(fds[0]);
        PrivateDisplay d;
        d.pid_ = pid;
        if (number.empty()) return std::nullopt;
        d.name_ = ":" + number;
        return d;
    }
    PrivateDisplay() = default;
    PrivateDisplay(PrivateDisplay&& o) noexcept : pid_(std::exchange(o.pid_, -1)), name_(std::move(o.name_)) {}
    PrivateDisplay& operator=(PrivateDisplay&&) = delete;
    ~PrivateDisplay() {
        if (pid_ <= 0) return;
        kill(pid_, SIGTERM);
        waitpid(pid_, nullptr, 0);
    }
    const std::string& name() const { return name_; }
    // The server's process, for a test that ends the display itself.
    pid_t pid() const { return pid_; }

private:
    pid_t pid_ = -1;
    std::string name_;
};

}  // namespace tolvaranix::testing

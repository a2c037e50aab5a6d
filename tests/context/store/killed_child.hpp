// A store written by a child process that is killed at a random moment: the
// kill tests' shared round.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <random>
#include <thread>

#include <gtest/gtest.h>

#include "context/store/context_store.hpp"
#include "platform/seal/seal_key.hpp"

namespace tolvaranix::store::testing {

// Forks a child that opens the store in `dir` (its log checkpointed at
// `checkpoint_pages`) and runs cycle(store, i) for i = after + 1, after + 2,
// ..., reporting each committed i through a pipe.
// Once it has reported `settle` cycles, the child is killed after a random
// pause of up to `max_pause`. Gives the last i the child reported, or nothing
// (with a test failure) when the child could not be started or ended on its own.
template <class Cycle>
std::optional<std::int64_t> run_killed_child(const std::filesystem::path& dir,
                                             std::shared_ptr<platform::SealKeyProvider> keys, std::int64_t after,
                                             int settle, std::chrono::microseconds max_pause, std::mt19937& rng,
                                             Cycle cycle, int checkpoint_pages = store_checkpoint_pages) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) {
        ADD_FAILURE() << "pipe2";
        return std::nullopt;
    }
    const pid_t pid = ::fork();
    if (pid < 0) {
        ADD_FAILURE() << "fork";
        return std::nullopt;
    }
    if (pid == 0) {
        ::close(fds[0]);
        ContextStoreConfig config{[dir] { return dir; }, std::move(keys)};
        config.checkpoint_pages = checkpoint_pages;
        ContextStore store(std::move(config));
        for (std::int64_t i = after + 1;; ++i) {
            if (!cycle(store, i)) ::_exit(3);
            if (::write(fds[1], &i, sizeof i) != sizeof i) ::_exit(4);
        }
    }
    ::close(fds[1]);
    std::int64_t reported = after;
    std::int64_t value = 0;
    while (reported < after + settle && ::read(fds[0], &value, sizeof value) == sizeof value) reported = value;
    std::this_thread::sleep_for(std::chrono::microseconds(
        std::uniform_int_distribution<std::int64_t>(0, max_pause.count())(rng)));
    ::kill(pid, SIGKILL);
    int status = 0;
    const bool reaped = ::waitpid(pid, &status, 0) == pid;
    while (::read(fds[0], &value, sizeof value) == sizeof value) reported = value;
    ::close(fds[0]);
    if (!reaped || !WIFSIGNALED(status)) {
        ADD_FAILURE() << "the child stopped on its own: " << WEXITSTATUS(status);
        return std::nullopt;
    }
    return reported;
}

}  // namespace tolvaranix::store::testing

// One host per user: the lock and the socket in a runtime folder of the
// test's own, a second claim in this process, a lock held by a real other
// process (flock(1)) that is then killed, and folders that must be refused.
#include "lib/single_instance.hpp"

#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <thread>

#include "support/temp_dir.hpp"

extern char** environ;

namespace tolvaranix::lib {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

fs::path private_dir(const testing::TempDir& tmp) {
    fs::path dir = tmp.path() / "run";
    fs::create_directories(dir);
    ::chmod(dir.c_str(), 0700);
    return dir;
}

TEST(SingleInstance, ASecondClaimAsksTheFirstToShowAndGetsNoLock) {
    testing::TempDir tmp;
    const fs::path dir = private_dir(tmp);
    auto first = claim_instance(dir);
    ASSERT_TRUE(first) << first.error();
    ASSERT_TRUE(first->lock);
    std::atomic<int> shown{0};
    ASSERT_TRUE(first->lock->listen([&] { ++shown; }));

    auto second = claim_instance(dir, 10s);
    ASSERT_TRUE(second) << second.error();
    EXPECT_FALSE(second->lock);
    EXPECT_EQ(second->other_host_unreachable, std::nullopt);
    EXPECT_EQ(shown.load(), 1);

    // Once the first is gone the next claim is the host.
    first->lock.reset();
    auto third = claim_instance(dir, 2s);
    ASSERT_TRUE(third) << third.error();
    EXPECT_TRUE(third->lock);
}

// A holder that answers nobody: the claim says so once its wait is over.
TEST(SingleInstance, AHolderThatDoesNotListenIsReportedUnreachable) {
    testing::TempDir tmp;
    const fs::path dir = private_dir(tmp);
    auto first = claim_instance(dir);
    ASSERT_TRUE(first && first->lock);
    const auto start = std::chrono::steady_clock::now();
    auto second = claim_instance(dir, 300ms);
    ASSERT_TRUE(second) << second.error();
    EXPECT_FALSE(second->lock);
    ASSERT_TRUE(second->other_host_unreachable);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
}

// A host killed while it held the lock, its socket file left behind, never
// blocks the next start.
TEST(SingleInstance, ALockOfAKilledProcessDoesNotBlockAStart) {
    testing::TempDir tmp;
    const fs::path dir = private_dir(tmp);
    testing::write_text(dir / "host.sock", "");  // a socket file left by an earlier host
    const std::string lock = (dir / "host.lock").string();
    // One process holds it (the shell becomes sleep, keeping the locked
    // descriptor); flock waits where a probe below holds it for a moment.
    const char* argv[] = {"sh", "-c", "exec 9>\"$0\" && flock 9 && exec sleep 600", lock.c_str(), nullptr};
    pid_t pid = 0;
    ASSERT_EQ(::posix_spawnp(&pid, "sh", nullptr, nullptr, const_cast<char* const*>(argv), environ), 0);
    // Held once a claim of ours finds it taken.
    bool held = false;
    for (int i = 0; i < 200 && !held; ++i) {
        auto probe = claim_instance(dir, 0ms);
        held = probe && !probe->lock;
        if (!held) std::this_thread::sleep_for(20ms);
    }
    ::kill(pid, SIGKILL);
    int status = 0;
    ::waitpid(pid, &status, 0);
    ASSERT_TRUE(held) << "flock n'a pas pris le verrou";

    auto claim = claim_instance(dir, 2s);
    ASSERT_TRUE(claim) << claim.error();
    ASSERT_TRUE(claim->lock);
    std::atomic<int> shown{0};
    EXPECT_TRUE(claim->lock->listen([&] { ++shown; }));
    auto again = claim_instance(dir, 10s);
    ASSERT_TRUE(again);
    EXPECT_FALSE(again->lock);
    EXPECT_EQ(shown.load(), 1);
}

TEST(SingleInstance, TheRuntimeFolderMustBeTheUsersAlone) {
    testing::TempDir tmp;
    const fs::path runtime = tmp.path() / "xdg";
    fs::create_directories(runtime);
    const char* before = std::getenv("XDG_RUNTIME_DIR");
    const std::optional<std::string> saved = before ? std::optional<std::string>(before) : std::nullopt;
    ::setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
    auto dir = instance_dir();
    ASSERT_TRUE(dir) << dir.error();
    EXPECT_EQ(*dir, runtime / "tolvaranix-host");
    struct stat st{};
    ASSERT_EQ(::stat(dir->c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    // Opened to others, or a link to a folder elsewhere: refused.
    ::chmod(dir->c_str(), 0755);
    EXPECT_FALSE(instance_dir());
    fs::remove(*dir);
    fs::create_directory_symlink(tmp.path(), *dir);
    EXPECT_FALSE(instance_dir());
    if (saved)
        ::setenv("XDG_RUNTIME_DIR", saved->c_str(), 1);
    else
        ::unsetenv("XDG_RUNTIME_DIR");
}

}  // namespace
}  // namespace tolvaranix::lib

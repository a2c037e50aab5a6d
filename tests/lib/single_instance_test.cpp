// One host per user: the lock and the socket in a runtime folder of the
// test's own, a second claim in this process, a lock held by a real other
// process (flock(1)) that is then killed, and folders that must be refused;
// a folder too deep for a socket's address, peers that never speak, and a
// listener out of descriptors.
#include "lib/single_instance.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <poll.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>
#include <cstdio>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <thread>

#include "support/rerun_in_child.hpp"
#include "support/silent_socket_peer.hpp"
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

// A runtime folder of `length` characters (at least the test folder's own).
fs::path deep_private_dir(const testing::TempDir& tmp, std::size_t length) {
    fs::path dir = tmp.path() / "run";
    while (dir.string().size() < length) dir /= std::string(std::min<std::size_t>(40, length - dir.string().size()), 'd');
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

// A folder whose socket path is past what an address holds (108 bytes),
// whatever the depth of the test folder: still one host, shown by the next
// start.
TEST(SingleInstance, ARuntimeFolderTooDeepForAnAddressStillGivesOneHost) {
    testing::TempDir tmp;
    const fs::path dir = deep_private_dir(tmp, 150);
    ASSERT_GE(dir.string().size(), 150u);
    auto first = claim_instance(dir);
    ASSERT_TRUE(first && first->lock);
    std::atomic<int> shown{0};
    auto listening = first->lock->listen([&] { ++shown; });
    ASSERT_TRUE(listening) << listening.error();
    EXPECT_TRUE(fs::exists(dir / "host.sock"));
    auto second = claim_instance(dir, 10s);
    ASSERT_TRUE(second) << second.error();
    EXPECT_FALSE(second->lock);
    EXPECT_EQ(second->other_host_unreachable, std::nullopt);
    EXPECT_EQ(shown.load(), 1);
}

// Peers that connect and never speak (a stopped start, a stuck script) are
// dropped after their short wait, all at once: the next real start is shown
// within a second however many there are.
TEST(SingleInstance, SilentPeersDoNotHoldALaterStart) {
    testing::TempDir tmp;
    const fs::path dir = deep_private_dir(tmp, 150);
    auto first = claim_instance(dir);
    ASSERT_TRUE(first && first->lock);
    std::atomic<int> shown{0};
    ASSERT_TRUE(first->lock->listen([&] { ++shown; }));
    std::vector<int> silent;
    for (int i = 0; i < 10; ++i) silent.push_back(testing::silent_socket_peer(dir));
    for (int fd : silent) ASSERT_GE(fd, 0);
    const auto start = std::chrono::steady_clock::now();
    auto second = claim_instance(dir, 10s);
    const auto took = std::chrono::steady_clock::now() - start;
    ASSERT_TRUE(second) << second.error();
    EXPECT_FALSE(second->lock);
    EXPECT_EQ(second->other_host_unreachable, std::nullopt);
    EXPECT_EQ(shown.load(), 1);
    EXPECT_LT(took, 1s) << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";
    for (int fd : silent) ::close(fd);
}

// Out of descriptors, the listener cannot take a waiting peer: it pauses
// instead of spinning on it, and serves it once descriptors are free again.
TEST(SingleInstance, AListenerOutOfDescriptorsBacksOffAndServesLater) {
    if (!testing::in_child()) {
        auto run = testing::rerun_in_child({});
        EXPECT_EQ(run.exit_code, 0) << run.output;
        return;
    }
    testing::TempDir tmp;
    const fs::path dir = private_dir(tmp);
    auto first = claim_instance(dir);
    ASSERT_TRUE(first && first->lock);
    std::atomic<int> shown{0};
    ASSERT_TRUE(first->lock->listen([&] { ++shown; }));
    // Every descriptor taken but one, which the peer's socket then takes.
    rlimit limit{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &limit), 0);
    const rlimit saved = limit;
    limit.rlim_cur = 256;
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &limit), 0);
    std::vector<int> filler;
    for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) filler.push_back(fd);
    ASSERT_FALSE(filler.empty());
    // The folder's descriptor and the socket: two.
    ::close(filler.back());
    filler.pop_back();
    ::close(filler.back());
    filler.pop_back();
    const int peer = testing::silent_socket_peer(dir);
    ASSERT_GE(peer, 0);
    // The folder's descriptor, closed by now: taken again before the
    // listener's next try.
    filler.push_back(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    ASSERT_GE(filler.back(), 0);
    ASSERT_EQ(::send(peer, "show\n", 5, MSG_NOSIGNAL), 5);
    auto cpu = [] {
        rusage u{};
        ::getrusage(RUSAGE_SELF, &u);
        return std::chrono::seconds(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
               std::chrono::microseconds(u.ru_utime.tv_usec + u.ru_stime.tv_usec);
    };
    const auto before = cpu();
    std::this_thread::sleep_for(1s);
    const auto spent = cpu() - before;
    EXPECT_LT(spent, 300ms) << std::chrono::duration_cast<std::chrono::milliseconds>(spent).count()
                            << " ms de calcul en une seconde d'attente";
    EXPECT_EQ(shown.load(), 0);
    for (int fd : filler) ::close(fd);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);
    char reply[8] = {};
    pollfd p{peer, POLLIN, 0};
    ASSERT_EQ(::poll(&p, 1, 10000), 1);
    EXPECT_EQ(::recv(peer, reply, sizeof(reply), 0), 3);
    EXPECT_EQ(std::string(reply), "ok\n");
    EXPECT_EQ(shown.load(), 1);
    ::close(peer);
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

// One host per user and per data folder: the lock and the socket in a
// runtime folder of the test's own, a second claim in this process, a lock
// held by a real other process (flock(1)) that is then killed, folders that
// give way to the /tmp one, and a data folder shared by two runtime folders;
// a folder too deep for a socket's address, peers that never speak, a burst
// of starts past the listener's cap, a listener out of descriptors and one
// whose backlog is full.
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

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>
#include <cstdio>
#include <cstring>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <thread>

#include "support/open_fds.hpp"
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

// The runtime folder's sub-folder is used only when it is the user's alone;
// a runtime folder not made yet, a sub-folder open to others or a link to a
// folder elsewhere give way to the /tmp folder, checked the same way: the
// host never runs without a lock.
TEST(SingleInstance, TheRuntimeFolderMustBeTheUsersAloneElseTheTmpFolderIsUsed) {
    // A temporary folder of the test's own, so no other host's fallback is met.
    testing::TempDir own_tmp;
    const fs::path fallback = own_tmp.path() / ("tolvaranix-host-" + std::to_string(::getuid()));
    const char* before = std::getenv("XDG_RUNTIME_DIR");
    const std::optional<std::string> saved = before ? std::optional<std::string>(before) : std::nullopt;
    const char* tmp_before = std::getenv("TMPDIR");
    const std::optional<std::string> tmp_saved = tmp_before ? std::optional<std::string>(tmp_before) : std::nullopt;
    ::setenv("TMPDIR", own_tmp.path().c_str(), 1);
    struct Case {
        const char* name;
        void (*spoil)(const fs::path& runtime, const fs::path& elsewhere);
    };
    const Case cases[] = {
        {"dossier d'exécution pas encore créé", [](const fs::path& runtime, const fs::path&) { fs::remove_all(runtime); }},
        {"sous-dossier ouvert aux autres",
         [](const fs::path& runtime, const fs::path&) { ::chmod((runtime / "tolvaranix-host").c_str(), 0755); }},
        {"sous-dossier lien vers un autre",
         [](const fs::path& runtime, const fs::path& elsewhere) {
             fs::remove(runtime / "tolvaranix-host");
             fs::create_directory_symlink(elsewhere, runtime / "tolvaranix-host");
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        testing::TempDir tmp;
        const fs::path runtime = tmp.path() / "xdg";
        fs::create_directories(runtime);
        ::setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
        auto dir = instance_dir();
        ASSERT_TRUE(dir) << dir.error();
        EXPECT_EQ(*dir, runtime / "tolvaranix-host");
        struct stat st{};
        ASSERT_EQ(::stat(dir->c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0700u);

        c.spoil(runtime, tmp.path());
        auto other = instance_dir();
        ASSERT_TRUE(other) << other.error();
        EXPECT_EQ(*other, fallback);
        ASSERT_EQ(::lstat(other->c_str(), &st), 0);
        EXPECT_TRUE(S_ISDIR(st.st_mode));
        EXPECT_EQ(st.st_mode & 0777, 0700u);
    }
    if (saved)
        ::setenv("XDG_RUNTIME_DIR", saved->c_str(), 1);
    else
        ::unsetenv("XDG_RUNTIME_DIR");
    if (tmp_saved)
        ::setenv("TMPDIR", tmp_saved->c_str(), 1);
    else
        ::unsetenv("TMPDIR");
}

// A host with its own runtime folder and one data folder: the data folder's
// lock is its own, so a second start with another runtime folder takes that
// folder's lock but not the data folder; it asks the host named in the data
// folder's lock to show its window. A holder that named no folder is
// reported once the wait is over, and a holder's end frees the folder.
TEST(SingleInstance, OneDataFolderHasOneHostWhateverItsRuntimeFolder) {
    testing::TempDir tmp;
    const fs::path data = tmp.path() / "share" / "Tolvaranix";
    fs::path run1 = tmp.path() / "run1", run2 = tmp.path() / "run2";
    for (const fs::path& dir : {run1, run2}) {
        fs::create_directories(dir);
        ::chmod(dir.c_str(), 0700);
    }
    auto first = claim_instance(run1);
    ASSERT_TRUE(first && first->lock);
    auto first_data = claim_data_folder(data);
    ASSERT_TRUE(first_data) << first_data.error();
    ASSERT_TRUE(first_data->lock);
    EXPECT_TRUE(fs::exists(data / "host.lock"));
    first->lock->keep(std::move(first_data->lock));
    std::atomic<int> shown{0};
    ASSERT_TRUE(first->lock->listen([&] { ++shown; }));

    auto second = claim_instance(run2);
    ASSERT_TRUE(second && second->lock) << "l'autre dossier d'exécution est libre";
    auto second_data = claim_data_folder(data, 10s);
    ASSERT_TRUE(second_data) << second_data.error();
    EXPECT_FALSE(second_data->lock);
    EXPECT_EQ(second_data->other_host_unreachable, std::nullopt);
    EXPECT_EQ(shown.load(), 1);

    // Held by a host that has not said where it listens.
    const fs::path quiet = tmp.path() / "quiet";
    auto held = claim_data_folder(quiet);
    ASSERT_TRUE(held && held->lock);
    const auto start = std::chrono::steady_clock::now();
    auto refused = claim_data_folder(quiet, 300ms);
    ASSERT_TRUE(refused) << refused.error();
    EXPECT_FALSE(refused->lock);
    EXPECT_TRUE(refused->other_host_unreachable);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);

    first->lock.reset();
    auto third = claim_data_folder(data, 2s);
    ASSERT_TRUE(third) << third.error();
    EXPECT_TRUE(third->lock);
}

// The descriptors that silent peers hold in the listener: one arrives every
// 25 ms for three seconds, each kept open by its sender; a peer is dropped
// once its 250 ms are over, so the listener holds about ten at a time, and
// none once they stop coming. A wait of seconds, or a peer never dropped,
// holds them up to the cap of 64.
TEST(SingleInstance, SilentPeersHoldTheListenersDescriptorsOnlyForTheirShortWait) {
    testing::TempDir tmp;
    const fs::path dir = private_dir(tmp);
    auto first = claim_instance(dir);
    ASSERT_TRUE(first && first->lock);
    ASSERT_TRUE(first->lock->listen([] {}));
    std::vector<int> silent;
    const std::size_t baseline = testing::open_fds_of().size();
    // The listener's own: what is open beyond the test's own peers.
    auto held = [&] {
        const std::size_t open = testing::open_fds_of().size();
        return open > baseline + silent.size() ? open - baseline - silent.size() : 0;
    };
    std::size_t most = 0;
    for (int i = 0; i < 120; ++i) {
        const int fd = testing::silent_socket_peer(dir);
        ASSERT_GE(fd, 0);
        silent.push_back(fd);
        std::this_thread::sleep_for(25ms);
        most = std::max(most, held());
    }
    EXPECT_GT(most, 0u) << "l'hôte n'a jamais pris de connexion";
    // About ten are held at once; forty leaves a loaded machine a second of lag.
    EXPECT_LE(most, 40u) << "descripteurs retenus par des connexions muettes";
    std::size_t left = held();
    for (int i = 0; i < 250 && left != 0; ++i) {
        std::this_thread::sleep_for(20ms);
        left = held();
    }
    EXPECT_EQ(left, 0u) << "connexions muettes jamais lâchées";
    for (int fd : silent) ::close(fd);
}

// A hundred starts at once, each sending its request as soon as it is
// connected, while the host is busy with the first: the listener takes more
// than its 64 peers in one go, and every request sent is answered, none
// dropped to make room. Three rounds, since how many arrive in one go varies.
TEST(SingleInstance, EveryShowSentIsAnsweredPastThePeerCap) {
    testing::TempDir tmp;
    const fs::path dir = private_dir(tmp);
    auto first = claim_instance(dir);
    ASSERT_TRUE(first && first->lock);
    std::atomic<int> shown{0};
    std::atomic<bool> hold{false};
    ASSERT_TRUE(first->lock->listen([&] {
        ++shown;
        if (hold.exchange(false)) std::this_thread::sleep_for(300ms);
    }));
    const int folder = ::open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(folder, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof(addr.sun_path), "/proc/self/fd/%d/host.sock", folder);
    constexpr int kStarts = 100;
    int sent = 0, answered = 0;
    for (int round = 0; round < 3; ++round) {
        hold = true;
        std::vector<int> peers;
        const auto until = std::chrono::steady_clock::now() + 20s;
        while (peers.size() < kStarts && std::chrono::steady_clock::now() < until) {
            const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
            ASSERT_GE(fd, 0);
            if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) != 0) {
                // The backlog is full: the next try once the host took some.
                ASSERT_EQ(errno, EAGAIN) << std::strerror(errno);
                ::close(fd);
                std::this_thread::sleep_for(2ms);
                continue;
            }
            // A peer dropped before it sent anything lost nothing: only what was sent counts.
            if (::send(fd, "show\n", 5, MSG_NOSIGNAL) == 5) ++sent;
            peers.push_back(fd);
        }
        ASSERT_EQ(peers.size(), std::size_t{kStarts});
        for (int fd : peers) {
            pollfd p{fd, POLLIN, 0};
            char reply[8] = {};
            if (::poll(&p, 1, 10000) == 1 && ::recv(fd, reply, sizeof(reply), 0) == 3 && std::string(reply) == "ok\n")
                ++answered;
            ::close(fd);
        }
    }
    ::close(folder);
    EXPECT_GE(sent, 3 * kStarts - 10);
    EXPECT_EQ(answered, sent) << sent - answered << " demande(s) envoyée(s) perdue(s)";
    EXPECT_EQ(shown.load(), sent);
}

// A host whose listen backlog is full (it takes no connection: out of
// descriptors, or stopped): a later start's connect is refused at once
// rather than blocked, and the start ends within its wait with the French
// text, 1. The alarm ends a start that hangs.
TEST(SingleInstance, ALaterStartEndsWithinItsWaitWhenTheHostsBacklogIsFull) {
    if (!testing::in_child()) {
        testing::TempDir tmp;
        const fs::path runtime = private_dir(tmp);
        const auto start = std::chrono::steady_clock::now();
        auto run = testing::rerun_in_child({{"XDG_RUNTIME_DIR", runtime.string()},
                                            {"XDG_DATA_HOME", (tmp.path() / "share").string()},
                                            {"HOME", (tmp.path() / "home").string()}});
        const auto took = run.ended - start;
        EXPECT_EQ(run.exit_code, 1) << run.output;
        EXPECT_THAT(run.output, ::testing::HasSubstr("Tolvaranix Host est déjà lancé mais ne répond pas")) << run.output;
        EXPECT_LT(took, 10s) << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";
        return;
    }
    auto dir = instance_dir();
    ASSERT_TRUE(dir) << dir.error();
    auto host = claim_instance(*dir);
    ASSERT_TRUE(host && host->lock);
    // A socket that listens and never accepts, its backlog filled.
    const int folder = ::open(dir->c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(folder, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof(addr.sun_path), "/proc/self/fd/%d/host.sock", folder);
    const int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_EQ(::bind(listener, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)), 0) << std::strerror(errno);
    ASSERT_EQ(::listen(listener, 1), 0);
    std::vector<int> queued;
    for (int i = 0; i < 64; ++i) {
        const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) != 0) {
            ASSERT_EQ(errno, EAGAIN) << std::strerror(errno);
            ::close(fd);
            break;
        }
        queued.push_back(fd);
    }
    ASSERT_LT(queued.size(), 64u) << "la file d'attente ne s'est pas remplie";
    ::alarm(8);
    (void)claim_host_or_exit(1s);
    ADD_FAILURE() << "le second lancement a continué";
}
}  // namespace
}  // namespace tolvaranix::lib

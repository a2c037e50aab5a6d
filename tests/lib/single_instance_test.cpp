// One host per user and per data folder: the lock and the socket in a
// runtime folder of the test's own, a second claim in this process, a lock
// held by a real other process (flock(1)) that is then killed, folders that
// give way to the /tmp one, and a data folder shared by two runtime folders;
// a folder too deep for a socket's address, peers that never speak, a burst
// of starts past the listener's cap, a listener out of descriptors and one
// whose backlog is full; a data folder on a read-only mount, hosts that
// listen nowhere, data folder locks that cannot be taken, and a $TMPDIR that
// cannot be used.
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
#include "support/private_mounts.hpp"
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
// A private folder made at `dir`.
fs::path made_private(const fs::path& dir) {
    fs::create_directories(dir);
    ::chmod(dir.c_str(), 0700);
    return dir;
}

// The later starts that a first host on `data` meets, for each way it takes
// their requests: listening in its runtime folder, failing to listen there
// (its socket's place taken by a folder), or with no runtime folder at all.
// A later start from another runtime folder, with a wait of 5 s, never gets
// the data folder: it has the first host's window shown, or says at once that
// the first cannot be reached. One from the first's own runtime folder says
// so at once too. Once the first has ended, the folder is free. `data` holds
// a lock that names a folder where nobody listens, left by an earlier host.
void expect_one_host_per_data_folder(const fs::path& data, const fs::path& work) {
    enum class First { listening, listen_fails, no_runtime_folder };
    const struct {
        const char* name;
        First first;
    } cases[] = {
        {"à l'écoute", First::listening},
        {"écoute impossible", First::listen_fails},
        {"sans dossier d'exécution", First::no_runtime_folder},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path run1 = made_private(work / c.name / "run1");
        const fs::path run2 = made_private(work / c.name / "run2");
        std::atomic<int> shown{0};
        std::unique_ptr<InstanceLock> host;
        std::unique_ptr<DataFolderLock> alone;
        if (c.first == First::no_runtime_folder) {
            auto data_claim = claim_data_folder(data);
            ASSERT_TRUE(data_claim) << data_claim.error();
            ASSERT_TRUE(data_claim->lock);
            alone = std::move(data_claim->lock);
            ASSERT_TRUE(alone->name_no_listener());
        } else {
            auto claim = claim_instance(run1);
            ASSERT_TRUE(claim && claim->lock);
            host = std::move(claim->lock);
            auto data_claim = claim_data_folder(data);
            ASSERT_TRUE(data_claim) << data_claim.error();
            ASSERT_TRUE(data_claim->lock);
            host->keep(std::move(data_claim->lock));
            if (c.first == First::listen_fails) fs::create_directories(run1 / "host.sock" / "taken");
            auto listening = host->listen([&] { ++shown; });
            ASSERT_EQ(listening.has_value(), c.first == First::listening);
        }

        auto second = claim_instance(run2);
        ASSERT_TRUE(second && second->lock) << "l'autre dossier d'exécution est libre";
        const auto start = std::chrono::steady_clock::now();
        auto later = claim_data_folder(data, 5s);
        const auto took = std::chrono::steady_clock::now() - start;
        ASSERT_TRUE(later) << later.error();
        EXPECT_FALSE(later->lock) << "deux hosts sur un dossier de données";
        if (c.first == First::listening) {
            EXPECT_EQ(later->other_host_unreachable, std::nullopt);
            EXPECT_EQ(shown.load(), 1);
        } else {
            EXPECT_THAT(later->other_host_unreachable,
                        ::testing::Optional(::testing::HasSubstr("n'a pas pu ouvrir d'accès")));
            EXPECT_LT(took, 2s) << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";
        }
        if (c.first == First::listen_fails) {
            second->lock.reset();
            const auto again = std::chrono::steady_clock::now();
            auto same_runtime = claim_instance(run1, 5s);
            const auto waited = std::chrono::steady_clock::now() - again;
            ASSERT_TRUE(same_runtime) << same_runtime.error();
            EXPECT_FALSE(same_runtime->lock);
            EXPECT_THAT(same_runtime->other_host_unreachable,
                        ::testing::Optional(::testing::HasSubstr("n'a pas pu ouvrir d'accès")));
            EXPECT_LT(waited, 2s) << std::chrono::duration_cast<std::chrono::milliseconds>(waited).count() << " ms";
        }

        host.reset();
        alone.reset();
        auto freed = claim_data_folder(data, 2s);
        ASSERT_TRUE(freed) << freed.error();
        EXPECT_TRUE(freed->lock) << "le dossier de données reste pris après la fin de son host";
    }
}

// An earlier host's lock, naming a runtime folder where nobody listens now.
void leave_an_earlier_lock(const fs::path& data, const fs::path& work) {
    const fs::path old = made_private(work / "ancien");
    testing::write_text(data / "host.lock", old.string() + "\n");
}

TEST(SingleInstance, AWritableDataFolderHasOneHostWhicheverWayItListens) {
    testing::TempDir tmp;
    const fs::path data = tmp.path() / "share" / "Tolvaranix";
    leave_an_earlier_lock(data, tmp.path());
    expect_one_host_per_data_folder(data, tmp.path());
}

// A lock an ended host left saying it listened nowhere: the next holder
// empties it as it takes it, so a later start that comes while that holder
// has not said anything yet waits for it, instead of ending at once on what
// the ended host said. The same for the runtime folder's lock.
TEST(SingleInstance, WhatAnEndedHolderSaidIsNotTakenForTheNextOnes) {
    testing::TempDir tmp;
    const fs::path data = tmp.path() / "share" / "Tolvaranix";
    const fs::path run = made_private(tmp.path() / "run");
    testing::write_text(data / "host.lock", "-\n");
    testing::write_text(run / "host.lock", "-\n");
    auto holder = claim_data_folder(data);
    ASSERT_TRUE(holder && holder->lock);
    auto later = claim_data_folder(data, 300ms);
    ASSERT_TRUE(later) << later.error();
    EXPECT_FALSE(later->lock);
    EXPECT_THAT(later->other_host_unreachable, ::testing::Optional(::testing::HasSubstr("pas encore")));

    auto instance = claim_instance(run);
    ASSERT_TRUE(instance && instance->lock);
    auto same = claim_instance(run, 300ms);
    ASSERT_TRUE(same) << same.error();
    EXPECT_FALSE(same->lock);
    EXPECT_THAT(same->other_host_unreachable,
                ::testing::Optional(::testing::Not(::testing::HasSubstr("n'a pas pu ouvrir d'accès"))));
}

// The data folder on a read-only mount, its lock left there by an earlier
// run: the lock is taken all the same and its holder's word reaches later
// starts through the temporary folder, where a killed holder's word is not
// believed. A read-only folder without a lock file cannot be locked at all,
// which is said with the folder and the cause.
TEST(SingleInstance, AReadOnlyDataFolderHasOneHostWhicheverWayItListens) {
    if (!testing::in_child()) {
        testing::expect_child_passes();
        return;
    }
    if (auto entered = testing::enter_private_mounts()) GTEST_SKIP() << *entered;
    testing::TempDir tmp;
    const fs::path data = tmp.path() / "share" / "Tolvaranix";
    const fs::path bare = tmp.path() / "nu";
    leave_an_earlier_lock(data, tmp.path());
    fs::create_directories(bare);
    // A temporary folder of the test's own.
    ::setenv("TMPDIR", made_private(tmp.path() / "tmp").c_str(), 1);
    testing::BoundFolders bound;
    for (const fs::path& dir : {data, bare}) {
        auto failed = bound.bind(dir, dir, true);
        ASSERT_FALSE(failed) << *failed;
    }
    ASSERT_NE(::access((data / "host.lock").c_str(), W_OK), 0) << "le verrou s'ouvre en écriture";

    expect_one_host_per_data_folder(data, tmp.path());

    // A holder killed after it said it listens nowhere leaves its word in the
    // temporary folder; the next holder, which has not said anything yet, is
    // waited for rather than taken at the ended one's word.
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    const pid_t killed = ::fork();
    ASSERT_GE(killed, 0);
    if (killed == 0) {
        auto claim = claim_data_folder(data, 0ms);
        const char said = claim && claim->lock && claim->lock->name_no_listener() ? 'y' : 'n';
        (void)!::write(ready[1], &said, 1);
        ::pause();
        std::_Exit(0);
    }
    ::close(ready[1]);
    char said = 0;
    pollfd p{ready[0], POLLIN, 0};
    const bool answered = ::poll(&p, 1, 30000) == 1 && ::read(ready[0], &said, 1) == 1;
    ::close(ready[0]);
    ::kill(killed, SIGKILL);
    int status = 0;
    ::waitpid(killed, &status, 0);
    ASSERT_TRUE(answered && said == 'y') << "le host tué n'a pas pris le verrou";
    auto next = claim_data_folder(data);
    ASSERT_TRUE(next && next->lock);
    auto later = claim_data_folder(data, 300ms);
    ASSERT_TRUE(later) << later.error();
    EXPECT_FALSE(later->lock);
    EXPECT_THAT(later->other_host_unreachable,
                ::testing::Optional(::testing::Not(::testing::HasSubstr("n'a pas pu ouvrir d'accès"))));
    // Its whole wait: the line left in the lock by an earlier run is not
    // followed (nothing listens there), and with no note of the holder the
    // start says at once that it cannot be reached.
    const auto asked = std::chrono::steady_clock::now();
    auto stale = claim_data_folder(data, 10s);
    const auto took = std::chrono::steady_clock::now() - asked;
    ASSERT_TRUE(stale) << stale.error();
    EXPECT_FALSE(stale->lock);
    EXPECT_THAT(stale->other_host_unreachable, ::testing::Optional(::testing::HasSubstr("aucune note")));
    EXPECT_LT(took, 5s) << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";
    next->lock.reset();

    auto refused = claim_data_folder(bare, 1s);
    ASSERT_FALSE(refused) << "un dossier en lecture seule sans verrou a été pris";
    EXPECT_THAT(refused.error().text(), ::testing::HasSubstr(bare.string()));
    EXPECT_THAT(refused.error().text(), ::testing::HasSubstr("lecture seule"));
}

// A lock that is not the folder's own plain file, or a folder that cannot be
// made: no lock, and the error names the folder and the cause. A link is not
// followed, so its target is never locked nor written.
TEST(SingleInstance, ADataFolderWhoseLockCannotBeTakenIsRefusedWithItsCause) {
    testing::TempDir tmp;
    const fs::path target = tmp.path() / "ailleurs.lock";
    testing::write_text(target, "rien\n");
    const struct {
        const char* name;
        const char* cause;
        void (*spoil)(const fs::path& data, const fs::path& target);
    } cases[] = {
        {"lien vers un fichier", "lien symbolique",
         [](const fs::path& data, const fs::path& to) { fs::create_symlink(to, data / "host.lock"); }},
        {"lien vers rien", "lien symbolique",
         [](const fs::path& data, const fs::path& to) { fs::create_symlink(to.string() + ".absent", data / "host.lock"); }},
        {"dossier", "n'est pas un fichier ordinaire",
         [](const fs::path& data, const fs::path&) { fs::create_directories(data / "host.lock"); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path data = tmp.path() / c.name;
        fs::create_directories(data);
        c.spoil(data, target);
        auto claim = claim_data_folder(data, 1s);
        ASSERT_FALSE(claim) << "verrou pris";
        EXPECT_THAT(claim.error().text(), ::testing::HasSubstr(data.string()));
        EXPECT_THAT(claim.error().text(), ::testing::HasSubstr(c.cause));
    }
    EXPECT_EQ(testing::read_text(target), "rien\n");
    EXPECT_FALSE(fs::exists(target.string() + ".absent"));

    const fs::path under_a_file = target / "Tolvaranix";
    auto claim = claim_data_folder(under_a_file, 1s);
    ASSERT_FALSE(claim);
    EXPECT_THAT(claim.error().text(), ::testing::HasSubstr("impossible de créer le dossier de données " +
                                                           under_a_file.string()));
}

// No runtime folder, and a $TMPDIR that cannot hold the fallback (missing,
// a file, its sub-folder open to others or a link): /tmp's is used. With /tmp's
// refused as well, the error says why for both. /tmp is a folder of the
// test's own here.
TEST(SingleInstance, AnUnusableTmpdirGivesWayToTmp) {
    if (!testing::in_child()) {
        testing::expect_child_passes({{"XDG_RUNTIME_DIR", std::nullopt}});
        return;
    }
    if (auto entered = testing::enter_private_mounts()) GTEST_SKIP() << *entered;
    testing::TempDir own_tmp;
    testing::BoundFolders bound;
    auto failed = bound.bind(own_tmp.path(), "/tmp", false);
    ASSERT_FALSE(failed) << *failed;
    // Made once /tmp is the test's own, wherever the temporary folders are.
    testing::TempDir tmp;
    const std::string name = "tolvaranix-host-" + std::to_string(::getuid());
    const fs::path fallback = fs::path("/tmp") / name;
    const struct {
        const char* name;
        fs::path (*make)(const fs::path& at, const std::string& name);
    } cases[] = {
        {"absent", [](const fs::path& at, const std::string&) { return at / "absent"; }},
        {"fichier",
         [](const fs::path& at, const std::string&) {
             testing::write_text(at / "fichier", "x");
             return at / "fichier";
         }},
        {"sous-dossier ouvert aux autres",
         [](const fs::path& at, const std::string& name) {
             fs::create_directories(at / "ouvert" / name);
             ::chmod((at / "ouvert" / name).c_str(), 0755);
             return at / "ouvert";
         }},
        {"sous-dossier lien",
         [](const fs::path& at, const std::string& name) {
             made_private(at / "prive");
             fs::create_directories(at / "lien");
             fs::create_directory_symlink(at / "prive", at / "lien" / name);
             return at / "lien";
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ::setenv("TMPDIR", c.make(tmp.path(), name).c_str(), 1);
        auto dir = instance_dir();
        ASSERT_TRUE(dir) << dir.error();
        EXPECT_EQ(*dir, fallback);
        struct stat st{};
        ASSERT_EQ(::lstat(fallback.c_str(), &st), 0);
        EXPECT_TRUE(S_ISDIR(st.st_mode));
        EXPECT_EQ(st.st_mode & 0777, 0700u);
    }
    // A usable $TMPDIR is the one taken.
    ::setenv("TMPDIR", tmp.path().c_str(), 1);
    auto usable = instance_dir();
    ASSERT_TRUE(usable) << usable.error();
    EXPECT_EQ(*usable, tmp.path() / name);

    ::setenv("TMPDIR", (tmp.path() / "absent").c_str(), 1);
    ::chmod(fallback.c_str(), 0755);
    auto none = instance_dir();
    ASSERT_FALSE(none) << *none;
    EXPECT_THAT(none.error().text(), ::testing::HasSubstr((tmp.path() / "absent" / name).string()));
    EXPECT_THAT(none.error().text(), ::testing::HasSubstr(fallback.string()));
}

}  // namespace
}  // namespace tolvaranix::lib

// A later start of the program always gets through to the running host: with
// a runtime folder too deep for a socket's address, behind connections that
// never speak, after a first start whose runtime folder was not made yet, and
// from another runtime folder on the same data folder, also when that folder
// is on a read-only mount. A later start to a host that listens nowhere, or
// on a data folder whose lock cannot be taken, ends at once with 1.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "commands/page_driver.hpp"
#include "commands/window_driver.hpp"
#include "lib/single_instance.hpp"
#include "lib/tray.hpp"
#include "support/host_program.hpp"
#include "support/private_mounts.hpp"
#include "support/rerun_in_child.hpp"
#include "support/silent_socket_peer.hpp"
#include "support/temp_dir.hpp"

namespace tolvaranix {
namespace {

using testing::Driver;
using testing::wait_until;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

// The first host in a runtime folder of 150 characters, thirty silent peers on
// its socket, then the program started a second time: it has the hidden
// window shown and ends with 0, long before a peer-by-peer wait would let it.
TEST(HostWindow, ASecondStartGetsThroughSilentPeersFromADeepRuntimeFolder) {
    if (!testing::have_display()) GTEST_SKIP() << "pas d'affichage (lancer sous scripts/test-env)";
    if (!testing::in_child()) {
        testing::TempDir home;
        fs::path runtime = home.path() / "run";
        while (runtime.string().size() < 150) runtime /= std::string(std::min<std::size_t>(40, 150 - runtime.string().size()), 'r');
        fs::create_directories(runtime);
        fs::permissions(runtime, fs::perms::owner_all);
        auto run = testing::rerun_in_child(testing::host_folders_env(home.path(), runtime));
        testing::expect_driver_ok(run);
        return;
    }
    static std::unique_ptr<lib::InstanceLock> instance = lib::claim_host_or_exit();
    auto run = testing::driven([](Driver& d) {
        d.check(instance != nullptr, "le premier lancement n'a pas pris le verrou");
        auto window = d.app()->window("main");
        d.check(window != nullptr, "pas de fenêtre main");
        if (!window || !instance) return;
        const fs::path dir = fs::path(std::getenv("XDG_RUNTIME_DIR")) / "tolvaranix-host";
        std::vector<int> silent;
        for (int i = 0; i < 30; ++i) silent.push_back(testing::silent_socket_peer(dir));
        for (int fd : silent) d.check(fd >= 0, "connexion muette impossible");
        lib::hide_main_window(*d.app());
        d.check(wait_until([&] { return !window->is_visible(); }), "la fenêtre ne s'est pas masquée");

        testing::TempDir logs;
        const auto started = std::chrono::steady_clock::now();
        testing::HostProgram second(TLX_HOST_PROGRAM, logs.path() / "second.log");
        d.check(second.pid() > 0, "second lancement impossible");
        if (second.pid() <= 0) return;
        const bool shown = wait_until([&] { return window->is_visible(); }, 60s);
        const auto took = std::chrono::steady_clock::now() - started;
        const auto status = second.wait(60s);
        second.kill();
        const std::string output = second.output();
        d.check(shown, "la fenêtre du premier host n'a pas été affichée : " + output);
        d.check(status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0, "fin du second lancement : " + output);
        d.check(output.find("déjà lancé") != std::string::npos, "sortie du second lancement : " + output);
        // A peer-by-peer wait of 2 s each would take a minute behind thirty
        // silent peers; the bound leaves the sanitized program's own start
        // room on a loaded machine. The unit test holds the 1 s figure.
        d.check(took < 20s, fmt::format("fenêtre affichée après {} ms",
                                       std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));
        for (int fd : silent) ::close(fd);
    });
    lib::run(testing::window_parts(std::move(run)));
}

// The first host's window hidden, the program started again with `runtime`
// as its runtime folder (the same home and data folder), killed at 30 s: it
// ends with 0 saying "déjà lancé", and the window is shown within 10 s of its end.
template <class Window>
void expect_a_later_start_shows(Driver& d, Window& window, const fs::path& runtime) {
    lib::hide_main_window(*d.app());
    d.check(wait_until([&] { return !window.is_visible(); }), "la fenêtre ne s'est pas masquée");
    const auto later = testing::run_program(TLX_HOST_PROGRAM, 30s, {{"XDG_RUNTIME_DIR", runtime.string()}});
    const bool shown = wait_until([&] { return window.is_visible(); }, 10s);
    d.check(later.code == 0, fmt::format("code du second lancement {} : {}", later.code, later.output));
    d.check(later.output.find("déjà lancé") != std::string::npos, "sortie du second lancement : " + later.output);
    d.check(shown, "la fenêtre du premier host n'a pas été affichée : " + later.output);
}

// The first start's runtime folder is named but not made yet (a session
// without a login manager): it holds the /tmp folder's lock instead. The
// folder is then made and the program started again: it takes the runtime
// folder's free lock, finds the data folder held, has the first window shown
// and ends with 0, before it opens anything of its own.
// A second host meanwhile would still run at the limit and be killed.
TEST(HostWindow, ASecondStartShowsTheFirstWhoseRuntimeFolderWasMissing) {
    if (!testing::have_display()) GTEST_SKIP() << "pas d'affichage (lancer sous scripts/test-env)";
    if (!testing::in_child()) {
        testing::TempDir home;
        const fs::path runtime = home.path() / "run-later";
        auto run = testing::rerun_in_child(testing::host_folders_env(home.path(), runtime));
        testing::expect_driver_ok(run);
        EXPECT_THAT(run.output, ::testing::Not(::testing::HasSubstr("Lancement unique"))) << run.output;
        return;
    }
    static std::unique_ptr<lib::InstanceLock> instance = lib::claim_host_or_exit();
    auto run = testing::driven([](Driver& d) {
        const fs::path runtime = std::getenv("XDG_RUNTIME_DIR");
        d.check(instance != nullptr, "le premier lancement n'a pas pris le verrou");
        d.check(!fs::exists(runtime), "le dossier d'exécution existait déjà");
        auto window = d.app()->window("main");
        d.check(window != nullptr, "pas de fenêtre main");
        if (!window || !instance) return;
        fs::create_directories(runtime);
        fs::permissions(runtime, fs::perms::owner_all);
        expect_a_later_start_shows(d, *window, runtime);
    });
    lib::run(testing::window_parts(std::move(run)));
}

// Two runtime folders, one home and one data folder: the program started
// with the other runtime folder holds that folder's lock but not the data
// folder's; it reaches the first host where that host listens, has its
// window shown and ends with 0. Never a second host on one store.
// Below the home `home`: private runtime folders "run1", "run2" and any of
// `more`, and this test again in a child on "run1" (TLX_TEST_HOME names the home).
testing::ChildRun rerun_on_run1(const testing::TempDir& home, std::initializer_list<const char*> more = {}) {
    std::vector<const char*> names = {"run1", "run2"};
    names.insert(names.end(), more.begin(), more.end());
    for (const char* name : names) {
        fs::create_directories(home.path() / name);
        fs::permissions(home.path() / name, fs::perms::owner_all);
    }
    auto env = testing::host_folders_env(home.path(), home.path() / "run1");
    env["TLX_TEST_HOME"] = home.path().string();
    return testing::rerun_in_child(env);
}

// The child's first host, holding its locks: the program started again from
// "run2" has its window shown.
void first_host_shows_a_start_from_run2() {
    static std::unique_ptr<lib::InstanceLock> instance = lib::claim_host_or_exit();
    auto run = testing::driven([](Driver& d) {
        d.check(instance != nullptr, "le premier lancement n'a pas pris le verrou");
        auto window = d.app()->window("main");
        d.check(window != nullptr, "pas de fenêtre main");
        if (!window || !instance) return;
        expect_a_later_start_shows(d, *window, fs::path(std::getenv("TLX_TEST_HOME")) / "run2");
    });
    lib::run(testing::window_parts(std::move(run)));
}

TEST(HostWindow, ASecondStartFromAnotherRuntimeFolderOnOneDataFolderShowsTheFirst) {
    if (!testing::have_display()) GTEST_SKIP() << "pas d'affichage (lancer sous scripts/test-env)";
    if (!testing::in_child()) {
        testing::TempDir home;
        testing::expect_driver_ok(rerun_on_run1(home));
        return;
    }
    first_host_shows_a_start_from_run2();
}

// The data folder on a read-only mount, holding the lock an earlier run left
// (it names a runtime folder where nobody listens now), and two runtime
// folders: the program started with the other one has the first window shown
// and ends with 0. A second host would still run at the limit and be killed.
TEST(HostWindow, ASecondStartOnAReadOnlyDataFolderFromAnotherRuntimeFolderShowsTheFirst) {
    if (!testing::have_display()) GTEST_SKIP() << "pas d'affichage (lancer sous scripts/test-env)";
    if (!testing::in_child()) {
        testing::TempDir home;
        testing::write_text(home.path() / "share" / "Tolvaranix" / "host.lock", (home.path() / "ancien").string() + "\n");
        auto run = rerun_on_run1(home, {"ancien"});
        if (run.output.find("[  SKIPPED ]") != std::string::npos) GTEST_SKIP() << run.output;
        testing::expect_driver_ok(run);
        return;
    }
    if (auto entered = testing::enter_private_mounts()) GTEST_SKIP() << *entered;
    const fs::path data = fs::path(std::getenv("TLX_TEST_HOME")) / "share" / "Tolvaranix";
    static testing::BoundFolders bound;
    if (auto failed = bound.bind(data, data, true)) GTEST_FAIL() << *failed;
    first_host_shows_a_start_from_run2();
}

// The first host has no runtime folder it can use: $XDG_RUNTIME_DIR and
// $TMPDIR name nothing usable and /tmp's folder is open to others (a folder of
// the test's own shown in its place, so the rest of /tmp, where the tree may
// be cloned, stays as it is). It says in its data folder's lock that it
// listens nowhere, so the program started again ends with 1 and says why at
// once, not after its 10 s wait.
TEST(HostProgram, ALaterStartToAHostThatListensNowhereEndsAtOnce) {
    if (!testing::in_child()) {
        testing::TempDir home;
        testing::write_text(home.path() / "fichier", "");
        auto env = testing::host_folders_env(home.path(), home.path() / "fichier" / "run");
        env["TMPDIR"] = (home.path() / "fichier").string();
        env["TLX_TEST_HOME"] = home.path().string();
        // The child's own temporary folders are not in that $TMPDIR.
        if (!std::getenv("TLX_TEST_TMP")) env["TLX_TEST_TMP"] = (home.path() / "essais").string();
        testing::expect_child_passes(env);
        return;
    }
    if (auto entered = testing::enter_private_mounts()) GTEST_SKIP() << *entered;
    const fs::path home = std::getenv("TLX_TEST_HOME");
    const fs::path open_folder = home / "ouvert";
    fs::create_directories(open_folder);
    ::chmod(open_folder.c_str(), 0755);
    // /tmp's own folder of this user is the mount point: made as a host makes
    // it when missing (others' runs see it as theirs), shown open only here.
    const fs::path open_fallback = fs::path("/tmp") / ("tolvaranix-host-" + std::to_string(::getuid()));
    if (::mkdir(open_fallback.c_str(), 0700) != 0 && errno != EEXIST)
        GTEST_FAIL() << open_fallback << " : " << std::strerror(errno);
    testing::BoundFolders bound;
    auto failed = bound.bind(open_folder, open_fallback, false);
    ASSERT_FALSE(failed) << *failed;
    ASSERT_FALSE(lib::instance_dir()) << "un dossier d'exécution est utilisable";

    auto first = lib::claim_host_or_exit();
    ASSERT_TRUE(first);
    const auto started = std::chrono::steady_clock::now();
    const auto later = testing::run_program(TLX_HOST_PROGRAM, 60s);
    const auto took = std::chrono::steady_clock::now() - started;
    EXPECT_EQ(later.code, 1) << later.output;
    EXPECT_THAT(later.output, ::testing::HasSubstr("est déjà utilisé par un autre Tolvaranix Host, qui ne répond pas")) << later.output;
    EXPECT_THAT(later.output, ::testing::HasSubstr("n'a pas pu ouvrir d'accès")) << later.output;
    // The program's own start under the sanitizers on a loaded machine, well
    // short of the 10 s it would wait for a host still starting.
    EXPECT_LT(took, 6s) << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";
}

// A data folder whose lock cannot be taken (a link in its place, a folder on
// a read-only mount without its lock file): the program ends with 1 and a
// French text naming the folder and the cause, before it opens or makes
// anything there; the link's target is left as it was.
TEST(HostProgram, ADataFolderWhoseLockCannotBeTakenEndsTheStart) {
    if (!testing::in_child()) {
        testing::TempDir home;
        auto env = testing::host_folders_env(home.path(), home.path() / "run");
        env["TLX_TEST_HOME"] = home.path().string();
        testing::expect_child_passes(env);
        return;
    }
    if (auto entered = testing::enter_private_mounts()) GTEST_SKIP() << *entered;
    const fs::path home = std::getenv("TLX_TEST_HOME");
    fs::create_directories(home / "run");
    fs::permissions(home / "run", fs::perms::owner_all);
    const fs::path data = home / "share" / "Tolvaranix";
    const fs::path target = home / "ailleurs.lock";
    const fs::path socket = home / "run" / "tolvaranix-host" / "host.sock";
    testing::write_text(target, "rien\n");
    testing::BoundFolders bound;
    const struct {
        const char* name;
        const char* cause;
        std::function<void()> spoil;
    } cases[] = {
        {"lien", "lien symbolique", [&] { fs::create_symlink(target, data / "host.lock"); }},
        {"lecture seule sans verrou", "lecture seule",
         [&] {
             if (auto failed = bound.bind(data, data, true)) ADD_FAILURE() << *failed;
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(data);
        fs::create_directories(data);
        c.spoil();
        // A host that runs anyway is told by its socket, without waiting out the limit.
        testing::HostProgram program(TLX_HOST_PROGRAM, home / (std::string(c.name) + ".log"));
        ASSERT_GT(program.pid(), 0) << program.spawn_error();
        std::optional<int> status;
        wait_until([&] { return (status = program.wait(0ms)) || fs::exists(socket); }, 60s);
        program.kill();
        const std::string output = program.output();
        ASSERT_TRUE(status) << "le host a démarré : " << output;
        EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 1) << output;
        EXPECT_THAT(output, ::testing::HasSubstr("Tolvaranix Host ne démarre pas")) << output;
        EXPECT_THAT(output, ::testing::HasSubstr(data.string())) << output;
        EXPECT_THAT(output, ::testing::HasSubstr(c.cause)) << output;
        std::vector<std::string> made;
        for (const auto& entry : fs::directory_iterator(data))
            if (entry.path().filename() != "host.lock") made.push_back(entry.path().filename().string());
        EXPECT_THAT(made, ::testing::IsEmpty()) << "créé dans le dossier de données";
    }
    EXPECT_EQ(testing::read_text(target), "rien\n");
}

}  // namespace
}  // namespace tolvaranix

// A later start of the program always gets through to the running host: with
// a runtime folder too deep for a socket's address, behind connections that
// never speak, after a first start whose runtime folder was not made yet, and
// from another runtime folder on the same data folder.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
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

// The program started again with `runtime` as its runtime folder (the same
// home and data folder), killed at `limit`; whether `shown` held within 10 s
// of its end.
testing::ProgramRun start_again(const fs::path& runtime, const std::function<bool()>& shown, bool& was_shown,
                                std::chrono::seconds limit) {
    auto run = testing::run_program(TLX_HOST_PROGRAM, limit, {{"XDG_RUNTIME_DIR", runtime.string()}});
    was_shown = wait_until(shown, 10s);
    return run;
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
        lib::hide_main_window(*d.app());
        d.check(wait_until([&] { return !window->is_visible(); }), "la fenêtre ne s'est pas masquée");
        bool shown = false;
        const auto later = start_again(runtime, [&] { return window->is_visible(); }, shown, 30s);
        d.check(later.code == 0, fmt::format("code du second lancement {} : {}", later.code, later.output));
        d.check(later.output.find("déjà lancé") != std::string::npos, "sortie du second lancement : " + later.output);
        d.check(shown, "la fenêtre du premier host n'a pas été affichée : " + later.output);
    });
    lib::run(testing::window_parts(std::move(run)));
}

// Two runtime folders, one home and one data folder: the program started
// with the other runtime folder holds that folder's lock but not the data
// folder's; it reaches the first host where that host listens, has its
// window shown and ends with 0. Never a second host on one store.
TEST(HostWindow, ASecondStartFromAnotherRuntimeFolderOnOneDataFolderShowsTheFirst) {
    if (!testing::have_display()) GTEST_SKIP() << "pas d'affichage (lancer sous scripts/test-env)";
    if (!testing::in_child()) {
        testing::TempDir home;
        for (const char* name : {"run1", "run2"}) {
            fs::create_directories(home.path() / name);
            fs::permissions(home.path() / name, fs::perms::owner_all);
        }
        auto env = testing::host_folders_env(home.path(), home.path() / "run1");
        env["TLX_TEST_HOME"] = home.path().string();
        auto run = testing::rerun_in_child(env);
        testing::expect_driver_ok(run);
        return;
    }
    static std::unique_ptr<lib::InstanceLock> instance = lib::claim_host_or_exit();
    auto run = testing::driven([](Driver& d) {
        d.check(instance != nullptr, "le premier lancement n'a pas pris le verrou");
        auto window = d.app()->window("main");
        d.check(window != nullptr, "pas de fenêtre main");
        if (!window || !instance) return;
        lib::hide_main_window(*d.app());
        d.check(wait_until([&] { return !window->is_visible(); }), "la fenêtre ne s'est pas masquée");
        bool shown = false;
        const fs::path other = fs::path(std::getenv("TLX_TEST_HOME")) / "run2";
        const auto later = start_again(other, [&] { return window->is_visible(); }, shown, 30s);
        d.check(later.code == 0, fmt::format("code du second lancement {} : {}", later.code, later.output));
        d.check(later.output.find("déjà lancé") != std::string::npos, "sortie du second lancement : " + later.output);
        d.check(shown, "la fenêtre du premier host n'a pas été affichée : " + later.output);
    });
    lib::run(testing::window_parts(std::move(run)));
}

}  // namespace
}  // namespace tolvaranix

// The quit after the display's end, in the real window on an X server of
// the test's own, ended once the page is up: from then on the quit's steps
// on the event loop's thread reach nothing of the toolkit (the window's
// title set, an event posted to the page, work queued for the loop: none of
// it runs), and a thread of the host that asks the window something during
// the quit is answered at once, so the quit keeps its deadline and ends
// with 0.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <regex>
#include <string>
#include <thread>

#include <fmt/format.h>

#include "commands/window_driver.hpp"
#include "lib/startup.hpp"
#include "platform/shell/main_thread.hpp"
#include "support/private_display.hpp"
#include "support/quit_marker.hpp"
#include "support/rerun_in_child.hpp"

namespace tolvaranix {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;

// Set by the quit's first step, on the event loop's thread.
std::atomic<bool> quit_began{false};
// Set by work of the toolkit's that ran during the quit.
std::atomic<bool> toolkit_reached{false};
// How long the window took to answer the host's thread during the quit (ms), -1: not yet.
std::atomic<long long> asked_ms{-1};

TEST(DisplayLossWindow, TheQuitAfterTheDisplaysEndReachesNothingOfTheToolkitAndKeepsItsDeadline) {
    if (!testing::in_child()) {
        // The child ends it; this process reaps it whatever the child did.
        auto display = testing::PrivateDisplay::start();
        if (!display) GTEST_SKIP() << "Xvfb introuvable";
        const auto run = testing::rerun_in_child(
            {{"DISPLAY", display->name()}, {"TLX_TEST_XVFB_PID", std::to_string(display->pid())}});
        EXPECT_EQ(run.exit_code, 0) << run.output;
        EXPECT_THAT(run.output, HasSubstr("PAGE PRÊTE"));
        EXPECT_THAT(run.output, HasSubstr("Affichage perdu : arrêt du host"));
        EXPECT_THAT(run.output, Not(HasSubstr("TRAVAIL DU TOOLKIT EXÉCUTÉ PENDANT L'ARRÊT"))) << run.output;
        std::smatch m;
        ASSERT_TRUE(std::regex_search(run.output, m, std::regex("FENÊTRE INTERROGÉE PENDANT L'ARRÊT : (\\d+) ms")))
            << "la fenêtre n'a pas répondu pendant l'arrêt\n"
            << run.output;
        // None at once; a window that waits for the loop gives up after seconds.
        EXPECT_LT(std::stoll(m[1].str()), 1000) << run.output;
        const auto marker = testing::quit_marker(run.output);
        ASSERT_TRUE(marker) << run.output;
        EXPECT_LT(marker->length, lib::kShutdownDeadline + testing::kQuitSlack) << run.output;
        return;
    }
    static platform::AppHandle shown;

    testing::WindowRun run;
    run.tasks.init_tray_status = [](platform::AppHandle app) {
        if (!testing::wait_for_page(app)) {
            fmt::print("ÉCHEC: la page ne s'est pas chargée\n");
            std::fflush(stdout);
            return app->exit(3);
        }
        shown = app;
        // A thread of the host that uses the window while the quit runs.
        std::thread([app] {
            while (!quit_began.load()) std::this_thread::sleep_for(5ms);
            const auto asked = std::chrono::steady_clock::now();
            (void)app->window("main")->is_visible();
            asked_ms.store(std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - asked)
                               .count());
        }).detach();
        fmt::print("PAGE PRÊTE\n");
        std::fflush(stdout);
        // The X server ends, as when the session is closed under the host.
        ::kill(static_cast<pid_t>(std::atoll(std::getenv("TLX_TEST_XVFB_PID"))), SIGTERM);
    };
    auto parts = testing::window_parts(std::move(run));
    // The quit's steps on the loop's thread, as the host's use the window.
    parts.stop_work = [] {
        quit_began.store(true);
        if (shown) {
            if (auto window = shown->window("main")) window->set_title("Arrêt en cours");
            shown->emit("host-status", "{}");
        }
        platform::run_on_main([] { toolkit_reached.store(true); });
    };
    parts.before_exit = [](std::chrono::milliseconds left) {
        const auto until = std::chrono::steady_clock::now() + left;
        while (asked_ms.load() < 0 && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(5ms);
        if (toolkit_reached.load()) fmt::print("TRAVAIL DU TOOLKIT EXÉCUTÉ PENDANT L'ARRÊT\n");
        if (const long long ms = asked_ms.load(); ms >= 0) fmt::print("FENÊTRE INTERROGÉE PENDANT L'ARRÊT : {} ms\n", ms);
        std::fflush(stdout);
    };
    lib::run(std::move(parts));
}

}  // namespace
}  // namespace tolvaranix

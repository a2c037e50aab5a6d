// The quit's first step stops the background jobs: the running one sees its
// cancel, and a job asked for afterwards is never started.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "commands/window_host.hpp"
#include "jobs/jobs.hpp"
#include "support/rerun_in_child.hpp"
#include "support/temp_dir.hpp"

namespace tolvaranix {
namespace {

using namespace std::chrono_literals;

template <class F>
bool wait_for(F done, std::chrono::milliseconds limit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::sleep_for(10ms);
    }
    return true;
}

std::atomic<int> loops_started{0};
std::atomic<bool> cancel_seen{false};

records::JobRequest agent_run(std::string prompt) {
    return {.kind = records::JobKind::agent_run, .prompt = std::move(prompt)};
}

bool job_listed(const std::string& id) {
    const auto jobs = jobs::list_jobs();
    return std::any_of(jobs.begin(), jobs.end(), [&](const records::BackgroundJob& j) { return j.id == id; });
}

// In a process of its own: the quit stops the host's one registry for good.
TEST(HostQuit, TheQuitsFirstStepStopsTheRunningJobsAndStartsNoMore) {
    if (!testing::in_child()) {
        testing::TempDir data;
        const auto run = testing::rerun_in_child({{"XDG_DATA_HOME", data.path().string()}});
        EXPECT_EQ(run.exit_code, 0) << run.output;
        return;
    }
    jobs::JobServices services = jobs::default_job_services();
    services.get_default_model = [] { return std::string("modele-test"); };
    services.emit_host_status = [] {};
    services.run_agent_loop = [](std::string_view, std::vector<nlohmann::json>, std::vector<std::string>,
                                 jobs::AgentStepCallback, std::function<bool()> cancel_requested) -> Result<std::string> {
        ++loops_started;
        // Bounded, so that a quit that never cancels fails here rather than hangs.
        if (!wait_for(cancel_requested, 30s)) return std::string("fini sans arrêt");
        cancel_seen = true;
        return fail(ErrorKind::cancelled, "Tâche annulée");
    };
    services.spawn = [](std::function<void()> task) { std::thread(std::move(task)).detach(); };
    ASSERT_TRUE(jobs::install_job_services(std::move(services)));

    const auto running = jobs::start_job(agent_run("en cours pendant l'arrêt"));
    ASSERT_TRUE(running) << running.error().text();
    ASSERT_TRUE(wait_for([] { return loops_started.load() == 1; }, 30s));

    commands::begin_host_quit();
    EXPECT_TRUE(wait_for([] { return cancel_seen.load(); }, 10s)) << "la tâche en cours n'a pas vu l'arrêt";
    EXPECT_TRUE(wait_for([&] { return !job_listed(*running); }, 10s)) << "la tâche arrêtée est encore listée";

    const auto later = jobs::start_job(agent_run("demandée après l'arrêt"));
    ASSERT_TRUE(later) << later.error().text();
    std::this_thread::sleep_for(500ms);
    EXPECT_EQ(loops_started.load(), 1) << "une tâche a démarré après l'arrêt";
    EXPECT_TRUE(job_listed(*later));
}

}  // namespace
}  // namespace tolvaranix

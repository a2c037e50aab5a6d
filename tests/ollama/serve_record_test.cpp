// A server record is trusted no further than its server: what a damaged or
// stale record names is never signalled unless it is a process that leads its
// own session, above init, with the recorded start time, as a server the host
// launches is.
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "base/process/process.hpp"
#include "ollama/ollama_fixture.hpp"
#include "ollama/serve_watch.hpp"
#include "support/fake_model_server.hpp"

namespace tolvaranix::testing {
namespace {

using namespace std::chrono_literals;

// A process that waits to be ended (SIGTERM's default ends it).
process::Child stand_in(bool own_session) {
    process::SpawnOptions o;
    o.program = "sleep";
    o.search_path = true;
    o.args = {"120"};
    o.new_session = own_session;
    auto child = process::spawn(o);
    EXPECT_TRUE(child) << child.error();
    return child ? std::move(*child) : process::Child();
}

TEST(ServeRecord, OnlyAServerOfOursWithItsStartTimeIsEnded) {
    struct Case {
        const char* what;
        bool own_session;
        std::uint64_t ticks_off;  // added to its real start time in the record
        bool ended;
    };
    const Case cases[] = {
        {"un serveur à nous", true, 0, true},
        {"un pid repris depuis : une autre heure de départ", true, 7, false},
        {"chef de son groupe, pas de sa session", false, 0, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto child = stand_in(c.own_session);
        const pid_t pid = child.pid();
        ASSERT_GT(pid, 0);
        const auto started = ollama::running_process_start(pid);
        ASSERT_TRUE(started);
        const ollama::ServeRecord record{pid, *started + c.ticks_off, false};
        EXPECT_EQ(ollama::serve_record_alive(record), c.ended);
        EXPECT_TRUE(ollama::end_recorded_serve(record, 100ms, 5s));
        if (c.ended) {
            EXPECT_TRUE(wait_until_reaped(pid));
            continue;
        }
        // Never signalled: it runs on past the grace.
        std::this_thread::sleep_for(300ms);
        EXPECT_EQ(ollama::running_process_start(pid), started) << "le processus nommé a été arrêté";
    }
}

// In a pid namespace of its own, whose first process is pid 1 and leads its
// session as init does: a record naming it, with its start time, ends
// nothing, and a bystander beside it runs on (kill(-1) would reach it).
int run_as_pid_one() {
    if (::getpid() != 1) return 10;
    ::setsid();
    // A /proc of this namespace, so that pid 1 is this process.
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0)
        (void)::mount("proc", "/proc", "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr);
    const pid_t bystander = ::fork();
    if (bystander == 0) {
        ::pause();
        ::_exit(0);
    }
    if (bystander < 0) return 11;
    const auto state = process::read_proc_stat(1);
    if (!state) return 12;
    const bool said = ollama::end_recorded_serve({1, state->start_ticks, false}, 200ms, 200ms);
    std::this_thread::sleep_for(200ms);
    int status = 0;
    const bool runs = ::waitpid(bystander, &status, WNOHANG) == 0;
    ::kill(bystander, SIGKILL);
    (void)::waitpid(bystander, &status, 0);
    if (!runs) return 1;
    return said ? 0 : 2;
}

TEST(ServeRecord, ARecordNamingPidOneSignalsNothing) {
    const pid_t outer = ::fork();
    ASSERT_GE(outer, 0);
    if (outer == 0) {
        if (::unshare(CLONE_NEWPID | CLONE_NEWNS) != 0) ::_exit(77);
        const pid_t init = ::fork();
        if (init == 0) ::_exit(run_as_pid_one());
        int status = 0;
        if (init < 0 || ::waitpid(init, &status, 0) != init) ::_exit(13);
        ::_exit(WIFEXITED(status) ? WEXITSTATUS(status) : 14);
    }
    int status = 0;
    const auto end = std::chrono::steady_clock::now() + 60s;
    pid_t got = 0;
    while ((got = ::waitpid(outer, &status, WNOHANG)) == 0 && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(10ms);
    if (got == 0) {
        ::kill(outer, SIGKILL);
        (void)::waitpid(outer, &status, 0);
        FAIL() << "l'espace de noms de pid ne s'est pas terminé";
    }
    ASSERT_TRUE(WIFEXITED(status));
    if (WEXITSTATUS(status) == 77) GTEST_SKIP() << "pas d'espace de noms de pid (il faut être root)";
    EXPECT_NE(WEXITSTATUS(status), 1) << "le processus voisin a reçu le signal du pid 1";
    EXPECT_NE(WEXITSTATUS(status), 2) << "le pid 1 a été signalé";
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

// A server an earlier host launched (a quit, an update's re-execution) that
// answers now: the monitor's first tick that finds it answering marks its
// record, so no later start takes it for one still starting or stuck.
TEST_F(OllamaTest, TheMonitorMarksAnEarlierHostsServerAsAnswered) {
    auto earlier = stand_in(true);
    ASSERT_GT(earlier.pid(), 0);
    const auto started = ollama::running_process_start(earlier.pid());
    ASSERT_TRUE(started);
    const auto path = ollama::serve_record_path(data);
    ollama::write_serve_record(path, {earlier.pid(), *started, false});

    FakeModelServer server;
    auto env = environment();
    env.base_url = server.url();
    ManualClock clock;
    clock.wire(env);
    std::stop_source stop;
    env.emit_host_status = [&] { stop.request_stop(); };
    ollama::OllamaRuntime rt(env);
    rt.monitor_ollama_loop(stop.get_token());
    const auto record = ollama::read_serve_record(path);
    ASSERT_TRUE(record);
    EXPECT_EQ(record->pid, earlier.pid());
    EXPECT_TRUE(record->answered);
    EXPECT_EQ(ollama::running_process_start(earlier.pid()), started);
}

}  // namespace
}  // namespace tolvaranix::testing

#include <gtest/gtest.h>

#include "base/unicode.hpp"
#include "ollama/ollama_fixture.hpp"
#include "ollama/serve_watch.hpp"
#include "support/fake_model_server.hpp"
#include "support/no_server_host.hpp"

namespace tolvaranix::testing {
namespace {

using namespace std::chrono_literals;
using ollama::OllamaRuntime;

std::string loopback(std::uint16_t port) { return "http://127.0.0.1:" + std::to_string(port); }

class StartTest : public OllamaTest {
protected:
    // The fake program in $HOME/.local/bin; its "serve" listens on `serve_port`.
    ollama::Environment real_time_env(std::uint16_t base_port, std::uint16_t serve_port) {
        install_fake_in_home();
        control_file("port", std::to_string(serve_port));
        auto env = environment();
        env.base_url = loopback(base_port);
        // A probe of the running fake must never meet its limit.
        env.timings.probe_timeout = 5000ms;
        env.timings.start_pause = 20ms;
        // Up to 10 s for a sanitizer-built fake to answer on a loaded machine.
        env.timings.readiness_checks = 500;
        return env;
    }
};

TEST_F(StartTest, RunningServerNeedsOneProbeAndNoEvent) {
    FakeModelServer server;
    auto env = environment();
    env.base_url = server.url();
    OllamaRuntime rt(env);
    EventLog events;
    ASSERT_TRUE(rt.start_ollama(events.sink()));
    EXPECT_TRUE(events.payloads().empty());
    EXPECT_EQ(server.count("/api/tags"), 1u);
    EXPECT_EQ(count_calls("serve"), 0u);
}

TEST_F(StartTest, TwoConcurrentStartsLaunchOneServeWithNoLeakOrZombie) {
    const auto port = FakeModelServer::free_port();
    OllamaRuntime rt(real_time_env(port, port));
    rt.probe_ollama_status();  // the HTTP layer's one-time set-up is not a leak
    const auto fds_before = open_fds_of("/proc/self/fd");

    EventLog a, b;
    Status ra, rb;
    std::thread ta([&] { ra = rt.start_ollama(a.sink()); });
    std::thread tb([&] { rb = rt.start_ollama(b.sink()); });
    ta.join();
    tb.join();
    ASSERT_TRUE(ra) << ra.error();
    ASSERT_TRUE(rb) << rb.error();
    EXPECT_FALSE(rt.starting());

    ASSERT_EQ(count_calls("serve"), 1u);
    const auto serve = [&] {
        for (const auto& c : calls())
            if (c.args == "serve") return c;
        return Call{};
    }();
    EXPECT_EQ(serve.models, (data / "models").string());
    EXPECT_TRUE(fs::is_directory(data / "models"));

    // One caller launched and reported; the other waited in silence.
    auto launcher = a.messages().empty() ? b.messages() : a.messages();
    EXPECT_TRUE(a.messages().empty() || b.messages().empty());
    ASSERT_GE(launcher.size(), 2u);
    EXPECT_EQ(launcher.front(), "Démarrage d'Ollama…");
    EXPECT_EQ(launcher.back(), "Ollama est prêt.");

    // The server got only its standard streams, its output and errors both
    // on its own log; the host keeps none of its descriptors.
    EXPECT_EQ(read_text(control / ("serve_fds." + std::to_string(serve.pid))), "0\n1\n2\n");
    const fs::path log = data / "activity" / "ollama-serve.log";
    for (const char* stream : {"1", "2"})
        EXPECT_EQ(fs::read_symlink(fs::path("/proc") / std::to_string(serve.pid) / "fd" / stream), log) << stream;
    EXPECT_EQ(open_fds_of("/proc/self/fd"), fds_before);
    // It logged the start's probes there.
    EXPECT_NE(read_text(log).find("[GIN] GET /api/tags\n"), std::string::npos) << read_text(log);

    ::kill(serve.pid, SIGTERM);
    EXPECT_TRUE(wait_until_reaped(serve.pid)) << "the detached server was left a zombie";
}

// A server that ends while it is awaited: the start and a start waiting on it
// answer its code (128 + the signal for a signal) and last lines within a
// second of its end, however long their pauses; a long log is cut to its last
// whole lines; the lines are valid UTF-8 and within the bound once cleaned.
TEST_F(StartTest, ServerThatEndsIsToldAtOnceWithItsCodeAndLastWords) {
    std::string many;
    for (int i = 0; i < 300; ++i) many += "ligne " + std::to_string(i) + " du serveur\n";
    std::string replaced;  // what 2032 bad bytes become within the bound: 682 U+FFFD
    for (int i = 0; i < 682; ++i) replaced += "\uFFFD";
    struct Case {
        const char* name;
        std::string code;    // the fake's exit code
        std::string signal;  // or the signal that ends it
        std::string err;
        std::string told;      // the code the answer gives
        std::string expected;  // the whole tail, or its end when `cut`
        bool cut;
    };
    const std::vector<Case> cases = {
        {"bind refused", "1", "", "Error: listen tcp 127.0.0.1:11434: bind: permission denied\n", "1",
         "Error: listen tcp 127.0.0.1:11434: bind: permission denied", false},
        {"long stderr", "3", "", many, "3", "ligne 299 du serveur", true},
        {"ended by SIGKILL, a bad byte in a line", "0", "9", "démarrage\nErreur \xC3\x28 GPU\n", "137",
         "démarrage\nErreur \uFFFD( GPU", false},
        {"ended by SIGABRT", "0", "6", "abandon\n", "134", "abandon", false},
        {"2032 bad bytes", "2", "", std::string(2032, '\xFF') + "\n", "2", replaced, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove(control / "serve_ended");
        fs::remove(control / "calls.log");
        fs::remove(control / "serve_signal");
        control_file("serve_exit", c.code);
        if (!c.signal.empty()) control_file("serve_signal", c.signal);
        control_file("serve_stderr", c.err);
        // Long enough for a second start to find the first one under way.
        control_file("serve_exit_delay", "1500");
        auto env = real_time_env(FakeModelServer::free_port(), FakeModelServer::free_port());
        // Polls far apart: only the server's end can answer in time.
        env.timings.start_pause = 5s;
        env.timings.readiness_checks = 45;
        OllamaRuntime rt(env);

        Status first, second;
        std::chrono::steady_clock::time_point first_at, second_at;
        std::thread starter([&] {
            first = rt.start_ollama({});
            first_at = std::chrono::steady_clock::now();
        });
        ASSERT_TRUE(eventually([&] { return count_calls("serve") == 1; }));
        std::thread waiter([&] {
            second = rt.start_ollama({});
            second_at = std::chrono::steady_clock::now();
        });
        starter.join();
        waiter.join();
        EXPECT_FALSE(rt.starting());
        EXPECT_EQ(count_calls("serve"), 1u);

        const auto ended = std::chrono::steady_clock::time_point(
            std::chrono::nanoseconds(std::stoll(read_text(control / "serve_ended"))));
        EXPECT_LT(first_at - ended, 1s);
        EXPECT_LT(second_at - ended, 1s);
        ASSERT_FALSE(first);
        ASSERT_FALSE(second);
        EXPECT_EQ(second.error().text(), first.error().text());
        const std::string& text = first.error().text();
        EXPECT_TRUE(base::is_valid_utf8(text)) << text;
        const std::string head = "Ollama s'est arrêté au démarrage (code " + c.told + ") : ";
        ASSERT_TRUE(text.starts_with(head)) << text;
        EXPECT_LE(text.size() - head.size(), ollama::kServeTailBytes);
        if (!c.cut) {
            EXPECT_EQ(text.substr(head.size()), c.expected);
            continue;
        }
        EXPECT_TRUE(text.ends_with(c.expected)) << text;
        EXPECT_GT(text.size() - head.size(), ollama::kServeTailBytes - 40);
        // Whole lines only: the tail starts where a line does.
        EXPECT_TRUE(text.substr(head.size()).starts_with("ligne ")) << text;
    }
}

// "Réessayer" after "Ollama n'a pas démarré à temps" on a server that never
// listens, in this process and then in a later one on the same data folder
// (after a quit or an update's re-execution): while the server launched last
// is younger than the patience, a start waits on it and launches nothing;
// past it, the start ends it before it launches its own. One runs at any time.
TEST_F(StartTest, StartsOnAServerThatNeverListensLeaveOneServer) {
    control_file("serve_silent", "");
    auto env = real_time_env(FakeModelServer::free_port(), FakeModelServer::free_port());
    env.timings.readiness_checks = 10;
    env.timings.serve_start_patience = 1500ms;
    std::vector<pid_t> launched;
    const auto serves = [&] {
        std::vector<pid_t> out;
        for (const auto& c : calls())
            if (c.args == "serve") out.push_back(c.pid);
        return out;
    };
    struct Step {
        const char* what;
        bool later_process;  // on a runtime of its own, as a later process
        bool past_patience;  // once the server launched last has run past the patience
        bool launches;
        std::string told;
    };
    const std::vector<Step> steps = {
        {"premier démarrage", false, false, true, "Ollama n'a pas démarré à temps"},
        {"Réessayer tout de suite", false, false, false,
         "Ollama est en cours de démarrage — réessayez dans quelques secondes"},
        {"Réessayer après la patience", false, true, true, "Ollama n'a pas démarré à temps"},
        {"un processus suivant, tout de suite", true, false, false,
         "Ollama est en cours de démarrage — réessayez dans quelques secondes"},
        {"un processus suivant, après la patience", true, true, true, "Ollama n'a pas démarré à temps"},
    };
    OllamaRuntime first(env);
    std::optional<OllamaRuntime> later;
    for (const auto& step : steps) {
        SCOPED_TRACE(step.what);
        if (step.later_process && !later) later.emplace(env);
        if (step.past_patience) std::this_thread::sleep_for(env.timings.serve_start_patience + 200ms);
        const auto started = (later ? *later : first).start_ollama({});
        ASSERT_FALSE(started);
        EXPECT_EQ(started.error(), step.told);
        if (step.launches) {
            ASSERT_EQ(serves().size(), launched.size() + 1);
            launched.push_back(serves().back());
        }
        EXPECT_EQ(serves(), launched);
        EXPECT_EQ(running_fake_servers(control), std::vector<pid_t>{launched.back()});
    }
}

// A server slow to listen (60 s after its launch, here a tenth of every
// period): the start gives up at 45 s, "Réessayer" at 45 and 50 s wait on it
// instead of ending it, and both answer once it listens. It is the only
// server ever launched, and the patience (5 min) is far from spent.
TEST_F(StartTest, RetriesWaitOnAServerSlowToListen) {
    const auto port = FakeModelServer::free_port();
    control_file("serve_listen_delay", "6000");
    auto env = real_time_env(port, port);
    env.timings.start_pause = 50ms;
    env.timings.readiness_checks = 90;    // 45 s
    env.timings.start_wait_polls = 100;   // 50 s
    env.timings.serve_start_patience = 30s;
    OllamaRuntime rt(env);
    const auto first = rt.start_ollama({});
    ASSERT_FALSE(first);
    EXPECT_EQ(first.error(), "Ollama n'a pas démarré à temps");
    ASSERT_EQ(count_calls("serve"), 1u);

    EventLog events;
    Status again, more;
    std::thread retry([&] { again = rt.start_ollama(events.sink()); });
    std::this_thread::sleep_for(500ms);
    std::thread other([&] { more = rt.start_ollama({}); });
    retry.join();
    other.join();
    ASSERT_TRUE(again) << again.error();
    ASSERT_TRUE(more) << more.error();
    EXPECT_EQ(events.messages().back(), "Ollama est prêt.");
    EXPECT_EQ(count_calls("serve"), 1u);
    const pid_t server = calls().front().pid;
    EXPECT_EQ(running_fake_servers(control), std::vector<pid_t>{server});
    // Marked as answered: a later start never ends it.
    const auto record = ollama::read_serve_record(ollama::serve_record_path(data));
    ASSERT_TRUE(record);
    EXPECT_EQ(record->pid, server);
    EXPECT_TRUE(record->answered);
}

// A log past its bound is trimmed before the server is launched onto it: its
// end kept beside it, the new server's lines at the start of an empty file.
TEST_F(StartTest, ALaunchBoundsTheServersLogFirst) {
    const auto log = ollama::serve_log_path(data);
    write_file(log, std::string(ollama::kServeLogLimitBytes, 'x') + "\nla dernière ligne d'avant\n");
    const auto port = FakeModelServer::free_port();
    OllamaRuntime rt(real_time_env(port, port));
    ASSERT_TRUE(rt.start_ollama({}));
    EXPECT_LT(fs::file_size(log), ollama::kServeLogKeptBytes);
    EXPECT_TRUE(read_text(log).starts_with("[GIN] GET /api/tags")) << read_text(log).substr(0, 80);
    EXPECT_EQ(read_text(fs::path(log.string() + ".1")), "la dernière ligne d'avant\n");
}

// A server that answered once and then does not (busy; here stopped) is not
// ended by the next start: the server that start launches meets it on the
// port and says so, and the first one answers again once it can.
TEST_F(StartTest, AServerThatAnsweredOnceIsLeftAlone) {
    const auto port = FakeModelServer::free_port();
    auto env = real_time_env(port, port);
    // A stopped server takes the probe's connection and never answers it.
    env.timings.probe_timeout = 2s;
    OllamaRuntime rt(env);
    ASSERT_TRUE(rt.start_ollama({}));
    ASSERT_EQ(count_calls("serve"), 1u);
    const pid_t first = calls().back().pid;
    ASSERT_EQ(::kill(first, SIGSTOP), 0);
    const auto again = rt.start_ollama({});
    ::kill(first, SIGCONT);
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error(), "Ollama s'est arrêté au démarrage (code 1) : Error: listen tcp 127.0.0.1:" +
                                 std::to_string(port) + ": bind: address already in use");
    EXPECT_EQ(running_fake_servers(control), std::vector<pid_t>{first});
    EXPECT_TRUE(eventually([&] { return rt.refresh_ollama_status().running; }));
}

TEST_F(StartTest, ServerThatNeverAnswers) {
    const auto base = FakeModelServer::free_port();
    auto env = real_time_env(base, FakeModelServer::free_port());
    env.timings.start_pause = 2ms;
    env.timings.readiness_checks = 45;  // the limit is what this test is about
    OllamaRuntime rt(env);
    EventLog events;
    const auto started = rt.start_ollama(events.sink());
    ASSERT_FALSE(started);
    EXPECT_EQ(started.error(), "Ollama n'a pas démarré à temps");
    std::vector<std::string> expected{"Démarrage d'Ollama…"};
    for (int i = 0; i < 9; ++i) expected.push_back("Attente du démarrage d'Ollama…");
    EXPECT_EQ(events.messages(), expected);
    for (const auto& p : events.payloads()) {
        EXPECT_EQ(p["phase"], "ollama_start");
        EXPECT_TRUE(p["percent"].is_null());
    }
    EXPECT_FALSE(rt.starting());
    // Logged by the server itself once it runs (then stopped by TearDown).
    EXPECT_TRUE(eventually([&] { return count_calls("serve") == 1; }));
}

TEST_F(StartTest, ServerAnsweringAtTheThirdCheck) {
    // Probes: before the flag, after it, then readiness checks 1, 2, 3.
    std::atomic<int> seen{0};  // before the server: it outlives the server's threads
    FakeHttpServer server;
    server.route("GET", "/api/tags", [&](const HttpRequest&) {
        return ++seen >= 5 ? HttpReply::json(R"({"models":[]})") : HttpReply::text(503, "starting");
    });
    auto env = real_time_env(server.port(), FakeModelServer::free_port());
    env.base_url = server.url();
    OllamaRuntime rt(env);
    EventLog events;
    ASSERT_TRUE(rt.start_ollama(events.sink()));
    EXPECT_EQ(events.messages(), (std::vector<std::string>{"Démarrage d'Ollama…", "Attente du démarrage d'Ollama…",
                                                           "Ollama est prêt."}));
    EXPECT_TRUE(eventually([&] { return count_calls("serve") == 1; }));
}

TEST_F(StartTest, MissingProgramAndFailedInstallationReleaseTheFlag) {
    FakeHttpServer downloads;  // answers 404 to everything
    auto env = environment();
    env.base_url = loopback(FakeModelServer::free_port());
    env.archive_url = downloads.url() + "/ollama-linux-amd64.tgz";
    env.archive_sha256 = std::string(64, '0');
    OllamaRuntime rt(env);

    const auto never = rt.start_ollama({}, ollama::Install::never);
    ASSERT_FALSE(never);
    EXPECT_EQ(never.error(), "Ollama non installé");
    EXPECT_EQ(downloads.requests().size(), 0u);

    const auto installed = rt.start_ollama({});
    ASSERT_FALSE(installed);
    EXPECT_EQ(installed.error(), "Téléchargement d'Ollama refusé : HTTP 404 (introuvable) pour " + env.archive_url);
    EXPECT_FALSE(rt.starting());
}

TEST_F(StartTest, UnpairedMonitorEmitsEverySixSecondsAndNeverStarts) {
    ManualClock clock;
    auto env = environment();
    env.base_url = loopback(FakeModelServer::free_port());
    install_fake_in_home();
    clock.wire(env);
    std::vector<std::chrono::nanoseconds> ticks;
    std::stop_source stop;
    const auto origin = clock.now();
    env.emit_host_status = [&] {
        ticks.push_back(clock.now() - origin);
        if (ticks.size() == 4) stop.request_stop();
    };
    OllamaRuntime rt(env);
    rt.monitor_ollama_loop(stop.get_token());
    ASSERT_EQ(ticks.size(), 4u);
    for (std::size_t i = 0; i < ticks.size(); ++i)
        EXPECT_EQ(std::chrono::duration_cast<std::chrono::seconds>(ticks[i]).count(), 6 * static_cast<long>(i));
    EXPECT_EQ(count_calls("serve"), 0u);
}

TEST_F(StartTest, FailedAutomaticRestartHoldsBackFortyFiveSecondsAndNeverInstalls) {
    ManualClock clock;
    FakeHttpServer downloads;
    auto env = environment();
    env.base_url = loopback(FakeModelServer::free_port());
    env.archive_url = downloads.url() + "/ollama-linux-amd64.tgz";
    env.archive_sha256 = std::string(64, '0');
    env.is_paired = [] { return true; };
    std::atomic<int> restarts{0};
    env.emit_host_status = [&] { ++restarts; };
    clock.wire(env);
    OllamaRuntime rt(env);

    ::testing::internal::CaptureStderr();
    rt.maybe_autostart_ollama();
    ASSERT_TRUE(eventually([&] { return restarts == 1; }));
    clock.advance(44900ms);
    rt.maybe_autostart_ollama();
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(restarts, 1) << "44.9 s after a failure is too early";
    clock.advance(100ms);
    rt.maybe_autostart_ollama();
    ASSERT_TRUE(eventually([&] { return restarts == 2; }));
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("Ollama auto-start : Ollama non installé\n"), std::string::npos) << err;
    EXPECT_EQ(downloads.requests().size(), 0u) << "an unattended restart downloaded the server";
}

TEST_F(StartTest, PairedMonitorRestartsAStoppedServer) {
    const auto port = FakeModelServer::free_port();
    auto env = real_time_env(port, port);
    env.is_paired = [] { return true; };
    env.timings.monitor_period = 20ms;
    std::stop_source stop;
    OllamaRuntime* self = nullptr;
    env.emit_host_status = [&] {
        if (self && self->get_ollama_status_cached().running) stop.request_stop();
    };
    OllamaRuntime rt(env);
    self = &rt;
    std::thread guard([&] {
        // Bounds the test if the restart never comes (generous: a loaded machine is slow to start it).
        for (int i = 0; i < 3000 && !stop.stop_requested(); ++i) std::this_thread::sleep_for(10ms);
        stop.request_stop();
    });
    rt.monitor_ollama_loop(stop.get_token());
    guard.join();
    EXPECT_TRUE(rt.get_ollama_status_cached().running);
    EXPECT_EQ(count_calls("serve"), 1u);
}

// What runs unattended starts and pulls onto an installed server, and on a
// host without one it downloads nothing.
TEST(Unattended, NeverInstallsTheServer) {
    struct Case {
        const char* name;
        std::function<Status(ollama::OllamaRuntime&)> run;
    };
    const Case cases[] = {
        {"start", [](ollama::OllamaRuntime& rt) { return ollama::start_unattended(rt); }},
        {"pull", [](ollama::OllamaRuntime& rt) { return ollama::pull_unattended(rt, "nomic-embed-text"); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        NoServerHost host;
        const auto status = c.run(*host.runtime);
        ASSERT_FALSE(status.has_value());
        EXPECT_EQ(status.error(), "Ollama non installé");
        EXPECT_FALSE(host.install_attempted());
    }
}

}  // namespace
}  // namespace tolvaranix::testing

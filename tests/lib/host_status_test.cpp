/*
 * Checks the host status from its sources to the window and the tray. Sources and counters are
 * merged into one HostStatus, which is then written as JSON with a fixed key order and reduced to
 * a single line for the tooltip. The emitter joins these steps and lets a call through only once
 * 350 ms have passed since the last accepted one. Its tests use a clock moved by hand and a fake
 * app that records what it receives. The last fixture swaps parts of the process-wide emitter and
 * sources, so it must put them back afterwards.
 */
#include "lib/host_status.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <thread>

#include "lib/fake_shell.hpp"
#include "lib/settings_env.hpp"
#include "support/temp_dir.hpp"

namespace tolvaranix::lib {
namespace {

using namespace std::chrono_literals;
using testing::FakeApp;
using testing::TempDir;
using Clock = std::chrono::steady_clock;

// Designated initializers must follow the order in which the fields are declared, so reordering
// the record breaks this line.
records::BackgroundJob job(std::string status, std::string message = "m") {
    return {.id = "j", .kind = "context.sync", .status = std::move(status), .message = std::move(message)};
}

// Sources that answer without touching the machine.
HostStatusSources quiet_sources() {
    HostStatusSources s;
    // A successful result that holds nothing: no credentials are stored. That differs from a
    // failed read, which the failing-sources test covers.
    s.load_credentials = [] { return Result<std::optional<StoredCredentials>>(std::nullopt); };
    s.default_model = [] { return std::string("llama3.2:3b"); };
    s.load_settings = [] { return Result<HostSettings>(default_host_settings()); };
    return s;
}

// Compares the whole text, so a renamed, moved or added key fails here. Absent optionals must be
// written as null and empty lists as [], not left out.
TEST(HostStatusJson, EveryKeyInItsOrderWithNullsForAbsentValues) {
    HostStatus s;
    s.default_model = "llama3.2:3b";
    EXPECT_EQ(host_status_to_json(s),
              R"({"hostId":null,"ollamaInstalled":false,"ollamaRunning":false,"models":[],)"
              R"("defaultModel":"llama3.2:3b","relayConnected":false,"cloudSynced":false,"lastHeartbeatAt":null,)"
              R"("lastHeartbeatError":null,"lastRelayError":null,"activeSessions":0,"webViewers":0,)"
              R"("servicesRunning":false,"diskFreeGb":null,"lastRequestMetrics":null,"cloudProviders":[],)"
              R"("backgroundJobs":0,"airGapped":false,"watcherNote":null})");
}

TEST(HostStatusJson, FilledValuesKeepTheirFormsAndNestedOrder) {
    HostStatus s;
    s.host_id = "h-1";
    s.ollama_installed = true;
    s.ollama_running = true;
    s.models = {"llama3.2:3b", "openai:gpt-4o"};
    s.default_model = "openai:gpt-4o";
    s.relay_connected = true;
    s.cloud_synced = true;
    s.last_heartbeat_at = "2025-03-01T08:15:02.250+00:00";
    s.last_heartbeat_error = "refusé \"x\"";
    s.last_relay_error = "Relay fermé";
    // The largest 32-bit unsigned value; a writer that went through a signed 32-bit integer would
    // print -1.
    s.active_sessions = 4294967295u;
    s.web_viewers = 3;
    s.services_running = true;
    // A whole number of gigabytes must keep its decimal part and print as 12.0, not 12.
    s.disk_free_gb = 12.0;
    // ordered_json keeps insertion order. The plain json type sorts its keys, which would put
    // latencyMs ahead of model and break the comparison.
    nlohmann::ordered_json metrics;
    metrics["model"] = "llama3.2:3b";
    metrics["tokensPerSecond"] = 41.5;
    metrics["latencyMs"] = 812;
    s.last_request_metrics = metrics;
    nlohmann::ordered_json provider;
    provider["id"] = "openai";
    provider["configured"] = true;
    provider["enabled"] = false;
    provider["models"] = nlohmann::ordered_json::array();
    s.cloud_providers = {provider};
    s.background_jobs = 2;
    s.air_gapped = true;
    s.watcher_note = "Limite de surveillance atteinte";
    EXPECT_EQ(host_status_to_json(s),
              R"({"hostId":"h-1","ollamaInstalled":true,"ollamaRunning":true,"models":["llama3.2:3b","openai:gpt-4o"],)"
              R"("defaultModel":"openai:gpt-4o","relayConnected":true,"cloudSynced":true,)"
              R"("lastHeartbeatAt":"2025-03-01T08:15:02.250+00:00","lastHeartbeatError":"refusé \"x\"",)"
              R"("lastRelayError":"Relay fermé","activeSessions":4294967295,"webViewers":3,"servicesRunning":true,)"
              R"("diskFreeGb":12.0,"lastRequestMetrics":{"model":"llama3.2:3b","tokensPerSecond":41.5,"latencyMs":812},)"
              R"("cloudProviders":[{"id":"openai","configured":true,"enabled":false,"models":[]}],)"
              R"("backgroundJobs":2,"airGapped":true,"watcherNote":"Limite de surveillance atteinte"})");
}

// The comma after each number pins its end: 0.1 written as 0.10000000000000001 would not match.
// 1e15 has to appear in full, without an exponent. JSON has no NaN or infinity, so both read like
// an absent value.
TEST(HostStatusJson, DiskFreeFloatForms) {
    struct Case {
        double value;
        const char* text;
    };
    const Case cases[] = {
        {0.1, R"("diskFreeGb":0.1,)"},
        {1e15, R"("diskFreeGb":1000000000000000.0,)"},
        {123.456789, R"("diskFreeGb":123.456789,)"},
        {std::numeric_limits<double>::quiet_NaN(), R"("diskFreeGb":null,)"},
        {std::numeric_limits<double>::infinity(), R"("diskFreeGb":null,)"},
    };
    for (const auto& c : cases) {
        HostStatus s;
        s.disk_free_gb = c.value;
        EXPECT_THAT(host_status_to_json(s), ::testing::HasSubstr(c.text)) << c.value;
    }
}

// Milliseconds since 1970 become UTC text. The fraction is dropped when it is zero and padded to
// three digits otherwise, so a remainder of 7 gives .007. Zero stands for "no heartbeat yet", and
// a time too far off to be a date also gives no text instead of overflowing.
TEST(HostStatusTime, HeartbeatTimeTexts) {
    EXPECT_EQ(heartbeat_time_text(0), std::nullopt);
    EXPECT_EQ(heartbeat_time_text(1740816902250), "2025-03-01T08:15:02.250+00:00");
    EXPECT_EQ(heartbeat_time_text(1740816902000), "2025-03-01T08:15:02+00:00");
    EXPECT_EQ(heartbeat_time_text(1740816902007), "2025-03-01T08:15:02.007+00:00");
    EXPECT_EQ(heartbeat_time_text(std::numeric_limits<std::int64_t>::max()), std::nullopt);
}

TEST(HostStatusBuild, ReadsEverySourceAndTheCells) {
    auto sources = quiet_sources();
    // The server reports a model "x" of its own, to show that the status takes its list from
    // available_models and only the two flags from here.
    sources.ollama_status = [] { return Result<records::OllamaStatus>(records::OllamaStatus{true, false, {"x"}}); };
    sources.load_credentials = [] {
        return Result<std::optional<StoredCredentials>>(StoredCredentials{"host-7", "secret", std::nullopt});
    };
    sources.available_models = [] { return std::vector<std::string>{"a", "b"}; };
    sources.default_model = [] { return std::string("b"); };
    sources.models_disk_free_gb = [] { return std::optional<double>(3.5); };
    sources.list_jobs = [] {
        // Six jobs, of which two count. The last differs from "running" only by its capital, so
        // the comparison must respect case.
        return std::vector{job("queued"), job("running"), job("done"), job("error"), job("cancelled"), job("Running")};
    };
    sources.load_settings = [] {
        auto s = default_host_settings();
        s.air_gapped = true;
        return Result<HostSettings>(s);
    };
    // A local set of cells, so nothing recorded here reaches the process-wide ones used by the
    // setters.
    HostStatusCells cells;
    cells.record_heartbeat_ok(1740816902250);
    cells.add_active_session();
    RelayFlagsView relay;
    relay.web_viewers = 5;
    // Only services_started is raised, and relay_connected must still be false in the result: the
    // two flags are read separately.
    relay.services_started = true;

    const auto s = build_host_status(sources, cells, relay);
    EXPECT_EQ(s.host_id, "host-7");
    EXPECT_TRUE(s.ollama_installed);
    EXPECT_FALSE(s.ollama_running);
    EXPECT_EQ(s.models, (std::vector<std::string>{"a", "b"}));  // not the server's own list
    EXPECT_EQ(s.default_model, "b");
    EXPECT_TRUE(s.cloud_synced);
    EXPECT_EQ(s.last_heartbeat_at, "2025-03-01T08:15:02.250+00:00");
    EXPECT_EQ(s.active_sessions, 1u);
    EXPECT_EQ(s.web_viewers, 5u);
    EXPECT_TRUE(s.services_running);
    EXPECT_FALSE(s.relay_connected);
    EXPECT_EQ(s.disk_free_gb, 3.5);
    EXPECT_EQ(s.background_jobs, 2u);  // exactly "queued" and "running"
    EXPECT_TRUE(s.air_gapped);
}

// Sources can fail in three ways: a failed Result, a thrown exception or an empty function. Each
// must leave its own field neutral and let the others be filled, because one broken source must
// not cost the whole status.
TEST(HostStatusBuild, FailingSourcesGiveNeutralValues) {
    HostStatusSources sources;
    sources.ollama_status = [] { return Result<records::OllamaStatus>(fail("injoignable")); };
    sources.load_credentials = [] { return Result<std::optional<StoredCredentials>>(fail("trousseau fermé")); };
    // The return type has to be spelled out: a body that only throws would be deduced as void and
    // would not fit the source's signature.
    sources.available_models = []() -> std::vector<std::string> { throw std::runtime_error("catalogue"); };
    sources.cloud_providers_status = nullptr;
    sources.list_jobs = []() -> std::vector<records::BackgroundJob> { throw std::runtime_error("registre"); };
    // The settings file exists and does not read: the module's own getters answer.
    TempDir tmp;
    testing::EnvGuard env;
    // default_model and load_settings are not set in this test, so the answers come from the
    // settings file. The variable must point into the temporary folder before the build, or the
    // user's real settings would be read.
    env.set("XDG_DATA_HOME", (tmp / "xdg").string());
    testing::write_text(tmp / "xdg" / "Tolvaranix" / "settings.json", "{pas du json");
    HostStatusCells cells;
    const RelayFlagsView relay;

    const auto s = build_host_status(sources, cells, relay);
    EXPECT_EQ(s.host_id, std::nullopt);
    EXPECT_FALSE(s.ollama_installed);
    EXPECT_FALSE(s.ollama_running);
    EXPECT_TRUE(s.models.empty());
    // The built-in default, reached because the file's text is not JSON.
    EXPECT_EQ(s.default_model, "llama3.2:3b");
    EXPECT_FALSE(s.air_gapped);
    EXPECT_TRUE(s.cloud_providers.empty());
    EXPECT_EQ(s.background_jobs, 0u);
    EXPECT_EQ(s.disk_free_gb, std::nullopt);
    EXPECT_EQ(s.last_request_metrics, std::nullopt);
    EXPECT_EQ(s.last_heartbeat_at, std::nullopt);
    EXPECT_FALSE(s.cloud_synced);
}

TEST(HostStatusCells, HeartbeatAndRelayErrorCells) {
    HostStatusCells cells;
    cells.record_heartbeat_ok(1740816902000);
    cells.record_heartbeat_error("503 indisponible");
    // The last success's time stays beside the failure.
    EXPECT_EQ(cells.last_heartbeat_at_ms(), 1740816902000);
    // Synced follows the latest attempt, while the time belongs to the latest success. The two may
    // therefore disagree after a failure.
    EXPECT_FALSE(cells.cloud_synced());
    EXPECT_EQ(cells.last_heartbeat_error(), "503 indisponible");
    cells.record_heartbeat_ok(-5);  // a clock before 1970 counts as none
    // Stored as 0, which heartbeat_time_text turns into no time at all. The attempt still counts
    // as a success, so the error is cleared and synced becomes true.
    EXPECT_EQ(cells.last_heartbeat_at_ms(), 0);
    EXPECT_EQ(cells.last_heartbeat_error(), std::nullopt);
    EXPECT_TRUE(cells.cloud_synced());

    cells.set_last_relay_error("a");
    cells.set_last_relay_error("b");
    EXPECT_EQ(cells.last_relay_error(), "b");
    cells.clear_last_relay_error();
    EXPECT_EQ(cells.last_relay_error(), std::nullopt);

    cells.remove_active_session();  // never below 0
    EXPECT_EQ(cells.active_sessions(), 0u);
    // From here the count goes 1, 2, 1. The surplus removal above must not be carried as a debt,
    // or the final value would be 0.
    cells.add_active_session();
    cells.add_active_session();
    cells.remove_active_session();
    EXPECT_EQ(cells.active_sessions(), 1u);
}

TEST(HostStatusLine, FirstRuleThatAppliesGivesTheLine) {
    struct Case {
        const char* name;
        std::function<void(HostStatus&)> set;
        std::optional<std::string> running;
        const char* line;
    };
    // Each row sets more than its own rule needs where precedence matters. The first has 2
    // sessions, 3 viewers and a job message, and the sessions win; the third has a queued job and
    // a viewer, and the job wins. The idle row needs the server, the relay and the cloud together:
    // without the server, the next row falls back to the connecting line.
    const std::vector<Case> cases = {
        {"sessions before viewers", [](HostStatus& s) { s.active_sessions = 2, s.web_viewers = 3; },
         "Synchronisation…", "Tolvaranix Host — En ligne · 2 chat(s)"},
        {"running job", [](HostStatus& s) { s.background_jobs = 1; }, "Synchronisation des sources liées…",
         "Tolvaranix Host — Tâche · Synchronisation des sources liées…"},
        {"queued job only", [](HostStatus& s) { s.background_jobs = 1, s.web_viewers = 1; }, std::nullopt,
         "Tolvaranix Host — Tâche en cours (1)"},
        {"viewers", [](HostStatus& s) { s.web_viewers = 1, s.services_running = true; }, std::nullopt,
         "Tolvaranix Host — En ligne · 1 navigateur(s)"},
        {"idle and online",
         [](HostStatus& s) { s.ollama_running = s.relay_connected = s.cloud_synced = s.services_running = true; },
         std::nullopt, "Tolvaranix Host — En ligne · en attente"},
        {"server stopped, services started",
         [](HostStatus& s) { s.relay_connected = s.cloud_synced = s.services_running = true; }, std::nullopt,
         "Tolvaranix Host — Connexion en cours…"},
        {"nothing started", [](HostStatus&) {}, std::nullopt, "Tolvaranix Host — Configuration"},
    };
    // Every row starts from a fresh status, so what it doesn't set is false or zero.
    for (const auto& c : cases) {
        HostStatus s;
        c.set(s);
        EXPECT_EQ(host_status_line(s, c.running), c.line) << c.name;
    }
}

TEST(HostStatusLine, RunningJobComesFromTheRegistry) {
    auto sources = quiet_sources();
    // The queued job is listed first, so taking the first entry instead of the first running one
    // would return "en file".
    sources.list_jobs = [] { return std::vector{job("queued", "en file"), job("running", "Indexation de a.md")}; };
    EXPECT_EQ(running_job_message(sources), "Indexation de a.md");
    sources.list_jobs = [] { return std::vector{job("queued", "en file")}; };
    EXPECT_EQ(running_job_message(sources), std::nullopt);
    sources.list_jobs = nullptr;
    EXPECT_EQ(running_job_message(sources), std::nullopt);
}

// An emitter on a clock the test moves and an app it may hand out.
struct EmitterRig {
    // Starts at zero, and the first emit() must pass at that instant. An emitter that took zero
    // for its last accepted time would refuse it.
    Clock::time_point now{};
    std::shared_ptr<FakeApp> app = std::make_shared<FakeApp>();
    bool handle_ready = true;
    // Counts how often a status was built, which shows whether a dropped call did the work anyway.
    int builds = 0;
    std::uint32_t viewers = 0;  // the "cell" the test changes
    // Declared last because its callbacks read the fields above, which must exist first. They
    // capture this, so a rig must stay where it was made: a copy's emitter would still read the
    // original's clock and app.
    HostStatusEmitter emitter{parts()};

    EmitterRig() {
        (void)app->build_tray(platform::TrayDefinition{.id = "tolvaranix-host-tray", .tooltip = "Tolvaranix Host"});
    }
    // Returns a fresh set on each call, so a test can replace one callback and pass the rest to
    // reset().
    HostStatusEmitter::Parts parts() {
        return {
            .now = [this] { return now; },
            .build =
                [this] {
                    ++builds;
                    HostStatus s;
                    s.web_viewers = viewers;
                    return s;
                },
            .app = [this]() -> platform::AppHandle { return handle_ready ? app : nullptr; },
            .line = [](const HostStatus& s) { return host_status_line(s, std::nullopt); },
        };
    }
    // Needs the tray made in the constructor. Until an emit reaches it, the text is still the
    // plain "Tolvaranix Host".
    std::string tooltip() const { return app->tray->tooltip(); }
};

TEST(HostStatusEmit, SendsTheEventAndTheTooltip) {
    EmitterRig rig;
    rig.viewers = 2;
    // The return value says that the call got past the time window, not that anything was
    // delivered; the checks below look at delivery.
    EXPECT_TRUE(rig.emitter.emit());
    ASSERT_EQ(rig.app->emitted.size(), 1u);
    EXPECT_EQ(rig.app->emitted[0].first, "host-status");
    EXPECT_THAT(rig.app->emitted[0].second, ::testing::HasSubstr(R"("webViewers":2,)"));
    EXPECT_EQ(rig.tooltip(), "Tolvaranix Host — En ligne · 2 navigateur(s)");
}

// Calls come at 0, 100, 349 and 350 ms. The first and last pass; the two between are lost, with no
// timer to send them later. The change made at 100 ms thus reaches the window only because another
// call happens to follow.
TEST(HostStatusEmit, CallsInsideTheWindowAreDroppedNotDeferred) {
    EmitterRig rig;
    rig.viewers = 1;
    EXPECT_TRUE(rig.emitter.emit());
    rig.now += 100ms;
    rig.viewers = 2;  // a second change 100 ms later
    EXPECT_FALSE(rig.emitter.emit());
    rig.now += 249ms;  // 349 ms after the first
    EXPECT_FALSE(rig.emitter.emit());
    EXPECT_EQ(rig.app->emitted.size(), 1u);
    // A dropped call must return before it builds, since a build queries all the sources.
    EXPECT_EQ(rig.builds, 1);
    EXPECT_EQ(rig.tooltip(), "Tolvaranix Host — En ligne · 1 navigateur(s)");
    rig.now += 1ms;  // 350 ms: the next accepted call carries the second change
    EXPECT_TRUE(rig.emitter.emit());
    EXPECT_EQ(rig.app->emitted.size(), 2u);
    EXPECT_EQ(rig.tooltip(), "Tolvaranix Host — En ligne · 2 navigateur(s)");
    // The window counts from the last accepted call, not from dropped ones.
    rig.now += 349ms;
    // This is 349 ms after the call accepted at 350 ms, one short of the window.
    EXPECT_FALSE(rig.emitter.emit());
}

TEST(HostStatusEmit, WithoutHandleNothingIsSentButTheWindowStarts) {
    EmitterRig rig;
    rig.handle_ready = false;
    // Accepted although there is no app to send to, and that starts the window: the call at 200 ms
    // is dropped even though the handle is there by then, and the one at 350 ms is the first to
    // deliver.
    EXPECT_TRUE(rig.emitter.emit());
    EXPECT_TRUE(rig.app->emitted.empty());
    EXPECT_EQ(rig.tooltip(), "Tolvaranix Host");
    rig.handle_ready = true;
    rig.now += 200ms;
    EXPECT_FALSE(rig.emitter.emit());
    EXPECT_TRUE(rig.app->emitted.empty());
    rig.now += 150ms;
    EXPECT_TRUE(rig.emitter.emit());
    EXPECT_EQ(rig.app->emitted.size(), 1u);
}

TEST(HostStatusEmit, ConcurrentCallersInsideOneWindowLetOneThrough) {
    EmitterRig rig;
    // Keeps the threads away from the fake app, whose event list has no lock. Only the throttle is
    // under test.
    rig.handle_ready = false;
    std::atomic<int> passed{0};
    std::vector<std::thread> threads;
    // The clock stands still, so all eight calls fall at the same instant. Checking the last time
    // and storing the new one must be a single step, or two threads could both see an open window.
    for (int i = 0; i < 8; ++i)
        threads.emplace_back([&] {
            if (rig.emitter.emit()) ++passed;
        });
    // All threads must be joined before the count is read, and before the vector goes away:
    // destroying a joinable std::thread ends the process.
    for (auto& t : threads) t.join();
    EXPECT_EQ(passed.load(), 1);
}

TEST(HostStatusEmit, AFailingBuildNeverReachesTheCaller) {
    EmitterRig rig;
    auto parts = rig.parts();
    // Replaces only the builder; the clock, app and line callbacks still come from the rig.
    parts.build = []() -> HostStatus { throw std::runtime_error("boom"); };
    rig.emitter.reset(parts);
    // The exception stays inside emit(), which still reports the call as accepted. With no status
    // built, there is nothing to send.
    EXPECT_TRUE(rig.emitter.emit());
    EXPECT_TRUE(rig.app->emitted.empty());
}

// The process's setters through the process's emitter, on a clock that
// moves a second per call so none of them is throttled.
class HostStatusSetters : public ::testing::Test {
protected:
    // Starts from the product's parts and replaces only the clock and the app, so the real build
    // and line callbacks run against the process's cells. The sources are swapped first, so that
    // no build asks the machine.
    void SetUp() override {
        set_host_status_sources(quiet_sources());
        (void)app->build_tray(platform::TrayDefinition{.id = "tolvaranix-host-tray"});
        auto parts = product_emitter_parts();
        // Returns the time after adding the second. That is beyond the 350 ms window, so each
        // setter gets its own event.
        parts.now = [this] { return now += 1s; };
        parts.app = [this]() -> platform::AppHandle { return app; };
        host_status_emitter().reset(parts);
    }
    void TearDown() override {
        // Must happen before the fixture goes away, because the clock and app callbacks hold a
        // pointer to it.
        host_status_emitter().reset(product_emitter_parts());
        set_host_status_sources({});
        // The cells belong to the process and outlive the test, so the relay error set here would
        // show up in a later status.
        host_status_cells().clear_last_relay_error();
    }
    // Needs at least one event, as back() on an empty vector is undefined. The text is parsed
    // again on each call, so it always reflects the newest event.
    nlohmann::json last_event() const { return nlohmann::json::parse(app->emitted.back().second); }

    Clock::time_point now{};
    std::shared_ptr<FakeApp> app = std::make_shared<FakeApp>();
};

// Each setter is followed by a look at the event it caused. If it emitted before changing its
// cell, that event would carry the old value and no later one would correct it.
TEST_F(HostStatusSetters, EachSetterChangesItsCellBeforeItEmits) {
    record_heartbeat_error("refusé");
    EXPECT_EQ(last_event()["lastHeartbeatError"], "refusé");
    EXPECT_EQ(last_event()["cloudSynced"], false);
    // Null only while no success has been recorded in the process, since a failure leaves the last
    // success's time in place.
    EXPECT_EQ(last_event()["lastHeartbeatAt"], nullptr);
    record_heartbeat_ok();
    EXPECT_EQ(last_event()["lastHeartbeatError"], nullptr);
    EXPECT_EQ(last_event()["cloudSynced"], true);
    EXPECT_TRUE(last_event()["lastHeartbeatAt"].is_string());
    set_last_relay_error("Relay error: 401");
    EXPECT_EQ(last_event()["lastRelayError"], "Relay error: 401");
    EXPECT_EQ(app->emitted.size(), 3u);
    // A successful heartbeat alone doesn't make the host online: with no services started, the
    // line stays on the configuration text.
    EXPECT_EQ(app->tray->tooltip(), "Tolvaranix Host — Configuration");
}

}  // namespace
}  // namespace tolvaranix::lib

/*
 * Checks how the relay's flags move on a stop, a viewer change or a session's start and end, and
 * which services a start calls, in what order. For the length of a test, the fixture replaces the
 * process-wide status sources and emitter, so an emission adds to `seen` a snapshot built from
 * that test's own flags. StartRig gives start_relay services that log their calls and return
 * chosen results. The tests compare flags, snapshots and log; the cells that hold the last errors
 * are shared by the process and outlive a test.
 */
#include "relay_outbound/state.hpp"

#include <future>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "lib/fake_shell.hpp"
#include "lib/host_status.hpp"
#include "relay/start_relay.hpp"
#include "support/stuck_work.hpp"

namespace tolvaranix::relay {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;

// The process's emitter on a clock that moves a second per call, so every
// emission is counted, and sources that leave the machine alone.
class RelayFlags : public ::testing::Test {
protected:
    void SetUp() override {
        lib::HostStatusSources sources;
        sources.load_credentials = [] { return Result<std::optional<lib::StoredCredentials>>(std::nullopt); };
        sources.default_model = [] { return std::string("llama3.2:3b"); };
        sources.load_settings = [] { return Result<lib::HostSettings>(lib::default_host_settings()); };
        lib::set_host_status_sources(sources);
        // The product's parts are the base and just the clock, the app and the builder are
        // replaced, so the rest of the emitter is the product's.
        auto parts = lib::product_emitter_parts();
        parts.now = [this] { return now += 1s; };
        parts.app = [this]() -> platform::AppHandle { return app; };
        parts.build = [this] {
            // Every flag as the snapshot sees it when the emission happens.
            auto s = lib::build_host_status(*lib::host_status_sources(), lib::host_status_cells(), relay_flags_view(flags));
            seen.push_back(s);
            return s;
        };
        lib::host_status_emitter().reset(parts);
    }
    // The emitter's functions hold `this`, so they are replaced before the fixture is destroyed; a
    // later emission would otherwise reach a dead object.
    void TearDown() override {
        lib::host_status_emitter().reset(lib::product_emitter_parts());
        lib::set_host_status_sources({});
    }

    RelayState flags;
    std::chrono::steady_clock::time_point now{};
    std::shared_ptr<testing::FakeApp> app = std::make_shared<testing::FakeApp>();
    std::vector<lib::HostStatus> seen;
};

TEST_F(RelayFlags, StopRequestShowsStoppedAtOnce) {
    flags.services_started = true;
    flags.relay_connected = true;
    flags.web_viewers = 2;
    const auto mark = relay_start_mark(flags);
    EXPECT_FALSE(relay_stop_seen(mark, flags));
    request_relay_stop(flags);
    EXPECT_TRUE(flags.stop_requested);
    EXPECT_FALSE(flags.services_started);
    EXPECT_FALSE(flags.relay_connected);
    // Several flags changed but one snapshot came, with both of these already down: they are
    // lowered before the emission, so no status shows a half-stopped relay.
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_FALSE(seen[0].services_running);
    EXPECT_FALSE(seen[0].relay_connected);
    // A later start clears the request; a loop of the old start still sees it.
    flags.stop_requested = false;
    EXPECT_TRUE(relay_stop_seen(mark, flags));
    EXPECT_FALSE(relay_stop_seen(relay_start_mark(flags), flags));
}

TEST_F(RelayFlags, ViewersEmitOnChangeAndASessionEndResetsThemInOrder) {
    // The second call sets the same number and emits nothing, which leaves one snapshot; the
    // connection then adds the second.
    set_web_viewers(3, flags);
    set_web_viewers(3, flags);
    EXPECT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen.back().web_viewers, 3u);
    const auto generation = note_relay_session_connected(flags);
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_TRUE(seen.back().relay_connected);
    bool released = false;
    note_relay_session_ended(generation, [&] {
        // Between the two steps: no viewer any more, still connected.
        EXPECT_EQ(flags.web_viewers, 0u);
        EXPECT_TRUE(flags.relay_connected);
        released = true;
    }, flags);
    EXPECT_TRUE(released);
    // The four snapshots in order: three viewers, connected, no viewer while still connected,
    // disconnected. The callback has to run before that last step.
    ASSERT_EQ(seen.size(), 4u);
    EXPECT_EQ(seen[2].web_viewers, 0u);
    EXPECT_TRUE(seen[2].relay_connected);
    EXPECT_FALSE(seen[3].relay_connected);
    EXPECT_EQ(app->tray, nullptr);  // no tray built: the tooltip is skipped, the event still goes
    EXPECT_EQ(app->emitted.size(), 4u);
}

TEST_F(RelayFlags, AStaleSessionsEndLeavesItsSuccessorAlone) {
    // The second connection takes over without the first having ended. The generation returned
    // tells them apart, and an end that carries the old one changes neither flag.
    const auto stale = note_relay_session_connected(flags);
    const auto current = note_relay_session_connected(flags);
    set_web_viewers(2, flags);
    bool released = false;
    note_relay_session_ended(stale, [&] { released = true; }, flags);
    EXPECT_TRUE(released);  // its own sink is still let go
    EXPECT_TRUE(flags.relay_connected);
    EXPECT_EQ(flags.web_viewers, 2u);
    // An empty callback is accepted here, and the current generation brings both flags down.
    note_relay_session_ended(current, {}, flags);
    EXPECT_FALSE(flags.relay_connected);
    EXPECT_EQ(flags.web_viewers, 0u);
}

TEST_F(RelayFlags, AStopWakesWaitsAndListeners) {
    const auto mark = relay_start_mark(flags);
    // Declared before the listener, so the counter outlives the callback that refers to it.
    int heard = 0;
    RelayStopListener listener([&] { ++heard; }, flags);
    auto waited = std::async(std::launch::async, [&] { return relay_wait(mark, std::chrono::hours(1), flags); });
    // Gives the other thread time to block in its wait, so the stop has to wake it. A wait begun
    // after the stop would return at once and prove no wake-up.
    std::this_thread::sleep_for(50ms);
    request_relay_stop(flags);
    // A wait the stop missed lasts its hour: reported, never waited for.
    tolvaranix::testing::wait_or_abandon(waited, "une attente du relais ignore la demande d'arrêt");
    // False means a stop cut the wait short; true, as in the last line of this test, means the
    // full time passed.
    EXPECT_FALSE(waited.get());
    EXPECT_EQ(heard, 1);
    EXPECT_TRUE(relay_wait(relay_start_mark(flags) , 1ms, flags) == false);  // still requested
    flags.stop_requested = false;
    EXPECT_TRUE(relay_wait(relay_start_mark(flags), 1ms, flags));
}

// Records what a start did through its services.
struct StartRig {
    // Entries stand in call order. load_settings adds none, so it is absent from the expected
    // lists.
    std::vector<std::string> calls;
    bool air_gapped = false;
    std::optional<std::string> settings_error;
    // A success with nothing inside is a host not paired yet, while a failure is a store that
    // could not be read; start_relay reports them with different errors.
    Result<std::optional<lib::StoredCredentials>> stored = std::nullopt;
    Status heartbeat;

    // The functions refer to the rig and read its fields when called, so the rig must outlive
    // them, and a field changed between two starts counts for the next one.
    RelayStartServices services() {
        RelayStartServices s;
        s.ensure_context_db = [this] {
            calls.push_back("context_db");
            return Status(fail("base verrouillée"));  // dropped
        };
        s.ensure_history_db = [this] {
            calls.push_back("history_db");
            return Status{};
        };
        s.start_sync_services = [this] { calls.push_back("sync"); };
        s.spawn_autostart_ollama = [this] { calls.push_back("ollama"); };
        s.load_settings = [this]() -> Result<lib::HostSettings> {
            if (settings_error) return fail(*settings_error);
            auto h = lib::default_host_settings();
            h.air_gapped = air_gapped;
            return h;
        };
        s.load_credentials = [this] {
            calls.push_back("credentials");
            return stored;
        };
        s.send_heartbeat = [this](const lib::StoredCredentials& c, const std::string& url) {
            calls.push_back("heartbeat " + c.host_id + " " + url);
            return heartbeat;
        };
        s.spawn_relay_loops = [this](lib::StoredCredentials c, std::string url, std::uint64_t) {
            calls.push_back("loops " + c.host_id + " " + url);
        };
        return s;
    }
};

const lib::StoredCredentials kPaired{"host-1", "secret", std::string("https://backend.example")};

TEST_F(RelayFlags, NotPairedFailsAfterStartingTheLocalServices) {
    StartRig rig;
    // Stands for an earlier stop: the start clears it even though it then fails for lack of
    // credentials.
    flags.stop_requested = true;
    auto r = start_relay(std::nullopt, rig.services(), flags);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "Pas de credentials — pairing requis");
    EXPECT_FALSE(flags.stop_requested);
    EXPECT_FALSE(flags.services_started);
    EXPECT_THAT(rig.calls, ElementsAre("context_db", "history_db", "sync", "ollama", "credentials"));

    rig.stored = fail("Keyring indisponible");
    r = start_relay(std::nullopt, rig.services(), flags);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "Keyring indisponible");
    EXPECT_FALSE(flags.services_started);
}

TEST_F(RelayFlags, AirGappedStartsWithoutCredentialsAndEmitsOnlyTheFirstTime) {
    StartRig rig;
    rig.air_gapped = true;
    ASSERT_TRUE(start_relay(std::nullopt, rig.services(), flags));
    EXPECT_TRUE(flags.services_started);
    // The first start raises services_started and emits; the second finds it already up and adds
    // no snapshot.
    EXPECT_EQ(seen.size(), 1u);
    ASSERT_TRUE(start_relay(std::nullopt, rig.services(), flags));
    EXPECT_EQ(seen.size(), 1u);
    for (const auto& c : rig.calls) EXPECT_THAT(c, ::testing::Not(::testing::StartsWith("heartbeat")));
    EXPECT_THAT(rig.calls, ::testing::Not(::testing::Contains("credentials")));
}

TEST_F(RelayFlags, UnreadableSettingsStartNothingTowardsTheBackend) {
    StartRig rig;
    rig.settings_error = "expected value at line 1 column 1";
    // Usable credentials are in store, so the settings error alone stops the start. The log has no
    // "credentials" entry: the settings are checked before the store is read.
    rig.stored = kPaired;
    auto r = start_relay(std::nullopt, rig.services(), flags);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "expected value at line 1 column 1");
    EXPECT_FALSE(flags.services_started);
    EXPECT_THAT(rig.calls, ElementsAre("context_db", "history_db", "sync", "ollama"));
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(seen.back().last_relay_error, "expected value at line 1 column 1");
    // The cell belongs to the process and TearDown leaves it alone, so the error would otherwise
    // show in the snapshots of later tests.
    lib::host_status_cells().clear_last_relay_error();
}

TEST_F(RelayFlags, FirstStartSpawnsTheLoopsOnceAndLaterStartsOnlyBeat) {
    StartRig rig;
    rig.stored = kPaired;
    rig.heartbeat = fail("401 refusé");
    ASSERT_TRUE(start_relay(std::nullopt, rig.services(), flags));  // a refused heartbeat never fails the start
    EXPECT_TRUE(flags.services_started);
    EXPECT_EQ(lib::host_status_cells().last_heartbeat_error(), "401 refusé");
    EXPECT_FALSE(lib::host_status_cells().cloud_synced());
    // The heartbeat goes out before the loops are spawned, and its refusal does not hold them
    // back.
    EXPECT_THAT(rig.calls, ElementsAre("context_db", "history_db", "sync", "ollama", "credentials",
                                       "heartbeat host-1 https://backend.example",
                                       "loops host-1 https://backend.example"));
    rig.calls.clear();
    rig.heartbeat = {};
    // services_started is still up, so the log is the same without the loops, which would
    // otherwise run twice. The accepted heartbeat now marks the cloud as synced.
    ASSERT_TRUE(start_relay(std::nullopt, rig.services(), flags));
    EXPECT_THAT(rig.calls, ElementsAre("context_db", "history_db", "sync", "ollama", "credentials",
                                       "heartbeat host-1 https://backend.example"));
    EXPECT_TRUE(lib::host_status_cells().cloud_synced());

    // After a stop, the next start is a first start again, with given credentials.
    request_relay_stop(flags);
    rig.calls.clear();
    // The store still holds host-1, so host-2 in the log shows that given credentials win, and the
    // missing "credentials" entry that the store is not read. The URL's trailing slash is gone by
    // the time the services receive it.
    const lib::StoredCredentials fresh{"host-2", "s2", std::string("https://autre.example/")};
    ASSERT_TRUE(start_relay(fresh, rig.services(), flags));
    EXPECT_THAT(rig.calls, ElementsAre("context_db", "history_db", "sync", "ollama",
                                       "heartbeat host-2 https://autre.example", "loops host-2 https://autre.example"));
    EXPECT_FALSE(flags.stop_requested);
}

}  // namespace
}  // namespace tolvaranix::relay

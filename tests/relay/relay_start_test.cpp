#include "relay/start_relay.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "relay_outbound/relay_flags_fixture.hpp"

namespace tolvaranix::relay {
namespace {

using ::testing::ElementsAre;

// Records what a start did through its services.
struct StartRig {
    std::vector<std::string> calls;
    bool air_gapped = false;
    std::optional<std::string> settings_error;
    Result<std::optional<lib::StoredCredentials>> stored = std::nullopt;
    Status heartbeat;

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
    EXPECT_EQ(seen.size(), 1u);
    ASSERT_TRUE(start_relay(std::nullopt, rig.services(), flags));
    EXPECT_EQ(seen.size(), 1u);
    for (const auto& c : rig.calls) EXPECT_THAT(c, ::testing::Not(::testing::StartsWith("heartbeat")));
    EXPECT_THAT(rig.calls, ::testing::Not(::testing::Contains("credentials")));
}

TEST_F(RelayFlags, UnreadableSettingsStartNothingTowardsTheBackend) {
    StartRig rig;
    rig.settings_error = "expected value at line 1 column 1";
    rig.stored = kPaired;
    auto r = start_relay(std::nullopt, rig.services(), flags);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "expected value at line 1 column 1");
    EXPECT_FALSE(flags.services_started);
    EXPECT_THAT(rig.calls, ElementsAre("context_db", "history_db", "sync", "ollama"));
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(seen.back().last_relay_error, "expected value at line 1 column 1");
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
    EXPECT_THAT(rig.calls, ElementsAre("context_db", "history_db", "sync", "ollama", "credentials",
                                       "heartbeat host-1 https://backend.example",
                                       "loops host-1 https://backend.example"));
    rig.calls.clear();
    rig.heartbeat = {};
    ASSERT_TRUE(start_relay(std::nullopt, rig.services(), flags));
    EXPECT_THAT(rig.calls, ElementsAre("context_db", "history_db", "sync", "ollama", "credentials",
                                       "heartbeat host-1 https://backend.example"));
    EXPECT_TRUE(lib::host_status_cells().cloud_synced());

    // After a stop, the next start is a first start again, with given credentials.
    request_relay_stop(flags);
    rig.calls.clear();
    const lib::StoredCredentials fresh{"host-2", "s2", std::string("https://autre.example/")};
    ASSERT_TRUE(start_relay(fresh, rig.services(), flags));
    EXPECT_THAT(rig.calls, ElementsAre("context_db", "history_db", "sync", "ollama",
                                       "heartbeat host-2 https://autre.example", "loops host-2 https://autre.example"));
    EXPECT_FALSE(flags.stop_requested);
}

}  // namespace
}  // namespace tolvaranix::relay

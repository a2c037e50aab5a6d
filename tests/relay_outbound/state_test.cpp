#include "relay_outbound/state.hpp"

#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "relay_outbound/relay_flags_fixture.hpp"
#include "support/stuck_work.hpp"

namespace tolvaranix::relay {
namespace {

using namespace std::chrono_literals;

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
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_FALSE(seen[0].services_running);
    EXPECT_FALSE(seen[0].relay_connected);
    // A later start clears the request; a loop of the old start still sees it.
    flags.stop_requested = false;
    EXPECT_TRUE(relay_stop_seen(mark, flags));
    EXPECT_FALSE(relay_stop_seen(relay_start_mark(flags), flags));
}

TEST_F(RelayFlags, ASessionEndResetsTheViewersThenDisconnectsInOrder) {
    const auto generation = note_relay_session_connected(flags);
    flags.web_viewers = 3;  // as the relay's "relay.web_clients" message sets them
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_TRUE(seen.back().relay_connected);
    bool released = false;
    note_relay_session_ended(generation, [&] {
        // Between the two steps: no viewer any more, still connected.
        EXPECT_EQ(flags.web_viewers, 0u);
        EXPECT_TRUE(flags.relay_connected);
        released = true;
    }, flags);
    EXPECT_TRUE(released);
    ASSERT_EQ(seen.size(), 3u);
    EXPECT_EQ(seen[1].web_viewers, 0u);
    EXPECT_TRUE(seen[1].relay_connected);
    EXPECT_FALSE(seen[2].relay_connected);
    EXPECT_EQ(app->tray, nullptr);  // no tray built: the tooltip is skipped, the event still goes
    EXPECT_EQ(app->emitted.size(), 3u);
}

TEST_F(RelayFlags, AStaleSessionsEndLeavesItsSuccessorAlone) {
    const auto stale = note_relay_session_connected(flags);
    const auto current = note_relay_session_connected(flags);
    flags.web_viewers = 2;
    bool released = false;
    note_relay_session_ended(stale, [&] { released = true; }, flags);
    EXPECT_TRUE(released);  // its own sink is still let go
    EXPECT_TRUE(flags.relay_connected);
    EXPECT_EQ(flags.web_viewers, 2u);
    note_relay_session_ended(current, {}, flags);
    EXPECT_FALSE(flags.relay_connected);
    EXPECT_EQ(flags.web_viewers, 0u);
}

TEST_F(RelayFlags, AStopWakesWaitsAndListeners) {
    const auto mark = relay_start_mark(flags);
    int heard = 0;
    RelayStopListener listener([&] { ++heard; }, flags);
    auto waited = std::async(std::launch::async, [&] { return relay_wait(mark, std::chrono::hours(1), flags); });
    std::this_thread::sleep_for(50ms);
    request_relay_stop(flags);
    // A wait the stop missed lasts its hour: reported, never waited for.
    tolvaranix::testing::wait_or_abandon(waited, "une attente du relais ignore la demande d'arrêt");
    EXPECT_FALSE(waited.get());
    EXPECT_EQ(heard, 1);
    EXPECT_TRUE(relay_wait(relay_start_mark(flags) , 1ms, flags) == false);  // still requested
    flags.stop_requested = false;
    EXPECT_TRUE(relay_wait(relay_start_mark(flags), 1ms, flags));
}

}  // namespace
}  // namespace tolvaranix::relay

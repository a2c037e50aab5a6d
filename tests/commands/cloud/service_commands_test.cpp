/*
 * Drives the commands that start, restart and report on the background services, and those that
 * check for and install updates, through the dispatcher. The service tests put a pairing straight
 * into the storage, start the services and judge them by the requests and sockets that the backend
 * counted. Two tests block a thread pool behind a gate to show that the status still answers, and
 * they open that gate before they assert. The update tests replace the update environment and
 * rebuild the dispatcher, then compare the downloads, the program file and the number of restarts.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <condition_variable>

#include "base/runtime/runtime.hpp"
#include "cloud_fixture.hpp"
#include "updater/update_fixtures.hpp"

namespace tolvaranix::testing {
namespace {

using ::testing::HasSubstr;

class ServiceCommands : public CloudCommandFixture {
protected:
    // Writes the record directly, so no pairing request reaches the backend and the services are
    // not started as a side effect. A failed ASSERT here leaves only this helper; the test itself
    // goes on.
    void store_pairing() {
        ASSERT_TRUE(lib::store_credentials(secrets, {"host-42", "secret-42", backend.url()}));
    }
    nlohmann::json status() {
        const Answer a = call("get_host_status");
        EXPECT_TRUE(a.ok) << a.text;
        return nlohmann::json::parse(a.text, nullptr, false);
    }
};

TEST_F(ServiceCommands, StartingAnUnpairedHostNeedsAPairingUnlessItIsAirGapped) {
    EXPECT_EQ(call("start_background_services"), err("Pas de credentials — pairing requis"));
    EXPECT_EQ(status()["servicesRunning"], false);

    write_settings(R"({"airGapped":true})");
    EXPECT_EQ(call("start_background_services"), ok("null"));
    const auto s = status();
    EXPECT_EQ(s["servicesRunning"], true);
    EXPECT_EQ(s["airGapped"], true);
    EXPECT_EQ(s["hostId"], nullptr);
    std::this_thread::sleep_for(200ms);
    // Asked without a path, so it covers every kind of request and not just heartbeats.
    EXPECT_TRUE(backend.requests().empty());
    // True at a deadline of zero because there is no loop to wait for, although the services count
    // as running.
    EXPECT_TRUE(relay::wait_relay_loops_ended(0ms)) << "no loop started";
}

TEST_F(ServiceCommands, AStartOfARunningHostSendsOneHeartbeatAndStartsNothingNew) {
    // With a period of one hour the cadence adds nothing during the test, so each heartbeat has a
    // known cause: the start, the loop's first round, then the second start, 3 in all.
    deps->session.transport.timings.heartbeat_period = std::chrono::hours(1);
    store_pairing();
    EXPECT_EQ(call("start_background_services"), ok("null"));
    ASSERT_TRUE(wait_connected_alone());
    // The start's own heartbeat, then the loop's first round.
    ASSERT_TRUE(backend.wait_for_requests(kHeartbeatPath, 2));
    EXPECT_EQ(call("start_background_services"), ok("null"));
    // Read right after the answer, without waiting: the heartbeat of a repeated start has reached
    // the backend before the command answers.
    EXPECT_EQ(backend.count(kHeartbeatPath), 3u);
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(backend.count(kHeartbeatPath), 3u);
    EXPECT_EQ(backend.peers_accepted(), 1u);
    EXPECT_FALSE(relay::wait_relay_loops_ended(0ms)) << "the loops still run";

    const auto s = status();
    EXPECT_EQ(s["hostId"], "host-42");
    EXPECT_EQ(s["servicesRunning"], true);
    EXPECT_EQ(s["relayConnected"], true);
    EXPECT_EQ(s["cloudSynced"], true);
}

TEST_F(ServiceCommands, ARestartLeavesOneSessionAndOneHeartbeatCadence) {
    store_pairing();
    EXPECT_EQ(call("start_background_services"), ok("null"));
    ASSERT_TRUE(wait_connected_alone());
    auto first = backend.peer(0);
    ASSERT_TRUE(first);

    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(call("restart_background_services"), ok("null"));
    // A floor and not a ceiling: the restart must take at least 300 ms before it answers.
    EXPECT_GE(std::chrono::steady_clock::now() - t0, 300ms);
    EXPECT_TRUE(first->wait_closed(5s));
    ASSERT_TRUE(backend.peer(1));
    ASSERT_TRUE(wait_connected_alone());

    const auto period = deps->session.transport.timings.heartbeat_period;
    // Lets the heartbeats around the restart settle, so that the ten periods counted next hold
    // only the steady cadence. One loop gives about 10 rounds, two would give about 20 and break
    // the limit of 12.
    std::this_thread::sleep_for(period * 2);
    const auto before = backend.count(kHeartbeatPath);
    std::this_thread::sleep_for(period * 10);
    const auto rounds = backend.count(kHeartbeatPath) - before;
    EXPECT_GE(rounds, 2u);  // the loop runs, however loaded the machine
    EXPECT_LE(rounds, 12u);
    EXPECT_EQ(backend.peers_open(), 1u);
    EXPECT_EQ(backend.peers_accepted(), 2u);
    EXPECT_FALSE(relay::wait_relay_loops_ended(0ms)) << "the loops still run";
}

TEST_F(ServiceCommands, ARestartWithoutCredentialsEndsTheOldServicesAndAnswersWhy) {
    store_pairing();
    EXPECT_EQ(call("start_background_services"), ok("null"));
    ASSERT_TRUE(wait_connected_alone());
    // Removing the record does not stop the running services. The restart has to end them first
    // and only then find that it cannot start new ones.
    ASSERT_TRUE(lib::delete_credentials(secrets));
    EXPECT_EQ(call("restart_background_services"), err("Pas de credentials — pairing requis"));
    EXPECT_TRUE(wait_until_true([this] { return backend.peers_open() == 0; }, 5s));
    const auto s = status();
    EXPECT_EQ(s["servicesRunning"], false);
    EXPECT_EQ(s["relayConnected"], false);
}

TEST_F(ServiceCommands, EveryStatusCallBuildsItsOwnSnapshotAndEmitsNothing) {
    store_pairing();
    const int emitted_before = emitted.load();
    std::vector<std::future<Answer>> calls;
    for (int i = 0; i < 4; ++i)
        calls.push_back(std::async(std::launch::async, [this] { return call("get_host_status"); }));
    for (auto& f : calls) {
        const Answer a = f.get();
        ASSERT_TRUE(a.ok) << a.text;
        const auto s = nlohmann::json::parse(a.text);
        // Pins the number of fields: one added to or dropped from the status has to be changed
        // here too.
        EXPECT_EQ(s.size(), 19u);
        EXPECT_EQ(s["hostId"], "host-42");
        EXPECT_EQ(s["defaultModel"], "llama3.2:3b");
    }
    EXPECT_EQ(emitted.load(), emitted_before);
    // The answer keeps the record's own key order.
    EXPECT_TRUE(call("get_host_status").text.starts_with(R"({"hostId":"host-42","ollamaInstalled":)"));
}

TEST_F(ServiceCommands, TheStatusDoesNotWaitBehindABusySharedPool) {
    // A task that gets its thread only after the opening finds the flag set and returns at once,
    // so the 8 tasks need not all be waiting at the same moment.
    struct Gate {
        std::mutex m;
        std::condition_variable cv;
        bool open = false;
    };
    auto gate = std::make_shared<Gate>();
    // Every thread of the runtime's blocking pool held, and more waiting.
    for (int i = 0; i < 8; ++i)
        runtime::host_runtime().spawn_blocking([gate](std::stop_token) {
            std::unique_lock lock(gate->m);
            gate->cv.wait(lock, [&] { return gate->open; });
        });
    auto answer = std::async(std::launch::async, [this] { return call("get_host_status"); });
    // Kept in a variable because the gate must open first. An assertion that returned here would
    // leave the pool blocked, and the destructor of the future would wait for the answer.
    const bool in_time = answer.wait_for(20s) == std::future_status::ready;
    {
        std::lock_guard lock(gate->m);
        gate->open = true;
    }
    gate->cv.notify_all();
    ASSERT_TRUE(in_time);
    EXPECT_TRUE(answer.get().ok);
    // The runtime is shared by the whole program, so the held tasks must be gone before another
    // test uses it.
    EXPECT_TRUE(wait_until_true([] { return runtime::host_runtime().running() == 0; }, 10s));
}

TEST_F(ServiceCommands, TheStatusDoesNotWaitBehindLongCommands) {
    struct Gate {
        std::mutex m;
        std::condition_variable cv;
        bool open = false;
        int waiting = 0;
    };
    auto gate = std::make_shared<Gate>();
    // Every thread of the command pool held by a sync that waits for its store.
    services_override = [this, gate](commands::CommandServices& s) {
        // The sync blocks while it asks for its store, which keeps its command thread busy for as
        // long as the gate is closed.
        s.store = [this, gate]() -> store::ContextStore& {
            std::unique_lock lock(gate->m);
            ++gate->waiting;
            // The test and the held commands wait on the same condition variable, so all are
            // woken; a single wake-up could go to a command and leave the test asleep.
            gate->cv.notify_all();
            gate->cv.wait(lock, [&] { return gate->open; });
            return store;
        };
    };
    rebuild_dispatcher();
    std::vector<std::future<Answer>> held;
    for (int i = 0; i < 6; ++i)
        held.push_back(std::async(std::launch::async, [this] { return call("sync_all_context_links"); }));
    {
        std::unique_lock lock(gate->m);
        // Six syncs are sent but four waiting ones are enough, as the others may still be queued
        // for a thread.
        gate->cv.wait_for(lock, 60s, [&] { return gate->waiting >= 4; });
    }
    auto answer = std::async(std::launch::async, [this] { return call("get_host_status"); });
    const bool in_time = answer.wait_for(20s) == std::future_status::ready;
    {
        std::lock_guard lock(gate->m);
        gate->open = true;
    }
    gate->cv.notify_all();
    // The held calls use this fixture and its store, so they finish before a failed assertion can
    // end the test.
    for (auto& f : held) f.wait();
    ASSERT_TRUE(in_time);
    EXPECT_TRUE(answer.get().ok);
}

// The update commands over a loopback "latest.json" and a release file
// signed with a key of the test.
class UpdateCommands : public CloudCommandFixture {
protected:
    void SetUp() override {
        CloudCommandFixture::SetUp();
        // The override hands out a reference to this member, so it is filled before the dispatcher
        // is rebuilt.
        environment = release.environment();
        services_override = [this](commands::CommandServices& s) {
            s.updates = [this]() -> const updater::UpdateEnvironment& { return environment; };
        };
        rebuild_dispatcher();
    }
    std::size_t downloads() const {
        // Counts only the release files; fetching the announcement does not make a download.
        std::size_t n = 0;
        for (const auto& r : release.server.requests())
            if (r.path.starts_with("/files/")) ++n;
        return n;
    }

    updater::testing::Release release;
    updater::UpdateEnvironment environment;
    std::shared_ptr<updater::testing::FakeApp> app = std::make_shared<updater::testing::FakeApp>("0.2.6");
};

TEST_F(UpdateCommands, UpToDateTheCheckSaysSoAndTheInstallDownloadsNothing) {
    release.publish_signed("0.2.6");
    const Answer checked = call_with_app("check_for_updates", app);
    ASSERT_TRUE(checked.ok) << checked.text;
    // The ordered variant keeps the keys as they stand in the text. Plain nlohmann::json would
    // sort them and hide a change of order.
    const auto r = nlohmann::ordered_json::parse(checked.text);
    std::vector<std::string> keys;
    for (const auto& item : r.items()) keys.push_back(item.key());
    EXPECT_THAT(keys, ::testing::ElementsAre("currentVersion", "remoteVersion", "updateAvailable", "autoUpdateReady",
                                             "message"));
    EXPECT_EQ(r["currentVersion"], "0.2.6");
    EXPECT_EQ(r["updateAvailable"], false);
    EXPECT_EQ(r["autoUpdateReady"], false);

    // The answer is the same as after a real install, so only the counts and the unchanged program
    // show that nothing was done.
    EXPECT_EQ(call_with_app("install_host_update", app), ok("null"));
    EXPECT_EQ(downloads(), 0u);
    EXPECT_EQ(release.restart_count(), 0u);
    EXPECT_EQ(read_text(release.program), release.old_program);
}

TEST_F(UpdateCommands, ANewerSignedReleaseIsOfferedThenInstalledAndTheProgramRestarted) {
    release.publish_signed("0.3.0");
    const Answer checked = call_with_app("check_for_updates", app);
    ASSERT_TRUE(checked.ok) << checked.text;
    const auto r = nlohmann::json::parse(checked.text);
    EXPECT_EQ(r["remoteVersion"], "0.3.0");
    EXPECT_EQ(r["updateAvailable"], true);
    EXPECT_EQ(r["autoUpdateReady"], true);
    // Checking reads the announcement alone; the file is fetched by the install, which brings the
    // count to 1.
    EXPECT_EQ(downloads(), 0u);

    EXPECT_EQ(call_with_app("install_host_update", app), ok("null"));
    EXPECT_EQ(downloads(), 1u);
    EXPECT_EQ(read_text(release.program), release.new_program);
    EXPECT_EQ(release.restart_count(), 1u);
}

TEST_F(UpdateCommands, AFileSignedByAnotherKeyIsNeverInstalled) {
    const updater::testing::TestKey stranger;
    // Version and content are those of a good release and only the signing key differs, so the
    // refusal can come from nothing but the signature.
    release.publish("0.3.0", release.new_program, stranger.sign(release.new_program));
    const Answer a = call_with_app("install_host_update", app);
    ASSERT_FALSE(a.ok);
    EXPECT_FALSE(a.text.empty());
    EXPECT_EQ(read_text(release.program), release.old_program);
    EXPECT_EQ(release.restart_count(), 0u);
    // Nothing but the program may be left in its folder, so a refused file leaves no partial or
    // temporary copy behind.
    EXPECT_THAT(release.bin_entries(), ::testing::ElementsAre("tolvaranix-host"));
}

TEST_F(UpdateCommands, WithoutAnApplicationBothCommandsSayWhy) {
    release.publish_signed("0.3.0");
    // call() hands over no application, unlike call_with_app(). A newer release is published
    // first, so the error cannot be mistaken for having nothing to install.
    for (const char* name : {"check_for_updates", "install_host_update"}) {
        const Answer a = call(name);
        ASSERT_FALSE(a.ok) << name;
        EXPECT_THAT(a.text, HasSubstr("Mise à jour impossible")) << name;
    }
    EXPECT_EQ(downloads(), 0u);
}

}  // namespace
}  // namespace tolvaranix::testing

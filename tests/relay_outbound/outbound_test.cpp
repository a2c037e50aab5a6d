/*
 * Exercises the relay's outgoing side from the bottom up: how an envelope is written, how threads
 * share one sink, how the process-wide sink slot is replaced and cleared, and how an ordered
 * sender queues, stops and closes. The recording writer can hold frames back or fail from a given
 * attempt on, which lets a test fix the moment of a failure or a cancel instead of relying on
 * timing. The slot is shared by the whole process, so the tests that set it leave it empty again
 * at their end.
 */
#include "relay_outbound/outbound.hpp"

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include "base/nlohmann_json.hpp"

#include "support/recording_relay.hpp"
#include "support/stuck_work.hpp"

namespace tolvaranix::relay {
namespace {

using testing::make_recording_sink;

TEST(RelayEnvelope, KeepsEnvelopeOrderSortsPayloadAndWritesNullRequestId) {
    auto rec = make_recording_sink();
    // The payload keys are given as status, then queueDepth, and come out in alphabetical order,
    // while the envelope keeps type, payload, requestId. Clients that compare text depend on both
    // orders.
    ASSERT_TRUE(send_relay_envelope(rec.sink, "host.status", nlohmann::json{{"status", "online"}, {"queueDepth", 0}},
                                    std::nullopt));
    ASSERT_TRUE(send_chat_delta(rec.sink, std::string("r1"), "é"));
    EXPECT_EQ(rec.writer->frames(),
              (std::vector<std::string>{R"({"type":"host.status","payload":{"queueDepth":0,"status":"online"},"requestId":null})",
                                        R"({"type":"chat.delta","payload":{"content":"é"},"requestId":"r1"})"}));
}

TEST(RelayEnvelope, ASendFailureReachesTheCaller) {
    auto rec = make_recording_sink();
    rec.writer->fail_from(1);
    auto sent = send_chat_delta(rec.sink, std::nullopt, "x");
    ASSERT_FALSE(sent);
    EXPECT_EQ(sent.error(), "connexion fermée");
}

TEST(RelaySink, ConcurrentSendersWriteWholeFramesInTicketOrder) {
    auto rec = make_recording_sink();
    constexpr int kThreads = 8, kEach = 50;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < kEach; ++i)
                ASSERT_TRUE(send_relay_envelope(rec.sink, "x", nlohmann::json{{"i", i}, {"t", t}}, std::nullopt));
        });
    // The frames are read only after the join, when each send has returned, so no wait for a count
    // is needed.
    for (auto& th : threads) th.join();
    // One counter per thread holds the next "i" expected from it. Threads may interleave freely,
    // but a gap, a repeat or a swap within one thread breaks the equality below.
    std::vector<int> next(kThreads, 0);
    const auto envelopes = rec.writer->envelopes();  // each parses: no frame was mixed
    ASSERT_EQ(envelopes.size(), std::size_t{kThreads * kEach});
    for (const auto& e : envelopes) {
        const int t = e["payload"]["t"];
        EXPECT_EQ(e["payload"]["i"].get<int>(), next[t]++) << "one sender's messages leave in call order";
    }
}

// Senders that keep taking turns from each other: every turn handed on is
// seen, none waits for ever (a lost wake-up stops them all).
TEST(RelaySink, TurnsHandedOnUnderContentionAreNeverLost) {
    class Quick final : public RelayWriter {
    public:
        Status write_text(std::string_view) override {
            written.fetch_add(1);
            return {};
        }
        // Six threads end up in this writer, so the count is atomic; the writer itself does next
        // to nothing, which keeps the threads contending for turns rather than waiting on output.
        std::atomic<int> written{0};
    };
    auto writer = std::make_shared<Quick>();
    const RelaySink sink(writer);
    constexpr int kThreads = 6, kEach = 10000;
    {
        // The guard covers the joins as well, since a thread that never gets its turn would
        // otherwise block the test there without a message.
        testing::StuckWorkGuard guard("des envoyeurs attendent leur tour");
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; ++t)
            threads.emplace_back([&] {
                for (int i = 0; i < kEach; ++i) (void)sink.send_text("x");
            });
        for (auto& th : threads) th.join();
    }
    EXPECT_EQ(writer->written.load(), kThreads * kEach);
}

TEST(RelaySlot, SendIfConnectedAndAStaleSessionNeverClearsItsSuccessor) {
    set_relay_sink(std::nullopt);
    send_relay_if_connected("job.done", nlohmann::json::object(), std::nullopt);  // nobody: nothing, no failure

    auto old_session = make_recording_sink();
    auto new_session = make_recording_sink();
    set_relay_sink(old_session.sink);
    set_relay_sink(new_session.sink);
    // The old session ends after its successor took the slot. The clear compares sinks first, so
    // the slot keeps the new one and the next message reaches new_session.
    clear_relay_sink_if(old_session.sink);
    send_relay_if_connected("job.done", nlohmann::json{{"jobId", "j"}, {"message", "ok"}}, std::nullopt);
    EXPECT_TRUE(old_session.writer->frames().empty());
    EXPECT_EQ(new_session.writer->frames(),
              std::vector<std::string>{R"({"type":"job.done","payload":{"jobId":"j","message":"ok"},"requestId":null})"});

    clear_relay_sink_if(new_session.sink);
    EXPECT_FALSE(current_relay_sink());
}

TEST(RelaySpawnedSenders, QueuedStepAndCancelledDone) {
    auto rec = make_recording_sink();
    // The cancelled "done" below takes no sink argument and finds this one in the slot; the other
    // two sends are handed theirs directly.
    set_relay_sink(rec.sink);
    ASSERT_TRUE(send_chat_queued(rec.sink, std::string("q"), 2));
    // Waiting after each send fixes the order of the three frames, which the comparison below
    // relies on; the step and the cancelled "done" give no result to check.
    ASSERT_TRUE(rec.writer->wait_for_frames(1));
    send_chat_agent_step(rec.sink, std::string("q"), 3, "read_file", "exécution");
    ASSERT_TRUE(rec.writer->wait_for_frames(2));
    send_cancelled_chat_done(std::string("c"));
    ASSERT_TRUE(rec.writer->wait_for_frames(3));
    // Position 2 in the queue means one request ahead, hence waitingAhead 1.
    EXPECT_EQ(rec.writer->frames(),
              (std::vector<std::string>{
                  R"({"type":"chat.queued","payload":{"position":2,"waitingAhead":1},"requestId":"q"})",
                  R"({"type":"chat.agent.step","payload":{"maxSteps":10,"status":"exécution","step":3,"tool":"read_file"},"requestId":"q"})",
                  R"({"type":"chat.done","payload":{},"requestId":"c"})"}));
    // Leaves no sink behind for the tests that run later in this process.
    set_relay_sink(std::nullopt);
}

TEST(OrderedRelaySender, KeepsOrderAndWaitsForTheLastPost) {
    auto rec = make_recording_sink();
    // With the writer held, all 101 posts must return although no frame can leave. If a post
    // waited for its send, the loop would block before the hold is lifted.
    rec.writer->hold(true);  // posting never waits for the network
    OrderedRelaySender sender(rec.sink, std::string("t1"));
    for (int i = 0; i < 100; ++i)
        sender.post("terminal.output", nlohmann::json{{"data", std::to_string(i)}, {"stream", i % 3 == 0 ? "stderr" : "stdout"}});
    sender.post("terminal.done", nlohmann::json{{"exitCode", 0}});
    rec.writer->hold(false);
    // Returns once the queue has been sent, so the last post, "terminal.done", is already among
    // the frames read next.
    sender.close_and_wait();
    const auto envelopes = rec.writer->envelopes();
    ASSERT_EQ(envelopes.size(), 101u);
    for (int i = 0; i < 100; ++i) {
        EXPECT_EQ(envelopes[i]["payload"]["data"], std::to_string(i));
        EXPECT_EQ(envelopes[i]["payload"]["stream"], i % 3 == 0 ? "stderr" : "stdout");
        EXPECT_EQ(envelopes[i]["requestId"], "t1");
    }
    EXPECT_EQ(envelopes.back()["type"], "terminal.done");
    // The sender was closed above, so this post adds nothing and the count stays at 101.
    sender.post("late", nlohmann::json::object());  // after the close: dropped
    EXPECT_EQ(rec.writer->frames().size(), 101u);
}

TEST(OrderedRelaySender, FailureAndCancelRules) {
    // One row per rule: how sends fail, whether the flag is set midway, and how many of the three
    // pieces "a", "b", "c" must be recorded.
    struct Case {
        const char* name;
        bool stop_at_first_failure;
        std::size_t fail_at;  // 0: never
        bool cancel_after_two;
        std::size_t expected_frames;
    };
    const Case cases[] = {
        {"answer pieces stop at the first failed send", true, 1, false, 0},
        {"other posts are each tried on their own", false, 2, false, 1},
        {"a set cancel flag drops the rest", false, 0, true, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto rec = make_recording_sink();
        // Failure begins at this attempt and lasts. From 2 on, "a" passes and "b" and "c" fail,
        // which leaves one frame; 0 skips the call and nothing fails.
        if (c.fail_at) rec.writer->fail_from(c.fail_at);
        auto cancel = std::make_shared<std::atomic<bool>>(false);
        OrderedRelaySender sender(rec.sink, std::nullopt, {c.stop_at_first_failure, cancel});
        if (c.cancel_after_two) {
            rec.writer->hold(true);
            sender.post_chat_delta("a");
            sender.post_chat_delta("b");
            rec.writer->hold(false);
            // Both pieces must be out before the flag is set, since a set flag also drops what is
            // still queued; only "c" is then left to be dropped.
            ASSERT_TRUE(rec.writer->wait_for_frames(2));
            cancel->store(true);
            sender.post_chat_delta("c");
        } else {
            for (const char* piece : {"a", "b", "c"}) sender.post_chat_delta(piece);
        }
        sender.close_and_wait();
        EXPECT_EQ(rec.writer->frames().size(), c.expected_frames);
        if (c.fail_at == 2) {
            // attempt 1 sent, attempts 2 and 3 failed: only "a" left
            EXPECT_EQ(rec.writer->envelopes()[0]["payload"]["content"], "a");
        }
    }
}

}  // namespace
}  // namespace tolvaranix::relay

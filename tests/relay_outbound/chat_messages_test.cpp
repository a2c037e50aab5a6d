/*
 * Checks the exact JSON frames that chat and host-status sends hand to the writer, and what an
 * ordered sender does with later pieces once a send fails or a cancel flag is set. The tests send
 * through a recording sink, or through a local writer that refuses chosen attempts, and then
 * compare the frames that were kept. An ordered sender works apart from its caller, so a test
 * waits for a number of frames or closes the sender before it reads them; reading sooner would
 * race with the sending.
 */
#include "relay_outbound/chat_messages.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include "base/nlohmann_json.hpp"

#include "support/recording_relay.hpp"

namespace tolvaranix::testing {
namespace {

using relay::RequestId;

// Fails exactly the listed 1-based attempts.
class PickyWriter final : public relay::RelayWriter {
public:
    explicit PickyWriter(std::vector<std::size_t> failing) : failing_(std::move(failing)) {}
    Status write_text(std::string_view frame) override {
        std::lock_guard lock(mutex_);
        // The count goes up before the check, so a refused attempt uses up its number too: with
        // {2} the second frame is lost and the third call is attempt 3, which passes.
        ++attempts_;
        if (std::find(failing_.begin(), failing_.end(), attempts_) != failing_.end()) return fail("connexion fermée");
        frames_.emplace_back(frame);
        return {};
    }
    std::vector<std::string> frames() const {
        // Frames may arrive from a sender's own thread while the test reads, so the copy is made
        // under the same mutex as the writes.
        std::lock_guard lock(mutex_);
        return frames_;
    }

private:
    mutable std::mutex mutex_;
    std::vector<std::size_t> failing_;
    std::size_t attempts_ = 0;
    std::vector<std::string> frames_;
};

TEST(ChatMessages, FramesAreByteExactUnderTheRequestIdRule) {
    auto rec = make_recording_sink();
    const relay::HostStatusSources idle{[] { return std::uint64_t{0}; }, [] { return false; }};
    const relay::HostStatusSources busy{[] { return std::uint64_t{3}; }, [] { return true; }};
    // No id and an empty id are different cases: the first is written as null, the second as "".
    // Only the missing one may become null.
    for (const RequestId& id : {RequestId{}, RequestId{""}, RequestId{"r-1"}}) {
        ASSERT_TRUE(relay::send_chat_done(rec.sink, id).has_value());
        ASSERT_TRUE(relay::send_chat_error(rec.sink, id, "Échec « x »").has_value());
        ASSERT_TRUE(relay::send_chat_delta(rec.sink, id, "Bon\"jour\n").has_value());
        ASSERT_TRUE(relay::send_chat_thinking_delta(rec.sink, id, "je réfléchis").has_value());
    }
    // "host.status" carries null whatever request is running.
    ASSERT_TRUE(relay::send_host_status(rec.sink, idle).has_value());
    ASSERT_TRUE(relay::send_host_status(rec.sink, busy).has_value());

    std::vector<std::string> expected;
    // The ids are already JSON text here, in the order of the sending loop above, because the
    // whole list is compared position by position.
    for (const std::string id : {"null", R"("")", R"("r-1")"}) {
        expected.push_back(R"({"type":"chat.done","payload":{},"requestId":)" + id + "}");
        expected.push_back(R"({"type":"chat.error","payload":{"message":"Échec « x »"},"requestId":)" + id + "}");
        expected.push_back(R"({"type":"chat.delta","payload":{"content":"Bon\"jour\n"},"requestId":)" + id + "}");
        expected.push_back(R"({"type":"chat.thinking_delta","payload":{"thinking":"je réfléchis"},"requestId":)" + id + "}");
    }
    expected.push_back(R"({"type":"host.status","payload":{"queueDepth":0,"status":"online"},"requestId":null})");
    expected.push_back(R"({"type":"host.status","payload":{"queueDepth":3,"status":"busy"},"requestId":null})");
    EXPECT_EQ(rec.writer->frames(), expected);

    // A closed connection answers its error; nothing is kept for later.
    rec.writer->fail_from(1);
    const auto sent = relay::send_chat_done(rec.sink, RequestId{"r-2"});
    ASSERT_FALSE(sent.has_value());
    EXPECT_EQ(sent.error(), "connexion fermée");
    // The count is still 14, three ids times four messages plus two host statuses, so the refused
    // frame was not recorded.
    EXPECT_EQ(rec.writer->frames().size(), expected.size());
}

TEST(ChatMessages, StepLineAndStepReport) {
    EXPECT_EQ(relay::agent_step_line(12, "read_file", "ok"), "Étape 12 — `read_file` (ok)…\n");
    EXPECT_EQ(relay::agent_step_line(1, "", "en cours"), "Étape 1 — `` (en cours)…\n");

    auto rec = make_recording_sink();
    {
        relay::OrderedRelaySender deltas(rec.sink, RequestId{"r-9"});
        const relay::AgentStepContext ctx{RequestId{"r-9"}, rec.sink, deltas};
        relay::report_agent_step(ctx, 3, "mcp/builtin-fs/list_dir", "terminé");
    }
    ASSERT_TRUE(rec.writer->wait_for_frames(2));
    // The step line and the step report leave apart: in either order.
    auto frames = rec.writer->frames();
    // Both frames begin with {"type":"chat. and differ next at "a" against "d", so sorting always
    // puts the step report before the delta, whichever left first.
    std::ranges::sort(frames);
    EXPECT_EQ(frames,
              (std::vector<std::string>{
                  R"({"type":"chat.agent.step","payload":{"maxSteps":10,"status":"terminé","step":3,"tool":"mcp/builtin-fs/list_dir"},"requestId":"r-9"})",
                  R"({"type":"chat.delta","payload":{"content":"Étape 3 — `mcp/builtin-fs/list_dir` (terminé)…\n"},"requestId":"r-9"})"}));

    // A closed sender drops the line silently; the step still goes out.
    relay::OrderedRelaySender closed(rec.sink, RequestId{});
    // Closing before the report means the step line has no open sender to go through, while the
    // report itself goes straight to the sink given in the context.
    closed.close_and_wait();
    relay::report_agent_step({RequestId{}, rec.sink, closed}, 4, "stat", "ok");
    ASSERT_TRUE(rec.writer->wait_for_frames(3));
    // Frames one and two come from the report above, so the last of the three can only be the step
    // of this call.
    EXPECT_EQ(rec.writer->envelopes().back()["type"], "chat.agent.step");
}

TEST(ChatMessages, AnswerPiecesStopOrGoOnAsTheirRulesSay) {
    auto deltas = [](const std::vector<std::string>& frames) {
        std::vector<std::string> out;
        for (const auto& f : frames) out.push_back(nlohmann::json::parse(f)["payload"]["content"].get<std::string>());
        return out;
    };
    for (const bool stop : {true, false}) {
        // Only the second send fails: a streamed answer stops there, the
        // pieces of a tool-using turn go on.
        SCOPED_TRACE(stop);
        // Attempt 2 carries "b". With the stop rule "c" and "d" are never tried and "a" remains;
        // without it they are attempts 3 and 4 and both get through.
        auto writer = std::make_shared<PickyWriter>(std::vector<std::size_t>{2});
        relay::OrderedRelaySender sender(relay::RelaySink(writer), RequestId{"r"}, {.stop_at_first_failure = stop});
        for (const char* t : {"a", "b", "c", "d"}) sender.post_chat_delta(t);
        sender.close_and_wait();
        const std::vector<std::string> expected =
            stop ? std::vector<std::string>{"a"} : std::vector<std::string>{"a", "c", "d"};
        EXPECT_EQ(deltas(writer->frames()), expected);
    }
    {
        // Once cancelled, the next piece is dropped and sending ends, though
        // the sender is still open.
        auto rec = make_recording_sink();
        auto cancel = std::make_shared<std::atomic<bool>>(false);
        relay::OrderedRelaySender sender(rec.sink, RequestId{"r"}, {.cancel = cancel});
        sender.post_chat_delta("un");
        // "un" must have left before the flag is set; otherwise the cancel could drop it as well
        // and the expected list would depend on timing.
        ASSERT_TRUE(rec.writer->wait_for_frames(1));
        cancel->store(true);
        sender.post_chat_delta("deux");
        sender.close_and_wait();
        sender.post_chat_delta("trois");  // nobody sends any more
        EXPECT_EQ(deltas(rec.writer->frames()), (std::vector<std::string>{"un"}));
        EXPECT_EQ(rec.writer->frames()[0], R"({"type":"chat.delta","payload":{"content":"un"},"requestId":"r"})");
    }
}

}  // namespace
}  // namespace tolvaranix::testing

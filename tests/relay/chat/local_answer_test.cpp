#include "relay/chat/local_answer.hpp"

#include <gtest/gtest.h>

#include "support/fake_model_server.hpp"
#include "support/local_model_runtime.hpp"
#include "support/recording_relay.hpp"

namespace tolvaranix::testing {
namespace {

using nlohmann::json;

TEST(LocalAnswer, ThinkingAndAnswerFramesThenTheFinish) {
    FakeModelServer server;
    server.http().route("POST", "/api/chat", [](const HttpRequest&) {
        HttpReply r;
        r.chunks = {R"({"message":{"thinking":"hmm","content":"Oui"},"done":false})"
                    "\n",
                    R"({"message":{"content":"."},"done":true})"
                    "\n"};
        return r;
    });
    auto rt = local_model_runtime(server.url(), {"qwen3:8b"});
    local_metrics::MetricsRecorder metrics({[] { return std::chrono::steady_clock::now(); }, [] { return std::string(); },
                                            [] { return std::pair{1.0, 1.0}; }, [] {}});
    auto rec = make_recording_sink();
    const records::WsEnvelope envelope{"chat.start", json::object(), std::string("r-7")};
    std::string finished;
    auto finish = [&](const records::WsEnvelope& e, const relay::RelaySink& sink, std::string answer) -> Status {
        finished = answer;
        return relay::send_chat_done(sink, e.request_id);
    };
    auto cancel = std::make_shared<std::atomic<bool>>(false);
    ASSERT_TRUE(relay::stream_local_answer(*rt, metrics, envelope, rec.sink, cancel, "qwen3:8b",
                                           {json{{"role", "user"}, {"content", "?"}}}, true, finish)
                    .has_value());
    EXPECT_EQ(finished, "Oui.");
    EXPECT_EQ(rec.writer->frames(),
              (std::vector<std::string>{
                  R"({"type":"chat.thinking_delta","payload":{"thinking":"hmm"},"requestId":"r-7"})",
                  R"({"type":"chat.delta","payload":{"content":"Oui"},"requestId":"r-7"})",
                  R"({"type":"chat.delta","payload":{"content":"."},"requestId":"r-7"})",
                  R"({"type":"chat.done","payload":{},"requestId":"r-7"})"}));
}

}  // namespace
}  // namespace tolvaranix::testing

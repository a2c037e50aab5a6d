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

// A server that closes its stream before the end marker: the piece that
// came is sent, then the turn fails; the cut answer is never finished, so
// "chat.done" never leaves and nothing is saved.
TEST(LocalAnswer, AStreamCutBeforeItsEndIsNeitherDoneNorSaved) {
    FakeModelServer server;
    server.http().route("POST", "/v1/chat/completions", [](const HttpRequest&) {
        HttpReply r;
        r.chunks = {"data: {\"choices\":[{\"delta\":{\"content\":\"Oui\"}}]}\n\n"};
        return r;
    });
    auto rt = local_model_runtime(server.url(), {"llama3.2:3b"});
    local_metrics::MetricsRecorder metrics({[] { return std::chrono::steady_clock::now(); }, [] { return std::string(); },
                                            [] { return std::pair{1.0, 1.0}; }, [] {}});
    auto rec = make_recording_sink();
    const records::WsEnvelope envelope{"chat.start", json::object(), std::string("r-8")};
    int finished = 0;
    auto finish = [&](const records::WsEnvelope& e, const relay::RelaySink& sink, std::string) -> Status {
        ++finished;
        return relay::send_chat_done(sink, e.request_id);
    };
    auto cancel = std::make_shared<std::atomic<bool>>(false);
    const auto r = relay::stream_local_answer(*rt, metrics, envelope, rec.sink, cancel, "llama3.2:3b",
                                              {json{{"role", "user"}, {"content", "?"}}}, false, finish);
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().starts_with("Réponse incomplète : ")) << r.error();
    EXPECT_EQ(finished, 0);
    EXPECT_EQ(rec.writer->frames(),
              std::vector<std::string>{R"({"type":"chat.delta","payload":{"content":"Oui"},"requestId":"r-8"})"});
}

}  // namespace
}  // namespace tolvaranix::testing

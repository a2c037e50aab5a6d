/*
 * Drives a MetricsRecorder through begin, record and finish under a clock moved by hand, and
 * checks which figures it publishes. The tests feed it JSON chunks of two shapes, one with "usage"
 * counts and one with a "done" flag and nanosecond durations, then read the result back through
 * get_last_metrics. The fixture fixes the date and memory figures and counts host status signals,
 * so a test can tell whether a finish published anything.
 */
#include "local_metrics/local_metrics.hpp"

#include <gtest/gtest.h>

#include "base/json/writer.hpp"

namespace tolvaranix::local_metrics {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

class MetricsTest : public ::testing::Test {
protected:
    // The seams reach base, offset and emitted through this at each call, so moving offset between
    // begin and finish sets the measured wall time. Of the memory pair, only the second number,
    // 7.8, shows up in the metrics.
    MetricsRecorder recorder{MetricsSeams{
        .now = [this] { return base + offset; },
        .now_rfc3339 = [] { return std::string("2026-12-15T10:00:00Z"); },
        .memory = [] { return std::pair{15.6, 7.8}; },
        .emit_host_status = [this] { ++emitted; },
    }};
    std::chrono::steady_clock::time_point base = std::chrono::steady_clock::now();
    std::chrono::nanoseconds offset{0};
    int emitted = 0;
};

TEST_F(MetricsTest, UsageCountsWithWallTime) {
    EXPECT_FALSE(recorder.last_metrics_for_heartbeat());
    recorder.begin_request_metrics("llama3.2");
    recorder.record_usage_metrics(json::parse(R"({"choices":[{"delta":{"content":"a"}}]})"));
    recorder.record_usage_metrics(json::parse(R"({"usage":{"prompt_tokens":12,"completion_tokens":40}})"));
    // 1600.999 ms is cut to 1600, not rounded up, and 40 tokens over 1.6 s give 25.0.
    offset = 1600ms + 999us;
    recorder.finish_request_metrics();
    const auto m = recorder.get_last_metrics();
    ASSERT_TRUE(m);
    EXPECT_EQ(*m, (LocalMetrics{"llama3.2", 25.0, 1600, 7.8, 12, 40, "2026-12-15T10:00:00Z"}));
    EXPECT_EQ(emitted, 1);
    // As the host status embeds them.
    EXPECT_EQ(tolvaranix::json::write_value(local_metrics_value(*m)),
              R"({"model":"llama3.2","tokensPerSecond":25.0,"latencyMs":1600,"ramUsedGb":7.8,"promptTokens":12,)"
              R"("completionTokens":40,"completedAt":"2026-12-15T10:00:00Z"})");
    // The heartbeat carries the same figures under snake_case keys in byte order, unlike the
    // camelCase host status.
    EXPECT_EQ(recorder.last_metrics_for_heartbeat()->dump(),
              R"({"completed_at":"2026-12-15T10:00:00Z","completion_tokens":40,"latency_ms":1600,"model":"llama3.2",)"
              R"("prompt_tokens":12,"ram_used_gb":7.8,"tokens_per_second":25.0})");
}

TEST_F(MetricsTest, NativeDoneWithDurationsAndUsageFirst) {
    recorder.begin_request_metrics("qwen3:8b");
    // The clock stands still in this test, so 2500 ms can only come from total_duration; 100
    // tokens over an eval of 2 s give 50.0.
    recorder.record_usage_metrics(json::parse(
        R"({"done":true,"total_duration":2500000000,"eval_duration":2000000000,"prompt_eval_count":26,"eval_count":100})"));
    recorder.finish_request_metrics();
    auto m = recorder.get_last_metrics();
    ASSERT_TRUE(m);
    EXPECT_EQ(m->latency_ms, 2500u);
    EXPECT_DOUBLE_EQ(m->tokens_per_second, 50.0);
    EXPECT_EQ(m->prompt_tokens, 26u);
    EXPECT_EQ(m->completion_tokens, 100u);

    // "usage" counts stay; durations come from "done".
    recorder.begin_request_metrics("qwen3:8b");
    recorder.record_usage_metrics(json::parse(R"({"usage":{"prompt_tokens":5,"completion_tokens":10}})"));
    // The negative eval_duration counts as absent, so the speed is 10 tokens over 1000 ms.
    recorder.record_usage_metrics(json::parse(
        R"({"done":true,"total_duration":1000000000,"eval_duration":-4,"prompt_eval_count":26,"eval_count":100})"));
    recorder.finish_request_metrics();
    m = recorder.get_last_metrics();
    EXPECT_EQ(m->prompt_tokens, 5u);
    EXPECT_EQ(m->completion_tokens, 10u);
    EXPECT_EQ(m->latency_ms, 1000u);
    EXPECT_DOUBLE_EQ(m->tokens_per_second, 10.0);  // no eval duration: the latency

    // An eval under 1 ms gives no speed.
    recorder.begin_request_metrics("x");
    recorder.record_usage_metrics(json::parse(R"({"usage":{"completion_tokens":40}})"));
    // One nanosecond short of the limit: the 40 tokens are kept but the speed is 0.0.
    recorder.record_usage_metrics(json::parse(R"({"done":true,"eval_duration":999999})"));
    recorder.finish_request_metrics();
    EXPECT_DOUBLE_EQ(recorder.get_last_metrics()->tokens_per_second, 0.0);
    EXPECT_EQ(emitted, 3);
}

TEST_F(MetricsTest, NothingCountedLeavesThePreviousFigures) {
    recorder.finish_request_metrics();  // without begin: nothing
    recorder.begin_request_metrics("a");
    recorder.record_usage_metrics(json::parse(R"({"usage":{"prompt_tokens":1,"completion_tokens":2}})"));
    recorder.finish_request_metrics();
    recorder.begin_request_metrics("b");
    recorder.record_usage_metrics(json::parse(R"({"usage":{"prompt_tokens":3,"completion_tokens":4}})"));
    recorder.record_usage_metrics(json::parse(R"({"usage":null})"));  // resets both counts
    // With both counts gone this finish publishes nothing and "a" stays. The one after it has no
    // open request left and is silent too.
    recorder.finish_request_metrics();
    recorder.finish_request_metrics();
    EXPECT_EQ(recorder.get_last_metrics()->model, "a");
    EXPECT_EQ(emitted, 1);
}

}  // namespace
}  // namespace tolvaranix::local_metrics

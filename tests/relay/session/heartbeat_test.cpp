#include "relay/session/heartbeat.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <limits>

#include "relay/session/relay_fixture.hpp"

namespace tolvaranix::relay {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testing::kHeartbeatPath;

HeartbeatSources full_sources() {
    HeartbeatSources s;
    s.has_active_jobs = [] { return false; };
    s.default_model = [] { return std::string("qwen2.5:7b"); };
    s.installed_models = [] { return std::vector<std::string>{"qwen2.5:7b", "openai:gpt-4o"}; };
    s.models_disk_free_gb = [] { return std::optional<double>(41.5); };
    s.context_summary = [] {
        return Result<std::vector<records::KnowledgeBaseSummary>>(
            std::vector<records::KnowledgeBaseSummary>{{"kb-1", "Notes é", 12, 3, "ready", "syncing"}});
    };
    s.last_metrics = [] {
        return std::optional<nlohmann::json>(nlohmann::json{{"completed_at", "2026-01-02T03:04:05+00:00"},
                                                            {"completion_tokens", 10u},
                                                            {"latency_ms", 250u},
                                                            {"model", "qwen2.5:7b"},
                                                            {"prompt_tokens", 5u},
                                                            {"ram_used_gb", nullptr},
                                                            {"tokens_per_second", 40.0}});
    };
    return s;
}

TEST(HeartbeatBody, IsByteExactWithSortedKeysAndNullForms) {
    EXPECT_EQ(heartbeat_body(full_sources()),
              R"({"context_summary":[{"docCount":12,"id":"kb-1","linkedDocCount":3,"name":"Notes é","status":"ready","syncStatus":"syncing"}],)"
              R"("default_model":"qwen2.5:7b","disk_free_gb":41.5,"installed_models":["qwen2.5:7b","openai:gpt-4o"],)"
              R"("last_metrics":{"completed_at":"2026-01-02T03:04:05+00:00","completion_tokens":10,"latency_ms":250,)"
              R"("model":"qwen2.5:7b","prompt_tokens":5,"ram_used_gb":null,"tokens_per_second":40.0},"status":"online"})");

    // Every source failing or empty: neutral values, never a failure.
    HeartbeatSources none;
    none.default_model = [] { return std::string("llama3.2:3b"); };
    none.has_active_jobs = [] { return true; };
    none.models_disk_free_gb = [] { return std::optional<double>(std::numeric_limits<double>::infinity()); };
    none.context_summary = [] { return Result<std::vector<records::KnowledgeBaseSummary>>(fail("base illisible")); };
    none.installed_models = []() -> std::vector<std::string> { throw std::runtime_error("pas de serveur"); };
    EXPECT_EQ(heartbeat_body(none),
              R"({"context_summary":[],"default_model":"llama3.2:3b","disk_free_gb":null,"installed_models":[],)"
              R"("last_metrics":null,"status":"busy"})");
}

using Heartbeat = RelayFixture;

TEST_F(Heartbeat, PostsTheThreeHeadersInOrderAndTheBody) {
    const auto sources = full_sources();
    ASSERT_TRUE(send_heartbeat(credentials(), backend.url() + "//", sources, services.transport));
    const auto requests = backend.requests(kHeartbeatPath);
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].target, "/functions/v1/runner-heartbeat");
    EXPECT_EQ(requests[0].body, heartbeat_body(sources));
    std::vector<std::string> ours;
    for (const auto& [name, value] : requests[0].headers)
        if (name.starts_with("X-") || name == "Content-Type") ours.push_back(name + ": " + value);
    EXPECT_THAT(ours, ElementsAre("X-Device-Secret: device-secret-42", "X-Host-Id: host-42",
                                  "Content-Type: application/json"));
}

TEST_F(Heartbeat, StatusesMapToSuccessOrTheBodyText) {
    struct Case {
        int status;
        std::string body;
        std::optional<std::string> error;
    };
    const std::vector<Case> cases = {
        {204, "", std::nullopt},
        {200, std::string(100 * 1024, 'x'), std::nullopt},  // a 2xx body is never kept
        {401, "Hôte inconnu", "Hôte inconnu"},
        {500, "", "Le cloud a refusé la demande (500)"},  // a refusal that says nothing has its status
        {503, std::string(10 * 1024, 'e'), std::string(4096, 'e')},  // cut at 4 KiB
    };
    for (const auto& c : cases) {
        backend.push_reply(kHeartbeatPath, {c.status, c.body, "text/plain"});
        const auto sent = send_heartbeat(credentials(), backend.url(), full_sources(), services.transport);
        if (!c.error) {
            EXPECT_TRUE(sent) << c.status;
        } else {
            ASSERT_FALSE(sent) << c.status;
            EXPECT_EQ(sent.error(), *c.error) << c.status;
        }
    }
}

TEST_F(Heartbeat, AHangingBackendRunsIntoTheDeadlineAndACancelEndsItEarly) {
    services.transport.timings.request_timeout = 400ms;
    backend.push_reply(kHeartbeatPath, {.hang = true});
    auto t0 = std::chrono::steady_clock::now();
    auto sent = send_heartbeat(credentials(), backend.url(), full_sources(), services.transport);
    ASSERT_FALSE(sent);
    EXPECT_THAT(sent.error(), HasSubstr("Délai"));
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);

    services.transport.timings.request_timeout = 60s;
    backend.push_reply(kHeartbeatPath, {.hang = true});
    std::atomic<bool> cancel{false};
    std::thread stopper([&] {
        std::this_thread::sleep_for(200ms);
        cancel = true;
    });
    t0 = std::chrono::steady_clock::now();
    sent = send_heartbeat(credentials(), backend.url(), full_sources(), services.transport, &cancel);
    stopper.join();
    ASSERT_FALSE(sent);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
}

TEST_F(Heartbeat, PlainHttpAwayFromThisMachineIsRefusedBeforeAnythingIsSent) {
    const auto sent = send_heartbeat(credentials(), "http://backend.example", full_sources(), services.transport);
    ASSERT_FALSE(sent);
    EXPECT_THAT(sent.error(), HasSubstr("refusée"));
}

}  // namespace
}  // namespace tolvaranix::relay

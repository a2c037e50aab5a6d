// A request with a known key fails in every way it can; the key shows in no
// error text and in no line on stderr, only in the request header itself.
#include "lib/stderr_capture.hpp"
#include "providers/cloud_fixture.hpp"

namespace tolvaranix::testing {
namespace {

TEST_F(CloudStreamTest, TheKeyAppearsInNoTextWhateverFails) {
    const std::string secret = "sk-live-SECRET-7f3a9c";
    key = secret;
    std::vector<std::string> texts;
    auto keep = [&](const StreamRun& r) {
        ASSERT_FALSE(r.result.has_value());
        texts.push_back(r.result.error());
    };
    const std::string echo = R"({"error":{"message":"Incorrect API key provided: )" + secret + R"("}})";
    {
        StderrCapture capture;
        for (const char* model : {"openai:gpt-4o", "anthropic:claude-3-5-haiku-20241022"}) {
            FakeCloudServer& server = std::string_view(model).starts_with("openai") ? static_cast<FakeCloudServer&>(openai)
                                                                                     : anthropic;
            timeout = 600000ms;
            server.script({.status = 401, .body = echo, .content_type = "application/json"});
            keep(run(model));
            server.script({.drop = true});
            keep(run(model));
            server.script({.stream = {"data: {}\n\n", "data: {}\n\n"}, .drop_after_pieces = 1});
            keep(run(model));
            timeout = 100ms;
            server.script({.stream = {"x"}, .head_delay = 1000ms});
            keep(run(model));
            timeout = 600000ms;
            // A key that would break the header line is refused before sending.
            key = secret + "\r\nX-Injected: 1";
            keep(run(model));
            key = secret;
            auto s = services();
            s.openai_base_url = "http://example.com";
            s.anthropic_base_url = "http://example.com";
            keep(run(model, {json{{"role", "user"}, {"content", "x"}}}, s));
        }
        openai.stop();
        anthropic.stop();
        keep(run("openai:gpt-4o"));
        keep(run("anthropic:claude-3-5-haiku-20241022"));
        texts.push_back(capture.text());
    }
    for (const auto& t : texts) EXPECT_EQ(t.find("SECRET-7f3a9c"), std::string::npos) << t;
    // The echoed body is still told, with the key masked.
    EXPECT_EQ(texts[0], R"(OpenAI a renvoyé une erreur (401 Unauthorized) : {"error":{"message":"Incorrect API key provided: ***"}})");
    // The key went out only in its header.
    for (const auto& r : openai.requests()) EXPECT_EQ(r.body.find(secret), std::string::npos);
    EXPECT_EQ(openai.requests().front().header("Authorization"), "Bearer " + secret);
    EXPECT_EQ(anthropic.requests().front().header("x-api-key"), secret);
}

}  // namespace
}  // namespace tolvaranix::testing

// A request with a known key fails in every way it can; the key shows in no
// error text and in no line on stderr, only in the request header itself.
#include <fcntl.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "providers/cloud_fixture.hpp"
#include "support/temp_dir.hpp"

namespace tolvaranix::testing {
namespace {

class StderrCapture {
public:
    explicit StderrCapture(const std::filesystem::path& file) {
        std::fflush(stderr);
        saved_ = ::dup(2);
        const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        ::dup2(fd, 2);
        ::close(fd);
    }
    ~StderrCapture() { restore(); }
    void restore() {
        if (saved_ < 0) return;
        std::fflush(stderr);
        ::dup2(saved_, 2);
        ::close(saved_);
        saved_ = -1;
    }

private:
    int saved_ = -1;
};

TEST_F(CloudStreamTest, TheKeyAppearsInNoTextWhateverFails) {
    const std::string secret = "sk-live-SECRET-7f3a9c";
    key = secret;
    TempDir tmp;
    const auto err_file = tmp / "stderr.txt";
    std::vector<std::string> texts;
    auto keep = [&](const StreamRun& r) {
        ASSERT_FALSE(r.result.has_value());
        texts.push_back(r.result.error());
    };
    const std::string echo = R"({"error":{"message":"Incorrect API key provided: )" + secret + R"("}})";
    {
        StderrCapture capture(err_file);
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
        capture.restore();
    }
    std::ifstream in(err_file);
    std::stringstream err;
    err << in.rdbuf();
    texts.push_back(err.str());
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

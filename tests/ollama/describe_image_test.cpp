/*
 * Checks how an image is described by a vision model: which model is chosen, the exact request
 * sent to /api/chat, the trimming of the answer and the kind of each failure. A fake server plays
 * the model, and the runtime's cached list decides which models count as installed. The choice of
 * model draws on a set of callbacks that are neutral here except for the installed check, so the
 * cached list steers the result. When no vision model is found, the call fails before any request
 * is sent.
 */
#include "ollama/describe_image.hpp"

#include <gtest/gtest.h>

#include "base/codec.hpp"
#include "ollama/ollama_fixture.hpp"
#include "support/fake_model_server.hpp"

namespace tolvaranix::testing {
namespace {

using ollama::OllamaRuntime;

class DescribeImageTest : public OllamaTest {
protected:
    // The model list has no default, because the outcome of each test depends on which vision
    // model it contains.
    std::unique_ptr<OllamaRuntime> runtime_on(const FakeModelServer& server, std::vector<std::string> models) {
        auto env = environment();
        env.base_url = server.url();
        auto rt = std::make_unique<OllamaRuntime>(env);
        rt->cache_ollama_status({.installed = true, .running = true, .models = std::move(models)});
        return rt;
    }
    // The last callback keeps a reference to `rt`, so the runtime has to outlive the returned
    // sources. No vision model is set and none is selected, which leaves the choice to what is
    // installed: llava:7b is picked when it alone is there.
    ollama::ModelChoiceSources sources(OllamaRuntime& rt) {
        return {.vision_setting = [] { return std::optional<std::string>(); },
                .thinking_setting = [](std::string_view fb) { return std::string(fb); },
                .selected_models = [] { return Result<std::vector<std::string>>(std::vector<std::string>{}); },
                .is_installed = [&rt](std::string_view n) { return rt.is_model_installed(n); }};
    }
};

TEST_F(DescribeImageTest, SendsTheImageAndTrimsTheDescription) {
    FakeModelServer server;
    auto rt = runtime_on(server, {"llava:7b"});
    server.set_behaviour("/api/chat", {.body = R"({"model":"llava:7b","message":{"role":"assistant","content":"  Un chat.\n"},"done":true})"});
    // The length is given because the bytes contain a NUL: without it the string would end after 8
    // bytes, and the tail that proves binary data survives would be lost.
    const std::string image("\x89PNG\r\n\x1a\n\0\xff", 10);
    auto d = ollama::describe_image(*rt, sources(*rt), image);
    ASSERT_TRUE(d.has_value()) << d.error();
    EXPECT_EQ(d->model, "llava:7b");
    EXPECT_EQ(d->text, "Un chat.");
    ASSERT_EQ(server.count("/api/chat"), 1u);
    const auto req = server.requests().back();
    EXPECT_EQ(req.header("Content-Type"), "application/json");
    // The prompt is pasted in without escaping, so this comparison also relies on it having no
    // quote, backslash or line break. Keys are in sorted order: content, images, role.
    EXPECT_EQ(req.body, R"({"messages":[{"content":")" + std::string(ollama::kDescribePrompt) + R"(","images":[")" +
                            base::base64_encode(image) + R"("],"role":"user"}],"model":"llava:7b","stream":false})");
    // Counts bytes, not letters: an accented letter takes two in UTF-8. Any edit that changes the
    // prompt's length has to change this number too.
    EXPECT_EQ(ollama::kDescribePrompt.size(), 112u);
}

TEST_F(DescribeImageTest, Failures) {
    {
        FakeModelServer server;
        auto rt = runtime_on(server, {"llama3.2:3b"});
        auto d = ollama::describe_image(*rt, sources(*rt), "x");
        ASSERT_FALSE(d.has_value());
        EXPECT_EQ(d.error(),
                  "Le modèle vision « moondream:1.8b » n'est pas installé. Installez moondream ou llava depuis le "
                  "gestionnaire de modèles.");
        // An image that cannot be described here cannot be indexed: a sync passes over it.
        EXPECT_TRUE(d.error().is(ErrorKind::cannot_index));
        // The refusal comes from the installed check alone; the image never leaves the program.
        EXPECT_EQ(server.count("/api/chat"), 0u);
    }
    // A blank description is put down to the image and gets cannot_index, while a server error or
    // an answer without a message stays general. A sync that passes over cannot_index would
    // otherwise hide a failing server.
    struct Case {
        int status;
        std::string body;
        std::string expected;  // a prefix
        ErrorKind kind;
    };
    // A server that fails, even naming a vision model, is a failure like any other.
    const Case cases[] = {
        {200, R"({"message":{"role":"assistant","content":" \n\t "}})", "Le modèle vision n'a pas renvoyé de description.",
         ErrorKind::cannot_index},
        {500, R"({"error":"boom"})", R"(Échec description image : {"error":"boom"})", ErrorKind::general},
        {500, R"({"error":"modèle vision llava en panne"})", "Échec description image : ", ErrorKind::general},
        {200, R"({"done":true})", "missing field `message`", ErrorKind::general},
    };
    FakeModelServer server;
    auto rt = runtime_on(server, {"moondream:1.8b"});
    for (const auto& c : cases) {
        RouteBehaviour b;
        b.status = c.status;
        b.body = c.body;
        server.set_behaviour("/api/chat", b);
        // The image is empty in each of these calls, and the request is still sent.
        auto d = ollama::describe_image(*rt, sources(*rt), "");
        ASSERT_FALSE(d.has_value());
        EXPECT_TRUE(d.error().starts_with(c.expected)) << d.error();
        EXPECT_EQ(d.error().kind(), c.kind) << d.error();
    }
    // An empty image goes out as one empty base64 string, not as an empty list.
    EXPECT_NE(server.requests().back().body.find(R"("images":[""])"), std::string::npos);
}

}  // namespace
}  // namespace tolvaranix::testing

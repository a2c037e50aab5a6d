// The window's chat reading a long answer from the instant fake model
// server: the cost of one token must stay flat as the answer grows (25 000
// to 200 000 tokens), the body arriving in 64 KiB pieces as a fast local
// server sends it.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "local_chat/local_chat.hpp"
#include "support/fake_model_server.hpp"
#include "support/local_model_runtime.hpp"

namespace {

using namespace tolvaranix;

void BM_LocalChatTokens(benchmark::State& state) {
    const auto tokens = static_cast<std::size_t>(state.range(0));
    std::string body;
    for (std::size_t i = 0; i < tokens; ++i) body += R"(data: {"choices":[{"delta":{"content":"mot "}}]})" "\n\n";
    body += "data: [DONE]\n\n";
    std::vector<std::string> pieces;
    for (std::size_t at = 0; at < body.size(); at += 64 * 1024) pieces.push_back(body.substr(at, 64 * 1024));

    testing::FakeModelServer server;
    server.http().route("POST", "/v1/chat/completions", [&](const testing::HttpRequest&) {
        testing::HttpReply r;
        r.headers = {{"Content-Type", "text/event-stream"}};
        r.chunks = pieces;
        return r;
    });
    auto rt = testing::local_model_runtime(server.url(), {"llama3.2:3b"});
    local_chat::LocalChatServices s;
    s.start_ollama = [] { return Status{}; };
    s.is_model_installed = [](std::string_view) { return true; };
    s.chat_stream = [&](std::string_view m, const std::vector<nlohmann::json>& messages) {
        return ollama::ollama_chat_stream(*rt, m, messages);
    };
    std::size_t deltas = 0;
    s.emit = [&](std::string_view event, std::string) { deltas += event == "local-chat-delta"; };
    const std::vector<nlohmann::json> messages{{{"role", "user"}, {"content", "Salut"}}};
    for (auto _ : state) {
        deltas = 0;
        if (!local_chat::run_local_chat("llama3.2:3b", messages, {}, s) || deltas != tokens)
            state.SkipWithError("réponse incomplète");
    }
    // items_per_second: tokens; one over it is the time of one token.
    state.SetItemsProcessed(static_cast<std::int64_t>(tokens * state.iterations()));
}

BENCHMARK(BM_LocalChatTokens)->Arg(25'000)->Arg(200'000)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

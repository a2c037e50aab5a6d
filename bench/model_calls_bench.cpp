// Host overhead of the model calls against a fake server that answers at once:
// an embedding call and a streamed chat, beside the bare loopback round trip
// of the same request.
#include <benchmark/benchmark.h>

#include "base/http/client.hpp"
#include "ollama/chat.hpp"
#include "support/fake_model_server.hpp"

namespace {

using namespace tolvaranix;

// Times calls through the Ollama runtime against an in-process fake server, next to a plain HTTP
// post to the same server. One lazily built instance holds the server and the runtime pointed at
// its address, with the model status seeded before the first call. The runtime is declared after
// the server, so it is destroyed first.
struct Setup {
    testing::FakeModelServer server;
    std::unique_ptr<ollama::OllamaRuntime> rt;
    Setup() {
        server.set_embedding(std::vector<float>(768, 0.125f));
        ollama::Environment env;
        env.base_url = server.url();
        env.emit_host_status = [] {};
        env.is_paired = [] { return false; };
        env.timings.status_fresh = std::chrono::hours(24);  // the seeded model list stays
        rt = std::make_unique<ollama::OllamaRuntime>(env);
        rt->cache_ollama_status({.installed = true, .running = true, .models = {"llama3.2:3b"}});
    }
};

// Every benchmark shares this instance, so starting the server is paid once, before the timed
// loops.
Setup& setup() {
    static Setup s;
    return s;
}

const std::string kPrompt(1000, 'a');

void BM_LoopbackEmbeddingRoundTrip(benchmark::State& state) {
    auto& s = setup();
    // The body is built once here, whereas BM_EmbeddingCall passes the bare prompt on each
    // iteration.
    const std::string body = ollama::embed_request_body("nomic-embed-text", kPrompt);
    for (auto _ : state) {
        auto r = http::send(http::post(s.server.url() + "/api/embeddings", body, {{"Content-Type", "application/json"}}));
        benchmark::DoNotOptimize(r);
    }
}
BENCHMARK(BM_LoopbackEmbeddingRoundTrip)->Unit(benchmark::kMicrosecond);

void BM_EmbeddingCall(benchmark::State& state) {
    auto& s = setup();
    for (auto _ : state) {
        auto v = ollama::ollama_embed(*s.rt, "nomic-embed-text", kPrompt);
        // 768 must match the vector length given to the server in Setup, or each iteration reports
        // an error.
        if (!v || v->size() != 768) state.SkipWithError("embedding failed");
        benchmark::DoNotOptimize(v);
    }
}
BENCHMARK(BM_EmbeddingCall)->Unit(benchmark::kMicrosecond);

void BM_StreamedChat(benchmark::State& state) {
    auto& s = setup();
    const std::vector<nlohmann::json> messages{nlohmann::json{{"role", "user"}, {"content", "Salut"}}};
    for (auto _ : state) {
        auto stream = ollama::ollama_chat_stream(*s.rt, "llama3.2", messages);
        if (!stream) {
            state.SkipWithError("chat failed");
            break;
        }
        std::size_t bytes = 0;
        // Reads the stream to its end, so the time covers the whole answer; both the result and
        // the optional inside it must hold before the size is read.
        for (auto chunk = stream->next_chunk(); chunk && *chunk; chunk = stream->next_chunk()) bytes += (*chunk)->size();
        benchmark::DoNotOptimize(bytes);
    }
}
BENCHMARK(BM_StreamedChat)->Unit(benchmark::kMicrosecond);

}  // namespace

// Supplies main, which runs the benchmarks registered by the BENCHMARK lines.
BENCHMARK_MAIN();

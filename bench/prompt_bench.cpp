// Host time to assemble the prompt of a relay chat turn over 5 linked bases
// of 20 000 chunks each, against a fake embedder that answers at once: the
// settings reads, the store cycles (full text, the bases' vector matrices,
// instructions, links, code lookups; the audit row is posted and lands
// between turns), the embedding round trip over loopback and the
// "chat.citations" send. Warm: every base's matrix is in memory. range(0) is
// the embedding length.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <random>
#include <vector>

#include "chat_prompt/chat_prompt.hpp"
#include "chunk_corpus.hpp"
#include "context/store/links.hpp"
#include "lib/settings_store.hpp"
#include "ollama/chat.hpp"
#include "platform/seal/seal_key.hpp"
#include "relay_outbound/outbound.hpp"
#include "support/fake_model_server.hpp"
#include "support/fixed_seal_key.hpp"

namespace {

using namespace tolvaranix;
namespace fs = std::filesystem;

constexpr int kBases = 5;
constexpr int kChunksPerBase = 20000;

class NullWriter final : public relay::RelayWriter {
public:
    Status write_text(std::string_view) override { return {}; }
};

struct Setup {
    fs::path dir;
    std::unique_ptr<store::ContextStore> store;
    testing::FakeModelServer server;
    std::unique_ptr<ollama::OllamaRuntime> rt;
    store::VectorMatrixCache cache;
    chat_prompt::PromptServices services;
    std::vector<std::string> bases;

    explicit Setup(int dims) {
        dir = fs::temp_directory_path() / ("tlx-bench-prompt-" + std::to_string(dims));
        fs::remove_all(dir);
        ::setenv("XDG_DATA_HOME", (dir / "xdg").c_str(), 1);  // default settings, read for real
        store = std::make_unique<store::ContextStore>(dir / "data", std::make_shared<tolvaranix::testing::FixedSealKeyProvider>(0x5A));
        for (int b = 0; b < kBases; ++b) {
            const std::string id = "kb" + std::to_string(b);
            auto s = store->with_context_db([&](store::Db& db) {
                return bench::fill_chunk_corpus(db, kChunksPerBase, dims, id, id + "-", 7 + static_cast<unsigned>(b));
            });
            if (!s) std::abort();
            fs::create_directories(dir / "linked" / id);
            if (!store::insert_context_link(*store, id, "folder", (dir / "linked" / id).string(), true, std::nullopt))
                std::abort();
            bases.push_back(id);
        }
        std::mt19937 rng(3);
        std::normal_distribution<float> val;
        std::vector<float> q(static_cast<std::size_t>(dims));
        for (auto& x : q) x = val(rng);
        server.set_embedding(q);
        ollama::Environment env;
        env.base_url = server.url();
        rt = std::make_unique<ollama::OllamaRuntime>(env);
        services.store = store.get();
        services.retrieval.embed = [this](std::string_view text) {
            return ollama::ollama_embed(*rt, rag::embedding_model, text);
        };
        services.retrieval.top_k = [] { return lib::get_rag_top_k(); };
        services.retrieval.cache = &cache;
        services.image_policy = [](ollama::ImageOpener open) {
            ollama::ImageReadPolicy p;
            p.open = std::move(open);
            return p;
        };
    }
};

Setup& setup(int dims) {
    static std::map<int, std::unique_ptr<Setup>> all;
    auto& s = all[dims];
    if (!s) s = std::make_unique<Setup>(dims);
    return *s;
}

void BM_AssembleRelayPrompt(benchmark::State& state) {
    auto& s = setup(static_cast<int>(state.range(0)));
    const relay::RelaySink sink(std::make_shared<NullWriter>());
    const nlohmann::json payload = nlohmann::json::object();
    const std::string text = "Que disent mot42 et mot77 ?";
    const std::vector<nlohmann::json> conversation{{{"role", "user"}, {"content", text}}};
    const auto run = [&] {
        auto messages = conversation;
        const chat_prompt::RelayPromptRequest request{text, "llama3.2:3b", s.bases, std::nullopt, payload,
                                                      std::string("bench"), sink};
        chat_prompt::assemble_relay_prompt(messages, request, s.services);
        return messages;
    };
    if (run().size() < 3) {  // the first call builds the matrices
        state.SkipWithError("aucun extrait");
        return;
    }
    std::vector<double> ms;
    for (auto _ : state) {
        const auto t0 = std::chrono::steady_clock::now();
        auto messages = run();
        ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
        benchmark::DoNotOptimize(messages);
        // A turn's model answer follows, during which the audit row lands:
        // the next turn does not start on top of it.
        state.PauseTiming();
        s.store->wait_for_posted_writes();
        state.ResumeTiming();
    }
    std::ranges::sort(ms);
    state.counters["p50_ms"] = ms[ms.size() / 2];
    state.counters["p90_ms"] = ms[ms.size() * 9 / 10];
}
BENCHMARK(BM_AssembleRelayPrompt)->Arg(768)->Arg(16)->Unit(benchmark::kMillisecond)->MinTime(2.0);

}  // namespace

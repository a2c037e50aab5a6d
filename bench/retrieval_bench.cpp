// Full-text query latency over 10 000 and 100 000 chunks, and the vector
// candidate load plus cosine scoring of 100 000 chunks of 768 dimensions.
#include <benchmark/benchmark.h>

#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <random>

#include "context/store/retrieval.hpp"
#include "platform/seal/seal_key.hpp"
#include "records/scoring.hpp"

namespace {

using namespace tolvaranix;
namespace fs = std::filesystem;

struct Fixture {
    fs::path dir;
    std::unique_ptr<store::ContextStore> store;
};

// One base, 100 documents, `chunks` chunks of 40 words from a 5 000-word
// vocabulary; with `dims` > 0 every chunk gets an embedding.
Fixture& fixture(int chunks, int dims) {
    static std::map<std::pair<int, int>, Fixture> cache;
    auto& f = cache[{chunks, dims}];
    if (f.store) return f;
    f.dir = fs::temp_directory_path() / ("tlx-bench-retrieval-" + std::to_string(chunks) + "-" + std::to_string(dims));
    fs::remove_all(f.dir);
    f.store = std::make_unique<store::ContextStore>(f.dir, std::make_shared<platform::FixedSealKeyProvider>(0x5A));
    auto s = f.store->with_context_db([&](store::Db& db) -> Status {
        if (auto e = db.exec("BEGIN; INSERT INTO knowledge_bases (id, name, created_at) VALUES ('kb', 'b', 'x')"); !e)
            return e;
        for (int d = 0; d < 100; ++d) {
            auto r = db.execute("INSERT INTO documents (id, knowledge_base_id, filename, filepath, status) "
                                "VALUES (?1, 'kb', ?2, ?2, 'ready')",
                                "d" + std::to_string(d), "f" + std::to_string(d) + ".md");
            if (!r) return fail(r.error());
        }
        std::mt19937 rng(7);
        std::uniform_int_distribution<int> word(0, 4999);
        std::normal_distribution<float> val;
        auto ins = db.prepare("INSERT INTO chunks (id, document_id, chunk_index, content) VALUES (?1, ?2, ?3, ?4)");
        auto emb = db.prepare("INSERT INTO embeddings (chunk_id, vector) VALUES (?1, ?2)");
        if (!ins || !emb) return fail("prepare");
        std::vector<std::uint8_t> blob(static_cast<std::size_t>(dims) * 4);
        std::vector<float> v(static_cast<std::size_t>(dims));
        for (int c = 0; c < chunks; ++c) {
            std::string text;
            for (int w = 0; w < 40; ++w) text += "mot" + std::to_string(word(rng)) + " ";
            const std::string id = "c" + std::to_string(c);
            ins->reset();
            if (auto b = ins->bind_all(id, "d" + std::to_string(c % 100), c, text); !b) return b;
            if (auto r = ins->execute(); !r) return fail(r.error());
            if (dims > 0) {
                for (auto& x : v) x = val(rng);
                std::memcpy(blob.data(), v.data(), blob.size());
                emb->reset();
                if (auto b = emb->bind_all(id, blob); !b) return b;
                if (auto r = emb->execute(); !r) return fail(r.error());
            }
        }
        return db.exec("COMMIT");
    });
    if (!s) std::abort();
    return f;
}

void BM_FullTextQuery(benchmark::State& state) {
    auto& f = fixture(static_cast<int>(state.range(0)), 0);
    const std::vector<std::string> bases{"kb"};
    for (auto _ : state) {
        auto hits = store::rag_fts_candidates(*f.store, bases, "mot42 mot77", 8, {}, {});
        if (!hits) state.SkipWithError(hits.error().c_str());
        benchmark::DoNotOptimize(hits);
        auto texts = store::search_chunks_fts(*f.store, bases, "mot1234", 8);
        benchmark::DoNotOptimize(texts);
    }
}
BENCHMARK(BM_FullTextQuery)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);

void BM_VectorLoadAndCosine(benchmark::State& state) {
    auto& f = fixture(100000, 768);
    const std::vector<std::string> bases{"kb"};
    std::vector<float> query(768, 0.5f);
    for (auto _ : state) {
        auto candidates = store::load_kb_vectors(*f.store, bases, {}, {});
        if (!candidates) {
            state.SkipWithError(candidates.error().c_str());
            break;
        }
        auto scored = records::score_chunks_by_cosine(query, std::move(*candidates));
        benchmark::DoNotOptimize(scored);
    }
}
BENCHMARK(BM_VectorLoadAndCosine)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

// Full-text query latency over 10 000 and 100 000 chunks; for 100 000 chunks
// of 768 dimensions in one base: the full vector candidate load plus cosine
// scoring, and ranked retrieval over the in-memory matrix, warm (set beside
// one memcpy pass over the same bytes, timed in the same run) and cold (the
// first query after a change to the base).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <random>
#include <vector>

#include "chunk_corpus.hpp"
#include "context/store/retrieval.hpp"
#include "platform/seal/seal_key.hpp"
#include "records/scoring.hpp"
#include "support/fixed_seal_key.hpp"
#include "support/vector_ranking.hpp"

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
    f.store = std::make_unique<store::ContextStore>(f.dir, std::make_shared<tolvaranix::testing::FixedSealKeyProvider>(0x5A));
    auto s = f.store->with_context_db([&](store::Db& db) { return bench::fill_chunk_corpus(db, chunks, dims); });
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

constexpr std::size_t matrix_rows = 100000;
constexpr std::size_t matrix_dims = 768;

// Median of five memcpy passes over the bytes of the matrix, both buffers
// touched beforehand so no page fault lands inside the timing.
double memcpy_pass_ms() {
    static const double ms = [] {
        const std::size_t bytes = matrix_rows * matrix_dims * sizeof(float);
        std::vector<char> src(bytes, 1);
        std::vector<char> dst(bytes, 2);
        std::vector<double> passes;
        for (int i = 0; i < 5; ++i) {
            const auto t0 = std::chrono::steady_clock::now();
            std::memcpy(dst.data(), src.data(), bytes);
            benchmark::ClobberMemory();
            passes.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
        }
        std::ranges::sort(passes);
        return passes[2];
    }();
    return ms;
}

void BM_Memcpy(benchmark::State& state) {
    const std::size_t bytes = matrix_rows * matrix_dims * sizeof(float);
    std::vector<char> src(bytes, 1);
    std::vector<char> dst(bytes, 2);
    for (auto _ : state) {
        std::memcpy(dst.data(), src.data(), bytes);
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
}
BENCHMARK(BM_Memcpy)->Unit(benchmark::kMillisecond)->MinTime(1.0);

std::vector<float> bench_query() {
    std::mt19937 rng(11);
    std::normal_distribution<float> val;
    std::vector<float> q(matrix_dims);
    for (auto& x : q) x = val(rng);
    return q;
}

// The best 10 of the base once its matrix is in memory; range(0) scoring threads.
void BM_VectorRankWarm(benchmark::State& state) {
    auto& f = fixture(static_cast<int>(matrix_rows), static_cast<int>(matrix_dims));
    store::VectorMatrixCache cache({}, static_cast<unsigned>(state.range(0)));
    const std::vector<std::string> bases{"kb"};
    const auto query = bench_query();
    if (auto first = tolvaranix::testing::rank_vectors(*f.store, bases, query, 10, {}, {}, cache); !first) {
        state.SkipWithError(first.error().c_str());
        return;
    }
    double total_ms = 0;
    for (auto _ : state) {
        const auto t0 = std::chrono::steady_clock::now();
        auto hits = tolvaranix::testing::rank_vectors(*f.store, bases, query, 10, {}, {}, cache);
        total_ms += std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
        if (!hits || hits->size() != 10) state.SkipWithError("classement incomplet");
        benchmark::DoNotOptimize(hits);
    }
    state.counters["memcpy_ms"] = memcpy_pass_ms();
    state.counters["query_vs_memcpy"] = total_ms / static_cast<double>(state.iterations()) / memcpy_pass_ms();
}
BENCHMARK(BM_VectorRankWarm)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->MinTime(2.0);

// The first query after a write cycle touched the base (one chunk added):
// the matrix is read again from the database, then scored.
void BM_VectorRankCold(benchmark::State& state) {
    auto& f = fixture(static_cast<int>(matrix_rows), static_cast<int>(matrix_dims));
    store::VectorMatrixCache cache;
    const std::vector<std::string> bases{"kb"};
    const auto query = bench_query();
    // The matrix of the process's very first query is timed on its own below.
    if (auto first = tolvaranix::testing::rank_vectors(*f.store, bases, query, 10, {}, {}, cache); !first) {
        state.SkipWithError(first.error().c_str());
        return;
    }
    std::vector<std::uint8_t> blob(matrix_dims * sizeof(float));
    std::memcpy(blob.data(), query.data(), blob.size());
    int added = 0;
    for (auto _ : state) {
        state.PauseTiming();
        const std::string id = "cold-" + std::to_string(added++);
        auto changed = f.store->with_context_db([&](store::Db& db) -> Status {
            if (auto r = db.execute("INSERT INTO chunks (id, document_id, chunk_index, content) "
                                    "VALUES (?1, 'd0', 0, 'ajout')",
                                    id);
                !r)
                return fail(r.error());
            if (auto r = db.execute("INSERT INTO embeddings (chunk_id, vector) VALUES (?1, ?2)", id, blob); !r)
                return fail(r.error());
            return {};
        });
        if (!changed) {
            state.SkipWithError(changed.error().c_str());
            break;
        }
        state.ResumeTiming();
        auto hits = tolvaranix::testing::rank_vectors(*f.store, bases, query, 10, {}, {}, cache);
        // Every added chunk carries the query itself, so each one is among the best.
        if (!hits || std::ranges::none_of(*hits, [&](const auto& h) { return h.second.chunk_id == id; })) {
            state.SkipWithError("ajout non vu");
            break;
        }
        benchmark::DoNotOptimize(hits);
    }
}
BENCHMARK(BM_VectorRankCold)->Unit(benchmark::kMillisecond)->Iterations(5);

// A query with no matrix in memory at all (the first of the process, or the
// first after the idle release): the same reading, into memory the process
// has just been given.
void BM_VectorRankFirst(benchmark::State& state) {
    auto& f = fixture(static_cast<int>(matrix_rows), static_cast<int>(matrix_dims));
    const std::vector<std::string> bases{"kb"};
    const auto query = bench_query();
    std::unique_ptr<store::VectorMatrixCache> cache;
    for (auto _ : state) {
        state.PauseTiming();  // the last cache gives its mappings back outside the timing
        cache = std::make_unique<store::VectorMatrixCache>();
        state.ResumeTiming();
        auto hits = tolvaranix::testing::rank_vectors(*f.store, bases, query, 10, {}, {}, *cache);
        if (!hits) {
            state.SkipWithError(hits.error().c_str());
            break;
        }
        benchmark::DoNotOptimize(hits);
    }
}
BENCHMARK(BM_VectorRankFirst)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

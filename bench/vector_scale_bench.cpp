// Vector retrieval over the realistic corpus (100 000 chunks, 768 floats,
// chunk ids shaped like the product's UUIDs so the id indexes are in random
// order): the first question in a new process, the first question after one
// document is added, and the bytes the held matrix costs beside the floats'.
// Anchors of the same run: one memcpy pass over the float bytes, and one plain
// scan of the embeddings table through the same store.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <vector>

#include "bench_cache.hpp"
#include "context/store/retrieval.hpp"
#include "context/store/vector_matrix.hpp"
#include "platform/seal/seal_key.hpp"
#include "realistic_corpus.hpp"

namespace {

using namespace tolvaranix;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kRows = 100000;
constexpr int kDims = 768;

double ms_since(Clock::time_point t0) { return std::chrono::duration<double, std::milli>(Clock::now() - t0).count(); }

// Seeded ids in UUID form: random order, like the product's.
std::string uuid_like(std::uint64_t n) {
    const std::uint64_t a = bench::realistic_detail::mix(n * 2 + 1);
    const std::uint64_t b = bench::realistic_detail::mix(n * 2 + 2);
    char buf[40];
    std::snprintf(buf, sizeof buf, "%08x-%04x-4%03x-a%03x-%012llx", static_cast<unsigned>(a >> 32),
                  static_cast<unsigned>((a >> 16) & 0xffff), static_cast<unsigned>(a & 0xfff),
                  static_cast<unsigned>((b >> 48) & 0xfff), static_cast<unsigned long long>(b & 0xffffffffffffULL));
    return buf;
}

std::shared_ptr<platform::SealKeyProvider> keys() { return std::make_shared<platform::FixedSealKeyProvider>(0x5A); }

Status add_document(store::Db& db, const std::string& doc_id, const std::string& name, std::size_t first,
                    std::size_t count, const bench::RealisticCorpus& corpus, std::uint64_t id_base) {
    if (auto r = db.execute("INSERT INTO documents (id, knowledge_base_id, filename, filepath, status) "
                            "VALUES (?1, 'kb', ?2, ?2, 'ready')",
                            doc_id, name);
        !r)
        return fail(r.error());
    std::vector<float> v(kDims);
    std::vector<std::uint8_t> blob(kDims * sizeof(float));
    for (std::size_t k = 0; k < count; ++k) {
        const std::string id = uuid_like(id_base + first + k);
        if (auto r = db.execute("INSERT INTO chunks (id, document_id, chunk_index, content) VALUES (?1, ?2, ?3, ?4)",
                                id, doc_id, static_cast<int>(k), corpus.chunks[(first + k) % corpus.chunks.size()]);
            !r)
            return fail(r.error());
        bench::corpus_vector(id_base + first + k, v);
        std::memcpy(blob.data(), v.data(), blob.size());
        if (auto r = db.execute("INSERT INTO embeddings (chunk_id, vector) VALUES (?1, ?2)", id, blob); !r)
            return fail(r.error());
    }
    return {};
}

const fs::path& corpus_dir() {
    static const fs::path dir = [] {
        const fs::path d = bench::cache_dir("vector-scale-v1");
        if (fs::exists(d / "complete")) return d;
        fs::remove_all(d);
        fs::create_directories(d);
        const auto& corpus = bench::realistic_corpus(kRows);
        const auto t0 = Clock::now();
        store::ContextStore s(d, keys());
        auto made = s.with_context_db([](store::Db& db) {
            return db.execute("INSERT INTO knowledge_bases (id, name, created_at) VALUES ('kb', 'b', 'x')")
                       ? Status{}
                       : fail("base");
        });
        if (!made) std::abort();
        for (std::size_t d0 = 0; d0 < corpus.documents.size(); d0 += 500) {
            auto r = s.with_context_db([&](store::Db& db) -> Status {
                for (std::size_t i = d0; i < std::min(d0 + 500, corpus.documents.size()); ++i) {
                    const auto& cd = corpus.documents[i];
                    if (auto a = add_document(db, uuid_like(1u << 30 | i), cd.name, cd.first_chunk, cd.chunk_count,
                                              corpus, 0);
                        !a)
                        return a;
                }
                return {};
            });
            if (!r) {
                std::fprintf(stderr, "%s\n", r.error().c_str());
                std::abort();
            }
        }
        std::ofstream(d / "complete") << "ok\n";
        std::fprintf(stderr, "built %zu chunks in %.1f s\n", corpus.chunks.size(), ms_since(t0) / 1000);
        return d;
    }();
    return dir;
}

std::vector<float> query_vector() {
    std::vector<float> q(kDims);
    bench::corpus_vector(987654321, q, 11);
    return q;
}

double memcpy_ms() {
    static const double ms = [] {
        std::vector<float> a(kRows * kDims, 1.0f), b(kRows * kDims);
        std::memcpy(b.data(), a.data(), a.size() * sizeof(float));  // touch the pages first
        const auto t0 = Clock::now();
        std::memcpy(b.data(), a.data(), a.size() * sizeof(float));
        benchmark::DoNotOptimize(b.data());
        return ms_since(t0);
    }();
    return ms;
}

// The anchor: every vector read once, in table order, through the same store.
double plain_scan_ms(store::ContextStore& s) {
    const auto t0 = Clock::now();
    std::size_t bytes = 0;
    auto r = s.with_context_db_read([&](store::Db& db) -> Status {
        auto st = db.prepare("SELECT vector FROM embeddings");
        if (!st) return fail(st.error());
        for (;;) {
            auto more = st->step();
            if (!more) return fail(more.error());
            if (!*more) return {};
            bytes += st->get_blob_view(0)->size();
        }
    });
    if (!r) std::abort();
    benchmark::DoNotOptimize(bytes);
    return ms_since(t0);
}

// A new store and a new matrix cache: what a new process meets.
void BM_FirstQuestionInNewProcess(benchmark::State& state) {
    const fs::path& dir = corpus_dir();
    const std::vector<std::string> bases{"kb"};
    const auto q = query_vector();
    double scan = 0;
    for (auto _ : state) {
        state.PauseTiming();
        auto s = std::make_unique<store::ContextStore>(dir, keys());
        {
            store::ContextStore fresh(dir, keys());
            scan = plain_scan_ms(fresh);
        }
        auto cache = std::make_unique<store::VectorMatrixCache>();
        state.ResumeTiming();
        auto hits = store::rank_kb_vectors(*s, bases, q, 10, {}, {}, *cache);
        if (!hits || hits->size() != 10) {
            state.SkipWithError(hits ? "classement incomplet" : hits.error().c_str());
            break;
        }
        state.PauseTiming();
        {
            auto m = s->with_context_db_read([&](store::Db& db) -> Status {
                auto mx = cache->matrix(db, "kb");
                if (!mx) return fail(mx.error());
                state.counters["held_vs_floats"] = static_cast<double>((*mx)->bytes()) /
                                                   (static_cast<double>((*mx)->size()) * kDims * sizeof(float));
                return {};
            });
            (void)m;
        }
        cache.reset();
        s.reset();
        state.ResumeTiming();
    }
    state.counters["plain_scan_ms"] = scan;
    state.counters["memcpy_ms"] = memcpy_ms();
}
BENCHMARK(BM_FirstQuestionInNewProcess)->Unit(benchmark::kMillisecond)->Iterations(3);

// One document of 20 chunks added by a write cycle, then the question.
void BM_FirstQuestionAfterAddingOneDocument(benchmark::State& state) {
    const fs::path& dir = corpus_dir();
    const auto& corpus = bench::realistic_corpus(kRows);
    store::ContextStore s(dir, keys());
    store::VectorMatrixCache cache;
    const std::vector<std::string> bases{"kb"};
    const auto q = query_vector();
    if (auto first = store::rank_kb_vectors(s, bases, q, 10, {}, {}, cache); !first) {
        state.SkipWithError(first.error().c_str());
        return;
    }
    static std::uint64_t added = 0;
    const std::uint64_t run = static_cast<std::uint64_t>(::getpid()) << 20;
    std::vector<std::string> docs;
    for (auto _ : state) {
        state.PauseTiming();
        const std::string doc = uuid_like((3ULL << 40) + run + added);
        docs.push_back(doc);
        auto w = s.with_context_db([&](store::Db& db) {
            return add_document(db, doc, "ajout.md", 0, 20, corpus, (1ULL << 41) + run + 20 * added);
        });
        ++added;
        if (!w) {
            state.SkipWithError(w.error().c_str());
            break;
        }
        state.ResumeTiming();
        auto hits = store::rank_kb_vectors(s, bases, q, 10, {}, {}, cache);
        if (!hits || hits->size() != 10) {
            state.SkipWithError(hits ? "classement incomplet" : hits.error().c_str());
            break;
        }
        benchmark::DoNotOptimize(hits);
    }
    // The cached corpus stays as built.
    auto undo = s.with_context_db([&](store::Db& db) -> Status {
        for (const auto& d : docs)
            if (auto r = db.execute("DELETE FROM documents WHERE id = ?1", d); !r) return fail(r.error());
        return {};
    });
    if (!undo) state.SkipWithError(undo.error().c_str());
    state.counters["builds"] = static_cast<double>(cache.builds());
    state.counters["memcpy_ms"] = memcpy_ms();
}
BENCHMARK(BM_FirstQuestionAfterAddingOneDocument)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace

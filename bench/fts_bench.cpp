// Full-text retrieval at 100 000 chunks of the realistic corpus (man pages,
// package documentation, French catalogues, C/C++ headers) over its 200-query
// mix, beside raw FTS5 on the same rows in the same run.
//
//   bench_fts   per query (7 warm runs, taken in turn with raw; its ratio to
//               raw on the fastest runs and on the medians):
//     rag        rag_fts_candidates (top 5 from the best 20), the chat's path
//     search     search_chunks_fts (top 5), the agent tool's path
//     raw        the same MATCH ordered by bm25() with the same LIMIT on a
//                plain SQLite file holding only the full-text table, its rows
//                and rowids those of the store's
//   p50/p95/p99/max of the fastest runs over the queries with hits, the worst
//   median ratio to raw, the queries past 1.2× raw at their median (each
//   printed to stderr with its times) and their share, those past it on
//   their fastest runs, and
//   mismatches: queries whose hits differ from raw's (must be 0); failed:
//   calls that answered an error (each printed).
//
// The sealed store and the raw file are built once into $TLX_BENCH_CACHE.
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "context/store/context_store.hpp"
#include "context/store/retrieval.hpp"
#include "context/store/sqlite.hpp"
#include "platform/seal/seal_key.hpp"
#include "realistic_corpus.hpp"
#include "records/queries.hpp"
#include "support/fixed_seal_key.hpp"

namespace {

using namespace tolvaranix;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr std::uint32_t kTopK = 5;

void must(const Status& s) {
    if (!s) {
        std::fprintf(stderr, "bench setup: %s\n", s.error().c_str());
        std::abort();
    }
}

std::shared_ptr<platform::SealKeyProvider> keys() {
    static auto provider = std::make_shared<tolvaranix::testing::FixedSealKeyProvider>(std::uint8_t{0x6c});
    return provider;
}

fs::path sealed_dir() {
    const fs::path dir = bench::cache_dir("fts-realistic");
    if (fs::exists(dir / "complete")) return dir;
    fs::remove_all(dir);
    fs::create_directories(dir);
    const auto t0 = Clock::now();
    {
        store::ContextStore store(dir, keys());
        must(store.with_context_db(
            [](store::Db& db) { return bench::fill_realistic_corpus(db, bench::realistic_corpus(), 0); }));
    }
    std::ofstream(dir / "complete") << "ok\n";
    std::fprintf(stderr, "sealed corpus built in %.1f s\n",
                 std::chrono::duration<double>(Clock::now() - t0).count());
    return dir;
}

// The same full-text rows, with the same rowids, in a plain file of their own.
fs::path raw_file() {
    const fs::path dir = bench::cache_dir("fts-raw");
    const fs::path file = dir / "raw.db";
    if (fs::exists(dir / "complete")) return file;
    fs::remove_all(dir);
    fs::create_directories(dir);
    auto db = store::Db::open(file);
    if (!db) must(fail(db.error()));
    must(db->exec("PRAGMA journal_mode = WAL; BEGIN;"
                  "CREATE VIRTUAL TABLE chunks_fts USING fts5(content, filename, chunk_id UNINDEXED, "
                  "document_id UNINDEXED, knowledge_base_id UNINDEXED, tokenize='unicode61');"));
    const auto& corpus = bench::realistic_corpus();
    auto ins = db->prepare(
        "INSERT INTO chunks_fts (rowid, content, filename, chunk_id, document_id, knowledge_base_id) "
        "VALUES (?1, ?2, ?3, ?4, ?5, 'kb')");
    if (!ins) must(fail(ins.error()));
    std::int64_t rowid = 0;
    for (std::size_t d = 0; d < corpus.documents.size(); ++d) {
        const auto& cd = corpus.documents[d];
        const std::string fname = fs::path(cd.name).filename().string();
        for (std::size_t k = 0; k < cd.chunk_count; ++k) {
            const std::size_t c = cd.first_chunk + k;
            ins->reset();
            must(ins->bind_all(++rowid, corpus.chunks[c], fname, "c" + std::to_string(c), "d" + std::to_string(d)));
            if (auto r = ins->execute(); !r) must(fail(r.error()));
        }
    }
    must(db->exec("COMMIT; PRAGMA wal_checkpoint(TRUNCATE);"));
    std::ofstream(dir / "complete") << "ok\n";
    return file;
}

int failures = 0;

// The hits, or none after a line on stderr (counted in `failed`).
template <class T>
T value_or_note(Result<T> r, const std::string& query) {
    if (!r) {
        ++failures;
        std::fprintf(stderr, "query %s: %s\n", query.c_str(), r.error().c_str());
        return T{};
    }
    return std::move(*r);
}

template <class F>
double best_ms(F&& f, int runs = 3) {
    double best = 1e300;
    for (int r = 0; r < runs; ++r) {
        const auto t0 = Clock::now();
        f();
        best = std::min(best, std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    }
    return best;
}

double pct(std::vector<double> v, double p) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    const std::size_t i = std::min(v.size() - 1, static_cast<std::size_t>(p * static_cast<double>(v.size() - 1) + 0.5));
    return v[i];
}

void BM_FullTextMix(benchmark::State& state) {
    const auto& corpus = bench::realistic_corpus();
    store::ContextStore store(sealed_dir(), keys());
    auto raw = store::Db::open(raw_file());
    if (!raw) must(fail(raw.error()));
    must(raw->exec("PRAGMA cache_size = -" + std::to_string(store::store_cache_kib)));
    auto raw_stmt = raw->prepare(
        "SELECT chunk_id, content FROM chunks_fts WHERE chunks_fts MATCH ?1 ORDER BY bm25(chunks_fts) LIMIT ?2");
    if (!raw_stmt) must(fail(raw_stmt.error()));
    const std::vector<std::string> bases{"kb"};

    auto run_raw = [&](const std::string& match, std::uint32_t limit) {
        std::vector<std::pair<std::string, std::string>> out;
        raw_stmt->reset();
        must(raw_stmt->bind_all(match, static_cast<std::int64_t>(limit)));
        for (;;) {
            auto more = raw_stmt->step();
            if (!more) must(fail(more.error()));
            if (!*more) break;
            // As stored, valid UTF-8 or not: the comparison is on bytes.
            auto bytes = [&](int col) {
                const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(raw_stmt->handle(), col));
                return std::string(p ? p : "", static_cast<std::size_t>(sqlite3_column_bytes(raw_stmt->handle(), col)));
            };
            out.emplace_back(bytes(0), bytes(1));
        }
        return out;
    };

    for (auto _ : state) {
        std::vector<double> rag_ms, search_ms, raw_rag_ms, raw_search_ms;
        std::vector<double> fast_ratios, median_ratios;
        double worst = 0;
        int past = 0, past_fast = 0, mismatches = 0, with_hits = 0;
        for (std::size_t q = 0; q < corpus.queries.size(); ++q) {
            const std::string& text = corpus.queries[q];
            const auto match = records::build_fts_match_query(text);
            if (!match) continue;
            std::vector<std::pair<std::string, std::string>> raw_rag, raw_search;
            std::vector<records::SearchHit> rag;
            std::vector<std::string> search;
            // Warm both sides once.
            raw_rag = run_raw(*match, 4 * kTopK);
            rag = value_or_note(store::rag_fts_candidates(store, bases, text, kTopK, {}, {}), text);
            // Turn about, 7 runs each: a loaded machine slows both alike. Each
            // query's ratio is taken on its fastest runs and on its medians.
            std::vector<double> rr_runs, r_runs, rs_runs, s_runs;
            for (int run = 0; run < 7; ++run) {
                rr_runs.push_back(best_ms([&] { raw_rag = run_raw(*match, 4 * kTopK); }, 1));
                r_runs.push_back(best_ms([&] {
                    rag = value_or_note(store::rag_fts_candidates(store, bases, text, kTopK, {}, {}), text);
                }, 1));
                rs_runs.push_back(best_ms([&] { raw_search = run_raw(*match, kTopK); }, 1));
                s_runs.push_back(best_ms([&] {
                    search = value_or_note(store::search_chunks_fts(store, bases, text, kTopK), text);
                }, 1));
            }
            const double rr = pct(rr_runs, 0), r = pct(r_runs, 0), rs = pct(rs_runs, 0), s = pct(s_runs, 0);
            const double rr_med = pct(rr_runs, 0.5), r_med = pct(r_runs, 0.5), rs_med = pct(rs_runs, 0.5),
                         s_med = pct(s_runs, 0.5);
            if (raw_rag.empty()) continue;
            ++with_hits;
            bool same = rag.size() == std::min<std::size_t>(kTopK, raw_rag.size()) && search.size() == raw_search.size();
            for (std::size_t i = 0; same && i < rag.size(); ++i) same = rag[i].chunk_id == raw_rag[i].first;
            for (std::size_t i = 0; same && i < search.size(); ++i) same = search[i] == raw_search[i].second;
            if (!same) {
                ++mismatches;
                std::fprintf(stderr, "mismatch: [%s] %s\n", corpus.query_kinds[q].c_str(), text.c_str());
            }
            rag_ms.push_back(r);
            search_ms.push_back(s);
            raw_rag_ms.push_back(rr);
            raw_search_ms.push_back(rs);
            const double fast = std::max(r / rr, s / rs);
            const double med = std::max(r_med / rr_med, s_med / rs_med);
            fast_ratios.push_back(fast);
            median_ratios.push_back(med);
            worst = std::max(worst, med);
            if (fast > 1.2) ++past_fast;
            if (med > 1.2) ++past;
            if (r > 20 || rr > 20 || med > 1.2)
                std::fprintf(stderr,
                             "[%s] %-40s median: rag %.3f raw %.3f | search %.3f raw %.3f ms (x%.2f; fastest x%.2f)\n",
                             corpus.query_kinds[q].c_str(), text.c_str(), r_med, rr_med, s_med, rs_med, med, fast);
        }
        state.counters["queries_with_hits"] = with_hits;
        state.counters["rag_p50_ms"] = pct(rag_ms, 0.50);
        state.counters["rag_p95_ms"] = pct(rag_ms, 0.95);
        state.counters["rag_p99_ms"] = pct(rag_ms, 0.99);
        state.counters["rag_max_ms"] = pct(rag_ms, 1.0);
        state.counters["raw20_p50_ms"] = pct(raw_rag_ms, 0.50);
        state.counters["raw20_p95_ms"] = pct(raw_rag_ms, 0.95);
        state.counters["raw20_p99_ms"] = pct(raw_rag_ms, 0.99);
        state.counters["raw20_max_ms"] = pct(raw_rag_ms, 1.0);
        state.counters["search_p50_ms"] = pct(search_ms, 0.50);
        state.counters["search_p99_ms"] = pct(search_ms, 0.99);
        state.counters["raw5_p50_ms"] = pct(raw_search_ms, 0.50);
        state.counters["raw5_p99_ms"] = pct(raw_search_ms, 0.99);
        state.counters["worst_median_vs_raw"] = worst;
        state.counters["median_ratio_p50"] = pct(median_ratios, 0.5);
        state.counters["fastest_ratio_p50"] = pct(fast_ratios, 0.5);
        state.counters["past_1.2x_median"] = past;
        state.counters["past_1.2x_fastest"] = past_fast;
        state.counters["share_past_1.2x_median"] = with_hits ? static_cast<double>(past) / with_hits : 0;
        state.counters["mismatches"] = mismatches;
        state.counters["failed"] = failures;
    }
}
BENCHMARK(BM_FullTextMix)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace

// Costs of the context store cycle as the database grows, and of deleting a
// document's chunks under the full-text triggers.
//
//   bench_store --benchmark_filter=Cycle        read/write/cold-read cycles at 1..500 MB
//   bench_store --benchmark_filter=Delete       200-chunk delete at 100 000 chunks
//
// Data folders go to $TMPDIR (default /tmp): put it on the disk you care about.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <string>

#include "context/store/context_store.hpp"
#include "context/store/schema.hpp"
#include "platform/seal/seal_key.hpp"

namespace {

using namespace tolvaranix;
using store::ContextStore;
using store::Db;
using store::Statement;
namespace fs = std::filesystem;

fs::path bench_dir(const std::string& name) {
    fs::path dir = fs::temp_directory_path() / ("tlx-bench-" + name + "-" + std::to_string(::getpid()));
    fs::remove_all(dir);
    fs::create_directories(dir);
    return dir;
}

std::shared_ptr<platform::SealKeyProvider> keys() {
    static auto provider = std::make_shared<platform::FixedSealKeyProvider>(std::uint8_t{0x5a});
    return provider;
}

void must(const Status& s) {
    if (!s) {
        std::fprintf(stderr, "bench setup: %s\n", s.error().c_str());
        std::abort();
    }
}

// A sealed database of about `mb` MiB (64 KiB blobs), one at a time in memory.
struct SizedStore {
    fs::path dir;
    std::unique_ptr<ContextStore> store;
    std::int64_t bytes = 0;

    explicit SizedStore(int mb) : dir(bench_dir("size" + std::to_string(mb))) {
        store = std::make_unique<ContextStore>(dir, keys());
        must(store->with_context_db([&](Db& db) -> Status {
            return db.exec("CREATE TABLE filler(b BLOB);"
                           "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " +
                           std::to_string(mb * 16) + ") INSERT INTO filler SELECT randomblob(65536) FROM n;");
        }));
        bytes = static_cast<std::int64_t>(fs::file_size(dir / "context.db.enc"));
    }
    ~SizedStore() {
        store.reset();
        fs::remove_all(dir);
    }
};

SizedStore& sized(int mb) {
    static std::unique_ptr<SizedStore> current;
    static int current_mb = -1;
    if (current_mb != mb) {
        current.reset();
        current = std::make_unique<SizedStore>(mb);
        current_mb = mb;
    }
    return *current;
}

Result<std::int64_t> small_query(Db& db) {
    return db.query_row("SELECT COUNT(*) FROM knowledge_bases", [](const Statement& r) { return r.get_int64(0); });
}

void BM_ReadCycle(benchmark::State& state) {
    SizedStore& s = sized(static_cast<int>(state.range(0)));
    must(s.store->with_context_db_read([](Db& db) -> Status {
        auto n = small_query(db);
        return n ? Status{} : fail(n.error());
    }));
    for (auto _ : state) {
        auto r = s.store->with_context_db_read(small_query);
        benchmark::DoNotOptimize(r);
    }
    state.counters["db_MB"] = static_cast<double>(s.bytes) / (1 << 20);
}

void BM_ColdReadCycle(benchmark::State& state) {
    // What a cycle costs when the sealed file changed: a full decryption.
    SizedStore& s = sized(static_cast<int>(state.range(0)));
    for (auto _ : state) {
        ContextStore fresh(s.dir, keys());
        auto r = fresh.with_context_db_read(small_query);
        benchmark::DoNotOptimize(r);
    }
    state.SetBytesProcessed(state.iterations() * s.bytes);
}

void BM_WriteCycle(benchmark::State& state) {
    SizedStore& s = sized(static_cast<int>(state.range(0)));
    static std::int64_t i = 0;  // the function runs several times on one database
    for (auto _ : state) {
        auto r = s.store->with_context_db([&](Db& db) -> Status {
            auto n = db.execute("INSERT INTO knowledge_bases (id, name, created_at) VALUES (?1, 'b', 't')",
                                "kb-" + std::to_string(i++));
            return n ? Status{} : fail(n.error());
        });
        if (!r) state.SkipWithError(r.error().c_str());
    }
    state.SetBytesProcessed(state.iterations() * s.bytes);
    state.counters["db_MB"] = static_cast<double>(s.bytes) / (1 << 20);
}

BENCHMARK(BM_ReadCycle)->Arg(1)->Arg(10)->Arg(100)->Arg(500)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ColdReadCycle)->Arg(1)->Arg(10)->Arg(100)->Arg(500)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WriteCycle)->Arg(1)->Arg(10)->Arg(100)->Arg(500)->Unit(benchmark::kMillisecond);

// 100 000 chunks: 500 ready documents of 200 chunks each, indexed in full text.
constexpr const char* corpus = R"sql(
INSERT INTO knowledge_bases (id, name, created_at) VALUES ('kb', 'Base', '2026-01-01T00:00:00+00:00');
WITH RECURSIVE d(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM d WHERE i < 499)
INSERT INTO documents (id, knowledge_base_id, filename, filepath, status)
SELECT 'doc' || i, 'kb', 'fichier' || i || '.md', '/docs/fichier' || i || '.md', 'ready' FROM d;
WITH RECURSIVE c(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM c WHERE i < 99999)
INSERT INTO chunks (id, document_id, chunk_index, content)
SELECT 'chunk' || i, 'doc' || (i / 200), i % 200,
       'mot' || (i % 977) || ' texte ' || (i % 31) || ' exemple ' || (i % 4099) || ' paragraphe numéro ' || i
FROM c;
)sql";

// The triggers of the earlier form, which find full-text rows by chunk_id.
constexpr const char* scanning_triggers = R"sql(
DROP TRIGGER chunks_fts_ad;
CREATE TRIGGER chunks_fts_ad AFTER DELETE ON chunks BEGIN
DELETE FROM chunks_fts WHERE chunk_id = OLD.id;
END;
)sql";

void BM_DeleteDocumentIndexed(benchmark::State& state) {
    const fs::path dir = bench_dir("delete");
    ContextStore s(dir, keys());
    must(s.with_context_db([](Db& db) { return db.exec(corpus); }));
    int doc = 0;
    for (auto _ : state) {
        // The delete alone, inside the cycle (the reseal is BM_WriteCycle's).
        double seconds = 0;
        must(s.with_context_db([&](Db& db) -> Status {
            const auto t0 = std::chrono::steady_clock::now();
            auto n = db.execute("DELETE FROM documents WHERE id = ?1", "doc" + std::to_string(doc++));
            seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
            if (!n) return fail(n.error());
            return *n == 1 ? Status{} : fail("document absent");
        }));
        state.SetIterationTime(seconds);
    }
    fs::remove_all(dir);
}

void BM_DeleteDocumentScanning(benchmark::State& state) {
    auto db = Db::open_memory();
    must(db ? store::init_context_schema(*db) : fail(db.error()));
    must(db->exec(corpus));
    must(db->exec(scanning_triggers));
    int doc = 0;
    for (auto _ : state) {
        const auto t0 = std::chrono::steady_clock::now();
        auto n = db->execute("DELETE FROM documents WHERE id = ?1", "doc" + std::to_string(doc++));
        state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
        if (!n || *n != 1) state.SkipWithError("delete failed");
    }
}

BENCHMARK(BM_DeleteDocumentIndexed)->UseManualTime()->Iterations(50)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DeleteDocumentScanning)->UseManualTime()->Iterations(2)->Unit(benchmark::kMillisecond);

}  // namespace

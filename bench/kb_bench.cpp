// Storing indexed documents: 1 000 documents of 20 chunks, each chunk with a
// 768-float vector, one document at a time as an upload is (its row in one
// cycle, its chunks and vectors in a second: a document batch of its own),
// into one sealed store.
//
//   bench_kb --benchmark_filter=Ingest
//
// Each write cycle reseals the whole database, so the cost per document grows
// with the database; the counters give the mean per document and the size.
// Data folders go to $TMPDIR (default /tmp).
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <random>
#include <string>

#include "context/indexing/document_batch.hpp"
#include "context/store/chunks.hpp"
#include "context/store/context_store.hpp"
#include "context/store/documents.hpp"
#include "context/store/knowledge_bases.hpp"
#include "platform/seal/seal_key.hpp"
#include "support/fixed_seal_key.hpp"

namespace {

using namespace tolvaranix;
namespace fs = std::filesystem;

fs::path bench_dir(const std::string& name) {
    fs::path dir = fs::temp_directory_path() / ("tlx-bench-" + name + "-" + std::to_string(::getpid()));
    fs::remove_all(dir);
    fs::create_directories(dir);
    return dir;
}

std::vector<store::ChunkWrite> make_content(std::mt19937& rng, int chunks, int dims) {
    std::uniform_real_distribution<float> value(-1.0f, 1.0f);
    std::vector<store::ChunkWrite> content;
    for (int c = 0; c < chunks; ++c) {
        store::ChunkWrite w;
        w.index = static_cast<std::uint32_t>(c);
        w.content = "Paragraphe " + std::to_string(c) + " : le texte extrait d'un fichier, environ cinq cents "
                    "octets une fois découpé par l'indexeur. " + std::string(400, 'x');
        std::vector<float> v(static_cast<std::size_t>(dims));
        for (float& f : v) f = value(rng);
        w.vector = std::move(v);
        content.push_back(std::move(w));
    }
    return content;
}

// The document's chunks and vectors as indexing writes an upload's: one
// content write of a batch of its own, flushed at once.
Status write_content(store::ContextStore& store, const std::string& id, const std::vector<store::ChunkWrite>& chunks) {
    indexing::DocumentBatch batch(store, indexing::BatchLimits{1, std::chrono::milliseconds(0)});
    Status outcome;
    batch.add_content(
        [&](store::Db&, std::vector<store::AuditEntryWrite>&) -> Status {
            batch.defer_content(id, chunks);
            return {};
        },
        [&](const Status& s) { outcome = s; });
    if (auto s = batch.flush(); !s) return s;
    return outcome;
}

void BM_IngestDocuments(benchmark::State& state) {
    const int documents = static_cast<int>(state.range(0));
    constexpr int chunks = 20;
    constexpr int dims = 768;
    std::mt19937 rng(7);
    for (auto _ : state) {
        state.PauseTiming();
        const fs::path dir = bench_dir("kb");
        auto keys = std::make_shared<tolvaranix::testing::FixedSealKeyProvider>(std::uint8_t{0x5a});
        store::ContextStore store(dir, keys);
        lib::ContextLimitsSettings limits;
        limits.max_docs_per_base = static_cast<std::uint32_t>(documents);
        const std::string kb = store::insert_knowledge_base(store, "bench", "", limits).value().id;
        // Vectors are made outside the timed part: the embedder is not measured.
        std::vector<std::vector<store::ChunkWrite>> contents;
        for (int d = 0; d < documents; ++d) contents.push_back(make_content(rng, chunks, dims));
        state.ResumeTiming();

        for (int d = 0; d < documents; ++d) {
            auto id = store::insert_uploaded_document(store, kb, "doc" + std::to_string(d) + ".txt",
                                                      dir / "context" / kb / ("doc" + std::to_string(d)), limits);
            if (!id) {
                state.SkipWithError(id.error().c_str());
                return;
            }
            if (auto written = write_content(store, *id, contents[static_cast<std::size_t>(d)]); !written) {
                state.SkipWithError(written.error().c_str());
                return;
            }
        }

        state.PauseTiming();
        std::error_code ec;
        state.counters["sealed_MB"] = static_cast<double>(fs::file_size(dir / store::sealed_db_name, ec)) / 1e6;
        fs::remove_all(dir, ec);
        state.ResumeTiming();
    }
    state.counters["docs_per_s"] =
        benchmark::Counter(static_cast<double>(documents) * static_cast<double>(state.iterations()),
                           benchmark::Counter::kIsRate);
}
BENCHMARK(BM_IngestDocuments)->Arg(100)->Arg(1000)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

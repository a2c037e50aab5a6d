// Costs of ingestion and link sync on the page-sealed store.
//
//   bench_ingest_sync --benchmark_filter=Ingest     10 000 small text files linked and synced with an
//                                                   instant in-process embedder (768 floats), into a
//                                                   database grown first to 10 MB or 1 GB (the argument,
//                                                   in MB): files_per_s overall, first1000/last1000_per_s
//                                                   between the embeddings of those files (first/
//                                                   last_batches_per_s: over the first and last four
//                                                   whole batches; the rate of every thousand and of
//                                                   every four batches goes to stderr, and with
//                                                   TLX_BENCH_MARKS set the windows' monotonic bounds,
//                                                   to slice a profile); then resync_files_per_s, the same
//                                                   10 000 files synced again unchanged; host_us_per_chunk
//                                                   is the sync's wall time per chunk, all host work
//   bench_ingest_sync --benchmark_filter=RoundTrip  one embedding through the HTTP client against the
//                                                   fake model server on 127.0.0.1 (round_trip_us), and
//                                                   1 000 files synced through it: per_chunk_us and
//                                                   overhead_us, the part beyond the round trip
//
// The grown databases are built once through the store into $TLX_BENCH_CACHE
// (default /var/tmp/tlx-bench-cache) and copied for each run, the copy synced
// to disk before the clock starts.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "bench_cache.hpp"
#include "context/indexing/index_services.hpp"
#include "context/store/chunks.hpp"
#include "context/store/context_store.hpp"
#include "context/store/knowledge_bases.hpp"
#include "context/sync/link_sync.hpp"
#include "lib/settings.hpp"
#include "ollama/chat.hpp"
#include "ollama/runtime.hpp"
#include "platform/seal/seal_key.hpp"
#include "support/fake_model_server.hpp"

namespace {

using namespace tolvaranix;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr int kFiles = 10000;
constexpr int kDims = 768;

std::shared_ptr<platform::SealKeyProvider> keys() {
    static auto provider = std::make_shared<platform::FixedSealKeyProvider>(std::uint8_t{0x5b});
    return provider;
}

void must(const Status& s) {
    if (!s) {
        std::fprintf(stderr, "bench setup: %s\n", s.error().c_str());
        std::abort();
    }
}

double seconds_between(Clock::time_point a, Clock::time_point b) { return std::chrono::duration<double>(b - a).count(); }

// CPU time of this thread: the host's own work, whatever else loads the machine.
double thread_cpu_s() {
    timespec ts{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

using bench::cache_dir;

fs::path fresh_dir(const std::string& name) {
    fs::path dir = fs::temp_directory_path() / ("tlx-bench-" + name + "-" + std::to_string(::getpid()));
    fs::remove_all(dir);
    fs::create_directories(dir);
    return dir;
}

double db_mb(const fs::path& dir) {
    std::error_code ec;
    const auto n = fs::file_size(dir / "context.db.enc", ec);
    return ec ? 0 : static_cast<double>(n) / (1 << 20);
}

// A database of about `mb` MiB of another base's indexed content (chunks of
// 120 words, full-text rows and 768-float vectors), grown through the store in
// cycles of 2 000 chunks; built once into the cache.
fs::path grown_db(int mb) {
    const fs::path dir = cache_dir("ingest-grown-" + std::to_string(mb));
    if (fs::exists(dir / "complete")) return dir;
    fs::remove_all(dir);
    fs::create_directories(dir);
    const auto t0 = Clock::now();
    {
        store::ContextStore store(dir, keys());
        must(store.with_context_db([](store::Db& db) {
            return db.exec("INSERT INTO knowledge_bases (id, name, created_at) VALUES ('autre', 'Autre', 'x')");
        }));
        std::mt19937 rng(11);
        std::uniform_int_distribution<int> word(0, 19999);
        std::normal_distribution<float> val;
        int doc = 0;
        while (db_mb(dir) < mb) {
            must(store.with_context_db([&](store::Db& db) -> Status {
                for (int d = 0; d < 100; ++d, ++doc) {
                    const std::string id = "g" + std::to_string(doc);
                    auto r = db.execute("INSERT INTO documents (id, knowledge_base_id, filename, filepath, status) "
                                        "VALUES (?1, 'autre', ?2, ?2, 'ready')",
                                        id, "grand" + std::to_string(doc) + ".md");
                    if (!r) return fail(r.error());
                    store::DocumentContent content{id, {}, std::nullopt};
                    for (std::uint32_t c = 0; c < 20; ++c) {
                        store::ChunkWrite w;
                        w.index = c;
                        for (int k = 0; k < 120; ++k) w.content += "terme" + std::to_string(word(rng)) + " ";
                        w.vector.emplace(kDims);
                        for (auto& x : *w.vector) x = val(rng);
                        content.chunks.push_back(std::move(w));
                    }
                    if (auto ids = store::write_document_content(db, content); !ids) return fail(ids.error());
                }
                return {};
            }));
        }
    }
    std::ofstream(dir / "complete") << "ok\n";
    std::fprintf(stderr, "grew %d MB in %.1f s\n", mb, seconds_between(t0, Clock::now()));
    return dir;
}

// A copy that has reached the disk: otherwise the sync's first checkpoint
// pays for writing out the whole copied file.
void copy_to_disk(const fs::path& from, const fs::path& to) {
    fs::copy_file(from, to);
    const int fd = ::open(to.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0 || ::fsync(fd) != 0) std::abort();
    ::close(fd);
}

// 10 000 distinct small text files (about 300 bytes: one chunk each).
fs::path small_files(const fs::path& root) {
    const fs::path dir = root / "fichiers";
    std::mt19937 rng(5);
    std::uniform_int_distribution<int> word(0, 4999);
    for (int i = 0; i < kFiles; ++i) {
        const fs::path sub = dir / ("d" + std::to_string(i / 500));
        if (i % 500 == 0) fs::create_directories(sub);
        std::string text = "Note " + std::to_string(i) + " :";
        for (int k = 0; k < 40; ++k) text += " mot" + std::to_string(word(rng));
        std::ofstream(sub / ("note" + std::to_string(i) + ".txt")) << text << "\n";
    }
    return dir;
}

lib::HostSettings bench_settings() {
    lib::HostSettings s = lib::default_host_settings();
    s.context_limits.max_docs_per_base = 100000;
    s.context_limits.max_scan_files = 100000;
    return s;
}

void BM_IngestSmallFiles(benchmark::State& state) {
    const int mb = static_cast<int>(state.range(0));
    const fs::path source = grown_db(mb);
    for (auto _ : state) {
        state.PauseTiming();
        const fs::path root = fresh_dir("ingest");
        const fs::path data = root / "data";
        fs::create_directories(data);
        copy_to_disk(source / "context.db.enc", data / "context.db.enc");
        const fs::path folder = small_files(root);
        store::ContextStore store(data, keys());
        const std::string kb = store::insert_knowledge_base(store, "Bench", "", {}).value().id;

        const std::vector<float> vector(kDims, 0.125f);
        std::vector<Clock::time_point> calls;
        calls.reserve(kFiles);
        indexing::IndexServices index;
        index.embed = [&](std::string_view) -> Result<std::vector<float>> {
            calls.push_back(Clock::now());
            return vector;
        };
        index.describe_image = [](std::string_view) -> Result<indexing::ImageText> { return fail("pas d'image"); };
        index.load_settings = [] { return Result<lib::HostSettings>(bench_settings()); };
        sync::SyncServices services = sync::SyncServices::with_index(index);
        services.data_dir = [data] { return data; };
        state.ResumeTiming();

        const auto t0 = Clock::now();
        const double c0 = thread_cpu_s();
        auto link = sync::link_and_sync_path(store, folder.string(), kb, "folder", true, services);
        const double c1 = thread_cpu_s();
        const auto t1 = Clock::now();
        if (!link || link->doc_count != kFiles) {
            state.SkipWithError(link ? "documents manquants" : link.error().c_str());
            break;
        }
        const double first = 1000 / seconds_between(calls[0], calls[1000]);
        const double last = 1000 / seconds_between(calls[kFiles - 1001], calls[kFiles - 1]);
        // The same over four whole batches, from a batch's first embedding to
        // the next batch's: a window of 1 000 files holds three commits or
        // four depending on where it falls, these always four. The last
        // window is the last four full batches.
        const int batch = static_cast<int>(indexing::BatchLimits{}.max_documents);
        const int kWhole = 4 * batch;
        const int last_start = (kFiles / batch - 4) * batch;
        const double first_batches = kWhole / seconds_between(calls[0], calls[kWhole]);
        const double last_batches = kWhole / seconds_between(calls[last_start], calls[last_start + kWhole]);
        // Every thousand's rate and every window of four batches, to see where a slope starts.
        std::fprintf(stderr, "%d MB, files/s per thousand:", mb);
        for (int k = 0; k < kFiles / 1000; ++k) {
            const int a = k * 1000, b = std::min(a + 1000, kFiles - 1);
            std::fprintf(stderr, " %.0f", (b - a) / seconds_between(calls[a], calls[b]));
        }
        std::fprintf(stderr, "\n%d MB, files/s per four batches:", mb);
        for (int a = 0; a + kWhole < kFiles; a += kWhole)
            std::fprintf(stderr, " %.0f", kWhole / seconds_between(calls[a], calls[a + kWhole]));
        std::fprintf(stderr, " | last %.0f\n", last_batches);
        if (std::getenv("TLX_BENCH_MARKS")) {
            // Monotonic seconds of the thousands' bounds, for slicing a profile (perf -k mono --time).
            auto at = [&](int i) { return std::chrono::duration<double>(calls[i].time_since_epoch()).count(); };
            std::fprintf(stderr, "marks: first %.6f,%.6f last %.6f,%.6f\n", at(0), at(1000), at(kFiles - 1001),
                         at(kFiles - 1));
        }
        calls.clear();
        const auto r0 = Clock::now();
        must(sync::sync_link(store, link->id, services));
        const auto r1 = Clock::now();
        state.PauseTiming();
        if (!calls.empty()) state.SkipWithError("une resynchronisation a réindexé");
        state.counters["files_per_s"] = kFiles / seconds_between(t0, t1);
        state.counters["first1000_per_s"] = first;
        state.counters["last1000_per_s"] = last;
        state.counters["first_batches_per_s"] = first_batches;
        state.counters["last_batches_per_s"] = last_batches;
        state.counters["host_us_per_chunk"] = seconds_between(t0, t1) * 1e6 / kFiles;
        state.counters["cpu_files_per_s"] = kFiles / (c1 - c0);
        state.counters["cpu_us_per_chunk"] = (c1 - c0) * 1e6 / kFiles;
        state.counters["resync_files_per_s"] = kFiles / seconds_between(r0, r1);
        state.counters["db_MB_before"] = mb;
        state.counters["db_MB_after"] = db_mb(data);
        fs::remove_all(root);
        state.ResumeTiming();
    }
}
BENCHMARK(BM_IngestSmallFiles)->Arg(10)->Arg(1024)->Iterations(1)->Unit(benchmark::kSecond);

void BM_RoundTrip(benchmark::State& state) {
    testing::FakeModelServer server;
    server.set_embedding(std::vector<float>(kDims, 0.125f));
    ollama::Environment env;
    env.base_url = server.url();
    const fs::path root = fresh_dir("roundtrip");
    env.data_dir = [root] { return root; };
    env.candidates = [] { return std::vector<fs::path>{}; };
    env.is_paired = [] { return false; };
    env.emit_host_status = [] {};
    ollama::OllamaRuntime rt(env);
    for (auto _ : state) {
        const auto t0 = Clock::now();
        constexpr int kCalls = 500;
        for (int i = 0; i < kCalls; ++i) must(ollama::ollama_embed(rt, "nomic-embed-text", "un texte court") ? Status{} : fail("embed"));
        const double round_trip_us = seconds_between(t0, Clock::now()) * 1e6 / kCalls;

        const fs::path data = root / "data";
        fs::create_directories(data);
        const fs::path folder = root / "mille";
        fs::create_directories(folder);
        for (int i = 0; i < 1000; ++i)
            std::ofstream(folder / ("n" + std::to_string(i) + ".txt")) << "Note " << i << " sur le budget.\n";
        store::ContextStore store(data, keys());
        const std::string kb = store::insert_knowledge_base(store, "Bench", "", {}).value().id;
        indexing::IndexServices index = indexing::IndexServices::for_runtime(rt);
        index.load_settings = [] { return Result<lib::HostSettings>(bench_settings()); };
        sync::SyncServices services = sync::SyncServices::with_index(index);
        services.data_dir = [data] { return data; };
        const auto s0 = Clock::now();
        auto link = sync::link_and_sync_path(store, folder.string(), kb, "folder", true, services);
        const double per_chunk_us = seconds_between(s0, Clock::now()) * 1e6 / 1000;
        if (!link || link->doc_count != 1000) state.SkipWithError("sync incomplète");
        state.counters["round_trip_us"] = round_trip_us;
        state.counters["per_chunk_us"] = per_chunk_us;
        state.counters["overhead_us"] = per_chunk_us - round_trip_us;
    }
    fs::remove_all(root);
}
BENCHMARK(BM_RoundTrip)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

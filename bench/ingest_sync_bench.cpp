// Costs of ingestion and link sync on the page-sealed store.
//
//   bench_ingest_sync --benchmark_filter=IngestSmall 10 000 small text files linked and synced with an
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
//                                                   is the sync's wall time per chunk, all host work;
//                                                   floor_files_per_s and vs_floor: the floor below on
//                                                   the same rows in the same run (cpu_vs_floor in CPU time)
//   bench_ingest_sync --benchmark_filter=IngestLarge 1 000 documents of 20 chunks each, the same way:
//                                                   docs_per_s, floor_docs_per_s, vs_floor
//
// The floor inserts the rows ingestion writes (document, chunks, vectors)
// into a plain SQLite copy of the grown database with the store's schema and
// triggers, statements prepared once, one transaction per batch.
//   bench_ingest_sync --benchmark_filter=RoundTrip  one embedding through the HTTP client against the
//                                                   fake model server on 127.0.0.1 (round_trip_us), and
//                                                   1 000 files synced through it: per_chunk_us and
//                                                   overhead_us, the part beyond the round trip
//
// The grown databases are built once (sealed through the store, and plain for the floor) into $TLX_BENCH_CACHE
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

#include "base/codec.hpp"
#include "base/uuid.hpp"
#include "bench_cache.hpp"
#include "context/ingest/chunking.hpp"
#include "context/store/schema.hpp"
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
constexpr int kLargeFiles = 1000;
constexpr std::size_t kLargeBytes = 28900;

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

// Runs `work` in one transaction on a plain connection.
template <class F>
void plain_transaction(store::Db& db, F&& work) {
    must(db.exec("BEGIN IMMEDIATE"));
    must(work(db));
    must(db.exec("COMMIT"));
}

// The settings the floor's plain connection runs with: the store's log,
// durability and page cache.
store::Db open_plain(const fs::path& path) {
    auto db = store::Db::open(path);
    if (!db) must(fail(db.error()));
    must(db->exec("PRAGMA page_size = 4096; PRAGMA journal_mode = WAL; PRAGMA synchronous = FULL; "
                  "PRAGMA cache_size = -" +
                  std::to_string(store::store_cache_kib)));
    return std::move(*db);
}

// A database of about `mb` MiB of another base's indexed content (chunks of
// 120 words, full-text rows and 768-float vectors), grown in cycles of 2 000
// chunks; built once into the cache, sealed through the store or, for the
// floor, as a plain SQLite file with the store's schema and triggers.
fs::path grown_db(int mb, bool plain = false) {
    const fs::path dir = cache_dir((plain ? "ingest-plain-grown-" : "ingest-grown-") + std::to_string(mb));
    if (fs::exists(dir / "complete")) return dir;
    fs::remove_all(dir);
    fs::create_directories(dir);
    const auto t0 = Clock::now();
    const fs::path file = dir / (plain ? "context.db" : "context.db.enc");
    {
        std::optional<store::ContextStore> store;
        std::optional<store::Db> db;
        if (plain) {
            db.emplace(open_plain(file));
            must(store::init_context_schema(*db));
        } else {
            store.emplace(dir, keys());
        }
        auto cycle = [&](auto&& work) {
            if (plain) plain_transaction(*db, work);
            else must(store->with_context_db(work));
        };
        cycle([](store::Db& db) {
            return db.exec("INSERT INTO knowledge_bases (id, name, created_at) VALUES ('autre', 'Autre', 'x')");
        });
        std::mt19937 rng(11);
        std::uniform_int_distribution<int> word(0, 19999);
        std::normal_distribution<float> val;
        int doc = 0;
        auto size_mb = [&] {
            std::error_code ec;
            const auto n = fs::file_size(file, ec) + (plain ? fs::file_size(file.string() + "-wal", ec) : 0);
            return static_cast<double>(n) / (1 << 20);
        };
        while (size_mb() < mb) {
            cycle([&](store::Db& db) -> Status {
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
            });
        }
        if (plain) must(db->exec("PRAGMA wal_checkpoint(TRUNCATE)"));
    }
    std::ofstream(dir / "complete") << "ok\n";
    std::fprintf(stderr, "grew %d MB%s in %.1f s\n", mb, plain ? " (plain)" : "", seconds_between(t0, Clock::now()));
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

// 1 000 distinct text files of 20 chunks each (28 900 bytes of words).
fs::path large_files(const fs::path& root) {
    const fs::path dir = root / "longs";
    fs::create_directories(dir);
    std::mt19937 rng(9);
    std::uniform_int_distribution<int> word(0, 4999);
    for (int i = 0; i < kLargeFiles; ++i) {
        std::string text = "Rapport " + std::to_string(i) + " :";
        while (text.size() < kLargeBytes) text += " mot" + std::to_string(word(rng));
        text.resize(kLargeBytes);
        std::ofstream(dir / ("rapport" + std::to_string(i) + ".txt")) << text;
    }
    return dir;
}

// The rows ingestion writes for one file, worked out before the floor's clock starts.
struct FloorDocument {
    std::string relative_path;
    std::string path;
    std::string hash;
    std::int64_t mtime = 0;
    std::int64_t size = 0;
    std::vector<std::string> chunks;
};

std::vector<FloorDocument> floor_documents(const fs::path& folder) {
    std::vector<FloorDocument> out;
    for (const auto& e : fs::recursive_directory_iterator(folder)) {
        if (!e.is_regular_file()) continue;
        std::ifstream in(e.path(), std::ios::binary);
        std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        FloorDocument d;
        d.relative_path = fs::relative(e.path(), folder).string();
        d.path = e.path().string();
        d.hash = base::sha256_hex(bytes);
        d.mtime = std::chrono::duration_cast<std::chrono::seconds>(e.last_write_time().time_since_epoch()).count();
        d.size = static_cast<std::int64_t>(bytes.size());
        d.chunks = ingest::chunk_text(bytes, lib::default_host_settings().rag_chunk_tokens);
        out.push_back(std::move(d));
    }
    return out;
}

struct FloorRun {
    double wall_s = 0;
    double cpu_s = 0;
};

// The floor: the same rows (document, chunks, their vectors) inserted into a
// plain SQLite copy of the same grown database, through the store's schema
// and full-text triggers, on statements prepared once, one transaction per
// batch of the ingestion's size. Nothing else: no reads, no savepoints, no
// audit rows, no sealing.
FloorRun run_floor(int mb, const std::vector<FloorDocument>& docs, const fs::path& root) {
    const fs::path dir = root / "plancher";
    fs::create_directories(dir);
    copy_to_disk(grown_db(mb, true) / "context.db", dir / "context.db");
    store::Db db = open_plain(dir / "context.db");
    must(db.exec("INSERT INTO knowledge_bases (id, name, created_at) VALUES ('kb', 'Plancher', 'x')"));
    must(db.exec("INSERT INTO context_links (id, knowledge_base_id, link_type, path) VALUES ('lien', 'kb', 'folder', '/')"));
    auto doc = db.prepare(
        "INSERT INTO documents (id, knowledge_base_id, filename, filepath, status, source_type, link_id, "
        "relative_path, source_mtime, source_size, content_hash) "
        "VALUES (?1, 'kb', ?2, ?3, 'ready', 'linked', 'lien', ?4, ?5, ?6, ?7)");
    auto chunk = db.prepare("INSERT INTO chunks (id, document_id, chunk_index, content) VALUES (?1, ?2, ?3, ?4)");
    auto emb = db.prepare("INSERT INTO embeddings (chunk_id, vector) VALUES (?1, ?2)");
    if (!doc || !chunk || !emb) must(fail("floor statements"));
    const std::vector<float> vector(kDims, 0.125f);
    const std::size_t batch = indexing::BatchLimits{}.max_documents;
    const auto t0 = Clock::now();
    const double c0 = thread_cpu_s();
    for (std::size_t i = 0; i < docs.size(); ++i) {
        if (i % batch == 0) must(db.exec("BEGIN IMMEDIATE"));
        const FloorDocument& d = docs[i];
        const std::string id = base::new_uuid_v4();
        doc->reset();
        must(doc->bind_all(id, fs::path(d.relative_path).filename().string(), d.path, d.relative_path, d.mtime, d.size,
                           d.hash));
        if (auto r = doc->execute(); !r) must(fail(r.error()));
        for (std::size_t c = 0; c < d.chunks.size(); ++c) {
            const std::string chunk_id = base::new_uuid_v4();
            chunk->reset();
            must(chunk->bind_all(chunk_id, id, c, d.chunks[c]));
            if (auto r = chunk->execute(); !r) must(fail(r.error()));
            emb->reset();
            must(emb->bind_all(chunk_id, store::encode_vector_blob(vector)));
            if (auto r = emb->execute(); !r) must(fail(r.error()));
        }
        if (i % batch == batch - 1 || i + 1 == docs.size()) must(db.exec("COMMIT"));
    }
    const FloorRun out{seconds_between(t0, Clock::now()), thread_cpu_s() - c0};
    if (std::getenv("TLX_BENCH_MARKS")) {
        // Monotonic seconds of the floor's span, for slicing a profile (perf -k mono --time).
        auto at = [](Clock::time_point t) { return std::chrono::duration<double>(t.time_since_epoch()).count(); };
        std::fprintf(stderr, "marks: floor %.6f,%.6f\n", at(t0), at(t0) + out.wall_s);
    }
    return out;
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
        const FloorRun floor = run_floor(mb, floor_documents(folder), root);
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
            auto mono = [](Clock::time_point t) { return std::chrono::duration<double>(t.time_since_epoch()).count(); };
            std::fprintf(stderr, "marks: sync %.6f,%.6f\n", mono(t0), mono(t1));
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
        state.counters["floor_files_per_s"] = kFiles / floor.wall_s;
        state.counters["vs_floor"] = floor.wall_s / seconds_between(t0, t1);
        state.counters["cpu_vs_floor"] = floor.cpu_s / (c1 - c0);
        state.counters["db_MB_before"] = mb;
        state.counters["db_MB_after"] = db_mb(data);
        fs::remove_all(root);
        state.ResumeTiming();
    }
}
BENCHMARK(BM_IngestSmallFiles)->Arg(10)->Arg(1024)->Iterations(1)->Unit(benchmark::kSecond);

// 1 000 documents of 20 chunks each, synced into a database grown to the
// argument (MB), beside the floor on the same rows in the same run:
// docs_per_s and vs_floor (the floor's time over the sync's), also in CPU time.
void BM_IngestLargeFiles(benchmark::State& state) {
    const int mb = static_cast<int>(state.range(0));
    const fs::path source = grown_db(mb);
    for (auto _ : state) {
        state.PauseTiming();
        const fs::path root = fresh_dir("ingest-large");
        const fs::path data = root / "data";
        fs::create_directories(data);
        copy_to_disk(source / "context.db.enc", data / "context.db.enc");
        const fs::path folder = large_files(root);
        const std::vector<FloorDocument> rows = floor_documents(folder);
        std::size_t chunks = 0;
        for (const auto& d : rows) chunks += d.chunks.size();
        const FloorRun floor = run_floor(mb, rows, root);
        store::ContextStore store(data, keys());
        const std::string kb = store::insert_knowledge_base(store, "Bench", "", {}).value().id;
        const std::vector<float> vector(kDims, 0.125f);
        indexing::IndexServices index;
        index.embed = [&](std::string_view) -> Result<std::vector<float>> { return vector; };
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
        state.PauseTiming();
        if (!link || link->doc_count != kLargeFiles) {
            state.SkipWithError(link ? "documents manquants" : link.error().c_str());
            break;
        }
        const double wall = seconds_between(t0, t1);
        if (std::getenv("TLX_BENCH_MARKS")) {
            auto at = [](Clock::time_point t) { return std::chrono::duration<double>(t.time_since_epoch()).count(); };
            std::fprintf(stderr, "marks: sync %.6f,%.6f\n", at(t0), at(t1));
        }
        state.counters["chunks_per_doc"] = static_cast<double>(chunks) / kLargeFiles;
        state.counters["docs_per_s"] = kLargeFiles / wall;
        state.counters["floor_docs_per_s"] = kLargeFiles / floor.wall_s;
        state.counters["vs_floor"] = floor.wall_s / wall;
        state.counters["cpu_docs_per_s"] = kLargeFiles / (c1 - c0);
        state.counters["cpu_vs_floor"] = floor.cpu_s / (c1 - c0);
        state.counters["db_MB_after"] = db_mb(data);
        fs::remove_all(root);
        state.ResumeTiming();
    }
}
BENCHMARK(BM_IngestLargeFiles)->Arg(10)->Arg(1024)->Iterations(1)->Unit(benchmark::kSecond);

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

// Costs of ingestion and link sync on the page-sealed store.
//
//   bench_ingest_sync --benchmark_filter=IngestSmall 10 000 small text files linked and synced with an
//                                                   instant in-process embedder (768 floats), into a
//                                                   database grown first to 10 MB or 1 GB (the argument,
//                                                   in MB), beside the floor below on the same rows
//   bench_ingest_sync --benchmark_filter=IngestLarge 1 000 documents of 20 chunks each, the same way
//
// Both run $TLX_BENCH_ROUNDS rounds (default 3) of the sync and the floor,
// each on a fresh copy of the grown database, the floor first in even rounds;
// every figure is the median over the rounds. vs_floor is the floor's wall
// time over the sync's, cpu_vs_floor the same in CPU time of the whole
// process (user + system, every thread: the checkpoint thread is ours to
// pay), each side's CPU with the cost of copying what its log still holds
// at the end into its file (ours: the store's close; the floor: a
// checkpoint), so that no log left unchecked moves work out of the count;
// load1 the load average during the rounds, and each round's figures
// go to stderr. files_per_s / docs_per_s and floor_*: the rates of both sides,
// cpu_*: per CPU second. The small files also give first1000/last1000_per_s
// between the embeddings of those files, first/last_batches_per_s over the
// first and last four whole batches, resync_files_per_s (the same files
// synced again unchanged) and host_us_per_chunk. With TLX_BENCH_MARKS set,
// the spans' monotonic bounds go to stderr, to slice a profile.
//   bench_ingest_sync --benchmark_filter=RoundTrip  one embedding through the HTTP client against the
//                                                   fake model server on 127.0.0.1 (round_trip_us), and
//                                                   1 000 files synced through it: per_chunk_us and
//                                                   overhead_us, the part beyond the round trip
//
// The floor reads, hashes and chunks each file and inserts the rows ingestion writes (document, chunks, vectors)
// into a plain SQLite database holding the same documents as the grown one,
// with the store's schema and triggers, statements prepared once, one
// transaction per batch. db_MB_before is the grown sealed file's size.
//
// The grown databases are built once (sealed through the store, and plain for the floor) into $TLX_BENCH_CACHE
// (default /var/tmp/tlx-bench-cache) and copied for each run, the copy synced
// to disk before the clock starts.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <sys/resource.h>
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
#include "context/indexing/document_batch.hpp"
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
#include "support/fixed_seal_key.hpp"

namespace {

using namespace tolvaranix;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr int kFiles = 10000;
constexpr int kDims = 768;
constexpr int kLargeFiles = 1000;
constexpr std::size_t kLargeBytes = 28900;

std::shared_ptr<platform::SealKeyProvider> keys() {
    static auto provider = std::make_shared<tolvaranix::testing::FixedSealKeyProvider>(std::uint8_t{0x5b});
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

// CPU time of the whole process (user + system, every thread): what the
// host spends, whichever of its threads does it.
double process_cpu_s() {
    rusage ru{};
    ::getrusage(RUSAGE_SELF, &ru);
    auto s = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
    return s(ru.ru_utime) + s(ru.ru_stime);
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

// A database of another base's indexed content (chunks of 120 words,
// full-text rows and 768-float vectors), grown in cycles of 100 documents of
// 20 chunks, the same content every time: sealed through the store until it
// holds about `mb` MiB or, for the floor, as a plain SQLite file with the
// store's schema and triggers holding exactly as many documents
// (`plain_documents`). Built once into the cache; its "complete" file holds
// the number of documents.
fs::path grow_db(const fs::path& dir, int mb, bool plain, int plain_documents);

// The number of documents a grown database holds.
int grown_documents(const fs::path& dir) {
    int n = 0;
    std::ifstream(dir / "complete") >> n;
    return n;
}

fs::path grown_db(int mb, bool plain = false) {
    const fs::path sealed = cache_dir("ingest-grown-" + std::to_string(mb));
    if (!fs::exists(sealed / "complete")) grow_db(sealed, mb, false, 0);
    if (grown_documents(sealed) == 0) {
        // Grown before the count was kept: counted once.
        store::ContextStore store(sealed, keys());
        auto n = store.with_context_db_read([](store::Db& db) {
            return db.query_row("SELECT COUNT(*) FROM documents WHERE knowledge_base_id = 'autre'",
                                [](const store::Statement& r) { return r.get_int64(0); });
        });
        if (!n) must(fail(n.error()));
        std::ofstream(sealed / "complete") << *n << "\n";
    }
    if (!plain) return sealed;
    const int documents = grown_documents(sealed);
    const fs::path dir = cache_dir("ingest-plain-documents-" + std::to_string(documents));
    if (!fs::exists(dir / "complete")) grow_db(dir, mb, true, documents);
    return dir;
}

fs::path grow_db(const fs::path& dir, int mb, bool plain, int plain_documents) {
    fs::remove_all(dir);
    fs::create_directories(dir);
    const auto t0 = Clock::now();
    const fs::path file = dir / (plain ? "context.db" : "context.db.enc");
    int doc = 0;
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
        auto size_mb = [&] {
            std::error_code ec;
            const auto n = fs::file_size(file, ec) + fs::file_size(file.string() + "-wal", ec);
            return static_cast<double>(n) / (1 << 20);
        };
        // The same content for both files: the documents are drawn before either writes them.
        struct Grown {
            std::string id;
            std::vector<store::ChunkWrite> chunks;
        };
        std::vector<Grown> grown(100);
        const std::string insert_document =
            "INSERT INTO documents (id, knowledge_base_id, filename, filepath, status) "
            "VALUES (?1, 'autre', ?2, ?2, 'ready')";
        while (plain ? doc < plain_documents : size_mb() < mb) {
            const int first = doc;
            for (Grown& g : grown) {
                g.id = "g" + std::to_string(doc++);
                g.chunks.clear();
                for (std::uint32_t c = 0; c < 20; ++c) {
                    store::ChunkWrite w;
                    w.index = c;
                    for (int k = 0; k < 120; ++k) w.content += "terme" + std::to_string(word(rng)) + " ";
                    w.vector.emplace(kDims);
                    for (auto& x : *w.vector) x = val(rng);
                    g.chunks.push_back(std::move(w));
                }
            }
            auto name = [](int d) { return "grand" + std::to_string(d) + ".md"; };
            if (plain) {
                // The floor's file: the same rows, straight in.
                plain_transaction(*db, [&](store::Db& db) -> Status {
                    for (std::size_t d = 0; d < grown.size(); ++d) {
                        const Grown& g = grown[d];
                        auto r = db.execute(insert_document, g.id, name(first + static_cast<int>(d)));
                        if (!r) return fail(r.error());
                        for (const store::ChunkWrite& w : g.chunks) {
                            const std::string chunk_id = base::new_uuid_v4();
                            if (auto c = db.execute("INSERT INTO chunks (id, document_id, chunk_index, content) "
                                                    "VALUES (?1, ?2, ?3, ?4)",
                                                    chunk_id, g.id, w.index, w.content);
                                !c)
                                return fail(c.error());
                            if (auto e = db.execute("INSERT INTO embeddings (chunk_id, vector) VALUES (?1, ?2)",
                                                    chunk_id, store::encode_vector_blob(*w.vector));
                                !e)
                                return fail(e.error());
                        }
                    }
                    return {};
                });
                continue;
            }
            // The sealed store's: one batch of content writes, as a sync writes its documents.
            indexing::DocumentBatch batch(*store, indexing::BatchLimits{grown.size(), std::chrono::hours(1)});
            for (std::size_t d = 0; d < grown.size(); ++d) {
                batch.add_content(
                    [&, d](store::Db& db, std::vector<store::AuditEntryWrite>&) -> Status {
                        const Grown& g = grown[d];
                        auto r = db.execute(insert_document, g.id, name(first + static_cast<int>(d)));
                        if (!r) return fail(r.error());
                        batch.defer_content(g.id, g.chunks);
                        return {};
                    },
                    [](const Status& s) { must(s); });
            }
            must(batch.flush());
        }
        if (plain) must(db->exec("PRAGMA wal_checkpoint(TRUNCATE)"));
    }
    std::ofstream(dir / "complete") << doc << "\n";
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

// The rows ingestion writes for one file: read, hashed and chunked on the floor's clock.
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
    double cpu_s = 0;  // with the final checkpoint
};

// The floor: the same rows (document, chunks, their vectors) inserted into a
// plain SQLite database holding the same documents as the grown one, through the store's schema
// and full-text triggers, on statements prepared once, one transaction per
// batch of the ingestion's size. Its clock also counts reading, hashing and
// chunking the files, as ours does. Nothing else: no reads of the database,
// no savepoints, no audit rows, no sealing.
FloorRun run_floor(int mb, const fs::path& folder, const fs::path& root) {
    const fs::path dir = root / "plancher";
    fs::remove_all(dir);
    fs::create_directories(dir);
    copy_to_disk(grown_db(mb, true) / "context.db", dir / "context.db");
    store::Db db = open_plain(dir / "context.db");
    // The base and the link get ids of the store's own length: their ids go
    // into every document row, several indexes and the full-text rows.
    const std::string kb = base::new_uuid_v4();
    const std::string link = base::new_uuid_v4();
    if (auto r = db.execute("INSERT INTO knowledge_bases (id, name, created_at) VALUES (?1, 'Plancher', 'x')", kb); !r)
        must(fail(r.error()));
    if (auto r = db.execute("INSERT INTO context_links (id, knowledge_base_id, link_type, path) "
                            "VALUES (?1, ?2, 'folder', '/')",
                            link, kb);
        !r)
        must(fail(r.error()));
    auto doc = db.prepare(
        "INSERT INTO documents (id, knowledge_base_id, filename, filepath, status, source_type, link_id, "
        "relative_path, source_mtime, source_size, content_hash) "
        "VALUES (?1, ?8, ?2, ?3, 'ready', 'linked', ?9, ?4, ?5, ?6, ?7)");
    auto chunk = db.prepare("INSERT INTO chunks (id, document_id, chunk_index, content) VALUES (?1, ?2, ?3, ?4)");
    auto emb = db.prepare("INSERT INTO embeddings (chunk_id, vector) VALUES (?1, ?2)");
    if (!doc || !chunk || !emb) must(fail("floor statements"));
    const std::vector<float> vector(kDims, 0.125f);
    const std::size_t batch = indexing::BatchLimits{}.max_documents;
    const auto t0 = Clock::now();
    const double c0 = process_cpu_s();
    const std::vector<FloorDocument> docs = floor_documents(folder);
    for (std::size_t i = 0; i < docs.size(); ++i) {
        if (i % batch == 0) must(db.exec("BEGIN IMMEDIATE"));
        const FloorDocument& d = docs[i];
        const std::string id = base::new_uuid_v4();
        doc->reset();
        must(doc->bind_all(id, fs::path(d.relative_path).filename().string(), d.path, d.relative_path, d.mtime, d.size,
                           d.hash, kb, link));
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
    const double wall_s = seconds_between(t0, Clock::now());
    must(db.exec("PRAGMA wal_checkpoint(TRUNCATE)"));
    const FloorRun out{wall_s, process_cpu_s() - c0};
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

double median(std::vector<double> v) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    const std::size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

double load_average() {
    double load[1] = {0};
    return ::getloadavg(load, 1) == 1 ? load[0] : -1;
}

// Rounds of ours and the floor, alternating which goes first: on a shared
// machine the load drifts, and a ratio taken within one round sees both
// sides under about the same load.
int rounds() {
    const char* env = std::getenv("TLX_BENCH_ROUNDS");
    const int n = env ? std::atoi(env) : 3;
    return std::clamp(n, 1, 20);
}

// One sync of `folder` into a fresh copy of the grown sealed database.
struct OursRun {
    double wall_s = 0;
    // The whole process: the sync's thread, the checkpoint thread, the
    // store's writer, and the store's close (close_cpu_s), which copies what
    // the log still holds into the file.
    double cpu_s = 0;
    double close_cpu_s = 0;
    double thread_cpu_s = 0;  // the sync's thread alone
    double resync_s = 0;
    double db_mb_after = 0;
    std::vector<Clock::time_point> calls;  // the embeddings' times
    std::size_t docs = 0;
};

OursRun run_ours(int mb, const fs::path& folder, const fs::path& root, std::size_t expect) {
    const fs::path data = root / "data";
    fs::remove_all(data);
    fs::create_directories(data);
    copy_to_disk(grown_db(mb) / "context.db.enc", data / "context.db.enc");
    OursRun out;
    {
        store::ContextStore store(data, keys());
        const std::string kb = store::insert_knowledge_base(store, "Bench", "", {}).value().id;
        const std::vector<float> vector(kDims, 0.125f);
        out.calls.reserve(kFiles);
        indexing::IndexServices index;
        index.embed = [&](std::string_view) -> Result<std::vector<float>> {
            out.calls.push_back(Clock::now());
            return vector;
        };
        index.describe_image = [](std::string_view) -> Result<indexing::ImageText> { return fail("pas d'image"); };
        index.load_settings = [] { return Result<lib::HostSettings>(bench_settings()); };
        sync::SyncServices services = sync::SyncServices::with_index(index);
        services.data_dir = [data] { return data; };

        const auto t0 = Clock::now();
        const double p0 = process_cpu_s();
        const double c0 = thread_cpu_s();
        auto link = sync::link_and_sync_path(store, folder.string(), kb, "folder", true, services);
        const double c1 = thread_cpu_s();
        const double p1 = process_cpu_s();
        const auto t1 = Clock::now();
        if (!link) must(fail(link.error()));
        out.docs = link->doc_count;
        if (out.docs != expect) must(fail("documents manquants"));
        out.wall_s = seconds_between(t0, t1);
        out.cpu_s = p1 - p0;
        out.thread_cpu_s = c1 - c0;
        if (std::getenv("TLX_BENCH_MARKS")) {
            auto at = [](Clock::time_point t) { return std::chrono::duration<double>(t.time_since_epoch()).count(); };
            std::fprintf(stderr, "marks: sync %.6f,%.6f\n", at(t0), at(t1));
        }
        const std::size_t embedded = out.calls.size();
        const auto r0 = Clock::now();
        must(sync::sync_link(store, link->id, services));
        out.resync_s = seconds_between(r0, Clock::now());
        if (out.calls.size() != embedded) must(fail("une resynchronisation a réindexé"));
        const double q0 = process_cpu_s();
        must(store.close());
        out.close_cpu_s = process_cpu_s() - q0;
        out.cpu_s += out.close_cpu_s;
    }
    out.db_mb_after = db_mb(data);
    fs::remove_all(data);
    return out;
}

struct Rounds {
    std::vector<double> wall_ratio, cpu_ratio, ours_rate, floor_rate, ours_cpu_rate, floor_cpu_rate, thread_share,
        load;
};

// Runs round `r` of both sides, the floor first in even rounds.
template <class Ours>
void run_round(int r, int mb, const fs::path& folder, const fs::path& root, double units, Rounds& out,
               Ours&& ours_run) {
    const double load_before = load_average();
    FloorRun floor;
    OursRun ours;
    if (r % 2 == 0) {
        floor = run_floor(mb, folder, root);
        ours = ours_run();
    } else {
        ours = ours_run();
        floor = run_floor(mb, folder, root);
    }
    const double load = (load_before + load_average()) / 2;
    out.wall_ratio.push_back(floor.wall_s / ours.wall_s);
    out.cpu_ratio.push_back(floor.cpu_s / ours.cpu_s);
    out.ours_rate.push_back(units / ours.wall_s);
    out.floor_rate.push_back(units / floor.wall_s);
    out.ours_cpu_rate.push_back(units / ours.cpu_s);
    out.floor_cpu_rate.push_back(units / floor.cpu_s);
    out.thread_share.push_back(ours.thread_cpu_s / ours.cpu_s);
    out.load.push_back(load);
    std::fprintf(stderr,
                 "%d MB round %d (%s first, load %.1f): ours %.2f s wall %.2f s cpu, floor %.2f s wall %.2f s cpu: "
                 "vs_floor %.2f, cpu_vs_floor %.2f\n",
                 mb, r + 1, r % 2 == 0 ? "floor" : "ours", load, ours.wall_s, ours.cpu_s, floor.wall_s, floor.cpu_s,
                 floor.wall_s / ours.wall_s, floor.cpu_s / ours.cpu_s);
}

void report_rounds(benchmark::State& state, const Rounds& r, const char* unit) {
    const std::string u(unit);
    state.counters["vs_floor"] = median(r.wall_ratio);
    state.counters["cpu_vs_floor"] = median(r.cpu_ratio);
    state.counters[u + "_per_s"] = median(r.ours_rate);
    state.counters["floor_" + u + "_per_s"] = median(r.floor_rate);
    state.counters["cpu_" + u + "_per_s"] = median(r.ours_cpu_rate);
    state.counters["floor_cpu_" + u + "_per_s"] = median(r.floor_cpu_rate);
    state.counters["sync_thread_cpu_share"] = median(r.thread_share);
    state.counters["load1"] = median(r.load);
    state.counters["rounds"] = static_cast<double>(r.load.size());
    state.counters["vs_floor_min"] = *std::min_element(r.wall_ratio.begin(), r.wall_ratio.end());
    state.counters["vs_floor_max"] = *std::max_element(r.wall_ratio.begin(), r.wall_ratio.end());
}

void BM_IngestSmallFiles(benchmark::State& state) {
    const int mb = static_cast<int>(state.range(0));
    (void)grown_db(mb);
    (void)grown_db(mb, true);
    for (auto _ : state) {
        state.PauseTiming();
        const fs::path root = fresh_dir("ingest");
        const fs::path folder = small_files(root);
        Rounds r;
        std::vector<double> first, last, first_batches, last_batches, resync, host_us, cpu_us, mb_after;
        for (int round = 0; round < rounds(); ++round) {
            run_round(round, mb, folder, root, kFiles, r, [&] {
                OursRun o = run_ours(mb, folder, root, kFiles);
                const auto& calls = o.calls;
                first.push_back(1000 / seconds_between(calls[0], calls[1000]));
                last.push_back(1000 / seconds_between(calls[kFiles - 1001], calls[kFiles - 1]));
                // The same over four whole batches, from a batch's first
                // embedding to the next batch's: a window of 1 000 files holds
                // three commits or four depending on where it falls, these
                // always four. The last window is the last four full batches.
                const int batch = static_cast<int>(indexing::BatchLimits{}.max_documents);
                const int kWhole = 4 * batch;
                const int last_start = (kFiles / batch - 4) * batch;
                first_batches.push_back(kWhole / seconds_between(calls[0], calls[kWhole]));
                last_batches.push_back(kWhole / seconds_between(calls[last_start], calls[last_start + kWhole]));
                std::fprintf(stderr, "%d MB, files/s per thousand:", mb);
                for (int k = 0; k < kFiles / 1000; ++k) {
                    const int a = k * 1000, b = std::min(a + 1000, kFiles - 1);
                    std::fprintf(stderr, " %.0f", (b - a) / seconds_between(calls[a], calls[b]));
                }
                std::fprintf(stderr, "\n");
                resync.push_back(kFiles / o.resync_s);
                host_us.push_back(o.wall_s * 1e6 / kFiles);
                cpu_us.push_back(o.cpu_s * 1e6 / kFiles);
                mb_after.push_back(o.db_mb_after);
                return o;
            });
        }
        report_rounds(state, r, "files");
        state.counters["first1000_per_s"] = median(first);
        state.counters["last1000_per_s"] = median(last);
        state.counters["first_batches_per_s"] = median(first_batches);
        state.counters["last_batches_per_s"] = median(last_batches);
        state.counters["resync_files_per_s"] = median(resync);
        state.counters["host_us_per_chunk"] = median(host_us);
        state.counters["cpu_us_per_chunk"] = median(cpu_us);
        state.counters["db_MB_before"] = db_mb(grown_db(mb));
        state.counters["db_MB_after"] = median(mb_after);
        fs::remove_all(root);
        state.ResumeTiming();
    }
}
BENCHMARK(BM_IngestSmallFiles)->Arg(10)->Arg(1024)->Iterations(1)->Unit(benchmark::kSecond);

// 1 000 documents of 20 chunks each, synced into a database grown to the
// argument (MB), beside the floor on the same rows in the same rounds.
void BM_IngestLargeFiles(benchmark::State& state) {
    const int mb = static_cast<int>(state.range(0));
    (void)grown_db(mb);
    (void)grown_db(mb, true);
    for (auto _ : state) {
        state.PauseTiming();
        const fs::path root = fresh_dir("ingest-large");
        const fs::path folder = large_files(root);
        const std::vector<FloorDocument> rows = floor_documents(folder);
        std::size_t chunks = 0;
        for (const auto& d : rows) chunks += d.chunks.size();
        Rounds r;
        std::vector<double> mb_after;
        for (int round = 0; round < rounds(); ++round) {
            run_round(round, mb, folder, root, kLargeFiles, r, [&] {
                OursRun o = run_ours(mb, folder, root, kLargeFiles);
                mb_after.push_back(o.db_mb_after);
                return o;
            });
        }
        report_rounds(state, r, "docs");
        state.counters["db_MB_before"] = db_mb(grown_db(mb));
        state.counters["chunks_per_doc"] = static_cast<double>(chunks) / kLargeFiles;
        state.counters["db_MB_after"] = median(mb_after);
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

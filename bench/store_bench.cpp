// Costs of the context store on its page-sealed database.
//
//   bench_store --benchmark_filter=PageCipher   sealing/opening one 4 KiB page: AES-256-GCM vs XChaCha20-Poly1305
//   bench_store --benchmark_filter=WriteCycle   one small write cycle (a memory fact) at 1 MB, 100 MB, 1 GB
//   bench_store --benchmark_filter=ReadCycle    a read cycle's overhead at the same sizes (counter query_us: the
//                                               query alone, run inside one cycle)
//   bench_store --benchmark_filter=Ingest       1 000 documents x 20 chunks x 768 floats, one cycle each
//   bench_store --benchmark_filter=IdleRss      resident memory after a full scan of the 1 GB database
//   bench_store --benchmark_filter=FullText     full-text query p50 at 100 000 chunks
//   bench_store --benchmark_filter=Delete       200-chunk delete at 100 000 chunks
//
// The sized databases are built once into $TLX_BENCH_CACHE (default
// /var/tmp/tlx-bench-cache) and reused; other data folders go to $TMPDIR.
#include <benchmark/benchmark.h>

#include <sys/wait.h>
#include <unistd.h>

#include <openssl/evp.h>
#include <sodium.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <thread>

#include "bench_cache.hpp"
#include "chunk_corpus.hpp"
#include "context/indexing/document_batch.hpp"
#include "context/store/chunks.hpp"
#include "context/store/context_store.hpp"
#include "context/store/retrieval.hpp"
#include "context/store/schema.hpp"
#include "platform/seal/seal_key.hpp"
#include "support/fixed_seal_key.hpp"

namespace {

using namespace tolvaranix;
using store::ContextStore;
using store::Db;
using store::Statement;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// The pid in the name keeps two processes running at once apart. Whatever already stands at that
// path is wiped, so a second call with the same name in one process empties the first caller's
// folder. Callers remove the folder themselves when done.
fs::path bench_dir(const std::string& name) {
    fs::path dir = fs::temp_directory_path() / ("tlx-bench-" + name + "-" + std::to_string(::getpid()));
    fs::remove_all(dir);
    fs::create_directories(dir);
    return dir;
}

using bench::cache_dir;

// One provider with a constant key serves the whole process. A database reused from the cache was
// sealed by an earlier process, so the key has to be the same from run to run.
std::shared_ptr<platform::SealKeyProvider> keys() {
    static auto provider = std::make_shared<tolvaranix::testing::FixedSealKeyProvider>(std::uint8_t{0x5a});
    return provider;
}

// Ends the whole process on a failed status, unlike SkipWithError, which gives up a single
// benchmark. It suits steps whose failure would make the later figures meaningless.
void must(const Status& s) {
    if (!s) {
        std::fprintf(stderr, "bench setup: %s\n", s.error().c_str());
        std::abort();
    }
}

double ms_since(Clock::time_point t0) { return std::chrono::duration<double, std::milli>(Clock::now() - t0).count(); }

// --- the cipher, on one page ---

void BM_PageCipherAesGcm(benchmark::State& state) {
    // Argument 0 measures sealing and 1 measures opening; the label set at the end shows which one
    // in the report.
    const bool seal = state.range(0) == 0;
    unsigned char key[32] = {1}, nonce[12] = {2}, tag[16] = {}, aad[32] = {3};
    // The payload is 4096 - 48 = 4048 bytes, the part of a page that goes through the cipher. The
    // throughput below still counts 4096 bytes per iteration, so it reads as pages per second
    // times the page size.
    std::vector<unsigned char> in(4096 - 48, 7), out(4096);
    EVP_CIPHER_CTX* enc = EVP_CIPHER_CTX_new();
    EVP_CIPHER_CTX* dec = EVP_CIPHER_CTX_new();
    // Cipher and key are set once per context. The later init calls pass null for both and change
    // the nonce alone, so AES key expansion stays outside the measured loop.
    EVP_EncryptInit_ex(enc, EVP_aes_256_gcm(), nullptr, key, nullptr);
    EVP_DecryptInit_ex(dec, EVP_aes_256_gcm(), nullptr, key, nullptr);
    int len = 0;
    auto do_seal = [&] {
        // GCM must not see the same nonce twice under one key, so each seal draws a new one; the
        // cost of the random bytes is part of the sealing figure.
        randombytes_buf(nonce, sizeof nonce);
        EVP_EncryptInit_ex(enc, nullptr, nullptr, nullptr, nonce);
        // A null output buffer tells OpenSSL that these bytes are additional data: authenticated,
        // not encrypted. They have to go in before the payload.
        EVP_EncryptUpdate(enc, nullptr, &len, aad, sizeof aad);
        EVP_EncryptUpdate(enc, out.data(), &len, in.data(), static_cast<int>(in.size()));
        EVP_EncryptFinal_ex(enc, out.data() + len, &len);
        // The tag exists only once the final call has run, so it is fetched last.
        EVP_CIPHER_CTX_ctrl(enc, EVP_CTRL_GCM_GET_TAG, 16, tag);
    };
    // One seal before the loop gives the opening case a ciphertext, nonce and tag that belong
    // together.
    do_seal();
    for (auto _ : state) {
        if (seal) {
            do_seal();
        } else {
            EVP_DecryptInit_ex(dec, nullptr, nullptr, nullptr, nonce);
            EVP_DecryptUpdate(dec, nullptr, &len, aad, sizeof aad);
            EVP_DecryptUpdate(dec, in.data(), &len, out.data(), static_cast<int>(in.size()));
            // The expected tag has to be in place before the final call, which compares it and
            // returns 1 only on a match. Opening writes the same plaintext back into the input
            // buffer, so repeated iterations work on unchanged data.
            EVP_CIPHER_CTX_ctrl(dec, EVP_CTRL_GCM_SET_TAG, 16, tag);
            if (EVP_DecryptFinal_ex(dec, in.data() + len, &len) != 1) state.SkipWithError("tag");
        }
        benchmark::DoNotOptimize(out.data());
    }
    EVP_CIPHER_CTX_free(enc);
    EVP_CIPHER_CTX_free(dec);
    state.SetBytesProcessed(state.iterations() * 4096);
    state.SetLabel(seal ? "seal" : "open");
}

void BM_PageCipherXChaCha(benchmark::State& state) {
    const bool seal = state.range(0) == 0;
    // A return of 1 means the library was already initialised, which is normal when the function
    // is run again; just a negative value is a failure.
    if (sodium_init() < 0) state.SkipWithError("sodium");
    unsigned char key[32] = {1}, nonce[24] = {2}, tag[16] = {}, aad[32] = {3};
    std::vector<unsigned char> in(4096 - 48, 7), out(4096);
    unsigned long long n = 0;
    // Gives the opening case a valid ciphertext and tag. These one-shot calls take the raw key
    // each time, so key setup is part of every measured operation here, while the AES loop reuses
    // a prepared context.
    crypto_aead_xchacha20poly1305_ietf_encrypt_detached(out.data(), tag, &n, in.data(), in.size(), aad, sizeof aad,
                                                        nullptr, nonce, key);
    for (auto _ : state) {
        if (seal) {
            randombytes_buf(nonce, sizeof nonce);
            crypto_aead_xchacha20poly1305_ietf_encrypt_detached(out.data(), tag, &n, in.data(), in.size(), aad,
                                                                sizeof aad, nullptr, nonce, key);
        } else if (crypto_aead_xchacha20poly1305_ietf_decrypt_detached(in.data(), nullptr, out.data(), in.size(), tag,
                                                                       aad, sizeof aad, nonce, key) != 0) {
            state.SkipWithError("tag");
        }
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(state.iterations() * 4096);
    state.SetLabel(seal ? "seal" : "open");
}

BENCHMARK(BM_PageCipherAesGcm)->Arg(0)->Arg(1);
BENCHMARK(BM_PageCipherXChaCha)->Arg(0)->Arg(1);

// --- sized databases ---

// A sealed database of about `mb` MiB (64 KiB blobs), built once into the
// cache folder in 16 MiB cycles.
fs::path sized_dir(int mb) {
    const fs::path dir = cache_dir("size" + std::to_string(mb));
    // The marker is written last, after the store has closed. A build that was interrupted leaves
    // a folder without it, and that folder is wiped and built again.
    if (fs::exists(dir / "complete")) return dir;
    fs::remove_all(dir);
    fs::create_directories(dir);
    const auto t0 = Clock::now();
    {
        ContextStore store(dir, keys());
        must(store.with_context_db([](Db& db) { return db.exec("CREATE TABLE filler(b BLOB);"); }));
        for (int done = 0; done < mb; done += 16) {
            // 16 blobs of 64 KiB make 1 MiB. For 100 MB the loop runs six cycles of 256 blobs and
            // a last one of min(16, 100 - 96) * 16 = 64; for 1 MB it runs a single cycle of 16.
            const int blobs = std::min(16, mb - done) * 16;
            must(store.with_context_db([&](Db& db) -> Status {
                // The recursive query yields the numbers 1 to the blob count, one inserted row for
                // each. It would yield one row even for a count of 0, but the loop condition keeps
                // the count at 16 or more.
                return db.exec("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " +
                               std::to_string(blobs) + ") INSERT INTO filler SELECT randomblob(65536) FROM n;");
            }));
        }
    }
    std::ofstream(dir / "complete") << "ok\n";
    std::fprintf(stderr, "built %d MB in %.1f s\n", mb, ms_since(t0) / 1000);
    return dir;
}

// A sized database held open for the rest of the process, so that benchmark loops measure cycles
// and not the opening of a store.
struct Sized {
    fs::path dir;
    std::unique_ptr<ContextStore> store;
    // File size in MiB when the store was opened; rows written afterwards do not change it.
    double mb = 0;
};

Sized& sized(int mb) {
    // The library may call a benchmark function several times while it settles on an iteration
    // count. The static map lets those calls, and the read and write benchmarks of one size, share
    // one open store.
    static std::map<int, std::unique_ptr<Sized>> open;
    // A size not seen before gets a null entry here, which the next lines fill. Entries are not
    // erased, so the returned reference stays valid until the process exits.
    auto& s = open[mb];
    if (!s) {
        s = std::make_unique<Sized>();
        s->dir = sized_dir(mb);
        s->store = std::make_unique<ContextStore>(s->dir, keys());
        s->mb = static_cast<double>(fs::file_size(s->dir / "context.db.enc")) / (1 << 20);
    }
    return *s;
}

// The builder of the sized databases puts no rows in this table, so the query costs about the same
// at each size and what varies is the cycle around it.
Result<std::int64_t> small_query(Db& db) {
    return db.query_row("SELECT COUNT(*) FROM knowledge_bases", [](const Statement& r) { return r.get_int64(0); });
}

void BM_ReadCycle(benchmark::State& state) {
    Sized& s = sized(static_cast<int>(state.range(0)));
    must(s.store->with_context_db_read([](Db& db) -> Status { return small_query(db) ? Status{} : fail("query"); }));
    // The first cycle of the process made the log's files, which moved the
    // folder's time: cycles look at the folder's files until that time is
    // older than the file system's timestamp step. The figure is the steady one.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    must(s.store->with_context_db_read([](Db& db) -> Status { return small_query(db) ? Status{} : fail("query"); }));
    // The query alone, inside one cycle: what the cycle adds is the rest.
    double query_us = 0;
    // All 1000 queries share one cycle, so entering and leaving it is paid once, outside the timed
    // part.
    must(s.store->with_context_db_read([&](Db& db) -> Status {
        const auto t0 = Clock::now();
        for (int i = 0; i < 1000; ++i) benchmark::DoNotOptimize(small_query(db));
        query_us = ms_since(t0);  // 1000 queries: ms total = µs each
        return {};
    }));
    for (auto _ : state) {
        auto r = s.store->with_context_db_read(small_query);
        benchmark::DoNotOptimize(r);
    }
    state.counters["db_MB"] = s.mb;
    // The benchmark reports its time in microseconds as well, so the two subtract directly: 30 µs
    // per iteration with a query_us of 4 leaves 26 µs for the cycle.
    state.counters["query_us"] = query_us;
}

void BM_WriteCycle(benchmark::State& state) {
    Sized& s = sized(static_cast<int>(state.range(0)));
    // Static because the function may be called again for the same database: a counter starting
    // over at 0 would produce ids that are already there.
    static std::int64_t i = 0;
    for (auto _ : state) {
        auto r = s.store->with_context_db([&](Db& db) -> Status {
            // The third parameter fills both time columns. The id joins the pid and the counter,
            // so rows left in the cached database by a process with another pid do not clash.
            auto n = db.execute("INSERT INTO user_memory (id, content, created_at, updated_at) VALUES (?1, ?2, ?3, ?3)",
                                "fact-" + std::to_string(::getpid()) + "-" + std::to_string(i++),
                                "L'utilisateur préfère les réponses courtes.", "2026-12-15T08:00:00+00:00");
            return n ? Status{} : fail(n.error());
        });
        if (!r) state.SkipWithError(r.error().c_str());
    }
    state.counters["db_MB"] = s.mb;
}

BENCHMARK(BM_ReadCycle)->Arg(1)->Arg(100)->Arg(1024)->Unit(benchmark::kMicrosecond);
// Benchmarks run in registration order by default, so at each size the reads are measured before
// this process adds its own rows.
BENCHMARK(BM_WriteCycle)->Arg(1)->Arg(100)->Arg(1024)->Unit(benchmark::kMillisecond)->MinTime(2.0);

// --- ingestion ---

void BM_IngestDocuments(benchmark::State& state) {
    for (auto _ : state) {
        const fs::path dir = bench_dir("ingest");
        ContextStore store(dir, keys());
        must(store.with_context_db([](Db& db) -> Status {
            // The parent documents are inserted in one cycle before the clock starts, so the timed
            // part covers chunks and vectors alone. The loop condition also stops at once if the
            // base could not be inserted.
            auto s = db.exec("INSERT INTO knowledge_bases (id, name, created_at) VALUES ('kb', 'Base', 'x')");
            for (int d = 0; s && d < 1000; ++d) {
                auto r = db.execute("INSERT INTO documents (id, knowledge_base_id, filename, filepath) "
                                    "VALUES (?1, 'kb', ?2, ?2)",
                                    "d" + std::to_string(d), "f" + std::to_string(d) + ".md");
                if (!r) return fail(r.error());
            }
            return s;
        }));
        // A fixed seed gives every run the same words and vectors, which keeps runs comparable.
        std::mt19937 rng(3);
        std::normal_distribution<float> val;
        std::uniform_int_distribution<int> word(0, 4999);
        std::vector<double> per_doc_ms;
        const auto t0 = Clock::now();
        for (int d = 0; d < 1000; ++d) {
            const std::string id = "d" + std::to_string(d);
            std::vector<store::ChunkWrite> chunks;
            for (std::uint32_t c = 0; c < 20; ++c) {
                store::ChunkWrite w;
                w.index = c;
                for (int k = 0; k < 120; ++k) w.content += "mot" + std::to_string(word(rng)) + " ";
                // 768 floats are 3072 bytes, so the 20 vectors of one document come to 61 440
                // bytes beside their text.
                w.vector.emplace(768);
                for (auto& x : *w.vector) x = val(rng);
                chunks.push_back(std::move(w));
            }
            // This clock starts after the document's text and vectors are generated, while t0
            // covers generation too. The first100 and last100 rates therefore count writing alone,
            // and docs_per_s is the lower, overall rate.
            const auto t1 = Clock::now();
            // As indexing writes one document: a content write of its own batch.
            indexing::DocumentBatch batch(store, indexing::BatchLimits{1, std::chrono::milliseconds(0)});
            Status written;
            // Both callbacks capture by reference, so id, chunks and written have to outlive the
            // flush below.
            batch.add_content(
                [&](Db&, std::vector<store::AuditEntryWrite>&) -> Status {
                    batch.defer_content(id, chunks);
                    return {};
                },
                [&](const Status& s) { written = s; });
            // A failed flush replaces whatever the callback stored, so a failure of the cycle
            // itself is reported too.
            if (auto cycle = batch.flush(); !cycle) written = cycle;
            per_doc_ms.push_back(ms_since(t1));
            if (!written) {
                state.SkipWithError(written.error().c_str());
                break;
            }
        }
        const double total_s = ms_since(t0) / 1000;
        // Rate over a window of 100 documents: 500 ms in total gives 100 * 1000 / 500 = 200 per
        // second. A window with no samples gives 0. Comparing the first and last windows shows
        // whether writes slow down as the database grows.
        auto rate = [&](std::size_t from) {
            double ms = 0;
            for (std::size_t i = from; i < from + 100 && i < per_doc_ms.size(); ++i) ms += per_doc_ms[i];
            return ms > 0 ? 100 * 1000 / ms : 0;
        };
        state.counters["docs_per_s"] = static_cast<double>(per_doc_ms.size()) / total_s;
        state.counters["first100_per_s"] = rate(0);
        state.counters["last100_per_s"] = rate(900);
        state.counters["db_MB"] = static_cast<double>(fs::file_size(dir / "context.db.enc")) / (1 << 20);
        fs::remove_all(dir);
    }
}
BENCHMARK(BM_IngestDocuments)->Iterations(1)->Unit(benchmark::kSecond);

// --- memory ---

double rss_mb() {
    std::ifstream in("/proc/self/statm");
    // Both start at 0, so the function returns 0 where the file cannot be read. The first field is
    // the total size, read just to reach the resident count behind it.
    long pages = 0, resident = 0;
    in >> pages >> resident;
    // The kernel counts in pages: 25 600 pages of 4096 bytes are 100 MiB.
    return static_cast<double>(resident) * static_cast<double>(::sysconf(_SC_PAGESIZE)) / (1 << 20);
}

// Runs `measure(out)` in a child process, where the memory figures start
// from a fresh process; the figures it wrote, or none when it failed (it
// leaves with _exit on a failure of its own).
template <std::size_t N, class F>
std::optional<std::array<double, N>> measured_in_child(F&& measure) {
    int fds[2];
    if (::pipe(fds) != 0) return std::nullopt;
    // The child starts with a copy of this process's memory, so the captured paths are usable
    // there; what it computes comes back through the pipe alone.
    const pid_t pid = ::fork();
    if (pid == 0) {
        std::array<double, N> out{};
        measure(out);
        // A few doubles fit in the pipe's buffer, so the write does not wait for the reader.
        // Leaving with _exit skips static destructors and the stdio buffers copied from the
        // parent.
        if (::write(fds[1], out.data(), sizeof out) != sizeof out) ::_exit(4);
        ::_exit(0);
    }
    ::close(fds[1]);
    std::array<double, N> got{};
    // The parent has closed its own write end by now. If the child ends without writing, the read
    // returns 0 instead of blocking, and a short read counts as failure. A failed fork skips the
    // read and the wait.
    const bool ok = pid > 0 && ::read(fds[0], got.data(), sizeof got) == sizeof got;
    ::close(fds[0]);
    int status = 0;
    // Reaps the child so that it does not stay a zombie. The exit status is not examined: the byte
    // count has already decided.
    if (pid > 0) ::waitpid(pid, &status, 0);
    if (!ok) return std::nullopt;
    return got;
}

// In a child process: resident memory before anything, after a full scan of
// the 1 GB database (every page through the bounded cache), and after the
// store is closed.
void BM_IdleRss(benchmark::State& state) {
    // Built or found before the fork, so the child's figures do not include the construction of
    // the database.
    const fs::path dir = sized_dir(1024);
    for (auto _ : state) {
        const auto got = measured_in_child<4>([&](std::array<double, 4>& out) {
            // Slots: 0 before the store opens, 1 after the scan with the store still open, 2 after
            // it closes, 3 the scan time in ms. The inner block is what closes the store between
            // slots 1 and 2.
            out[0] = rss_mb();
            {
                ContextStore store(dir, keys());
                const auto t0 = Clock::now();
                auto n = store.with_context_db_read([](Db& db) {
                    return db.query_row("SELECT sum(length(b)) FROM filler",
                                        [](const Statement& r) { return r.get_int64(0); });
                });
                out[3] = ms_since(t0);
                // Ending here leaves the pipe empty, which the parent reports as a failed child.
                if (!n) ::_exit(2);
                out[1] = rss_mb();
            }
            out[2] = rss_mb();
        });
        if (!got) {
            state.SkipWithError("child failed");
            break;
        }
        state.counters["rss_before_MB"] = (*got)[0];
        state.counters["rss_after_scan_MB"] = (*got)[1];
        state.counters["rss_closed_MB"] = (*got)[2];
        state.counters["scan_ms"] = (*got)[3];
    }
}
BENCHMARK(BM_IdleRss)->Iterations(1)->Unit(benchmark::kMillisecond);

// A read cycle that sorts a 120 MB table (1 200 000 rows of 100 bytes, by a
// key taken from the middle of each row: many small records), in a child process: resident memory
// before the cycle (store open, one small cycle run), right after it, and
// the difference; the target is +40 MB at most.
fs::path sort_dir() {
    const fs::path dir = cache_dir("store-sort-120mb-rows");
    if (fs::exists(dir / "complete")) return dir;
    fs::remove_all(dir);
    fs::create_directories(dir);
    {
        ContextStore store(dir, keys());
        auto made = store.with_context_db([](Db& db) {
            // 1 200 000 blobs of 100 bytes are 120 000 000 bytes, the total the sorting benchmark
            // checks for.
            return db.exec("CREATE TABLE big (k INTEGER PRIMARY KEY, v BLOB NOT NULL);"
                           "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 1200000)"
                           " INSERT INTO big (k, v) SELECT i, randomblob(100) FROM n;");
        });
        if (!made) std::abort();
    }
    std::ofstream(dir / "complete") << "ok\n";
    return dir;
}

void BM_RssAfterLargeSort(benchmark::State& state) {
    const fs::path dir = sort_dir();
    for (auto _ : state) {
        const auto got = measured_in_child<3>([&](std::array<double, 3>& out) {
            ContextStore store(dir, keys());
            // Opening the store and running a first cycle have memory costs of their own. Paying
            // them before the baseline is read keeps them out of the growth figure.
            auto small = store.with_context_db_read([](Db& db) {
                return db.query_row("SELECT count(*) FROM big", [](const Statement& r) { return r.get_int64(0); });
            });
            if (!small) ::_exit(2);
            out[0] = rss_mb();
            const auto t0 = Clock::now();
            auto sorted = store.with_context_db_read([](Db& db) -> Result<std::int64_t> {
                // The key is an expression over the blob, bytes 50 to 57 counted from 1, and the
                // table has no index on it, so SQLite has to sort. Selecting v makes the blobs
                // part of the result to be ordered.
                auto st = db.prepare("SELECT k, v FROM big ORDER BY substr(v, 50, 8)");
                if (!st) return fail(st.error());
                std::int64_t bytes = 0;
                for (;;) {
                    auto more = st->step();
                    if (!more) return fail(more.error());
                    if (!*more) return bytes;
                    // Adds up the size of each returned blob, so the total shows whether every row
                    // came back.
                    bytes += static_cast<std::int64_t>(st->get_blob_view(1)->size());
                }
            });
            out[2] = ms_since(t0);
            // Fewer or shorter rows than were built would make the memory figure meaningless, so a
            // wrong total fails the child just as an error does.
            if (!sorted || *sorted != 1200000 * 100) ::_exit(3);
            out[1] = rss_mb();
        });
        if (!got) {
            state.SkipWithError("child failed");
            break;
        }
        state.counters["rss_before_MB"] = (*got)[0];
        state.counters["rss_after_sort_MB"] = (*got)[1];
        state.counters["rss_growth_MB"] = (*got)[1] - (*got)[0];
        state.counters["sort_ms"] = (*got)[2];
    }
}
BENCHMARK(BM_RssAfterLargeSort)->Iterations(1)->Unit(benchmark::kMillisecond);

// --- full text ---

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

// 100 000 chunks of 40 words from a 5 000-word vocabulary in 100 documents,
// as the retrieval benchmark builds them.
fs::path fulltext_dir() {
    const fs::path dir = cache_dir("fulltext100k");
    if (fs::exists(dir / "complete")) return dir;
    fs::remove_all(dir);
    {
        ContextStore store(dir, keys());
        must(store.with_context_db([](Db& db) { return tolvaranix::bench::fill_chunk_corpus(db, 100000, 0); }));
    }
    std::ofstream(dir / "complete") << "ok\n";
    return dir;
}

void BM_FullTextQueryP50(benchmark::State& state) {
    const fs::path dir = fulltext_dir();
    ContextStore store(dir, keys());
    const std::vector<std::string> bases{"kb"};
    // The library reports a mean, so the samples are kept here to derive percentiles.
    std::vector<double> ms;
    for (auto _ : state) {
        const auto t0 = Clock::now();
        // One sample covers two searches, a two-word candidate query and a one-word chunk search,
        // so the percentiles describe the pair.
        auto hits = store::rag_fts_candidates(store, bases, "mot42 mot77", 8, {}, {});
        auto texts = store::search_chunks_fts(store, bases, "mot1234", 8);
        ms.push_back(ms_since(t0));
        if (!hits || !texts) state.SkipWithError("query failed");
        benchmark::DoNotOptimize(hits);
    }
    std::sort(ms.begin(), ms.end());
    if (!ms.empty()) {
        // Taken by index from the sorted samples: with 200 of them the median is entry 100 and the
        // 95th percentile entry 190. Both indexes stay below the size, even with a single sample.
        state.counters["p50_ms"] = ms[ms.size() / 2];
        state.counters["p95_ms"] = ms[ms.size() * 95 / 100];
    }
}
BENCHMARK(BM_FullTextQueryP50)->Unit(benchmark::kMillisecond)->MinTime(2.0);

// --- deletes under the full-text triggers ---

// The triggers of the earlier form, which find full-text rows by chunk_id.
constexpr const char* scanning_triggers = R"sql(
DROP TRIGGER chunks_fts_ad;
CREATE TRIGGER chunks_fts_ad AFTER DELETE ON chunks BEGIN
DELETE FROM chunks_fts WHERE chunk_id = OLD.id;
END;
)sql";

void BM_DeleteDocumentIndexed(benchmark::State& state) {
    // A folder of its own instead of the cache, because the benchmark uses up the documents it
    // deletes.
    const fs::path dir = bench_dir("delete");
    ContextStore s(dir, keys());
    must(s.with_context_db([](Db& db) { return db.exec(corpus); }));
    // Each iteration deletes the next document, starting at doc0. The corpus holds 500, so the
    // fixed iteration count has to stay within that.
    int doc = 0;
    for (auto _ : state) {
        double seconds = 0;
        must(s.with_context_db([&](Db& db) -> Status {
            // The clock runs inside the cycle and covers the DELETE statement with its triggers;
            // entering the cycle and committing it are left out.
            const auto t0 = Clock::now();
            auto n = db.execute("DELETE FROM documents WHERE id = ?1", "doc" + std::to_string(doc++));
            seconds = std::chrono::duration<double>(Clock::now() - t0).count();
            if (!n) return fail(n.error());
            return *n == 1 ? Status{} : fail("document absent");
        }));
        state.SetIterationTime(seconds);
    }
    fs::remove_all(dir);
}

// The same deletes on an in-memory database with the schema but no store around it. As in the
// indexed case, just the statement is timed.
void BM_DeleteDocumentScanning(benchmark::State& state) {
    auto db = Db::open_memory();
    // A failed open is turned into a failed status, so must aborts before the database is
    // dereferenced below.
    must(db ? store::init_context_schema(*db) : fail(db.error()));
    must(db->exec(corpus));
    // Comes after the schema, since it drops a trigger the schema has to have created, and before
    // the first timed delete.
    must(db->exec(scanning_triggers));
    int doc = 0;
    for (auto _ : state) {
        const auto t0 = Clock::now();
        auto n = db->execute("DELETE FROM documents WHERE id = ?1", "doc" + std::to_string(doc++));
        state.SetIterationTime(std::chrono::duration<double>(Clock::now() - t0).count());
        if (!n || *n != 1) state.SkipWithError("delete failed");
    }
}

BENCHMARK(BM_DeleteDocumentIndexed)->UseManualTime()->Iterations(50)->Unit(benchmark::kMillisecond);
// The trigger fires for each of a document's 200 chunks and searches the full-text rows by
// chunk_id. At 100 000 rows that is about 20 million row visits per delete, so two iterations
// already take a while.
BENCHMARK(BM_DeleteDocumentScanning)->UseManualTime()->Iterations(2)->Unit(benchmark::kMillisecond);

}  // namespace

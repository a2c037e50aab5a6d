// Vector retrieval over the realistic corpus (100 000 and 300 000 chunks, 768
// floats, chunk ids shaped like the product's UUIDs so the id indexes are in
// random order): the first question in a new process, the first question after
// one document is added, and the bytes the held matrix costs beside the floats'.
//
//   BM_FirstQuestionInNewProcess/rows  each iteration starts this program again
//     (fork and exec) to ask one question of a new store and cache, in turn
//     with a new process reading every vector of a plain SQLite twin (the same
//     rows, no seal) with one statement; both cold (every file of the side
//     about to run synced and dropped from the page cache, as after a reboot)
//     and then warm (the page cache as the run before left it). Time: the
//     question's process, start to exit, warm; counters: the medians of both
//     sides warm (question_ms, plain_read_ms) and cold (cold_*), each ratio
//     with its min and max over the iterations, the time inside the process,
//     and the share of the files' pages
//     still cached after the drops (cold_resident_pct, 0 when the drop held).
//   BM_FirstQuestionAfterAddingOneDocument/rows  one document of 20 chunks
//     added by a write cycle, then the question, on a held matrix.
// Anchor of the same run: one memcpy pass over the float bytes.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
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
#include "support/fixed_seal_key.hpp"
#include "support/vector_ranking.hpp"

namespace {

using namespace tolvaranix;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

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

std::shared_ptr<platform::SealKeyProvider> keys() { return std::make_shared<tolvaranix::testing::FixedSealKeyProvider>(0x5A); }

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

fs::path corpus_dir(std::size_t rows) {
    const fs::path d = bench::cache_dir(rows == 100000 ? "vector-scale-v1" : "vector-scale-" + std::to_string(rows));
    {
        if (fs::exists(d / "complete")) return d;
        fs::remove_all(d);
        fs::create_directories(d);
        const auto& corpus = bench::realistic_corpus(rows);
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
    }
}

// The same rows (rowid, chunk id, vector) in a plain SQLite file.
fs::path plain_twin(std::size_t rows) {
    const fs::path dir = bench::cache_dir("vector-scale-plain-" + std::to_string(rows));
    const fs::path file = dir / "plain.db";
    if (fs::exists(dir / "complete")) return file;
    fs::remove_all(dir);
    fs::create_directories(dir);
    auto plain = store::Db::open(file);
    if (!plain) std::abort();
    if (!plain->exec("CREATE TABLE embeddings (chunk_id TEXT PRIMARY KEY, vector BLOB NOT NULL); BEGIN;")) std::abort();
    auto ins = plain->prepare("INSERT INTO embeddings (rowid, chunk_id, vector) VALUES (?1, ?2, ?3)");
    if (!ins) std::abort();
    store::ContextStore s(corpus_dir(rows), keys());
    auto copied = s.with_context_db_read([&](store::Db& db) -> Status {
        auto st = db.prepare("SELECT rowid, chunk_id, vector FROM embeddings");
        if (!st) return fail(st.error());
        for (;;) {
            auto more = st->step();
            if (!more) return fail(more.error());
            if (!*more) return {};
            ins->reset();
            if (auto b = ins->bind_all(*st->get_int64(0), *st->get_text_view(1), *st->get_blob_view(2)); !b) return b;
            if (auto r = ins->execute(); !r) return fail(r.error());
        }
    });
    if (!copied || !plain->exec("COMMIT")) std::abort();
    std::ofstream(dir / "complete") << "ok\n";
    return file;
}

std::vector<float> query_vector() {
    std::vector<float> q(kDims);
    bench::corpus_vector(987654321, q, 11);
    return q;
}

double memcpy_ms(std::size_t rows) {
    {
        std::vector<float> a(rows * kDims, 1.0f), b(rows * kDims);
        std::memcpy(b.data(), a.data(), a.size() * sizeof(float));  // touch the pages first
        const auto t0 = Clock::now();
        std::memcpy(b.data(), a.data(), a.size() * sizeof(float));
        benchmark::DoNotOptimize(b.data());
        return ms_since(t0);
    }
}

// What a driver process reports through its pipe.
struct DriverReport {
    double inside_ms = 0;  // from the driver's first statement to its answer
};

// In a process this program started as a driver (TLX_VS_DRIVER set): one
// question of a new store and cache ("question:<data dir>"), or every vector
// of the plain twin read with one statement ("plain:<file>"); the report goes
// to the descriptor in TLX_VS_OUT, then the process ends.
[[noreturn]] void run_driver(const std::string& what, int out_fd) {
    DriverReport report;
    const auto t0 = Clock::now();
    int code = 0;
    if (what.rfind("question:", 0) == 0) {
        const fs::path dir = what.substr(9);
        store::ContextStore s(dir, keys());
        store::VectorMatrixCache cache;
        const std::vector<std::string> bases{"kb"};
        auto hits = tolvaranix::testing::rank_vectors(s, bases, query_vector(), 10, {}, {}, cache);
        report.inside_ms = ms_since(t0);
        if (!hits || hits->size() != 10) code = 2;
        // Whatever the next process should find is written before this one ends.
        s.run_idle_writes();
    } else if (what.rfind("plain:", 0) == 0) {
        auto db = store::Db::open(what.substr(6));
        std::size_t bytes = 0;
        if (!db) code = 2;
        auto st = db ? db->prepare("SELECT chunk_id, vector FROM embeddings") : Result<store::Statement>(fail("x"));
        while (st && st->step().value_or(false)) bytes += st->get_blob_view(1)->size();
        benchmark::DoNotOptimize(bytes);
        report.inside_ms = ms_since(t0);
    }
    if (::write(out_fd, &report, sizeof report) != sizeof report) code = 3;
    std::fflush(nullptr);
    ::_exit(code);
}

const bool driver_checked = [] {
    if (const char* what = std::getenv("TLX_VS_DRIVER")) {
        const char* fd = std::getenv("TLX_VS_OUT");
        run_driver(what, fd ? std::atoi(fd) : 1);
    }
    return true;
}();

// Runs a driver process; its wall time from fork to exit, and its report.
std::optional<std::pair<double, DriverReport>> run_process(const std::string& what) {
    int fds[2];
    if (::pipe(fds) != 0) return std::nullopt;
    const auto t0 = Clock::now();
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::close(fds[0]);
        ::setenv("TLX_VS_DRIVER", what.c_str(), 1);
        ::setenv("TLX_VS_OUT", std::to_string(fds[1]).c_str(), 1);
        char name[] = "bench_vector_scale";
        char* argv[] = {name, nullptr};
        ::execv("/proc/self/exe", argv);
        ::_exit(127);
    }
    ::close(fds[1]);
    DriverReport report;
    const bool got = ::read(fds[0], &report, sizeof report) == sizeof report;
    ::close(fds[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    const double wall = ms_since(t0);
    if (!got || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
    return std::pair{wall, report};
}

double median(std::vector<double> v) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// Every regular file of `path` (a folder, or a file and its -wal and -shm).
std::vector<fs::path> files_of(const fs::path& path) {
    std::vector<fs::path> out;
    std::error_code ec;
    if (fs::is_directory(path, ec)) {
        for (const auto& e : fs::recursive_directory_iterator(path, ec))
            if (e.is_regular_file(ec)) out.push_back(e.path());
        return out;
    }
    for (const char* suffix : {"", "-wal", "-shm"})
        if (fs::path f = path.string() + suffix; fs::is_regular_file(f, ec)) out.push_back(f);
    return out;
}

// Writes out and drops from the page cache every page of those files, as a
// reboot leaves them; works without privileges, on any file system.
void evict(const fs::path& path) {
    for (const auto& f : files_of(path)) {
        const int fd = ::open(f.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) continue;
        ::fdatasync(fd);
        ::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
        ::close(fd);
    }
}

// The share (%) of those files' pages in the page cache.
double resident_pct(const fs::path& path) {
    const std::size_t page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
    std::size_t pages = 0, resident = 0;
    for (const auto& f : files_of(path)) {
        const int fd = ::open(f.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) continue;
        struct stat st {};
        if (::fstat(fd, &st) == 0 && st.st_size > 0) {
            const auto size = static_cast<std::size_t>(st.st_size);
            void* map = ::mmap(nullptr, size, PROT_READ, MAP_SHARED, fd, 0);
            if (map != MAP_FAILED) {
                std::vector<unsigned char> in((size + page - 1) / page);
                if (::mincore(map, size, in.data()) == 0) {
                    pages += in.size();
                    for (unsigned char c : in) resident += c & 1;
                }
                ::munmap(map, size);
            }
        }
        ::close(fd);
    }
    return pages ? 100.0 * static_cast<double>(resident) / static_cast<double>(pages) : 0;
}

void BM_FirstQuestionInNewProcess(benchmark::State& state) {
    const auto rows = static_cast<std::size_t>(state.range(0));
    const fs::path dir = corpus_dir(rows);
    const fs::path twin = plain_twin(rows);
    // The run before this one: whatever it leaves on disk and in the page cache.
    if (!run_process("question:" + dir.string()) || !run_process("plain:" + twin.string())) {
        state.SkipWithError("driver failed");
        return;
    }
    std::vector<double> question, plain, inside, ratio, cold_question, cold_plain, cold_ratio;
    double still_cached = 0;
    for (auto _ : state) {
        // Cold, each side's files dropped just before its process starts.
        evict(twin);
        still_cached = std::max(still_cached, resident_pct(twin));
        auto cp = run_process("plain:" + twin.string());
        evict(dir);
        still_cached = std::max(still_cached, resident_pct(dir));
        auto cq = run_process("question:" + dir.string());
        // Warm: what the runs before left in the page cache.
        auto p = run_process("plain:" + twin.string());
        auto q = run_process("question:" + dir.string());
        if (!p || !q || !cp || !cq) {
            state.SkipWithError("driver failed");
            break;
        }
        plain.push_back(p->first);
        question.push_back(q->first);
        ratio.push_back(q->first / std::max(p->first, 1e-9));
        cold_plain.push_back(cp->first);
        cold_question.push_back(cq->first);
        cold_ratio.push_back(cq->first / std::max(cp->first, 1e-9));
        inside.push_back(q->second.inside_ms);
        state.SetIterationTime(q->first / 1000);
    }
    if (question.empty()) return;
    state.counters["question_ms"] = median(question);
    state.counters["plain_read_ms"] = median(plain);
    state.counters["question_vs_plain"] = median(ratio);
    state.counters["question_vs_plain_min"] = *std::min_element(ratio.begin(), ratio.end());
    state.counters["question_vs_plain_max"] = *std::max_element(ratio.begin(), ratio.end());
    state.counters["cold_question_ms"] = median(cold_question);
    state.counters["cold_plain_read_ms"] = median(cold_plain);
    state.counters["cold_question_vs_plain"] = median(cold_ratio);
    state.counters["cold_question_vs_plain_min"] = *std::min_element(cold_ratio.begin(), cold_ratio.end());
    state.counters["cold_question_vs_plain_max"] = *std::max_element(cold_ratio.begin(), cold_ratio.end());
    state.counters["cold_resident_pct"] = still_cached;
    state.counters["inside_ms"] = median(inside);
    state.counters["memcpy_ms"] = memcpy_ms(rows);
    double load[1] = {0};
    state.counters["load1"] = ::getloadavg(load, 1) == 1 ? load[0] : -1;
}
BENCHMARK(BM_FirstQuestionInNewProcess)
    ->Arg(100000)
    ->Arg(300000)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(5);

// One document of 20 chunks added by a write cycle, then the question.
void BM_FirstQuestionAfterAddingOneDocument(benchmark::State& state) {
    const auto rows = static_cast<std::size_t>(state.range(0));
    const fs::path dir = corpus_dir(rows);
    const auto& corpus = bench::realistic_corpus(rows);
    store::ContextStore s(dir, keys());
    store::VectorMatrixCache cache;
    const std::vector<std::string> bases{"kb"};
    const auto q = query_vector();
    if (auto first = tolvaranix::testing::rank_vectors(s, bases, q, 10, {}, {}, cache); !first) {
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
        auto hits = tolvaranix::testing::rank_vectors(s, bases, q, 10, {}, {}, cache);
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
    state.counters["memcpy_ms"] = memcpy_ms(rows);
}
BENCHMARK(BM_FirstQuestionAfterAddingOneDocument)->Arg(100000)->Arg(300000)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace

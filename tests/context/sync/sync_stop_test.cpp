// The quit's stop of a link sync in the middle of a large file: files of 20
// chunks each, embedded by the fake model server at 100 ms a vector through
// the real client, as a CPU-only server does. The stop is process-wide for
// good, so the stopped sync runs in a child process on a store in a temp
// folder; the parent then reads what it left, recovers as a start does and
// syncs again.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "base/nlohmann_json.hpp"
#include "context/ingest/chunking.hpp"
#include "context/store/context_store.hpp"
#include "context/store/knowledge_bases.hpp"
#include "context/store/links.hpp"
#include "context/store/sqlite.hpp"
#include "context/sync/interrupted_work.hpp"
#include "context/sync/link_sync.hpp"
#include "lib/settings.hpp"
#include "ollama/runtime.hpp"
#include "support/fake_model_server.hpp"
#include "support/fixed_seal_key.hpp"
#include "support/rerun_in_child.hpp"
#include "support/temp_dir.hpp"

namespace tolvaranix::sync {
// Named: the folder's tests may be built as one unit.
namespace stop_test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using tolvaranix::testing::FakeModelServer;
using tolvaranix::testing::HttpReply;
using tolvaranix::testing::HttpRequest;

constexpr std::size_t kChunksPerFile = 20;
constexpr auto kEmbeddingTime = 100ms;
// What the stop may still cost: the embedding under way and one commit.
// Carrying on to the end of the file costs 18 more embeddings (1.8 s).
constexpr auto kStopBound = 500ms;

struct StopCase {
    const char* name;
    // b.txt was indexed whole before, then changed: the sync re-indexes it
    // and passes a.txt over.
    bool b_indexed_before;
    // The stop comes while this embedding request (from 1) is under way:
    // the second of the file under way.
    std::size_t stop_at;
};

const StopCase kCases[] = {
    {"un nouveau fichier en cours d'indexation", false, kChunksPerFile + 2},
    {"un fichier déjà indexé, modifié, en cours de réindexation", true, 2},
};

// About 28 000 bytes: 20 chunks of the default 400 tokens (windows of 1 600
// bytes, 1 440 apart).
std::string large_text(const std::string& word) {
    std::string text;
    for (int i = 0; text.size() < 28000; ++i) text += fmt::format("{}{} ", word, i);
    return text;
}

std::shared_ptr<tolvaranix::testing::FixedSealKeyProvider> seal_key() {
    return std::make_shared<tolvaranix::testing::FixedSealKeyProvider>(std::uint8_t{0x42});
}

// The fake model server, its vectors held `delay` each; `on_request` hears
// each request's number (from 1) as it comes.
struct Embedder {
    explicit Embedder(std::chrono::milliseconds delay, std::function<void(std::size_t)> on_request = {}) {
        server.http().route("POST", "/api/embeddings", [this, delay, on_request](const HttpRequest&) {
            const std::size_t n = ++requests;
            if (on_request) on_request(n);
            HttpReply r = HttpReply::json(R"({"embedding":[0.25,-0.5,1.0]})");
            r.delay = delay;
            return r;
        });
        ollama::Environment env;
        env.base_url = server.url();
        env.candidates = [] { return std::vector<fs::path>{}; };
        env.is_paired = [] { return false; };
        env.emit_host_status = [] {};
        runtime = std::make_unique<ollama::OllamaRuntime>(env);
        runtime->cache_ollama_status({.installed = true, .running = true, .models = {"nomic-embed-text"}});
    }

    SyncServices services(const fs::path& data_dir) {
        SyncServices s = SyncServices::with_index(indexing::IndexServices::for_runtime(*runtime));
        s.index.load_settings = [] { return Result<lib::HostSettings>(lib::default_host_settings()); };
        s.data_dir = [data_dir] { return data_dir; };
        // A long file shows "indexing" soon: the stop must set that back too.
        s.batch.max_delay = 50ms;
        return s;
    }

    std::atomic<std::size_t> requests{0};
    FakeModelServer server;
    std::unique_ptr<ollama::OllamaRuntime> runtime;
};

template <class T>
T read_one(store::ContextStore& st, const std::string& sql, T fallback) {
    auto v = st.with_context_db_read([&](store::Db& db) {
        return db.query_row(sql, [](const store::Statement& r) -> Result<T> {
            if constexpr (std::is_same_v<T, std::int64_t>) return r.get_int64(0);
            else return r.get_text(0);
        });
    });
    EXPECT_TRUE(v) << sql << " : " << v.error();
    return v ? *v : fallback;
}

std::int64_t count(store::ContextStore& st, const std::string& from_where) {
    return read_one<std::int64_t>(st, "SELECT COUNT(*) " + from_where, -1);
}

// A stamp's time, or "aucune" for one stored without it (within a second of its read).
constexpr const char* kStampTime = "COALESCE(CAST(source_mtime AS TEXT), 'aucune')";

std::string of_file(const char* rel, const std::string& column) {
    return fmt::format("SELECT {} FROM documents WHERE relative_path = '{}'", column, rel);
}

// The file's chunks that hold `word`, and all of its chunks.
std::int64_t chunks_of(store::ContextStore& st, const char* rel, const std::string& word = "") {
    return count(st, fmt::format("FROM chunks c JOIN documents d ON d.id = c.document_id "
                                 "WHERE d.relative_path = '{}' AND c.content LIKE '%{}%'",
                                 rel, word));
}

// In the child: the sync stopped while the second vector of a file is
// under way. Prints "EN COURS <path>", the file then shown "indexing".
void run_stopped_sync(const StopCase& c, const fs::path& home) {
    store::ContextStore st(home / "data", seal_key());
    std::mutex mutex;
    std::int64_t marked_at_stop = -1;  // guards: mutex, and the two below
    std::string under_way;
    std::chrono::steady_clock::time_point stop_time;
    Embedder embedder(kEmbeddingTime, [&](std::size_t n) {
        if (n != c.stop_at) return;
        std::lock_guard lock(mutex);
        marked_at_stop = count(st, "FROM documents WHERE status = 'indexing'");
        under_way = read_one<std::string>(st, "SELECT relative_path FROM documents WHERE status = 'indexing'", "");
        stop_time = std::chrono::steady_clock::now();
        request_link_syncs_stop();
    });
    auto links = store::list_all_context_links(st);
    ASSERT_TRUE(links && links->size() == 1);
    const SyncServices services = embedder.services(home / "data");
    auto run = run_link_sync(st, links->front().id, services);
    const auto ended = std::chrono::steady_clock::now();
    std::lock_guard lock(mutex);
    fmt::print("EN COURS {}\n", under_way);
    ASSERT_GE(embedder.requests.load(), c.stop_at) << "arrêt jamais demandé";
    EXPECT_LT(ended - stop_time, kStopBound)
        << "fin " << std::chrono::duration_cast<std::chrono::milliseconds>(ended - stop_time).count()
        << " ms après l'arrêt";
    EXPECT_FALSE(run) << "la synchronisation est allée à son terme";
    if (!run) {
        EXPECT_EQ(run.error(), std::string(kSyncStopped));
    }
    // The vector under way ends; no other is asked.
    EXPECT_EQ(embedder.requests.load(), c.stop_at);
    // The file under way showed "indexing" when the stop came.
    EXPECT_EQ(marked_at_stop, 1);
    ASSERT_TRUE(st.close());
}

TEST(SyncStop, AStopMidFileEndsAtTheNextEmbeddingAndTheFileIsIndexedWholeLater) {
    if (tolvaranix::testing::in_child()) {
        const StopCase& c = kCases[std::atoi(std::getenv("TLX_SYNC_STOP_CASE"))];
        run_stopped_sync(c, std::getenv("TLX_SYNC_STOP_HOME"));
        return;
    }
    const std::string old_text = large_text("ancien");
    const std::string new_text = large_text("nouveau");
    for (const std::string* t : {&old_text, &new_text})
        ASSERT_EQ(ingest::chunk_text(*t, lib::default_host_settings().rag_chunk_tokens).size(), kChunksPerFile);
    for (const StopCase& c : kCases) {
        SCOPED_TRACE(c.name);
        tolvaranix::testing::TempDir home;
        const fs::path data = home.path() / "data";
        const fs::path files = home.path() / "fichiers";
        fs::create_directories(files);
        tolvaranix::testing::write_text(files / "a.txt", large_text("premier"));
        tolvaranix::testing::write_text(files / "b.txt", old_text);
        std::string link;
        std::string b_mtime_before;
        {
            store::ContextStore st(data, seal_key());
            const auto kb = store::insert_knowledge_base(st, "Base", "", lib::ContextLimitsSettings{}).value().id;
            link = store::insert_context_link(st, kb, "folder", files.string(), true, std::nullopt).value().id;
            if (c.b_indexed_before) {
                Embedder fast(0ms);
                ASSERT_TRUE(sync_link(st, link, fast.services(data)));
                ASSERT_EQ(chunks_of(st, "b.txt", "ancien"), std::int64_t{kChunksPerFile});
                b_mtime_before = read_one<std::string>(st, of_file("b.txt", kStampTime), "");
                tolvaranix::testing::write_text(files / "b.txt", new_text);
                fs::last_write_time(files / "b.txt", fs::last_write_time(files / "b.txt") + 10s);
            }
            ASSERT_TRUE(st.close());
        }

        auto child = tolvaranix::testing::rerun_in_child({{"XDG_DATA_HOME", (home.path() / "xdg").string()},
                                                          {"TLX_SYNC_STOP_HOME", home.path().string()},
                                                          {"TLX_SYNC_STOP_CASE", std::to_string(&c - kCases)}});
        EXPECT_EQ(child.exit_code, 0) << child.output;
        const auto at = child.output.find("EN COURS ");
        ASSERT_NE(at, std::string::npos) << child.output;
        const std::string under_way = child.output.substr(at + 9, child.output.find('\n', at) - at - 9);
        ASSERT_TRUE(under_way == "a.txt" || under_way == "b.txt") << child.output;
        if (c.b_indexed_before) {
            ASSERT_EQ(under_way, "b.txt");
        }
        const char* stopped = under_way == "a.txt" ? "a.txt" : "b.txt";
        const char* written = under_way == "a.txt" ? "b.txt" : "a.txt";
        // What the stopped file holds once indexed whole.
        const char* final_word = under_way == "a.txt" ? "premier" : (c.b_indexed_before ? "nouveau" : "ancien");

        store::ContextStore st(data, seal_key());
        // Left for the next start, with the file before it written whole.
        EXPECT_EQ(read_one<std::string>(st, "SELECT last_sync_status FROM context_links", ""), "syncing");
        EXPECT_EQ(chunks_of(st, written), std::int64_t{kChunksPerFile});
        EXPECT_EQ(read_one<std::string>(st, of_file(written, "status"), ""), "ready");
        if (c.b_indexed_before) {
            // Its earlier content whole, as it showed, with its earlier stamp.
            EXPECT_EQ(chunks_of(st, stopped, "ancien"), std::int64_t{kChunksPerFile});
            EXPECT_EQ(chunks_of(st, stopped, "nouveau"), 0);
            EXPECT_EQ(read_one<std::string>(st, of_file(stopped, "status"), ""), "ready");
            EXPECT_EQ(read_one<std::string>(st, of_file(stopped, kStampTime), ""), b_mtime_before);
        } else {
            EXPECT_EQ(count(st, fmt::format("FROM documents WHERE relative_path = '{}'", stopped)), 0);
        }
        const std::int64_t files_with_rows = c.b_indexed_before ? 2 : 1;
        EXPECT_EQ(count(st, "FROM documents"), files_with_rows);
        EXPECT_EQ(count(st, "FROM chunks"), files_with_rows * std::int64_t{kChunksPerFile});
        EXPECT_EQ(count(st, "FROM embeddings"), count(st, "FROM chunks"));

        // The next start: its recovery, then its sync of the link.
        ASSERT_TRUE(recover_interrupted_work(st, data));
        Embedder fast(0ms);
        ASSERT_TRUE(sync_link(st, link, fast.services(data)));
        EXPECT_EQ(read_one<std::string>(st, "SELECT last_sync_status FROM context_links", ""), "ready");
        EXPECT_EQ(chunks_of(st, stopped, final_word), std::int64_t{kChunksPerFile});
        EXPECT_EQ(chunks_of(st, stopped), std::int64_t{kChunksPerFile});
        EXPECT_EQ(count(st, "FROM documents WHERE status = 'ready'"), 2);
        EXPECT_EQ(count(st, "FROM chunks"), std::int64_t{2 * kChunksPerFile});
        EXPECT_EQ(count(st, "FROM embeddings"), std::int64_t{2 * kChunksPerFile});
    }
}

}  // namespace stop_test
}  // namespace tolvaranix::sync

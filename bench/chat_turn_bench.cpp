// Host time of a relay chat turn, from the "chat.start" handed to the chat
// queue to the first "chat.delta" frame written to the relay connection,
// against a fake model server that answers chat and embeddings at once over
// loopback. The turn runs on the real path: the queue's worker wake-up, the
// session's start (activity log, host status), routing on the settings file
// and the server's model list, the server start check, the history summary
// rules, then prompt assembly over the linked bases and the local stream.
//
//   range(0)  the embedding length (768 or 16)
//   range(1)  linked bases (0, 1 or 5, of 20 000 chunks each)
//
// Counters: p50_ms / p90_ms up to the first "chat.delta" (the route notice),
// answer_p50_ms / answer_p90_ms up to the first delta of the model's answer
// (prompt assembly included), http_per_turn the requests the turn made to
// the model server, and the p50 of each step up to the first delta in µs
// (wake, log, status, route, server, history, notice). Each turn runs to its end before the next one.
//
// The context database, grown to 1 GiB with padding bases, is built once into
// $TLX_BENCH_CACHE (default /var/tmp/tlx-bench-cache) and copied into a
// scratch folder for the run; the copy is deleted at exit.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "chat_prompt/chat_prompt.hpp"
#include "chat_queue/chat_queue.hpp"
#include "chat_turn/relay_chat_turn.hpp"
#include "bench_cache.hpp"
#include "chunk_corpus.hpp"
#include "context/store/context_store.hpp"
#include "context/store/links.hpp"
#include "conversation_summary/conversation_summary.hpp"
#include "lib/settings_store.hpp"
#include "local_metrics/local_metrics.hpp"
#include "ollama/chat.hpp"
#include "platform/seal/seal_key.hpp"
#include "projects/projects.hpp"
#include "relay/chat/local_answer.hpp"
#include "support/fake_model_server.hpp"
#include "support/fixed_seal_key.hpp"

namespace {

using namespace tolvaranix;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using nlohmann::json;

constexpr int kBases = 5;
constexpr int kChunksPerBase = 20000;
constexpr std::uintmax_t kGrownBytes = std::uintmax_t{1} << 30;
constexpr int kDims[] = {768, 16};

void must(const Status& s, const char* what) {
    if (!s) {
        std::fprintf(stderr, "bench setup (%s): %s\n", what, s.error().c_str());
        std::abort();
    }
}

using bench::cache_dir;

std::shared_ptr<platform::SealKeyProvider> keys() {
    static auto provider = std::make_shared<tolvaranix::testing::FixedSealKeyProvider>(std::uint8_t{0x5a});
    return provider;
}

std::string base_id(int dims, int b) { return "kb" + std::to_string(dims) + "-" + std::to_string(b); }

// Five bases per embedding length, then padding bases of 768 floats until
// the sealed file holds 1 GiB; one write cycle per base.
fs::path grown_database() {
    const fs::path dir = cache_dir("chat-turn-1024");
    if (fs::exists(dir / "complete")) return dir;
    fs::remove_all(dir);
    fs::create_directories(dir);
    const auto t0 = Clock::now();
    {
        store::ContextStore store(dir, keys());
        unsigned seed = 7;
        for (int dims : kDims)
            for (int b = 0; b < kBases; ++b) {
                const std::string id = base_id(dims, b);
                must(store.with_context_db([&](store::Db& db) {
                    return bench::fill_chunk_corpus(db, kChunksPerBase, dims, id, id + "-", seed++);
                }),
                     "bases");
            }
        for (int p = 0; fs::file_size(dir / "context.db.enc") < kGrownBytes; ++p) {
            const std::string id = "pad-" + std::to_string(p);
            must(store.with_context_db([&](store::Db& db) {
                return bench::fill_chunk_corpus(db, kChunksPerBase, 768, id, id + "-", seed++);
            }),
                 "padding");
        }
    }
    std::ofstream(dir / "complete") << "ok\n";
    std::fprintf(stderr, "built the 1 GiB database in %.1f s\n",
                 std::chrono::duration<double>(Clock::now() - t0).count());
    return dir;
}

// Timestamps the first two "chat.delta" frames of a turn and wakes the
// bench at its closing message.
class TimingWriter final : public relay::RelayWriter {
public:
    Status write_text(std::string_view frame) override {
        const auto now = Clock::now();
        std::lock_guard lock(mutex_);
        if (frame.starts_with(R"({"type":"chat.delta")")) {
            if (!first_)
                first_ = now;
            else if (!answer_)
                answer_ = now;
        } else if (frame.starts_with(R"({"type":"chat.done")") || frame.starts_with(R"({"type":"chat.error")")) {
            if (frame.starts_with(R"({"type":"chat.error")")) error_ = std::string(frame);
            done_ = true;
            changed_.notify_all();
        }
        return {};
    }
    void reset() {
        std::lock_guard lock(mutex_);
        first_.reset();
        answer_.reset();
        error_.reset();
        done_ = false;
    }
    struct Turn {
        std::optional<Clock::time_point> first, answer;
        std::optional<std::string> error;
    };
    Turn wait_done() {
        std::unique_lock lock(mutex_);
        if (!changed_.wait_for(lock, std::chrono::seconds(30), [&] { return done_; }))
            return {std::nullopt, std::nullopt, std::string("pas de fin de tour")};
        return {first_, answer_, error_};
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::optional<Clock::time_point> first_, answer_;
    std::optional<std::string> error_;
    bool done_ = false;
};

// Moments of one turn, set on the worker thread and read once the session
// is idle: where the time up to the first "chat.delta" goes.
enum Mark { log_start, log_end, route_start, route_end, started, summarized, kMarks };

// The scratch data folder with its copy of the grown database, the fake
// model server, and the chat sessions with the product's turn bound to them.
struct Host {
    fs::path dir;
    std::unique_ptr<store::ContextStore> store;
    testing::FakeModelServer server;
    std::unique_ptr<ollama::OllamaRuntime> rt;
    store::VectorMatrixCache cache;
    chat_prompt::PromptServices prompt;
    conversation_summary::SummaryServices summary;
    providers::RoutingSources routing;
    chat_turn::RelayChatServices turn;
    std::unique_ptr<chat_queue::ChatSessions> sessions;
    Clock::time_point marks[kMarks];

    Host() {
        const fs::path grown = grown_database();
        dir = fs::temp_directory_path() / ("tlx-bench-chat-turn-" + std::to_string(::getpid()));
        fs::remove_all(dir);
        fs::create_directories(dir / "data");
        fs::copy_file(grown / "context.db.enc", dir / "data" / "context.db.enc");
        // The settings file and the activity log, read and written for real.
        ::setenv("XDG_DATA_HOME", (dir / "xdg").c_str(), 1);
        store = std::make_unique<store::ContextStore>(dir / "data", keys());
        for (int dims : kDims)
            for (int b = 0; b < kBases; ++b) {
                const std::string id = base_id(dims, b);
                fs::create_directories(dir / "linked" / id);
                if (!store::insert_context_link(*store, id, "folder", (dir / "linked" / id).string(), true,
                                                std::nullopt))
                    std::abort();
            }

        server.set_models({lib::default_model_id});
        ollama::Environment env;
        env.base_url = server.url();
        rt = std::make_unique<ollama::OllamaRuntime>(env);

        prompt.store = store.get();
        prompt.retrieval.embed = [this](std::string_view text) {
            return ollama::ollama_embed(*rt, rag::embedding_model, text);
        };
        prompt.retrieval.top_k = [] { return lib::get_rag_top_k(); };
        prompt.retrieval.cache = &cache;
        prompt.image_policy = [](ollama::ImageOpener open) {
            ollama::ImageReadPolicy p;
            p.open = std::move(open);
            return p;
        };
        summary.load_settings = [] { return lib::load_host_settings(); };
        summary.chat = [](std::string_view, const std::vector<json>&) -> Result<std::string> {
            return fail("pas de résumé dans ce banc");
        };
        routing.load_settings = [] { return lib::load_host_settings(); };
        routing.is_installed = [this](std::string_view id) { return rt->is_model_installed(id); };
        routing.enabled_cloud_models = [] { return std::vector<std::string>{}; };

        turn.route_chat_model = [this](const std::optional<std::string>& requested, providers::TaskIntent intent,
                                       std::string_view question) {
            marks[route_start] = Clock::now();
            auto route = providers::route_chat_model(routing, requested, intent, question);
            marks[route_end] = Clock::now();
            return route;
        };
        turn.parse_model_task = [](std::string_view word) { return providers::parse_model_task(word); };
        turn.resolve_thinking_model = [](std::string_view m) -> Result<std::string> { return std::string(m); };
        turn.start_ollama = [this] {
            auto s = chat_turn::ensure_model_server(*rt);
            marks[started] = Clock::now();
            return s;
        };
        turn.summarize_history = [this](std::vector<json> messages, std::string_view model) {
            auto r = conversation_summary::summarize_history(messages, model, summary);
            marks[summarized] = Clock::now();
            return r;
        };
        turn.is_model_available = [this](std::string_view id) { return providers::is_model_available(routing, id); };
        turn.get_active_project_id = [] { return lib::get_active_project_id(); };
        turn.get_project_knowledge_base_ids = [this](const std::string& project) {
            return projects::get_project_knowledge_base_ids(*store, project);
        };
        turn.assemble_relay_prompt = [this](const chat_turn::RelayPrompt& p) {
            chat_prompt::assemble_relay_prompt(
                p.messages,
                chat_prompt::RelayPromptRequest{p.text, p.model, p.context_ids, p.project_id, p.request.payload,
                                                p.request.request_id, p.sink},
                prompt);
        };
        turn.stream_local_answer = [this](const records::WsEnvelope& request, const relay::RelaySink& sink,
                                          const chat_queue::CancelFlag& cancel, std::string_view model,
                                          const std::vector<json>& messages, bool thinking,
                                          const relay::FinishRelayChat& finish) {
            return relay::stream_local_answer(*rt, local_metrics::metrics(), request, sink, cancel, model, messages,
                                              thinking, finish);
        };
        // No thread id: the exchange is not saved, as for any such request.
        turn.save.finish_request_metrics = [] { local_metrics::metrics().finish_request_metrics(); };

        chat_queue::ChatSessionServices services = chat_queue::ChatSessionServices::for_host(
            [this](const records::WsEnvelope& request, const relay::RelaySink& sink,
                   const chat_queue::CancelFlag& cancel) { return chat_turn::run_relay_chat(request, sink, cancel, turn); },
            nullptr);
        services.append_client_event = [this, log = services.append_client_event](std::string_view event, json d) {
            const bool first = event == "chat.session_started";
            if (first) marks[log_start] = Clock::now();
            log(event, std::move(d));
            if (first) marks[log_end] = Clock::now();
        };
        sessions = std::make_unique<chat_queue::ChatSessions>(std::move(services));
    }
    ~Host() {
        sessions.reset();
        store.reset();
        std::error_code ec;
        fs::remove_all(dir, ec);
    }
};

Host& host() {
    static Host h;
    return h;
}

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }
double at(std::vector<double>& v, double q) {
    std::ranges::sort(v);
    return v[std::min(v.size() - 1, static_cast<std::size_t>(static_cast<double>(v.size()) * q))];
}

void BM_ChatStartToFirstDelta(benchmark::State& state) {
    Host& h = host();
    const int dims = static_cast<int>(state.range(0));
    std::vector<float> q(static_cast<std::size_t>(dims));
    std::mt19937 rng(3);
    std::normal_distribution<float> val;
    for (auto& x : q) x = val(rng);
    h.server.set_embedding(q);

    json ids = json::array();
    for (int b = 0; b < state.range(1); ++b) ids.push_back(base_id(dims, b));
    const records::WsEnvelope start{
        "chat.start",
        json{{"contextIds", ids}, {"messages", json::array({{{"role", "user"}, {"content", "Que disent mot42 et mot77 ?"}}})}},
        std::string("bench")};

    auto writer = std::make_shared<TimingWriter>();
    const relay::RelaySink sink(writer);
    std::vector<double> first, answer;
    // wake: enqueue to the session's start; log: its activity line; status:
    // the host status up to the turn's body; then routing, the server
    // check, the history rules, and the notice's send.
    const char* phase_names[] = {"wake_us", "log_us", "status_us", "route_us", "server_us", "history_us", "notice_us"};
    std::vector<double> phases[7];
    const auto run_turn = [&]() -> std::optional<std::string> {
        writer->reset();
        const auto t0 = Clock::now();
        h.sessions->enqueue_chat_request(chat_queue::ChatSessionKind::chat, start, sink);
        const auto t = writer->wait_done();
        while (!h.sessions->idle()) std::this_thread::yield();  // the session's own end, before the next turn
        if (t.error) return t.error;
        if (!t.first || !t.answer) return std::string("il manque un chat.delta");
        const auto& m = h.marks;
        const Clock::time_point points[] = {t0, m[log_start], m[log_end], m[route_start], m[route_end],
                                            m[started], m[summarized], *t.first};
        for (int i = 0; i < 7; ++i) phases[i].push_back(ms(points[i + 1] - points[i]) * 1000);
        first.push_back(ms(*t.first - t0));
        answer.push_back(ms(*t.answer - t0));
        return std::nullopt;
    };
    // The first turn builds the bases' matrices.
    if (auto e = run_turn()) {
        state.SkipWithError(e->c_str());
        return;
    }
    first.clear();
    answer.clear();
    for (auto& p : phases) p.clear();
    const std::size_t requests_before = h.server.requests().size();
    for (auto _ : state) {
        if (auto e = run_turn()) {
            state.SkipWithError(e->c_str());
            return;
        }
        state.SetIterationTime(first.back() / 1000);
    }
    state.counters["p50_ms"] = at(first, 0.5);
    state.counters["p90_ms"] = at(first, 0.9);
    state.counters["answer_p50_ms"] = at(answer, 0.5);
    state.counters["answer_p90_ms"] = at(answer, 0.9);
    for (int i = 0; i < 7; ++i) state.counters[phase_names[i]] = at(phases[i], 0.5);
    state.counters["http_per_turn"] =
        static_cast<double>(h.server.requests().size() - requests_before) / static_cast<double>(first.size());
}
BENCHMARK(BM_ChatStartToFirstDelta)
    ->ArgsProduct({{768, 16}, {0, 1, 5}})
    ->ArgNames({"dims", "bases"})
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(300);  // the fake server keeps a thread per connection until it stops

}  // namespace

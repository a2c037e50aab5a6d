// Window commands as the page meets them.
//
//   BM_InlineThroughBridge     1 000 calls of get_default_data_dir, one after
//                              the other, through the page bridge (message
//                              parse, access check, dispatcher, command
//                              thread, reply message): p50 and p99 in ms.
//   BM_ListBasesDuringSync     list_knowledge_bases, called again and again
//                              while a folder of 10 000 small files is linked
//                              and synced with an instant embedder: p50, p99.
//                              TLX_BENCH_SPLIT=1 also times the store's
//                              preparation and the listing apart, beside it.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>
#include <vector>

#include "app/context.hpp"
#include "commands/dispatcher.hpp"
#include "commands/window_host.hpp"
#include "context/indexing/index_services.hpp"
#include "context/store/context_store.hpp"
#include "context/store/knowledge_bases.hpp"
#include "context/sync/link_sync.hpp"
#include "lib/settings_store.hpp"
#include "platform/seal/seal_key.hpp"
#include "platform/shell/bridge.hpp"
#include "support/fixed_seal_key.hpp"

namespace {

using namespace tolvaranix;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Both benchmarks time a round trip as the caller sees it: start a command, block on a future that
// its reply fulfils, and keep the milliseconds for percentile(). The first sends a JSON message
// through platform::Bridge; the second hands its command straight to the dispatcher while another
// thread links and syncs a folder on the same store. Each starts by calling bench_root(), which
// empties a folder named after the process id and points XDG_DATA_HOME into it, before creating
// its store and services, and removes that folder at its end.
fs::path bench_root() {
    fs::path root = fs::temp_directory_path() / ("tlx-bench-commands-" + std::to_string(::getpid()));
    fs::remove_all(root);
    fs::create_directories(root);
    ::setenv("XDG_DATA_HOME", (root / "share").c_str(), 1);
    return root;
}

// Sorts its own copy, so the caller's samples keep their order. The index is p times the count,
// rounded down: 1 000 samples at 0.99 give index 990, the 991st smallest. The min keeps p = 1
// inside the vector. v must hold at least one value, since size() - 1 wraps on an empty one.
double percentile(std::vector<double> v, double p) {
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, static_cast<std::size_t>(p * static_cast<double>(v.size())))];
}

// Drops what is posted to the page; the replies timed below arrive through the callback given to
// bridge.handle.
struct NullPage final : platform::PageChannel {
    void post(std::string) override {}
};

commands::CommandServices services_on(store::ContextStore& store) {
    commands::CommandServices s = commands::CommandServices::for_host();
    // The explicit return type matters: without it the lambda would return by value instead of
    // handing out the caller's store. The store is held by reference, so it must outlive these
    // services; both benchmarks declare it before their dispatcher.
    s.store = [&store]() -> store::ContextStore& { return store; };
    return s;
}

void BM_InlineThroughBridge(benchmark::State& state) {
    const fs::path root = bench_root();
    store::ContextStore store(root / "data", std::make_shared<tolvaranix::testing::FixedSealKeyProvider>(0x42));
    commands::Dispatcher dispatcher(services_on(store));
    auto shell = commands::shell_context_of(app::create_app_context().value());
    platform::Bridge bridge({.info = shell.info,
                             .access = shell.access,
                             .commands = [&](platform::Invocation c, platform::Responder r) {
                                 dispatcher.dispatch(std::move(c), std::move(r));
                             },
                             .plugins = {},
                             .app = {}});
    auto page = std::make_shared<NullPage>();
    platform::CallOrigin origin{"main", "main", true, "tolvaranix://localhost/index.html"};
    std::vector<double> ms;
    for (auto _ : state) {
        ms.clear();
        for (int i = 0; i < 1000; ++i) {
            // A promise takes one value only, so each call gets a new one. The callback refers to
            // it by reference, and the wait below keeps the loop from leaving this scope before
            // the reply.
            std::promise<std::string> reply;
            auto answered = reply.get_future();
            const std::string message = R"({"id":)" + std::to_string(i + 1) + R"(,"cmd":"get_default_data_dir","args":{}})";
            // The clock starts once the message text is built. Calls never overlap, so a sample
            // holds no waiting behind an earlier call of this loop.
            const auto t0 = Clock::now();
            bridge.handle(page, origin, message, [&](std::string text) { reply.set_value(std::move(text)); });
            answered.wait();
            ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
        }
    }
    state.counters["p50_ms"] = percentile(ms, 0.50);
    state.counters["p99_ms"] = percentile(ms, 0.99);
    fs::remove_all(root);
}
// One iteration already holds the 1 000 calls; the time reported for it is that of the whole
// batch, and the per-call figures are in the counters.
BENCHMARK(BM_InlineThroughBridge)->Iterations(1)->Unit(benchmark::kMillisecond);

constexpr int kFiles = 10000;

fs::path small_files(const fs::path& root) {
    const fs::path dir = root / "fichiers";
    for (int i = 0; i < kFiles; ++i) {
        // 500 files per subfolder, d0 to d19: file 1234 goes into d2. The folder is created at its
        // first file, when i is a multiple of 500.
        const fs::path sub = dir / ("d" + std::to_string(i / 500));
        if (i % 500 == 0) fs::create_directories(sub);
        // The stream is a temporary, so each file is flushed and closed at the end of the
        // statement. The numbers make each text different; the largest product, 9999 * 7919, still
        // fits an int.
        std::ofstream(sub / ("note" + std::to_string(i) + ".txt"))
            << "Note " << i << " : un texte court pour la synchronisation du dossier " << i * 7919 << "\n";
    }
    return dir;
}

void BM_ListBasesDuringSync(benchmark::State& state) {
    const fs::path root = bench_root();
    const fs::path data = root / "data";
    store::ContextStore store(data, std::make_shared<tolvaranix::testing::FixedSealKeyProvider>(0x42));
    commands::Dispatcher dispatcher(services_on(store));
    const fs::path folder = small_files(root);
    const std::string kb = store::insert_knowledge_base(store, "Bench", "", {}).value().id;

    lib::HostSettings settings = lib::default_host_settings();
    // Both limits are raised well above the 10 000 files of the folder.
    settings.context_limits.max_docs_per_base = 100000;
    settings.context_limits.max_scan_files = 100000;
    indexing::IndexServices index;
    const std::vector<float> vector(768, 0.125f);
    // Returns the same 768 floats for any text, so no model is called and embedding costs about
    // one vector copy.
    index.embed = [&](std::string_view) -> Result<std::vector<float>> { return vector; };
    index.describe_image = [](std::string_view) -> Result<indexing::ImageText> { return fail("pas d'image"); };
    index.load_settings = [settings] { return Result<lib::HostSettings>(settings); };
    sync::SyncServices services = sync::SyncServices::with_index(index);
    services.data_dir = [data] { return data; };

    std::vector<double> ms, prepare_ms, load_ms;
    for (auto _ : state) {
        // Atomic because the sync thread sets it while the loop below reads it. sync_error needs
        // no lock: it is read only after the join.
        std::atomic<bool> done{false};
        std::string sync_error;
        std::thread sync_thread([&] {
            auto link = sync::link_and_sync_path(store, folder.string(), kb, "folder", true, services);
            if (!link) sync_error = link.error();
            done = true;
        });
        // Samples are taken for as long as the sync runs; the last call may end after it.
        while (!done) {
            std::promise<bool> reply;
            auto answered = reply.get_future();
            const auto t0 = Clock::now();
            dispatcher.dispatch({"list_knowledge_bases", nlohmann::json::object(), {}, nullptr},
                                platform::Responder([&](bool ok, std::string) { reply.set_value(ok); }));
            bool ok = answered.get();
            ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
            // The loop goes on after a failed call instead of returning: leaving here would
            // destroy a thread not yet joined, which terminates the program.
            if (!ok) state.SkipWithError("list_knowledge_bases a échoué");
            // Any value turns the split on, even 0, as only the variable's presence is tested.
            // These two extra steps run after the sample is recorded, so they stay out of ms,
            // though they add work on the store between calls.
            if (std::getenv("TLX_BENCH_SPLIT")) {
                const auto e0 = Clock::now();
                (void)store.ensure_context_db();
                const auto e1 = Clock::now();
                (void)store::load_knowledge_bases(store);
                const auto e2 = Clock::now();
                prepare_ms.push_back(std::chrono::duration<double, std::milli>(e1 - e0).count());
                load_ms.push_back(std::chrono::duration<double, std::milli>(e2 - e1).count());
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        // Joining comes before reading sync_error, and before the services, store and folder that
        // the thread uses go away.
        sync_thread.join();
        if (!sync_error.empty()) state.SkipWithError(sync_error.c_str());
    }
    // Says how much the p99 rests on: with 100 samples or fewer, percentile() at 0.99 returns the
    // slowest call.
    state.counters["calls"] = static_cast<double>(ms.size());
    // Without the split these vectors are empty, which percentile() cannot take.
    if (!prepare_ms.empty()) {
        state.counters["prepare_p99_ms"] = percentile(prepare_ms, 0.99);
        state.counters["load_p99_ms"] = percentile(load_ms, 0.99);
    }
    state.counters["p50_ms"] = percentile(ms, 0.50);
    state.counters["p99_ms"] = percentile(ms, 0.99);
    fs::remove_all(root);
}
// A single iteration, as another would link the same folder to the same base again. Its reported
// time covers the whole sync, not one listing.
BENCHMARK(BM_ListBasesDuringSync)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace

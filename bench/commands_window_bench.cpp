// BM_InlineFromThePage: 1 000 calls of get_default_data_dir, one after the
// other, from the script of the real window's page through the WebKit
// message handler, the access check, the dispatcher and its command thread,
// and back through the GTK event loop; p50 and p99 as the page's clock
// measures them (WebKit rounds performance.now(), so the mean is given too).
//
// TLX_BENCH_MAIN_LOOP_ONLY=1 answers on the event loop itself instead of the
// command thread, as a baseline of the WebKit round trip alone.
//
// BM_ControlUnderLongWork: p50 and p99 of `get_host_status` and `unpair_host`
// from the page, 200 calls each, first idle, then while four long commands
// (link syncs held at their first step) fill the long lane.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "commands/dispatcher.hpp"
#include "commands/window_driver.hpp"
#include "window_child.hpp"

namespace {

using namespace tolvaranix;
namespace fs = std::filesystem;

constexpr const char* kTimingScript = R"(
    const t = [];
    const all = performance.now();
    for (let i = 0; i < 1000; i++) {
        const s = performance.now();
        await window.__TOLVARANIX__.invoke('get_default_data_dir', {});
        t.push(performance.now() - s);
    }
    const total = performance.now() - all;
    t.sort((a, b) => a - b);
    return {p50: t[500], p99: t[990], mean: total / 1000};)";

// The page script's figures, once the page has loaded; none otherwise.
nlohmann::json page_figures(const platform::AppHandle& app, const char* script, std::chrono::seconds limit) {
    if (!testing::wait_for_page(app)) return nullptr;
    auto r = testing::in_page(app, script, limit);
    return r ? nlohmann::json::parse(*r, nullptr, false) : nlohmann::json();
}

void BM_InlineFromThePage(benchmark::State& state) {
    if (!testing::have_display()) return state.SkipWithError("pas d'affichage (lancer sous scripts/test-env)");
    nlohmann::json figures;
    for (auto _ : state) {
        figures = bench::measure_in_window_child(
            "window", [](platform::AppHandle app) { return page_figures(app, kTimingScript, std::chrono::seconds(120)); },
            [](testing::WindowRun& run) {
                if (!std::getenv("TLX_BENCH_MAIN_LOOP_ONLY")) run.dispatch = commands::dispatch_command;
            });
    }
    if (!figures.is_object()) state.SkipWithError("pas de mesure");
    else {
        state.counters["p50_ms"] = figures["p50"].get<double>();
        state.counters["p99_ms"] = figures["p99"].get<double>();
        state.counters["mean_ms"] = figures["mean"].get<double>();
    }
}
BENCHMARK(BM_InlineFromThePage)->Iterations(1)->Unit(benchmark::kSecond);

constexpr const char* kControlScript = R"(
    const invoke = window.__TOLVARANIX__.invoke;
    const measure = async (key) => {
        const t = [];
        for (let i = 0; i < 200; i++) {
            const s = performance.now();
            await invoke(key, {}).catch(() => null);
            t.push(performance.now() - s);
        }
        t.sort((a, b) => a - b);
        return {p50: t[100], p99: t[198]};
    };
    const idle = {status: await measure('get_host_status'), unpair: await measure('unpair_host')};
    window.__longs = [1, 2, 3, 4].map((i) => invoke('sync_context_link', {linkId: 'lien-' + i}).catch(() => null));
    await new Promise((r) => setTimeout(r, 300));
    const busy = {status: await measure('get_host_status'), unpair: await measure('unpair_host')};
    return {idle, busy};)";

std::atomic<bool> g_hold_long{true};

void BM_ControlUnderLongWork(benchmark::State& state) {
    if (!testing::have_display()) return state.SkipWithError("pas d'affichage (lancer sous scripts/test-env)");
    nlohmann::json figures;
    for (auto _ : state) {
        figures = bench::measure_in_window_child(
            "control",
            [](platform::AppHandle app) {
                auto measured = page_figures(app, kControlScript, std::chrono::seconds(300));
                g_hold_long = false;
                return measured;
            },
            [](testing::WindowRun& run) {
                commands::CommandServices services = commands::CommandServices::for_host();
                services.store = [store = services.store]() -> store::ContextStore& {
                    while (g_hold_long) std::this_thread::sleep_for(std::chrono::milliseconds(5));
                    return store();
                };
                static commands::Dispatcher* dispatcher = new commands::Dispatcher(std::move(services));
                run.dispatch = [](platform::Invocation call, platform::Responder r) {
                    dispatcher->dispatch(std::move(call), std::move(r));
                };
            });
    }
    if (!figures.is_object()) state.SkipWithError("pas de mesure");
    else {
        for (const char* when : {"idle", "busy"})
            for (const char* key : {"status", "unpair"})
                for (const char* p : {"p50", "p99"})
                    state.counters[std::string(key) + "_" + when + "_" + p + "_ms"] = figures[when][key][p].get<double>();
    }
}
BENCHMARK(BM_ControlUnderLongWork)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace

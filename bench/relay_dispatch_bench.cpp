// The relay request dispatch: frames of a type no handler knows (parsed and
// dropped, per frame), and one 10 MiB upload frame parsed, checked, decoded
// and written until its indexing starts, with the peak of the memory it
// takes beyond the frame itself.
#include <benchmark/benchmark.h>

#include <malloc.h>
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <new>
#include <optional>
#include <string>
#include <vector>

#include "base/codec.hpp"
#include "context/store/knowledge_bases.hpp"
#include "platform/seal/seal_key.hpp"
#include "records/relay.hpp"
#include "relay/dispatch.hpp"
#include "relay/handlers/knowledge_bases.hpp"
#include "support/fixed_seal_key.hpp"

// Bytes held through operator new, and their high-water mark since the last reset.
namespace {
// Both counters are constant-initialised, so allocations made before main are counted correctly
// too. The operator new and delete below feed them through note(); the upload benchmark at the end
// resets the peak and reads it back.
std::atomic<long long> held{0};
std::atomic<long long> peak{0};
void note(long long delta) {
    // fetch_add returns the value before the change, so adding delta again gives the total as this
    // thread left it: held 100, delta 24, now 124.
    const long long now = held.fetch_add(delta) + delta;
    long long p = peak.load();
    // A failed exchange reloads p with the current peak, so the loop ends either when this total
    // is stored or when another thread has stored one at least as high.
    while (now > p && !peak.compare_exchange_weak(p, now)) {
    }
}
}  // namespace

void* operator new(std::size_t n) {
    // malloc(0) may return null, which the next line would take for exhausted memory, so an empty
    // request asks for one byte.
    void* p = std::malloc(n ? n : 1);
    if (!p) throw std::bad_alloc();
    // The block's usable size is counted rather than n, because delete can ask for the same figure
    // from the pointer alone.
    note(static_cast<long long>(malloc_usable_size(p)));
    return p;
}
void operator delete(void* p) noexcept {
    if (!p) return;
    // Must come before the free: the size can't be asked of a released block.
    note(-static_cast<long long>(malloc_usable_size(p)));
    std::free(p);
}
// The size passed in is ignored, since it can be smaller than the usable size that was added, and
// held would then drift upwards.
void operator delete(void* p, std::size_t) noexcept { operator delete(p); }

namespace {

using namespace tolvaranix;

class NullWriter final : public relay::RelayWriter {
public:
    Status write_text(std::string_view) override { return {}; }
};

void BM_UnknownTypeFrames(benchmark::State& state) {
    relay::RelayState flags;
    relay::RelayDispatcher dispatcher{{.flags = &flags, .emit_host_status = [] {}}};
    const relay::RelaySink sink{std::make_shared<NullWriter>()};
    const std::string frame = R"({"type":"context.lister","payload":{"knowledgeBaseId":"0b6f3c2a"},"requestId":"r-1"})";
    for (auto _ : state) {
        // Parsed anew on each pass because dispatch is handed the envelope by move.
        auto envelope = records::read_ws_envelope(frame);
        dispatcher.dispatch(std::move(*envelope), sink);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_UnknownTypeFrames)->Iterations(100000)->Unit(benchmark::kMicrosecond);

// The dispatch alone, on envelopes parsed beforehand: 100 000 per iteration.
void BM_UnknownTypeDispatchOnly(benchmark::State& state) {
    relay::RelayState flags;
    relay::RelayDispatcher dispatcher{{.flags = &flags, .emit_host_status = [] {}}};
    const relay::RelaySink sink{std::make_shared<NullWriter>()};
    const auto parsed = *records::read_ws_envelope(R"({"type":"context.lister","payload":{},"requestId":"r-1"})");
    for (auto _ : state) {
        state.PauseTiming();
        // One copy per dispatch, since each is moved from. Copying and clearing both happen with
        // the timer paused, so only the 100 000 dispatches are timed.
        std::vector<records::WsEnvelope> batch(100000, parsed);
        state.ResumeTiming();
        for (auto& e : batch) dispatcher.dispatch(std::move(e), sink);
        state.PauseTiming();
        batch.clear();
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * 100000);
}
BENCHMARK(BM_UnknownTypeDispatchOnly)->Iterations(5)->Unit(benchmark::kMillisecond);

// The phases of an upload before the store: the frame's parse, the Base64 check and decode.
const std::string& upload_frame() {
    // Base64 turns three bytes into four characters, so the 10 MiB file becomes about 13.3 MiB of
    // text. None of those characters needs escaping in JSON.
    static const std::string frame = R"({"type":"context.upload","payload":{"knowledgeBaseId":"kb","filename":"bench.png","data":")" +
                                     base::base64_encode(std::string(10 * 1024 * 1024, 'z')) + R"("},"requestId":"r-1"})";
    return frame;
}
void BM_UploadFrameParse(benchmark::State& state) {
    for (auto _ : state) benchmark::DoNotOptimize(records::read_ws_envelope(upload_frame()));
}
BENCHMARK(BM_UploadFrameParse)->Iterations(5)->Unit(benchmark::kMillisecond);
void BM_UploadBase64(benchmark::State& state) {
    const auto e = *records::read_ws_envelope(upload_frame());
    // A reference into e, which therefore has to outlive the loop; the payload text isn't copied.
    const auto& data = e.payload["data"].get_ref<const std::string&>();
    for (auto _ : state) {
        benchmark::DoNotOptimize(base::base64_decoded_size(data));
        benchmark::DoNotOptimize(base::base64_decode(data));
    }
}
BENCHMARK(BM_UploadBase64)->Iterations(5)->Unit(benchmark::kMillisecond);

void BM_UploadFrameUntilIndexing(benchmark::State& state) {
    namespace fs = std::filesystem;
    // mkdtemp writes the chosen name over the X's, so this has to be a writable array.
    char dir_template[] = "/tmp/tlx-bench-upload-XXXXXX";
    const fs::path dir = ::mkdtemp(dir_template);
    ::setenv("XDG_DATA_HOME", (dir / "home").c_str(), 1);
    store::ContextStore store{dir / "data", std::make_shared<tolvaranix::testing::FixedSealKeyProvider>(7)};
    const auto kb = store::insert_knowledge_base(store, "Bench", "", {.max_docs_per_base = 100000}).value().id;

    const std::string file(10 * 1024 * 1024, 'z');
    const std::string frame = R"({"type":"context.upload","payload":{"knowledgeBaseId":")" + kb +
                              R"(","filename":"bench.png","data":")" + base::base64_encode(file) +
                              R"("},"requestId":"r-1"})";
    std::chrono::steady_clock::time_point started, indexing;
    long long peak_extra = 0;
    long long base_held = 0;

    relay_handlers::RelayHandlerServices services;
    services.store = &store;
    services.data_dir = [&] { return dir / "data"; };
    services.index.embed = [](std::string_view) -> Result<std::vector<float>> { return std::vector<float>{1, 1}; };
    // Marks the end of the measured span: the time and the peak are taken here, so later indexing
    // work counts in neither. The iteration time below relies on this having run before the
    // handler returns.
    services.index.describe_image = [&](std::string_view) -> Result<indexing::ImageText> {
        indexing = std::chrono::steady_clock::now();
        peak_extra = std::max(peak_extra, peak.load() - base_held);
        return indexing::ImageText{"v", "image"};
    };
    services.index.load_settings = [] { return Result<lib::HostSettings>(lib::HostSettings{}); };
    const relay::RelaySink sink{std::make_shared<NullWriter>()};

    for (auto _ : state) {
        // The frame is already allocated and so part of this baseline. Lowering the peak to it
        // discards earlier highs: with 30 MiB held and a later peak of 70, the extra is 40 MiB.
        base_held = held.load();
        peak.store(base_held);
        started = std::chrono::steady_clock::now();
        auto envelope = records::read_ws_envelope(frame);
        relay_handlers::handle_context_upload(*envelope, sink, services);
        // Reports only the span from before the parse to the start of indexing, which is why the
        // registration asks for manual time.
        state.SetIterationTime(std::chrono::duration<double>(indexing - started).count());
    }
    state.counters["frame_MiB"] = static_cast<double>(frame.size()) / (1 << 20);
    state.counters["peak_extra_MiB"] = static_cast<double>(peak_extra) / (1 << 20);
    // Extra memory as a multiple of the frame, from the highest of the iterations: 2.0 means twice
    // the frame's size on top of the frame itself.
    state.counters["peak_per_frame"] = static_cast<double>(peak_extra) / static_cast<double>(frame.size());
    std::error_code ec;
    // The error_code overload keeps a failed clean-up from throwing out of the benchmark.
    fs::remove_all(dir, ec);
}
BENCHMARK(BM_UploadFrameUntilIndexing)->Iterations(5)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

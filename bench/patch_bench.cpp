// Applying a unified diff to a 100 000-line file with 1 to 1 000 hunks, each
// changing one line inside three lines of context on either side: parsing
// plus applying, in memory, so the figure is the algorithm's and not the
// disk's.
#include <benchmark/benchmark.h>

#include <string>

#include "agent/unified_diff.hpp"

namespace {

using namespace tolvaranix;

constexpr int file_lines = 100000;

std::string line_text(int i) {
    return "ligne " + std::to_string(i) + " du fichier de test, assez longue pour compter";
}

const std::string& file_text() {
    static const std::string text = [] {
        std::string t;
        for (int i = 0; i < file_lines; ++i) t += line_text(i) + "\n";
        return t;
    }();
    return text;
}

// Hunks spread evenly over the file, one changed line each.
std::string make_patch(int hunks) {
    std::string p = "--- a/f\n+++ b/f\n";
    const int step = file_lines / hunks;
    for (int h = 0; h < hunks; ++h) {
        const int changed = h * step + step / 2;  // 0-based
        const int first = changed - 3;
        p += "@@ -" + std::to_string(first + 1) + ",7 +" + std::to_string(first + 1) + ",7 @@\n";
        for (int i = first; i < first + 7; ++i) {
            if (i == changed) {
                p += "-" + line_text(i) + "\n+" + line_text(i) + " (modifiée)\n";
            } else {
                p += " " + line_text(i) + "\n";
            }
        }
    }
    return p;
}

void BM_ApplyHunks(benchmark::State& state) {
    const int hunks = static_cast<int>(state.range(0));
    const std::string& text = file_text();
    const std::string patch = make_patch(hunks);
    for (auto _ : state) {
        auto out = agent::apply_unified_diff(text, agent::parse_unified_diff(patch));
        if (!out) {
            state.SkipWithError(out.error().c_str());
            break;
        }
        benchmark::DoNotOptimize(out->data());
    }
    state.SetComplexityN(hunks);
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                            static_cast<std::int64_t>(text.size() + patch.size()));
}
BENCHMARK(BM_ApplyHunks)
    ->Arg(1)
    ->Arg(10)
    ->Arg(100)
    ->Arg(1000)
    ->Unit(benchmark::kMillisecond)
    ->Complexity();

}  // namespace

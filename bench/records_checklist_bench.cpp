// The review checklist over a pasted 5 MB diff, and over lines built to make
// the regex engine backtrack. Run: build/<dir>/bench/bench_records_checklist
#include <benchmark/benchmark.h>

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "records/diff_review.hpp"

namespace {

using namespace tolvaranix::records;

// A diff of many files: mostly plain code, a few lines that fire rules.
std::string make_diff(std::size_t target_bytes) {
    // The lines are used in turn, so plain code and lines meant to fire a rule alternate at a
    // fixed rate. The accented one puts multi-byte UTF-8 in front of the regex engine.
    static const std::vector<std::string> added = {
        "+    const total = items.reduce((sum, item) => sum + item.price * item.quantity, 0);",
        "+    if (!user || !user.isActive) { return res.status(403).json({ error: 'forbidden' }); "
        "}",
        "+    // TODO: cache this lookup",
        "+    console.log('payload', payload);",
        "+    const apiKey = \"sk-live-0123456789abcdef\";",
        "+    db.query(\"SELECT * FROM orders WHERE user_id = \" + req.params.id);",
        "+    for (let i = 0; i < rows.length; i += 1) { out.push(transform(rows[i], options)); }",
        "+    return path.join(baseDir, sanitize(name));",
        "+    const été = calculerMoyenne(températures, { arrondi: 2, unité: 'celsius' });",
    };
    std::string diff;
    // The size is tested only between files, so the diff runs past the target by up to one file;
    // the extra 4096 bytes leave room for that.
    diff.reserve(target_bytes + 4096);
    std::size_t file = 0;
    std::size_t line = 0;
    while (diff.size() < target_bytes) {
        diff += "diff --git a/src/module" + std::to_string(file) + ".js b/src/module" +
                std::to_string(file) + ".js\n";
        diff += "--- a/src/module" + std::to_string(file) + ".js\n";
        diff += "+++ b/src/module" + std::to_string(file) + ".js\n";
        // The same header serves every file: run_checklist() passes over lines that start with
        // '@', so the counts have no effect.
        diff += "@@ -1,40 +1,60 @@\n";
        // Each file gets 20 context, 6 removed and 34 added lines. line keeps counting across
        // files, so with 9 added lines the next file starts 6 further on in the rotation (60 % 9).
        for (int i = 0; i < 60; ++i, ++line) {
            if (i % 3 == 0)
                diff += "     unchanged(context, line" + std::to_string(line) + ");\n";
            else if (i % 7 == 0)
                diff += "-    removed(line" + std::to_string(line) + ");\n";
            else
                diff += added[line % added.size()] + "\n";
        }
        ++file;
    }
    return diff;
}

// The walk a review does: file headers, added lines, findings, de-duplication.
std::size_t run_checklist(std::string_view diff) {
    // Compiling the rules is part of every call and therefore of the measured time.
    auto rules = compile_checklist_rules();
    // Shared by all lines of one diff, so de-duplication spans files, and new for each call, so
    // every iteration does the same work.
    std::unordered_set<std::string> seen;
    std::vector<SecurityFinding> findings;
    std::optional<std::string> file;
    std::size_t at = 0;
    while (at <= diff.size()) {
        std::size_t end = diff.find('\n', at);
        if (end == std::string_view::npos) end = diff.size();
        std::string_view line = diff.substr(at, end - at);
        if (line.ends_with('\r')) line.remove_suffix(1);
        // Must come before the test for '+', which a file header would also pass. "+++
        // b/src/module0.js" sets file to "src/module0.js" for the added lines after it.
        if (line.starts_with("+++ ")) {
            std::string_view path = line.substr(4);
            if (path.starts_with("b/")) path.remove_prefix(2);
            file = std::string(path);
        } else if (line.starts_with('+')) {
            for (auto& f : dedup_security_findings(check_added_line(rules, file, line), line, seen))
                findings.push_back(std::move(f));
        }
        // Text without a final newline ends here, after its last line has been handled. After a
        // final newline the loop runs once more on an empty line, which matches neither branch.
        if (end == diff.size()) break;
        at = end + 1;
    }
    return findings.size();
}

void BM_Checklist5MBDiff(benchmark::State& state) {
    // Built once, outside the timed loop, so only the checklist itself is measured.
    const std::string diff = make_diff(5 * 1024 * 1024);
    std::size_t found = 0;
    for (auto _ : state) {
        found = run_checklist(diff);
        benchmark::DoNotOptimize(found);
    }
    state.counters["findings"] = static_cast<double>(found);
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * diff.size()));
}
BENCHMARK(BM_Checklist5MBDiff)->Unit(benchmark::kMillisecond);

// Fifty 100 KB lines that drive sql_concat into quadratic backtracking.
void BM_ChecklistPathologicalLines(benchmark::State& state) {
    // The leading '+' makes this an added line, so it reaches the rules. The loop below stops at
    // the first length of at least 100 000 bytes, and 50 copies come to about 5 MB, close to the
    // size of the other benchmark's diff.
    std::string line = "+SELECT . ";
    while (line.size() < 100'000) line += "+ concat req ";
    std::string diff = "+++ b/evil.sql\n";
    for (int i = 0; i < 50; ++i) diff += line + "\n";
    for (auto _ : state) benchmark::DoNotOptimize(run_checklist(diff));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * diff.size()));
}
BENCHMARK(BM_ChecklistPathologicalLines)->Unit(benchmark::kMillisecond);

}  // namespace

// Reading and writing a list of records of about 1 MB, the size of a large
// settings file or a big relay answer.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/json/record.hpp"

namespace {

namespace json = tolvaranix::json;

// Measures how fast records are read from and written to JSON, using one shared list. The list and
// its compact text are each built on first use and then kept, so the benchmarks work on the same
// data. Each one reports bytes per second from the length of a JSON text, which lets typed
// reading, skipping, raw reading and writing be compared.
struct Entry {
    std::string id;
    std::string name;
    std::optional<std::string> note;
    std::vector<std::string> tags;
    std::uint32_t size = 0;
    std::uint64_t bytes = 0;
    double score = 0;
    bool enabled = false;
};

// Ties JSON keys to members; a member added to Entry stays out of the record until it is listed
// here.
inline auto json_record(json::Tag<Entry>) {
    return json::record<Entry>(
        "Entry", json::field("id", &Entry::id), json::field("name", &Entry::name),
        json::field("note", &Entry::note), json::defaulted("tags", &Entry::tags),
        json::defaulted("size", &Entry::size), json::defaulted("bytes", &Entry::bytes),
        json::defaulted("score", &Entry::score), json::defaulted("enabled", &Entry::enabled));
}

std::vector<Entry> make_entries() {
    std::vector<Entry> list;
    std::size_t total = 0;
    // The total counts a nominal 200 bytes per entry, not a measured length: the loop stops at the
    // first total of 1048576 or more, which takes 5243 entries (1048600).
    for (std::uint32_t i = 0; total < (1u << 20); ++i) {
        Entry e;
        // The large base keeps the number at 12 digits, so each id has 36 characters: entry 5 ends
        // in 100000000005.
        e.id = "0b6f3c2a-7d41-4e8b-9c1d-" + std::to_string(100000000000ull + i);
        e.name = "Document numéro " + std::to_string(i) + " \"rapport\"";
        // One entry in three has a note, whose line breaks and tab JSON must escape; the others
        // leave the optional empty.
        if (i % 3 == 0) e.note = "ligne 1\nligne 2\tfin";
        e.tags = {"txt", "md", "pdf"};
        e.size = i * 7;
        // The modulo keeps the shift within 64 bits: entry 39 gives 2^39, too large for 32 bits,
        // and entry 40 starts again at 1.
        e.bytes = 1ull << (i % 40);
        e.score = 1.0 / (i + 3);
        e.enabled = i % 2 == 0;
        list.push_back(std::move(e));
        total += 200;
    }
    return list;
}

const std::vector<Entry>& entries() {
    static const std::vector<Entry> list = make_entries();
    return list;
}

const std::string& text() {
    static const std::string t = json::write_record(entries());
    return t;
}

void BM_read_text(benchmark::State& state) {
    // Fetched before the loop so that building the list and its text is not timed.
    const std::string& t = text();
    for (auto _ : state) {
        auto r = json::read_record<std::vector<Entry>>(t);
        benchmark::DoNotOptimize(r);
        if (!r) state.SkipWithError(r.error().c_str());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * t.size()));
}
BENCHMARK(BM_read_text);

void BM_read_value(benchmark::State& state) {
    const nlohmann::json v = json::to_value(entries());
    for (auto _ : state) {
        auto r = json::read_record<std::vector<Entry>>(v);
        benchmark::DoNotOptimize(r);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text().size()));
}
BENCHMARK(BM_read_value);

void BM_write_compact(benchmark::State& state) {
    for (auto _ : state) {
        std::string out = json::write_record(entries());
        benchmark::DoNotOptimize(out);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text().size()));
}
BENCHMARK(BM_write_compact);

void BM_write_pretty(benchmark::State& state) {
    for (auto _ : state) {
        std::string out = json::write_record_pretty(entries());
        benchmark::DoNotOptimize(out);
    }
    // Counts the compact text's length, not that of the indented output, so this rate and the
    // compact writer's differ only through time.
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text().size()));
}
BENCHMARK(BM_write_pretty);

struct Probe {
    std::optional<std::string> x;
};
inline auto json_record(json::Tag<Probe>) {
    return json::record<Probe>("Probe", json::field("x", &Probe::x));
}

// The same megabyte under a key the record does not know: skipped, not built.
void BM_skip_unknown(benchmark::State& state) {
    // The wrapper adds 12 bytes, and this rate counts them because it uses the wrapped text's own
    // size.
    const std::string t = R"({"unknown":)" + text() + "}";
    for (auto _ : state) {
        auto r = json::read_record<Probe>(t);
        benchmark::DoNotOptimize(r);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * t.size()));
}
BENCHMARK(BM_skip_unknown);

// The megabyte kept as a raw value (a relay payload).
void BM_read_raw_value(benchmark::State& state) {
    const std::string& t = text();
    for (auto _ : state) {
        auto r = json::read_record<nlohmann::json>(t);
        benchmark::DoNotOptimize(r);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * t.size()));
}
BENCHMARK(BM_read_raw_value);

}  // namespace

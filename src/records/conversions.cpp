#include "records/conversions.hpp"

#include <string_view>

namespace tolvaranix::records {

namespace {

constexpr std::uint64_t ns_per_ms = 1'000'000;

// elapsed >= debounce without turning a huge millisecond count into an
// overflowing nanosecond one: for whole milliseconds d, ns >= d * 1e6 exactly
// when floor(ns / 1e6) >= d.
bool has_settled(std::chrono::steady_clock::time_point last,
                 std::chrono::steady_clock::time_point now, std::uint64_t debounce_ms) {
    if (debounce_ms == 0) return true;
    if (last >= now) return false;
    const auto elapsed = std::chrono::duration_cast<std::chrono::nanoseconds>(now - last).count();
    return static_cast<std::uint64_t>(elapsed) / ns_per_ms >= debounce_ms;
}

}  // namespace

std::vector<std::string> collect_settled_link_ids(const WatcherChangeMap& changes,
                                                  std::chrono::steady_clock::time_point now,
                                                  std::uint64_t debounce_ms) {
    std::vector<std::string> out;
    for (const auto& [id, last] : changes) {
        if (has_settled(last, now, debounce_ms)) out.push_back(id);
    }
    return out;
}

std::vector<std::string> collect_scanned_paths(std::span<const ScannedFile> files) {
    std::vector<std::string> out;
    out.reserve(files.size());
    for (const auto& f : files) out.push_back(f.relative_path);
    return out;
}

}  // namespace tolvaranix::records

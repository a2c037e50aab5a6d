// Plain lists out of the background machinery: which watched links have been
// quiet long enough to sync, the job snapshots and the relative paths a scan
// found. None of them reports an error.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/result.hpp"
#include "records/context_records.hpp"
#include "records/job_records.hpp"

namespace tolvaranix::records {

// Link id -> monotonic instant of the last change seen under its path.
using WatcherChangeMap = std::unordered_map<std::string, std::chrono::steady_clock::time_point>;

// The ids whose last change is at least `debounce_ms` before `now` (a change
// stamped after `now` counts as 0 ms old), in the map's order. The map is not
// changed: the watcher removes the settled entries itself.
std::vector<std::string> collect_settled_link_ids(const WatcherChangeMap& changes,
                                                  std::chrono::steady_clock::time_point now,
                                                  std::uint64_t debounce_ms);

// One BackgroundJob per registry entry, in the map's order, no filter. The
// registry's entry type belongs to the jobs module, which supplies
// build_job_record(id, entry) next to it. The caller holds the registry lock.
template <class Registry>
std::vector<BackgroundJob> collect_job_snapshots(const Registry& registry) {
    std::vector<BackgroundJob> out;
    out.reserve(registry.size());
    for (const auto& [id, entry] : registry) out.push_back(build_job_record(id, entry));
    return out;
}

// Each entry's relative path, as found, in order.
std::vector<std::string> collect_scanned_paths(std::span<const ScannedFile> files);

}  // namespace tolvaranix::records

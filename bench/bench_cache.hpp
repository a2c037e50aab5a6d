// Where benchmarks keep what they build once and reuse across runs (sized
// databases): $TLX_BENCH_CACHE, by default /var/tmp/tlx-bench-cache.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <string>

namespace tolvaranix::bench {

inline std::filesystem::path cache_dir(const std::string& name) {
    const char* env = std::getenv("TLX_BENCH_CACHE");
    return std::filesystem::path(env && *env ? env : "/var/tmp/tlx-bench-cache") / name;
}

}  // namespace tolvaranix::bench

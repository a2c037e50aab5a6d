#include "base/malloc_tuning.hpp"

#include <malloc.h>

namespace tolvaranix::base {

bool tune_malloc_for_large_messages() noexcept {
    // Fixed values also end glibc's sliding threshold, which first maps and
    // unmaps blocks of every new size seen.
    const bool mapped = ::mallopt(M_MMAP_THRESHOLD, static_cast<int>(mapped_block_bytes)) == 1;
    const bool kept = ::mallopt(M_TRIM_THRESHOLD, static_cast<int>(kept_free_bytes)) == 1;
    return mapped && kept;
}

void release_free_memory() noexcept { (void)::malloc_trim(0); }

}  // namespace tolvaranix::base

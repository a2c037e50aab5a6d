// Allocator settings the host sets once at start, before its threads.
#pragma once

namespace tolvaranix::base {

// Large blocks (a 10 MiB uploaded text, its parsed string) come from the heap
// rather than a fresh mapping each time, and freed ones stay for the next
// message instead of going back to the kernel: touching new pages costs far
// more than the copy itself. The price is bounded: each malloc arena may keep
// up to `kept_free_bytes` of freed memory at its top; blocks of
// `mapped_block_bytes` and more are still mapped and unmapped on their own.
inline constexpr long mapped_block_bytes = 32L << 20;
inline constexpr long kept_free_bytes = 64L << 20;

// Returns false when the allocator refused a setting (e.g. under a sanitizer
// that brings its own); the program runs the same, only slower on large messages.
bool tune_malloc_for_large_messages() noexcept;

// Gives the freed pages of every malloc arena back to the system, those
// inside the heaps as well as at their tops: called once the start-up is
// over, so what the start freed (and the settings above keep) is not held
// while the program waits on its window.
void release_free_memory() noexcept;

}  // namespace tolvaranix::base

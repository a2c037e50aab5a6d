// Perfect hashing of the asset keys ("hash and displace").
//
// One 64-bit hash of the key picks a bucket and two step values; the bucket's
// displacement, chosen when the program is built, moves every key of the
// bucket to a slot no other key uses. A lookup is one hash of the key, two
// table reads and one key comparison. The build-time generator and the
// run-time lookup share this header so they can never disagree.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <numeric>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace tolvaranix::app {

constexpr std::uint64_t perfect_hash(std::uint64_t seed, std::string_view key) {
    std::uint64_t h = 0xcbf29ce484222325ULL ^ (seed * 0x9e3779b97f4a7c15ULL);
    for (char c : key) {
        h ^= static_cast<unsigned char>(c);
        h *= 0x100000001b3ULL;
    }
    // FNV alone leaves the low bits weak for keys that differ only at the end.
    h ^= h >> 33;
    h *= 0xff51afd7ed558ccdULL;
    h ^= h >> 33;
    return h;
}

// Slot of `key` in a table of `slot_count` slots (a power of two). The step
// is odd, so the displacements 0 … slot_count-1 visit every slot once.
constexpr std::size_t perfect_hash_slot(std::uint64_t seed,
                                        std::span<const std::uint32_t> displacements,
                                        std::size_t slot_count, std::string_view key) {
    const std::uint64_t h = perfect_hash(seed, key);
    const std::uint64_t bucket = h & (displacements.size() - 1);
    const std::uint64_t start = h >> 32;
    const std::uint64_t step = ((h >> 8) * 0x9e3779b97f4a7c15ULL >> 32) | 1u;
    return static_cast<std::size_t>((start + displacements[bucket] * step) & (slot_count - 1));
}

struct PerfectHashLayout {
    std::uint64_t seed = 0;
    std::vector<std::uint32_t> displacements;  // one per bucket, a power of two of them
    std::vector<std::uint32_t> slots;          // index + 1 of the entry; 0 marks an empty slot
};

inline std::size_t next_power_of_two(std::size_t n) {
    std::size_t p = 1;
    while (p < n) p *= 2;
    return p;
}

// Empty when the keys hold a duplicate (no seed can separate equal keys).
inline std::optional<PerfectHashLayout> find_perfect_hash(std::span<const std::string_view> keys,
                                                          std::uint64_t max_seed = 64) {
    std::vector<std::string_view> sorted(keys.begin(), keys.end());
    std::sort(sorted.begin(), sorted.end());
    if (std::adjacent_find(sorted.begin(), sorted.end()) != sorted.end()) return std::nullopt;

    const std::size_t slot_count = next_power_of_two(std::max<std::size_t>(2, keys.size() * 2));
    const std::size_t bucket_count = next_power_of_two(std::max<std::size_t>(1, keys.size() / 2));
    for (std::uint64_t seed = 0; seed < max_seed; ++seed) {
        PerfectHashLayout layout{seed, std::vector<std::uint32_t>(bucket_count),
                                 std::vector<std::uint32_t>(slot_count)};
        std::vector<std::vector<std::size_t>> buckets(bucket_count);
        for (std::size_t i = 0; i < keys.size(); ++i)
            buckets[perfect_hash(seed, keys[i]) & (bucket_count - 1)].push_back(i);
        // Crowded buckets first, while most slots are still free.
        std::vector<std::size_t> order(bucket_count);
        std::iota(order.begin(), order.end(), 0);
        std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
            return buckets[a].size() > buckets[b].size();
        });

        bool placed_all = true;
        for (std::size_t b : order) {
            if (buckets[b].empty()) break;
            bool placed = false;
            for (std::uint32_t d = 0; d < slot_count && !placed; ++d) {
                layout.displacements[b] = d;
                std::vector<std::size_t> taken;
                bool clash = false;
                for (std::size_t i : buckets[b]) {
                    const std::size_t slot =
                        perfect_hash_slot(seed, layout.displacements, slot_count, keys[i]);
                    if (layout.slots[slot] != 0 ||
                        std::find(taken.begin(), taken.end(), slot) != taken.end()) {
                        clash = true;
                        break;
                    }
                    taken.push_back(slot);
                }
                if (clash) continue;
                for (std::size_t k = 0; k < taken.size(); ++k)
                    layout.slots[taken[k]] = static_cast<std::uint32_t>(buckets[b][k] + 1);
                placed = true;
            }
            if (!placed) {
                placed_all = false;
                break;
            }
        }
        if (placed_all) return layout;
    }
    return std::nullopt;
}

}  // namespace tolvaranix::app

// CosineBlocks: many candidate vectors of one length, laid out so that one
// query is scored against all of them at memory speed with exactly the bits
// of records::cosine_similarity.
//
// Candidates sit in blocks of 16, each block dimension-major: the 16 values
// of dimension 0, then the 16 of dimension 1, and so on. One SIMD lane follows
// one candidate through the dimensions and keeps its own running sum in index
// order, so every dot product is the same chain of 32-bit roundings as the
// scalar loop; vectorising across dimensions instead would reorder the sums
// and change scores. A candidate's squared norm does not depend on the query:
// it is summed once per block, the same way, when the block is complete. The
// last candidates, short of a block, wait in a staging area and are scored
// by the scalar cosine itself.
//
// Storage comes from anonymous mappings of 4 MB each, returned to the system
// as soon as the object goes, whatever the allocator keeps cached. A matrix
// that replaces a stale one can take over its mappings instead (SparePages):
// memory already written once fills many times faster than fresh pages, on
// virtual machines above all, and the two never sit in memory side by side.
//
// Thread-safety: const members may run from any number of threads at once;
// append needs exclusive access.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace tolvaranix::store {

// The code paths of the scoring loop; `automatic` picks the widest this
// processor runs. Tests force each one in turn.
enum class CosineKernel { automatic, baseline, avx, avx512 };

bool cosine_kernel_supported(CosineKernel kernel);

// One anonymous read-write mapping; unmapped with the object.
class MappedPage {
public:
    // An empty page (data() null) when the system refused.
    static MappedPage map(std::size_t bytes, bool huge_pages);
    MappedPage() = default;
    MappedPage(MappedPage&& other) noexcept;
    MappedPage& operator=(MappedPage&& other) noexcept;
    MappedPage(const MappedPage&) = delete;
    MappedPage& operator=(const MappedPage&) = delete;
    ~MappedPage();

    float* data() const { return data_; }
    std::size_t bytes() const { return bytes_; }

private:
    float* data_ = nullptr;
    std::size_t bytes_ = 0;
};

// Mappings given up by stale blocks, for new blocks to fill first.
using SparePages = std::vector<MappedPage>;

class CosineBlocks {
public:
    static constexpr std::size_t lanes = 16;

    // While `spare` is set, new mappings are taken from it first; it must
    // outlive the appends (stop_recycling ends that).
    explicit CosineBlocks(std::size_t dims, SparePages* spare = nullptr);
    ~CosineBlocks();
    CosineBlocks(CosineBlocks&& other) noexcept;
    CosineBlocks& operator=(CosineBlocks&& other) noexcept;
    CosineBlocks(const CosineBlocks&) = delete;
    CosineBlocks& operator=(const CosineBlocks&) = delete;

    std::size_t dims() const { return dims_; }
    std::size_t size() const { return count_; }
    // Bytes held, mappings and norms together.
    std::size_t bytes() const;

    // `v` must have dims() values. Returns false when memory ran out.
    bool append(std::span<const float> v);
    void stop_recycling() { spare_ = nullptr; }
    // Hands every mapping over to `into`, leaving this empty.
    void give_pages(SparePages& into);
    // Candidate k as it was added.
    std::vector<float> vector(std::size_t k) const;

    // out[k] = records::cosine_similarity(query, vector(k)), bit for bit, for
    // every k < size(); `out` holds at least size() values. A query of
    // another length scores every candidate 0. Up to `threads` threads share
    // the blocks.
    void score(std::span<const float> query, std::span<float> out, unsigned threads = 1,
               CosineKernel kernel = CosineKernel::automatic) const;

private:
    float* block(std::size_t b) const;
    std::size_t full_blocks() const;
    void dot_range(std::span<const float> query, std::size_t first_block, std::size_t end_block, float* out,
                   CosineKernel kernel) const;

    std::size_t dims_ = 0;
    std::size_t count_ = 0;
    std::size_t page_blocks_ = 1;
    std::vector<MappedPage> pages_;
    SparePages* spare_ = nullptr;
    std::vector<float> norm_roots_;  // square root of each blocked candidate's sum of squares
    std::vector<float> staged_;      // the block being filled, one candidate after another
};

}  // namespace tolvaranix::store

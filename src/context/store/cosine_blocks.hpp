// CosineBlocks: many candidate vectors of one length, from which the best
// matches of one query are found at memory speed, with exactly the scores of
// records::cosine_similarity.
//
// Each candidate is kept twice. The float values, one candidate after
// another, give the exact scores: records::cosine_similarity itself on them.
// A compact copy (one signed byte per value, c = round(v / s) with a scale
// s per candidate) is what a query actually scans, a quarter of the memory.
// With v' = s·c, the estimate a = q·v' / (|q|·|v|) differs from the cosine
// by at most |q·(v − v')| / (|q|·|v|) ≤ |v − v'| / |v| (Cauchy–Schwarz);
// that relative error is measured once per candidate and stored, widened by
// a margin for the float roundings of both the estimate and the exact score.
// A query estimates every candidate, keeps the `limit` best lower bounds,
// and scores exactly only the candidates whose upper bound reaches them: no
// candidate left out can be among the best.
//
// On processors with AVX-512 VNNI the query too is rounded to bytes, and the
// sums of byte products are exact integers: with the query's own relative
// error e, a candidate's bound B becomes B + e·(1 + B) for that query.
//
// The bytes sit in blocks of 16 candidates, dimension-major (the 16 values
// of dimension 0, then dimension 1, ...), so one SIMD lane follows one
// candidate. Candidates short of a full block, and any whose values are not
// finite or whose norm is too small or too large for the margin to hold, are
// always scored exactly.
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
#include <limits>
#include <span>
#include <vector>

namespace tolvaranix::store {

class ScanPool;

// The code paths of the scanning loop; `automatic` picks the widest this
// processor runs. Tests force each one in turn.
enum class CosineKernel { automatic, baseline, avx, avx512, vnni };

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

    struct Pick {
        std::uint32_t slot = 0;  // the candidate's place, in append order
        float score = 0.0f;      // records::cosine_similarity, bit for bit
    };

    // While `spare` is set, new mappings are taken from it first; it must
    // outlive the appends (stop_recycling ends that).
    explicit CosineBlocks(std::size_t dims, SparePages* spare = nullptr);
    ~CosineBlocks();
    CosineBlocks(CosineBlocks&& other) noexcept;
    CosineBlocks& operator=(CosineBlocks&& other) noexcept;
    CosineBlocks(const CosineBlocks&) = delete;
    CosineBlocks& operator=(const CosineBlocks&) = delete;

    std::size_t dims() const { return dims_; }
    // Slots, removed ones included.
    std::size_t size() const { return count_; }
    std::size_t removed() const { return removed_; }
    bool dead(std::size_t k) const { return dead_[k]; }
    // Bytes held, mappings and per-candidate tables together.
    std::size_t bytes() const;

    // `v` must have dims() values. Returns false when memory ran out. With
    // `defer_quantize`, the byte copy of the blocks it completes waits for
    // quantize_pending, which must run before any query.
    bool append(std::span<const float> v, bool defer_quantize = false);
    // Maps at once the memory `n` more candidates take; returns the ranges
    // that are fresh (not taken from the spare mappings), for the caller to
    // fault in ahead of the appends, beside them.
    std::vector<std::span<std::byte>> reserve(std::size_t n);
    // Writes the byte copy of every completed block still without one,
    // shared among the threads of `pool` when given.
    void quantize_pending(ScanPool* pool);
    void stop_recycling() { spare_ = nullptr; }
    // Candidate k takes no further part in any query; its slot stays.
    void remove(std::size_t k);
    // Hands every mapping over to `into`, leaving this empty.
    void give_pages(SparePages& into);
    // Candidate k as it was added.
    std::vector<float> vector(std::size_t k) const;
    std::span<const float> values(std::size_t k) const;

    // Exactly scored, in no particular order: a set of candidates that holds
    // every one of the first `limit` of the stable order by score (best
    // first, equal scores by slot) among those scoring above `min_score`,
    // and nothing scoring `min_score` or less. With a non-empty `keep` (one
    // flag per candidate), only flagged candidates take part. A query of
    // another length scores every candidate 0. The scan is cut into up to
    // `threads` shares, run on `pool` when given, else on threads started
    // for this call. With a non-empty `order` (one key per candidate),
    // equal scores go by key instead of slot.
    std::vector<Pick> best(std::span<const float> query, std::size_t limit,
                           float min_score = -std::numeric_limits<float>::infinity(),
                           std::span<const char> keep = {}, unsigned threads = 1,
                           CosineKernel kernel = CosineKernel::automatic, ScanPool* pool = nullptr,
                           std::span<const std::int64_t> order = {}) const;

private:
    struct Scan;
    struct Probe;

    const float* row(std::size_t k) const;
    const std::int8_t* block(std::size_t b) const;
    std::size_t full_blocks() const { return count_ / lanes; }
    MappedPage new_page(std::size_t need, bool huge);
    void quantize_block(std::size_t b);
    void scan_range(const Probe& probe, std::size_t first_block, std::size_t end_block, std::size_t cap,
                    float min_score, std::span<const char> keep, Scan& out) const;

    std::size_t dims_ = 0;
    std::size_t count_ = 0;
    std::size_t page_rows_ = 1;    // candidates per page of float values
    std::size_t page_blocks_ = 1;  // blocks per page of bytes
    std::vector<MappedPage> row_pages_;
    std::vector<MappedPage> block_pages_;
    SparePages* spare_ = nullptr;
    std::vector<float> weight_;  // s / |v| of each blocked candidate
    std::vector<float> bound_;   // the estimate's error bound, margin included; infinite: always exact
    std::vector<std::int32_t> sums_;  // Σ c_d of each blocked candidate's bytes, for the integer kernel
    std::vector<bool> dead_;          // removed candidates
    std::size_t quantized_ = 0;       // blocks with their byte copy
    std::size_t removed_ = 0;
};

}  // namespace tolvaranix::store

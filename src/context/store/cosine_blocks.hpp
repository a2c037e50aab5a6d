// CosineBlocks: many candidate vectors of one length, from which the best
// matches of one query are found at memory speed, with exactly the scores of
// records::cosine_similarity.
//
// Only a compact copy of each candidate is held: one signed byte per value,
// c = round(v / s) with a scale s per candidate, a quarter of the floats'
// memory. With v' = s·c, the estimate a = q·v' / (|q|·|v|) differs from the
// cosine by at most |q·(v − v')| / (|q|·|v|) ≤ |v − v'| / |v|
// (Cauchy–Schwarz); that relative error is measured once per candidate and
// stored, widened by a margin for the float roundings of both the estimate
// and the exact score. A query estimates every candidate, keeps the `limit`
// best lower bounds, and shortlists the candidates whose upper bound reaches
// them. The float values of those are then asked of the caller (a Fetch,
// which reads them from where they are stored), best upper bound first, and
// scored by records::cosine_similarity itself, until no candidate left can
// beat the `limit`-th exact score: no candidate left out can be among the
// best.
//
// On processors with AVX-512 VNNI the query too is rounded to bytes, and the
// sums of byte products are exact integers: with the query's own relative
// error e, a candidate's bound B becomes B + e·(1 + B) for that query.
//
// The bytes sit in blocks of 16 candidates, dimension-major (the 16 values
// of dimension 0, then dimension 1, ...), so one SIMD lane follows one
// candidate; the lanes of the last block past the candidates never pass.
// Candidates whose values are not finite or whose float norm is zero score 0
// whatever the query, and are never fetched; any whose norm is too small or
// too large for the margin to hold are always fetched.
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
#include <functional>
#include <limits>
#include <optional>
#include <span>
#include <vector>

#include "base/result.hpp"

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
    MappedPage& operator=(MappedPage&&) = delete;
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

    // A candidate that may be among the best, with the most it can score.
    struct Bound {
        std::uint32_t slot = 0;
        float high = 0.0f;
    };

    // What the scan of one query leaves for the exact scores.
    struct Shortlist {
        std::vector<Bound> maybe;  // best upper bound first
        bool all_zero = false;     // every candidate scores 0: none needs its values
    };

    // Candidate `slot`'s float values (dims() of them, valid until the next
    // call), or none when they are no longer to be had.
    using Fetch = std::function<Result<std::optional<std::span<const float>>>(std::uint32_t slot)>;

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

    // `v` must have dims() values; only its byte copy is kept. Returns false
    // when memory ran out.
    bool append(std::span<const float> v);
    // Maps at once the memory `n` more candidates take, spare mappings first.
    void reserve(std::size_t n);
    void stop_recycling() { spare_ = nullptr; }
    // Candidate k takes no further part in any query; its slot stays.
    void remove(std::size_t k);
    // Hands every mapping over to `into`, leaving this empty.
    void give_pages(SparePages& into);

    // The scan, which reads memory only, and the exact scores of what it
    // shortlisted, which ask `fetch` for no more candidates than can still
    // make the cut. Together (finish() after shortlist()) they give, exactly
    // scored and in no particular order, a set of candidates that holds every
    // one of the first `limit` of the stable order by score (best first, equal
    // scores by slot) among those scoring above `min_score`, and nothing
    // scoring `min_score` or less. With a non-empty `keep` (one flag per
    // candidate), only flagged candidates take part. A query of another
    // length scores every candidate 0. The scan is cut into up to `threads`
    // shares, run on `pool` when given, else on threads started for this
    // call. With a non-empty `order` (one key per candidate), equal scores go
    // by key instead of slot. settle() passes over the candidates with no
    // values, adding them to `gone` when given: the cut of the shortlist
    // counted on them, so its picks may then fall short. finish() settles,
    // and while some candidates were gone, scans and settles again without
    // them: a candidate `fetch` has no values for is left out, and the next
    // best take its place.
    Shortlist shortlist(std::span<const float> query, std::size_t limit,
                        float min_score = -std::numeric_limits<float>::infinity(), std::span<const char> keep = {},
                        unsigned threads = 1, CosineKernel kernel = CosineKernel::automatic,
                        ScanPool* pool = nullptr) const;
    Result<std::vector<Pick>> settle(const Shortlist& list, std::span<const float> query, std::size_t limit,
                                     const Fetch& fetch, float min_score = -std::numeric_limits<float>::infinity(),
                                     std::span<const std::int64_t> order = {},
                                     std::vector<std::uint32_t>* gone = nullptr) const;
    Result<std::vector<Pick>> finish(const Shortlist& list, std::span<const float> query, std::size_t limit,
                                     const Fetch& fetch, float min_score = -std::numeric_limits<float>::infinity(),
                                     std::span<const char> keep = {}, std::span<const std::int64_t> order = {},
                                     CosineKernel kernel = CosineKernel::automatic) const;

private:
    friend class MatrixImage;
    struct Scan;
    struct Probe;

    std::int8_t* block(std::size_t b) const;
    // The size of every mapping of bytes, and the bytes of blocks each holds.
    std::size_t page_bytes() const;
    std::size_t page_used_bytes() const { return page_blocks_ * dims_ * lanes; }
    std::size_t blocks() const { return (count_ + lanes - 1) / lanes; }
    MappedPage new_page(std::size_t need, bool huge);
    void quantize(std::size_t k, std::span<const float> v);
    void scan_range(const Probe& probe, std::size_t first_block, std::size_t end_block, std::size_t cap,
                    float min_score, std::span<const char> keep, Scan& out) const;

    std::size_t dims_ = 0;
    std::size_t count_ = 0;
    std::size_t page_blocks_ = 1;  // blocks per page of bytes
    std::vector<MappedPage> block_pages_;
    SparePages* spare_ = nullptr;
    // One entry per lane of every block begun, so a scan reads whole blocks.
    std::vector<float> weight_;  // s / |v|
    std::vector<float> bound_;   // the estimate's error bound, margin included; infinite: always fetched
    std::vector<std::int32_t> sums_;  // Σ c_d of the candidate's bytes, for the integer kernel
    std::vector<bool> dead_;          // removed candidates
    std::size_t removed_ = 0;
};

}  // namespace tolvaranix::store

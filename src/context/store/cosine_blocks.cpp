// Built with -ffp-contract=off (src/CMakeLists.txt), like records/scoring.cpp:
// a fused multiply-add would round once where the scalar cosine rounds twice,
// and the scores must not differ by a single bit from it.
#include "context/store/cosine_blocks.hpp"

#include <sys/mman.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <iterator>
#include <system_error>
#include <thread>
#include <utility>

#include "records/scoring.hpp"

namespace tolvaranix::store {
namespace {

constexpr std::size_t lanes = CosineBlocks::lanes;
constexpr std::size_t page_target_bytes = std::size_t{4} << 20;
// Below this many blocks per thread, starting a thread costs more than it saves.
constexpr std::size_t min_blocks_per_thread = 512;

using Lanes = float __attribute__((vector_size(lanes * sizeof(float))));

// One lane per candidate: lane j adds query[d] * candidate_j[d] (or, for
// the norms, candidate_j[d] * candidate_j[d]) for d = 0, 1, ... into its own
// sum, the order and roundings of the scalar loop. Inlined into one function
// per instruction set, so each copy is compiled for it.
template <bool squares>
[[gnu::always_inline]] inline void blocks_body(const float* query, std::size_t dims, const float* blocks,
                                               std::size_t count, float* out) {
    for (std::size_t b = 0; b < count; ++b) {
        const float* p = blocks + b * dims * lanes;
        Lanes sum = {};
        for (std::size_t d = 0; d < dims; ++d) {
            Lanes c;
            std::memcpy(&c, p + d * lanes, sizeof c);
            if constexpr (squares) {
                sum = sum + c * c;
            } else {
                sum = sum + query[d] * c;
            }
        }
        std::memcpy(out + b * lanes, &sum, sizeof sum);
    }
}

using BlocksFn = void (*)(const float*, std::size_t, const float*, std::size_t, float*);

struct Kernel {
    BlocksFn dots;
    BlocksFn squares;
};

#define TLX_BLOCK_KERNEL(name, attr)                                                                          \
    attr void name##_dots(const float* q, std::size_t dims, const float* blocks, std::size_t n, float* out) { \
        blocks_body<false>(q, dims, blocks, n, out);                                                          \
    }                                                                                                         \
    attr void name##_squares(const float* q, std::size_t dims, const float* blocks, std::size_t n,           \
                             float* out) {                                                                    \
        blocks_body<true>(q, dims, blocks, n, out);                                                           \
    }                                                                                                         \
    constexpr Kernel name{name##_dots, name##_squares};

TLX_BLOCK_KERNEL(baseline, )
#if defined(__x86_64__)
TLX_BLOCK_KERNEL(avx, [[gnu::target("avx")]])
TLX_BLOCK_KERNEL(avx512, [[gnu::target("avx512f")]])
#endif
#undef TLX_BLOCK_KERNEL

const Kernel& kernel_for(CosineKernel kernel) {
    if (kernel == CosineKernel::automatic) {
        if (cosine_kernel_supported(CosineKernel::avx512)) kernel = CosineKernel::avx512;
        else if (cosine_kernel_supported(CosineKernel::avx)) kernel = CosineKernel::avx;
        else kernel = CosineKernel::baseline;
    }
#if defined(__x86_64__)
    if (kernel == CosineKernel::avx512 && cosine_kernel_supported(kernel)) return avx512;
    if (kernel == CosineKernel::avx && cosine_kernel_supported(kernel)) return avx;
#endif
    return baseline;
}

// The end of records::cosine_similarity once the three sums are known.
float finish_cosine(float dot, float nq, float root_q, float root_c) {
    // root_c is 0 exactly when the candidate's sum of squares is.
    if (nq == 0.0f || root_c == 0.0f) return 0.0f;
    const float roots = root_q * root_c;
    const float score = dot / roots;
    return std::isfinite(score) ? score : 0.0f;
}

}  // namespace

bool cosine_kernel_supported(CosineKernel kernel) {
    switch (kernel) {
        case CosineKernel::automatic:
        case CosineKernel::baseline:
            return true;
#if defined(__x86_64__)
        case CosineKernel::avx:
            return __builtin_cpu_supports("avx");
        case CosineKernel::avx512:
            return __builtin_cpu_supports("avx512f");
#else
        case CosineKernel::avx:
        case CosineKernel::avx512:
            return false;
#endif
    }
    return false;
}

MappedPage MappedPage::map(std::size_t bytes, bool huge_pages) {
    MappedPage page;
    // Aligned on a huge page and, when asked, marked for them: filling fresh
    // memory costs a fault per page, and a 2 MB page spares 511 of them.
    constexpr std::size_t huge = std::size_t{2} << 20;
    const std::size_t padded = bytes + huge;
    void* p = ::mmap(nullptr, padded, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) return page;
    const auto start = reinterpret_cast<std::uintptr_t>(p);
    const std::uintptr_t aligned = (start + huge - 1) & ~(std::uintptr_t{huge} - 1);
    if (aligned > start) ::munmap(p, aligned - start);
    const std::uintptr_t end = aligned + bytes;
    if (start + padded > end) ::munmap(reinterpret_cast<void*>(end), start + padded - end);
    if (huge_pages) (void)::madvise(reinterpret_cast<void*>(aligned), bytes, MADV_HUGEPAGE);
    page.data_ = reinterpret_cast<float*>(aligned);
    page.bytes_ = bytes;
    return page;
}

MappedPage::MappedPage(MappedPage&& o) noexcept
    : data_(std::exchange(o.data_, nullptr)), bytes_(std::exchange(o.bytes_, 0)) {}

MappedPage& MappedPage::operator=(MappedPage&& o) noexcept {
    std::swap(data_, o.data_);
    std::swap(bytes_, o.bytes_);
    return *this;
}

MappedPage::~MappedPage() {
    if (data_) ::munmap(data_, bytes_);
}

CosineBlocks::CosineBlocks(std::size_t dims, SparePages* spare) : dims_(dims), spare_(spare) {
    const std::size_t block_bytes = dims * lanes * sizeof(float);
    page_blocks_ = block_bytes == 0 ? 1 : std::max<std::size_t>(1, page_target_bytes / block_bytes);
}

CosineBlocks::~CosineBlocks() = default;
CosineBlocks::CosineBlocks(CosineBlocks&& other) noexcept = default;
CosineBlocks& CosineBlocks::operator=(CosineBlocks&& other) noexcept = default;

void CosineBlocks::give_pages(SparePages& into) {
    std::ranges::move(pages_, std::back_inserter(into));
    *this = CosineBlocks(dims_);
}

std::size_t CosineBlocks::bytes() const {
    std::size_t n = (norm_roots_.capacity() + staged_.capacity()) * sizeof(float);
    for (const auto& p : pages_) n += p.bytes();
    return n;
}

float* CosineBlocks::block(std::size_t b) const {
    return pages_[b / page_blocks_].data() + (b % page_blocks_) * dims_ * lanes;
}

std::size_t CosineBlocks::full_blocks() const { return count_ / lanes; }

bool CosineBlocks::append(std::span<const float> v) {
    if (v.size() != dims_) return false;
    const std::size_t lane = count_ % lanes;
    if (staged_.empty()) staged_.resize(lanes * dims_);
    std::copy(v.begin(), v.end(), staged_.begin() + static_cast<std::ptrdiff_t>(lane * dims_));
    if (lane + 1 < lanes) {
        ++count_;
        return true;
    }
    // A full block: written dimension-major in one sequential sweep, and its
    // sums of squares taken by the same kernel as the dot products.
    const std::size_t b = full_blocks();
    if (dims_ > 0 && b / page_blocks_ == pages_.size()) {
        // Every page has the same size unless one block alone is larger.
        const std::size_t need = std::max(page_target_bytes, page_blocks_ * dims_ * lanes * sizeof(float));
        MappedPage page;
        if (spare_ && !spare_->empty() && spare_->back().bytes() == need) {
            page = std::move(spare_->back());
            spare_->pop_back();
        } else {
            // Huge pages from the second mapping on: a small base touches
            // only the 4 KB pages it fills.
            page = MappedPage::map(need, !pages_.empty());
        }
        if (!page.data()) return false;
        pages_.push_back(std::move(page));
    }
    float* dst = dims_ > 0 ? block(b) : nullptr;
    for (std::size_t d = 0; d < dims_; ++d) {
        for (std::size_t l = 0; l < lanes; ++l) dst[d * lanes + l] = staged_[l * dims_ + d];
    }
    float sums[lanes] = {};
    if (dims_ > 0) kernel_for(CosineKernel::automatic).squares(nullptr, dims_, dst, 1, sums);
    for (const float nc : sums) norm_roots_.push_back(std::sqrt(nc));
    ++count_;
    return true;
}

std::vector<float> CosineBlocks::vector(std::size_t k) const {
    std::vector<float> out(dims_);
    if (k >= full_blocks() * lanes) {
        const auto first = staged_.begin() + static_cast<std::ptrdiff_t>((k % lanes) * dims_);
        std::copy(first, first + static_cast<std::ptrdiff_t>(dims_), out.begin());
        return out;
    }
    const float* p = block(k / lanes) + k % lanes;
    for (std::size_t d = 0; d < dims_; ++d) out[d] = p[d * lanes];
    return out;
}

void CosineBlocks::dot_range(std::span<const float> query, std::size_t first_block, std::size_t end_block,
                             float* out, CosineKernel kernel) const {
    const BlocksFn dots = kernel_for(kernel).dots;
    std::size_t b = first_block;
    while (b < end_block) {
        // Blocks are contiguous within one page only.
        const std::size_t page_end = std::min(end_block, (b / page_blocks_ + 1) * page_blocks_);
        dots(query.data(), dims_, block(b), page_end - b, out + (b - first_block) * lanes);
        b = page_end;
    }
}

void CosineBlocks::score(std::span<const float> query, std::span<float> out, unsigned threads,
                         CosineKernel kernel) const {
    if (count_ == 0) return;
    if (query.empty() || query.size() != dims_) {
        std::fill_n(out.begin(), count_, 0.0f);
        return;
    }
    float nq = 0.0f;
    for (const float x : query) nq += x * x;
    const float root_q = std::sqrt(nq);

    const std::size_t blocks = full_blocks();
    std::vector<float> dots(blocks * lanes);
    const std::size_t parts = std::clamp<std::size_t>(blocks / min_blocks_per_thread, 1, std::max(1u, threads));
    std::vector<std::thread> helpers;
    const std::size_t per = (blocks + parts - 1) / parts;
    for (std::size_t t = 1; t < parts; ++t) {
        const std::size_t first = t * per;
        const std::size_t end = std::min(blocks, first + per);
        if (first >= end) break;
        try {
            helpers.emplace_back([&, first, end] { dot_range(query, first, end, dots.data() + first * lanes, kernel); });
        } catch (const std::system_error&) {
            dot_range(query, first, end, dots.data() + first * lanes, kernel);
        }
    }
    dot_range(query, 0, std::min(blocks, per), dots.data(), kernel);
    for (auto& h : helpers) h.join();

    const std::size_t blocked = blocks * lanes;
    for (std::size_t k = 0; k < blocked; ++k) out[k] = finish_cosine(dots[k], nq, root_q, norm_roots_[k]);
    // The few of an unfinished block: the scalar cosine itself.
    for (std::size_t k = blocked; k < count_; ++k) {
        const auto first = staged_.begin() + static_cast<std::ptrdiff_t>((k % lanes) * dims_);
        out[k] = records::cosine_similarity(query, std::span<const float>(&*first, dims_));
    }
}

}  // namespace tolvaranix::store

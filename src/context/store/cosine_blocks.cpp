// Built with -ffp-contract=off (src/CMakeLists.txt), like records/scoring.cpp:
// a fused multiply-add would round once where the scalar cosine rounds twice,
// and the scores must not differ by a single bit from it.
#include "context/store/cosine_blocks.hpp"

#include <sys/mman.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <thread>
#include <utility>

namespace tolvaranix::store {
namespace {

constexpr std::size_t lanes = CosineBlocks::lanes;
constexpr std::size_t page_target_bytes = std::size_t{4} << 20;
// Below this many blocks per thread, starting a thread costs more than it saves.
constexpr std::size_t min_blocks_per_thread = 512;

using Lanes = float __attribute__((vector_size(lanes * sizeof(float))));

// One lane per candidate: lane j adds query[d] * candidate_j[d] for d = 0, 1,
// ... into its own sum, the order and roundings of the scalar loop. Inlined
// into one function per instruction set, so each copy is compiled for it.
[[gnu::always_inline]] inline void dot_blocks_body(const float* query, std::size_t dims, const float* blocks,
                                                   std::size_t count, float* out) {
    for (std::size_t b = 0; b < count; ++b) {
        const float* p = blocks + b * dims * lanes;
        Lanes sum = {};
        for (std::size_t d = 0; d < dims; ++d) {
            Lanes c;
            std::memcpy(&c, p + d * lanes, sizeof c);
            sum = sum + query[d] * c;
        }
        std::memcpy(out + b * lanes, &sum, sizeof sum);
    }
}

using DotBlocks = void (*)(const float*, std::size_t, const float*, std::size_t, float*);

void dot_blocks_baseline(const float* query, std::size_t dims, const float* blocks, std::size_t count, float* out) {
    dot_blocks_body(query, dims, blocks, count, out);
}

#if defined(__x86_64__)
[[gnu::target("avx")]] void dot_blocks_avx(const float* query, std::size_t dims, const float* blocks,
                                           std::size_t count, float* out) {
    dot_blocks_body(query, dims, blocks, count, out);
}

[[gnu::target("avx512f")]] void dot_blocks_avx512(const float* query, std::size_t dims, const float* blocks,
                                                  std::size_t count, float* out) {
    dot_blocks_body(query, dims, blocks, count, out);
}
#endif

DotBlocks dot_blocks_for(CosineKernel kernel) {
    if (kernel == CosineKernel::automatic) {
        if (cosine_kernel_supported(CosineKernel::avx512)) kernel = CosineKernel::avx512;
        else if (cosine_kernel_supported(CosineKernel::avx)) kernel = CosineKernel::avx;
        else kernel = CosineKernel::baseline;
    }
#if defined(__x86_64__)
    if (kernel == CosineKernel::avx512 && cosine_kernel_supported(kernel)) return dot_blocks_avx512;
    if (kernel == CosineKernel::avx && cosine_kernel_supported(kernel)) return dot_blocks_avx;
#endif
    return dot_blocks_baseline;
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

struct CosineBlocks::Page {
    float* data = nullptr;
    std::size_t bytes = 0;

    static Page map(std::size_t bytes) {
        void* p = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (p == MAP_FAILED) return {};
        return {static_cast<float*>(p), bytes};
    }
    Page() = default;
    Page(float* d, std::size_t b) : data(d), bytes(b) {}
    Page(Page&& o) noexcept : data(std::exchange(o.data, nullptr)), bytes(std::exchange(o.bytes, 0)) {}
    Page& operator=(Page&& o) noexcept {
        std::swap(data, o.data);
        std::swap(bytes, o.bytes);
        return *this;
    }
    ~Page() {
        if (data) ::munmap(data, bytes);
    }
};

CosineBlocks::CosineBlocks(std::size_t dims) : dims_(dims) {
    const std::size_t block_bytes = dims * lanes * sizeof(float);
    page_blocks_ = block_bytes == 0 ? 1 : std::max<std::size_t>(1, page_target_bytes / block_bytes);
}

CosineBlocks::~CosineBlocks() = default;
CosineBlocks::CosineBlocks(CosineBlocks&& other) noexcept = default;
CosineBlocks& CosineBlocks::operator=(CosineBlocks&& other) noexcept = default;

std::size_t CosineBlocks::bytes() const {
    std::size_t n = norm_roots_.capacity() * sizeof(float);
    for (const auto& p : pages_) n += p.bytes;
    return n;
}

float* CosineBlocks::block(std::size_t b) const {
    return pages_[b / page_blocks_].data + (b % page_blocks_) * dims_ * lanes;
}

bool CosineBlocks::append(std::span<const float> v) {
    if (v.size() != dims_) return false;
    const std::size_t b = count_ / lanes;
    const std::size_t lane = count_ % lanes;
    if (dims_ > 0) {
        if (b / page_blocks_ == pages_.size()) {
            // Fresh mappings read as zeros: the unused lanes of the last block score nothing.
            Page page = Page::map(page_blocks_ * dims_ * lanes * sizeof(float));
            if (!page.data) return false;
            pages_.push_back(std::move(page));
        }
        float* p = block(b) + lane;
        for (std::size_t d = 0; d < dims_; ++d) p[d * lanes] = v[d];
    }
    float nc = 0.0f;
    for (const float x : v) nc += x * x;
    norm_roots_.push_back(std::sqrt(nc));
    ++count_;
    return true;
}

std::vector<float> CosineBlocks::vector(std::size_t k) const {
    std::vector<float> out(dims_);
    if (dims_ == 0) return out;
    const float* p = block(k / lanes) + k % lanes;
    for (std::size_t d = 0; d < dims_; ++d) out[d] = p[d * lanes];
    return out;
}

void CosineBlocks::dot_range(std::span<const float> query, std::size_t first_block, std::size_t end_block,
                             float* out, CosineKernel kernel) const {
    const DotBlocks dot = dot_blocks_for(kernel);
    std::size_t b = first_block;
    while (b < end_block) {
        // Blocks are contiguous within one page only.
        const std::size_t page_end = std::min(end_block, (b / page_blocks_ + 1) * page_blocks_);
        dot(query.data(), dims_, block(b), page_end - b, out + (b - first_block) * lanes);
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

    const std::size_t blocks = (count_ + lanes - 1) / lanes;
    std::vector<float> dots(blocks * lanes);
    const std::size_t parts =
        std::clamp<std::size_t>(blocks / min_blocks_per_thread, 1, std::max(1u, threads));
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

    for (std::size_t k = 0; k < count_; ++k) out[k] = finish_cosine(dots[k], nq, root_q, norm_roots_[k]);
}

}  // namespace tolvaranix::store

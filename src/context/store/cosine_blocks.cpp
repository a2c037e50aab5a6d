// Built with -ffp-contract=off (src/CMakeLists.txt), like records/scoring.cpp:
// the error margin below is worked out for separately rounded products and
// sums.
#include "context/store/cosine_blocks.hpp"

#include <sys/mman.h>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <iterator>
#include <system_error>
#include <thread>
#include <utility>

#include "context/store/scan_pool.hpp"
#include "records/ordering.hpp"
#include "records/scoring.hpp"

namespace tolvaranix::store {
namespace {

constexpr std::size_t lanes = CosineBlocks::lanes;
constexpr std::size_t page_target_bytes = std::size_t{4} << 20;
// Below this many blocks per thread, starting a thread costs more than it saves.
constexpr std::size_t min_blocks_per_thread = 512;
// A share handed to a pool thread that is already running costs far less.
constexpr std::size_t min_blocks_per_task = 128;
// Blocks estimated at a time, into a buffer on the stack.
constexpr std::size_t chunk_blocks = 32;
// Squared norms outside this range could lose the margin to underflow or
// overflow somewhere in either computation; such vectors are scored exactly.
constexpr double min_norm2 = 1e-30;
constexpr double max_norm2 = 1e30;
// Up to this length the integer sums cannot overflow: 255·127 per value.
constexpr std::size_t max_integer_dims = 65536;

using Lanes = float __attribute__((vector_size(lanes * sizeof(float))));
using Bytes = std::int8_t __attribute__((vector_size(lanes)));

// s += q · (the 16 bytes at p, as floats).
[[gnu::always_inline]] inline void add_times(Lanes& s, float q, const std::int8_t* p) {
    Bytes c;
    std::memcpy(&c, p, sizeof c);
    s = s + q * __builtin_convertvector(c, Lanes);
}

// out[b·16 + j] = Σ_d query[d] · c_j[d] for the lanes j of each block. The
// order of the sum is free (the margin covers any order): four running sums
// keep the adds from waiting on each other.
[[gnu::always_inline]] inline void dots_body(const float* query, std::size_t dims, const std::int8_t* blocks,
                                             std::size_t count, float* out) {
    for (std::size_t b = 0; b < count; ++b) {
        const std::int8_t* p = blocks + b * dims * lanes;
        Lanes s0 = {}, s1 = {}, s2 = {}, s3 = {};
        std::size_t d = 0;
        for (; d + 4 <= dims; d += 4) {
            add_times(s0, query[d], p + d * lanes);
            add_times(s1, query[d + 1], p + (d + 1) * lanes);
            add_times(s2, query[d + 2], p + (d + 2) * lanes);
            add_times(s3, query[d + 3], p + (d + 3) * lanes);
        }
        for (; d < dims; ++d) add_times(s0, query[d], p + d * lanes);
        const Lanes sum = (s0 + s1) + (s2 + s3);
        std::memcpy(out + b * lanes, &sum, sizeof sum);
    }
}

using DotsFn = void (*)(const float*, std::size_t, const std::int8_t*, std::size_t, float*);

void baseline_dots(const float* q, std::size_t dims, const std::int8_t* blocks, std::size_t n, float* out) {
    dots_body(q, dims, blocks, n, out);
}

#if defined(__x86_64__)
// GCC 12 takes the undefined start value inside the widening intrinsics for
// a read of an uninitialised variable.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
// The same sums with the widening spelled out: the generic conversion of
// the vector extensions goes one value at a time on this compiler.
[[gnu::target("avx"), gnu::always_inline]] inline void avx_add(__m256& lo, __m256& hi, float qd,
                                                                 const std::int8_t* p) {
    const __m128i raw = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    const __m256 c0 =
        _mm256_cvtepi32_ps(_mm256_set_m128i(_mm_cvtepi8_epi32(_mm_srli_si128(raw, 4)), _mm_cvtepi8_epi32(raw)));
    const __m256 c1 = _mm256_cvtepi32_ps(
        _mm256_set_m128i(_mm_cvtepi8_epi32(_mm_srli_si128(raw, 12)), _mm_cvtepi8_epi32(_mm_srli_si128(raw, 8))));
    const __m256 q = _mm256_set1_ps(qd);
    lo = _mm256_add_ps(lo, _mm256_mul_ps(q, c0));
    hi = _mm256_add_ps(hi, _mm256_mul_ps(q, c1));
}

[[gnu::target("avx512f"), gnu::always_inline]] inline void avx512_add(__m512& sum, float qd, const std::int8_t* p) {
    const __m512 c =
        _mm512_cvtepi32_ps(_mm512_cvtepi8_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p))));
    sum = _mm512_add_ps(sum, _mm512_mul_ps(_mm512_set1_ps(qd), c));
}

[[gnu::target("avx")]] void avx_dots(const float* q, std::size_t dims, const std::int8_t* blocks, std::size_t n,
                                     float* out) {
    for (std::size_t b = 0; b < n; ++b) {
        const std::int8_t* p = blocks + b * dims * lanes;
        __m256 s0 = _mm256_setzero_ps(), s1 = _mm256_setzero_ps(), s2 = _mm256_setzero_ps(), s3 = _mm256_setzero_ps();
        std::size_t d = 0;
        for (; d + 2 <= dims; d += 2) {
            avx_add(s0, s1, q[d], p + d * lanes);
            avx_add(s2, s3, q[d + 1], p + (d + 1) * lanes);
        }
        if (d < dims) avx_add(s0, s1, q[d], p + d * lanes);
        _mm256_storeu_ps(out + b * lanes, _mm256_add_ps(s0, s2));
        _mm256_storeu_ps(out + b * lanes + 8, _mm256_add_ps(s1, s3));
    }
}

[[gnu::target("avx512f")]] void avx512_dots(const float* q, std::size_t dims, const std::int8_t* blocks,
                                            std::size_t n, float* out) {
    for (std::size_t b = 0; b < n; ++b) {
        const std::int8_t* p = blocks + b * dims * lanes;
        __m512 s[4] = {_mm512_setzero_ps(), _mm512_setzero_ps(), _mm512_setzero_ps(), _mm512_setzero_ps()};
        std::size_t d = 0;
        for (; d + 4 <= dims; d += 4) {
            avx512_add(s[0], q[d], p + d * lanes);
            avx512_add(s[1], q[d + 1], p + (d + 1) * lanes);
            avx512_add(s[2], q[d + 2], p + (d + 2) * lanes);
            avx512_add(s[3], q[d + 3], p + (d + 3) * lanes);
        }
        for (; d < dims; ++d) avx512_add(s[0], q[d], p + d * lanes);
        _mm512_storeu_ps(out + b * lanes, _mm512_add_ps(_mm512_add_ps(s[0], s[1]), _mm512_add_ps(s[2], s[3])));
    }
}

// Byte l·4 + k of a regrouped block row takes byte k·16 + l: candidate l's
// value of the group's k-th dimension.
struct RegroupOrder {
    alignas(64) std::int8_t at[64];
};
constexpr RegroupOrder regroup_order = [] {
    RegroupOrder o{};
    for (std::size_t l = 0; l < lanes; ++l) {
        for (std::size_t k = 0; k < 4; ++k) o.at[l * 4 + k] = static_cast<std::int8_t>(k * lanes + l);
    }
    return o;
}();

// sum += the four byte products of each 32-bit lane, after regrouping.
[[gnu::target("avx512f,avx512bw,avx512vnni,avx512vbmi"), gnu::always_inline]] inline __m512i vnni_add(
    __m512i sum, std::uint32_t q, __m512i regroup, __m512i bytes) {
    return _mm512_dpbusd_epi32(sum, _mm512_set1_epi32(static_cast<int>(q)), _mm512_permutexvar_epi8(regroup, bytes));
}

// The same sums over the query rounded to bytes, exact in integers. Each
// 4-byte word of `q4` holds four dimensions of the query as q + 128 (the
// unsigned side of the byte product); a block's 64 bytes of four dimensions
// are regrouped so that each 32-bit lane holds one candidate's four, and one
// instruction adds the four products. Σ (q + 128)·c less 128·Σc leaves Σ q·c.
[[gnu::target("avx512f,avx512bw,avx512vnni,avx512vbmi")]] void vnni_dots(const std::uint32_t* q4,
                                                                        std::size_t dims,
                                                                        const std::int8_t* blocks,
                                                                        const std::int32_t* sums, std::size_t n,
                                                                        float* out) {
    const __m512i regroup = _mm512_load_si512(regroup_order.at);
    const std::size_t groups = dims / 4;
    // The last dimensions short of a group: their bytes only, the rest read as zeros.
    const __mmask64 tail = (std::uint64_t{1} << ((dims % 4) * lanes)) - 1;
    for (std::size_t b = 0; b < n; ++b) {
        const std::int8_t* p = blocks + b * dims * lanes;
        const auto at = [p](std::size_t g) { return p + g * 4 * lanes; };
        __m512i s0 = _mm512_setzero_si512(), s1 = s0, s2 = s0, s3 = s0;
        std::size_t g = 0;
        for (; g + 4 <= groups; g += 4) {
            s0 = vnni_add(s0, q4[g], regroup, _mm512_loadu_si512(at(g)));
            s1 = vnni_add(s1, q4[g + 1], regroup, _mm512_loadu_si512(at(g + 1)));
            s2 = vnni_add(s2, q4[g + 2], regroup, _mm512_loadu_si512(at(g + 2)));
            s3 = vnni_add(s3, q4[g + 3], regroup, _mm512_loadu_si512(at(g + 3)));
        }
        for (; g < groups; ++g) s0 = vnni_add(s0, q4[g], regroup, _mm512_loadu_si512(at(g)));
        if (tail != 0) s1 = vnni_add(s1, q4[g], regroup, _mm512_maskz_loadu_epi8(tail, at(g)));
        const __m512i sum = _mm512_add_epi32(_mm512_add_epi32(s0, s1), _mm512_add_epi32(s2, s3));
        const __m512i offset = _mm512_slli_epi32(_mm512_loadu_si512(sums + b * lanes), 7);
        _mm512_storeu_ps(out + b * lanes, _mm512_cvtepi32_ps(_mm512_sub_epi32(sum, offset)));
    }
}
#pragma GCC diagnostic pop
#endif

// The float kernel a query runs when it does not take the integer one.
DotsFn kernel_for(CosineKernel kernel) {
    if (kernel == CosineKernel::automatic || kernel == CosineKernel::vnni) {
        if (cosine_kernel_supported(CosineKernel::avx512)) kernel = CosineKernel::avx512;
        else if (cosine_kernel_supported(CosineKernel::avx)) kernel = CosineKernel::avx;
        else kernel = CosineKernel::baseline;
    }
#if defined(__x86_64__)
    if (kernel == CosineKernel::avx512 && cosine_kernel_supported(kernel)) return avx512_dots;
    if (kernel == CosineKernel::avx && cosine_kernel_supported(kernel)) return avx_dots;
#endif
    return baseline_dots;
}

// The smallest float not below x.
float float_at_least(double x) {
    const float f = static_cast<float>(x);
    return static_cast<double>(f) < x ? std::nextafter(f, std::numeric_limits<float>::infinity()) : f;
}

// Best first, equal scores by order key (by slot without keys): the order
// of a stable sort by score.
void keep_first(std::vector<CosineBlocks::Pick>& picks, std::size_t limit, std::span<const std::int64_t> order) {
    const auto before = [order](const CosineBlocks::Pick& a, const CosineBlocks::Pick& b) {
        if (records::score_comes_before(a.score, b.score)) return true;
        if (records::score_comes_before(b.score, a.score)) return false;
        return order.empty() ? a.slot < b.slot : order[a.slot] < order[b.slot];
    };
    const std::size_t kept = std::min(limit, picks.size());
    std::partial_sort(picks.begin(), picks.begin() + static_cast<std::ptrdiff_t>(kept), picks.end(), before);
    picks.resize(kept);
}

}  // namespace

// What the scan of one query needs: the float kernel, or the query rounded
// to bytes for the integer one, the factor that turns a kernel's sum into
// the estimate, and how the candidates' bounds widen for this query.
struct CosineBlocks::Probe {
    std::span<const float> query;
    DotsFn dots = nullptr;
    const std::uint32_t* packed = nullptr;  // set: the integer kernel
    float scale = 0.0f;
    float alpha = 1.0f;  // bound = bound_[k]·alpha + beta
    float beta = 0.0f;
};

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
        case CosineKernel::vnni:
            return __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
                   __builtin_cpu_supports("avx512vnni") && __builtin_cpu_supports("avx512vbmi");
#else
        case CosineKernel::avx:
        case CosineKernel::avx512:
        case CosineKernel::vnni:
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

MappedPage::~MappedPage() {
    if (data_) ::munmap(data_, bytes_);
}

// What one thread's share of the blocks leaves: the best lower bounds seen
// (a min-heap of at most `cap`), and the candidates whose upper bound
// reached the heap's least when they were seen, with that upper bound.
struct CosineBlocks::Scan {
    std::vector<float> lows;
    std::vector<Bound> maybe;
};

CosineBlocks::CosineBlocks(std::size_t dims, SparePages* spare) : dims_(dims), spare_(spare) {
    if (dims == 0) return;
    page_blocks_ = std::max<std::size_t>(1, page_target_bytes / (dims * lanes));
}

CosineBlocks::~CosineBlocks() = default;
CosineBlocks::CosineBlocks(CosineBlocks&& other) noexcept = default;
CosineBlocks& CosineBlocks::operator=(CosineBlocks&& other) noexcept = default;

void CosineBlocks::give_pages(SparePages& into) {
    std::ranges::move(block_pages_, std::back_inserter(into));
    *this = CosineBlocks(dims_);
}

std::int8_t* CosineBlocks::block(std::size_t b) const {
    return reinterpret_cast<std::int8_t*>(block_pages_[b / page_blocks_].data()) + (b % page_blocks_) * dims_ * lanes;
}

std::size_t CosineBlocks::page_bytes() const { return std::max(page_target_bytes, page_blocks_ * dims_ * lanes); }

MappedPage CosineBlocks::new_page(std::size_t need, bool huge) {
    if (spare_ && !spare_->empty() && spare_->back().bytes() == need) {
        MappedPage page = std::move(spare_->back());
        spare_->pop_back();
        return page;
    }
    return MappedPage::map(need, huge);
}

bool CosineBlocks::append(std::span<const float> v) {
    if (v.size() != dims_) return false;
    if (dims_ == 0) {
        ++count_;
        dead_.push_back(false);
        return true;
    }
    const std::size_t b = count_ / lanes;
    if (count_ % lanes == 0) {
        // Every page has the same size unless one block alone is larger.
        // Huge pages from the second mapping on: a small base touches only
        // the 4 KB pages it fills. Pages may be mapped ahead (reserve).
        if (b / page_blocks_ == block_pages_.size()) {
            MappedPage page =
                new_page(std::max(page_target_bytes, page_blocks_ * dims_ * lanes), !block_pages_.empty());
            if (!page.data()) return false;
            block_pages_.push_back(std::move(page));
        }
        // The lanes not filled yet never pass: a bound of -infinity.
        weight_.resize(count_ + lanes, 0.0f);
        bound_.resize(count_ + lanes, -std::numeric_limits<float>::infinity());
        sums_.resize(count_ + lanes, 0);
    }
    quantize(count_, v);
    ++count_;
    dead_.push_back(false);
    return true;
}

void CosineBlocks::reserve(std::size_t n) {
    if (dims_ == 0) return;
    const std::size_t bytes = std::max(page_target_bytes, page_blocks_ * dims_ * lanes);
    const std::size_t need = ((count_ + n + lanes - 1) / lanes + page_blocks_ - 1) / page_blocks_;
    while (block_pages_.size() < need) {
        MappedPage page = new_page(bytes, !block_pages_.empty());
        if (!page.data()) break;  // the appends will meet the refusal
        block_pages_.push_back(std::move(page));
    }
    const std::size_t tables = (count_ + n + lanes - 1) / lanes * lanes;
    weight_.reserve(tables);
    bound_.reserve(tables);
    sums_.reserve(tables);
    dead_.reserve(count_ + n);
}

// Writes candidate k's bytes, weight and error bound.
//
// With s = max|v_d| / 127, c_d = round(v_d / s) and v' = s·c, the exact
// cosine lies within e = |v − v'| / |v| of q·v' / (|q|·|v|), measured here
// in double precision from the bytes actually written, and rounded up. The
// estimate is computed in floats as (Σ q_d·c_d) · fl(s / |v|) · fl(1 / |q|):
// with n values and u = 2^-24 a float sum of n products errs by at most
// n·u·Σ|q_d·c_d|, and Σ|q_d·c_d|·s ≤ |q|·|v'| ≤ |q|·|v|·(1 + e), so the
// estimate errs by at most about (1 + e)·(1.5·n + 6)·u;
// records::cosine_similarity, with its three float sums, square roots and
// division, errs from the true cosine by at most about (2·n + 8)·u. The
// margin (1 + e)·(6·n + 64)·u covers both with room, adding the bounds to
// the estimate as well, as long as nothing under- or overflows: hence the
// norm range, checked on the query too.
//
// records::cosine_similarity gives 0 for any query when the candidate has a
// value that is not finite (its sums are then not finite either) or when
// every square rounds to 0 in floats: a bound of 0 with a weight of 0 says
// so, and such a candidate is never fetched.
void CosineBlocks::quantize(std::size_t k, std::span<const float> v) {
    std::int8_t* dst = block(k / lanes) + k % lanes;
    const float* x = v.data();
    // Four running sums: the order of a double sum of n terms errs by far
    // less than the widening below covers.
    double norm2[4] = {0.0, 0.0, 0.0, 0.0};
    float largest = 0.0f;
    bool finite = true;
    bool any_square = false;
    for (std::size_t d = 0; d < dims_; ++d) {
        finite = finite && std::isfinite(x[d]);
        any_square = any_square || x[d] * x[d] != 0.0f;
        norm2[d % 4] += static_cast<double>(x[d]) * x[d];
        largest = std::max(largest, std::fabs(x[d]));
    }
    const double n2 = (norm2[0] + norm2[1]) + (norm2[2] + norm2[3]);
    const auto set_aside = [&](float bound) {
        for (std::size_t d = 0; d < dims_; ++d) dst[d * lanes] = 0;
        weight_[k] = 0.0f;
        bound_[k] = bound;
        sums_[k] = 0;
    };
    if (!finite || !any_square) return set_aside(0.0f);
    if (!(n2 >= min_norm2 && n2 <= max_norm2)) return set_aside(std::numeric_limits<float>::infinity());
    const double s = static_cast<double>(largest) / 127.0;
    const float inverse = static_cast<float>(127.0 / static_cast<double>(largest));
    double err2[4] = {0.0, 0.0, 0.0, 0.0};
    std::int32_t sum = 0;
    for (std::size_t d = 0; d < dims_; ++d) {
        // Any rounding will do: the error is measured from the byte written.
        const float t = x[d] * inverse;
        const int c = std::clamp(static_cast<int>(t + (t < 0.0f ? -0.5f : 0.5f)), -127, 127);
        dst[d * lanes] = static_cast<std::int8_t>(c);
        sum += c;
        const double diff = static_cast<double>(x[d]) - s * c;
        err2[d % 4] += diff * diff;
    }
    sums_[k] = sum;
    const double u = std::ldexp(1.0, -24);
    const double margin_units = 6.0 * static_cast<double>(dims_) + 64.0;
    const double norm = std::sqrt(n2);
    const double e = std::sqrt((err2[0] + err2[1]) + (err2[2] + err2[3])) / norm * (1.0 + 1e-9);
    weight_[k] = static_cast<float>(s / norm);
    bound_[k] = float_at_least(e + (1.0 + e) * margin_units * u);
}

void CosineBlocks::remove(std::size_t k) {
    if (k >= count_ || dead_[k]) return;
    dead_[k] = true;
    ++removed_;
    if (dims_ > 0) {
        weight_[k] = 0.0f;
        bound_[k] = -std::numeric_limits<float>::infinity();
    }
}

void CosineBlocks::scan_range(const Probe& probe, std::size_t first_block, std::size_t end_block, std::size_t cap,
                              float min_score, std::span<const char> keep, Scan& out) const {
    float buf[chunk_blocks * lanes];
    const auto later = std::greater<float>();
    std::size_t b = first_block;
    while (b < end_block) {
        // Blocks are contiguous within one page only.
        const std::size_t page_end = (b / page_blocks_ + 1) * page_blocks_;
        const std::size_t n = std::min({chunk_blocks, end_block - b, page_end - b});
#if defined(__x86_64__)
        if (probe.packed) {
            vnni_dots(probe.packed, dims_, block(b), sums_.data() + b * lanes, n, buf);
        } else
#endif
        {
            probe.dots(probe.query.data(), dims_, block(b), n, buf);
        }
        // The lanes of the last block past the candidates hold no flag of `keep`.
        const std::size_t last = std::min(n * lanes, count_ - b * lanes);
        for (std::size_t i = 0; i < last; ++i) {
            const std::size_t k = b * lanes + i;
            if (!keep.empty() && !keep[k]) continue;
            const float a = buf[i] * weight_[k] * probe.scale;
            const float bound = bound_[k] * probe.alpha + probe.beta;
            const float hi = a + bound;
            if (!(hi > min_score)) continue;
            if (cap > 0) {
                const float lo = a - bound;
                if (out.lows.size() < cap) {
                    out.lows.push_back(lo);
                    std::push_heap(out.lows.begin(), out.lows.end(), later);
                } else if (lo > out.lows.front()) {
                    std::pop_heap(out.lows.begin(), out.lows.end(), later);
                    out.lows.back() = lo;
                    std::push_heap(out.lows.begin(), out.lows.end(), later);
                }
                // `cap` candidates score at least the heap's least: one below it cannot make the cut.
                if (out.lows.size() == cap && hi < out.lows.front()) continue;
            }
            out.maybe.push_back({static_cast<std::uint32_t>(k), hi});
        }
        b += n;
    }
}

CosineBlocks::Shortlist CosineBlocks::shortlist(std::span<const float> query, std::size_t limit, float min_score,
                                                std::span<const char> keep, unsigned threads, CosineKernel kernel,
                                                ScanPool* pool) const {
    Shortlist list;
    if (limit == 0 || count_ == 0) return list;
    const auto kept = [&](std::size_t k) { return !dead(k) && (keep.empty() || keep[k]); };

    double norm2 = 0.0;
    bool finite = true;
    bool any_square = false;
    for (const float x : query) {
        finite = finite && std::isfinite(x);
        any_square = any_square || x * x != 0.0f;
        norm2 += static_cast<double>(x) * x;
    }
    if (query.size() != dims_ || dims_ == 0 || (finite && !any_square)) {
        // records::cosine_similarity gives 0 for every candidate.
        list.all_zero = true;
        if (0.0f > min_score) {
            for (std::size_t k = 0; k < count_; ++k) {
                if (kept(k)) list.maybe.push_back({static_cast<std::uint32_t>(k), 0.0f});
            }
        }
        return list;
    }
    if (!finite || !(norm2 >= min_norm2 && norm2 <= max_norm2)) {
        // No estimate holds: every candidate is scored exactly.
        for (std::size_t k = 0; k < count_; ++k) {
            if (kept(k)) list.maybe.push_back({static_cast<std::uint32_t>(k), std::numeric_limits<float>::infinity()});
        }
        return list;
    }
    Probe probe;
    probe.query = query;
    probe.dots = kernel_for(kernel);
    probe.scale = static_cast<float>(1.0 / std::sqrt(norm2));
    std::vector<std::uint32_t> packed;
    if ((kernel == CosineKernel::automatic || kernel == CosineKernel::vnni) && dims_ <= max_integer_dims &&
        cosine_kernel_supported(CosineKernel::vnni)) {
        // The query rounded to bytes as the candidates are. With q' = s·c
        // its own relative error e = |q − q'| / |q| adds at most e·(1 + e_v)
        // to the estimate's, e_v that of the candidate (under its bound B):
        // B + e·(1 + B) covers both, and the sums, exact now, leave the
        // float margin inside B unused but for a few roundings.
        double largest = 0.0;
        for (const float x : query) largest = std::max(largest, std::fabs(static_cast<double>(x)));
        const double s = largest / 127.0;
        packed.assign((dims_ + 3) / 4, 0x80808080u);
        double err2 = 0.0;
        for (std::size_t d = 0; d < dims_; ++d) {
            const double c = std::clamp(std::nearbyint(query[d] / s), -127.0, 127.0);
            const auto byte = static_cast<std::uint32_t>(static_cast<int>(c) + 128);
            const unsigned shift = 8 * static_cast<unsigned>(d % 4);
            packed[d / 4] = (packed[d / 4] & ~(0xFFu << shift)) | (byte << shift);
            const double diff = query[d] - s * c;
            err2 += diff * diff;
        }
        const double norm = std::sqrt(norm2);
        const double e = std::sqrt(err2) / norm * (1.0 + 1e-9);
        probe.packed = packed.data();
        probe.scale = static_cast<float>(s / norm);
        probe.alpha = float_at_least(1.0 + e);
        probe.beta = float_at_least(e);
    }
    const std::size_t cap = limit < count_ ? limit : 0;  // 0: no cut to make

    const std::size_t total = blocks();
    const std::size_t min_blocks = pool ? min_blocks_per_task : min_blocks_per_thread;
    const std::size_t parts = std::clamp<std::size_t>(total / min_blocks, 1, std::max(1u, threads));
    const std::size_t per = (total + parts - 1) / parts;
    std::vector<Scan> scans(parts);
    const auto scan_part = [&](std::size_t t) {
        const std::size_t first = t * per;
        const std::size_t end = std::min(total, first + per);
        if (first < end) scan_range(probe, first, end, cap, min_score, keep, scans[t]);
    };
    if (pool) {
        pool->run(parts, scan_part);
    } else {
        std::vector<std::thread> helpers;
        for (std::size_t t = 1; t < parts; ++t) {
            try {
                helpers.emplace_back(scan_part, t);
            } catch (const std::system_error&) {
                scan_part(t);
            }
        }
        scan_part(0);
        for (auto& h : helpers) h.join();
    }

    // The cut: the cap-th best lower bound over all shares.
    float cut = -std::numeric_limits<float>::infinity();
    if (cap > 0) {
        std::vector<float> lows;
        for (const auto& s : scans) lows.insert(lows.end(), s.lows.begin(), s.lows.end());
        if (lows.size() >= cap) {
            std::nth_element(lows.begin(), lows.begin() + static_cast<std::ptrdiff_t>(cap - 1), lows.end(),
                             std::greater<float>());
            cut = lows[cap - 1];
        }
    }
    for (const auto& s : scans) {
        for (const auto& m : s.maybe) {
            if (!(m.high < cut)) list.maybe.push_back(m);
        }
    }
    std::ranges::sort(list.maybe, std::greater<float>(), &Bound::high);
    return list;
}

Result<std::vector<CosineBlocks::Pick>> CosineBlocks::settle(const Shortlist& list, std::span<const float> query,
                                                             std::size_t limit, const Fetch& fetch, float min_score,
                                                             std::span<const std::int64_t> order,
                                                             std::vector<std::uint32_t>* gone) const {
    std::vector<Pick> picks;
    if (limit == 0) return picks;
    // Best first, equal scores by order key (by slot without keys): the
    // order of a stable sort by score.
    const auto before = [order](const Pick& a, const Pick& b) {
        if (records::score_comes_before(a.score, b.score)) return true;
        if (records::score_comes_before(b.score, a.score)) return false;
        return order.empty() ? a.slot < b.slot : order[a.slot] < order[b.slot];
    };
    if (list.all_zero) {
        for (const auto& m : list.maybe) picks.push_back({m.slot, 0.0f});
        keep_first(picks, limit, order);
        return picks;
    }
    // `picks` is a heap of the best `limit` so far, the least of them on top.
    for (const auto& m : list.maybe) {
        // In order of upper bound: once one cannot reach the least kept,
        // none after it can (equal to it, it may still come first by key).
        if (picks.size() == limit && m.high < picks.front().score) break;
        float score = 0.0f;
        if (bound_[m.slot] != 0.0f) {
            auto values = fetch(m.slot);
            if (!values) return fail(values.error());
            if (!*values) {
                if (gone) gone->push_back(m.slot);
                continue;
            }
            score = records::cosine_similarity(query, **values);
        }
        if (!(score > min_score)) continue;
        picks.push_back({m.slot, score});
        std::push_heap(picks.begin(), picks.end(), before);
        if (picks.size() > limit) {
            std::pop_heap(picks.begin(), picks.end(), before);
            picks.pop_back();
        }
    }
    return picks;
}

Result<std::vector<CosineBlocks::Pick>> CosineBlocks::finish(const Shortlist& list, std::span<const float> query,
                                                             std::size_t limit, const Fetch& fetch, float min_score,
                                                             std::span<const char> keep,
                                                             std::span<const std::int64_t> order,
                                                             CosineKernel kernel) const {
    std::vector<std::uint32_t> gone;
    auto picks = settle(list, query, limit, fetch, min_score, order, &gone);
    // Each round leaves out more candidates, so the rounds end.
    std::vector<char> left;
    while (picks && !gone.empty()) {
        if (left.empty()) left = keep.empty() ? std::vector<char>(count_, 1) : std::vector<char>(keep.begin(), keep.end());
        for (const auto k : gone) left[k] = 0;
        gone.clear();
        picks = settle(shortlist(query, limit, min_score, left, 1, kernel), query, limit, fetch, min_score, order,
                       &gone);
    }
    return picks;
}

}  // namespace tolvaranix::store

#include "context/store/cosine_blocks.hpp"

#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>

#include <gtest/gtest.h>

#include "records/scoring.hpp"

namespace tolvaranix::store {
namespace {

using Vec = std::vector<float>;

// Mostly ordinary values, with a share of the ones that break sums: zeros of
// both signs, infinities, NaN, values whose squares overflow, subnormals.
float draw(std::mt19937& rng, bool awkward) {
    std::normal_distribution<float> normal(0.0f, 1.0f);
    if (!awkward || std::uniform_int_distribution<int>(0, 49)(rng) != 0) return normal(rng);
    switch (std::uniform_int_distribution<int>(0, 6)(rng)) {
        case 0: return 0.0f;
        case 1: return -0.0f;
        case 2: return std::numeric_limits<float>::infinity();
        case 3: return -std::numeric_limits<float>::infinity();
        case 4: return std::numeric_limits<float>::quiet_NaN();
        case 5: return 3.0e30f * normal(rng);
        default: return std::numeric_limits<float>::denorm_min() * 7.0f;
    }
}

std::vector<CosineKernel> kernels() {
    std::vector<CosineKernel> out;
    for (auto k : {CosineKernel::automatic, CosineKernel::baseline, CosineKernel::avx, CosineKernel::avx512}) {
        if (cosine_kernel_supported(k)) out.push_back(k);
    }
    return out;
}

TEST(CosineBlocks, EveryScoreHasTheBitsOfTheScalarCosine) {
    struct Case {
        std::size_t dims, count;
        bool awkward;
    };
    // Lengths and counts off the lane count and off the page size, and 768.
    const Case cases[] = {{1, 1, false},  {3, 17, true},    {15, 16, true},   {16, 33, true},
                          {17, 15, true}, {33, 100, true},  {768, 37, true},  {5, 20000, true},
                          {768, 1100, false}};
    std::mt19937 rng(2024);
    bool recycle = false;
    for (const auto& c : cases) {
        // Every other case fills mappings taken over from earlier blocks full of other values.
        SparePages spare;
        recycle = !recycle;
        if (recycle) {
            CosineBlocks previous(c.dims);
            for (std::size_t k = 0; k < c.count + 40; ++k) ASSERT_TRUE(previous.append(Vec(c.dims, 1.0e7f)));
            previous.give_pages(spare);
            EXPECT_EQ(previous.size(), 0u);
        }
        std::vector<Vec> candidates;
        CosineBlocks blocks(c.dims, &spare);
        for (std::size_t k = 0; k < c.count; ++k) {
            Vec v(c.dims);
            for (auto& x : v) x = draw(rng, c.awkward);
            if (k % 11 == 3) std::fill(v.begin(), v.end(), 0.0f);                      // zero norm
            if (k % 13 == 5) std::fill(v.begin(), v.end(), 2.0e19f);                   // squares overflow
            if (k % 17 == 7) v[k % c.dims] = std::numeric_limits<float>::quiet_NaN();  // NaN component
            ASSERT_TRUE(blocks.append(v));
            candidates.push_back(std::move(v));
        }
        blocks.stop_recycling();
        ASSERT_EQ(blocks.size(), c.count);
        const Vec last = blocks.vector(c.count - 1);  // bytes, since NaN never equals itself
        ASSERT_EQ(last.size(), c.dims);
        EXPECT_EQ(std::memcmp(last.data(), candidates.back().data(), c.dims * sizeof(float)), 0);

        std::vector<Vec> queries;
        for (int q = 0; q < 3; ++q) {
            Vec v(c.dims);
            for (auto& x : v) x = draw(rng, c.awkward && q == 2);
            queries.push_back(std::move(v));
        }
        queries.push_back(Vec(c.dims, 0.0f));
        queries.push_back(Vec(c.dims, std::numeric_limits<float>::infinity()));
        queries.push_back(Vec(c.dims + 1, 1.0f));  // another length
        queries.push_back(Vec{});

        for (const auto kernel : kernels()) {
            for (const unsigned threads : {1u, 3u}) {
                for (std::size_t qi = 0; qi < queries.size(); ++qi) {
                    std::vector<float> got(c.count, -7.0f);
                    blocks.score(queries[qi], got, threads, kernel);
                    for (std::size_t k = 0; k < c.count; ++k) {
                        const float want = records::cosine_similarity(queries[qi], candidates[k]);
                        ASSERT_EQ(std::bit_cast<std::uint32_t>(got[k]), std::bit_cast<std::uint32_t>(want))
                            << "dims " << c.dims << " candidate " << k << " query " << qi << " kernel "
                            << static_cast<int>(kernel) << " threads " << threads << ": " << got[k] << " vs "
                            << want;
                    }
                }
            }
        }
    }
}

TEST(CosineBlocks, RefusesAVectorOfAnotherLength) {
    CosineBlocks blocks(4);
    EXPECT_FALSE(blocks.append(Vec{1.0f, 2.0f}));
    EXPECT_EQ(blocks.size(), 0u);
    std::vector<float> none;
    blocks.score(Vec{1, 1, 1, 1}, none);  // nothing to score, nothing written
}

}  // namespace
}  // namespace tolvaranix::store

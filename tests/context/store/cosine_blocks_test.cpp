#include "context/store/cosine_blocks.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>

#include <gtest/gtest.h>

#include "records/ordering.hpp"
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
    for (auto k : {CosineKernel::automatic, CosineKernel::baseline, CosineKernel::avx, CosineKernel::avx512,
                   CosineKernel::vnni}) {
        if (cosine_kernel_supported(k)) out.push_back(k);
    }
    return out;
}

using Pick = CosineBlocks::Pick;

// What best() must give: every candidate scored by the scalar cosine,
// stable-sorted by score, those at or under min_score and those not kept
// left out, cut.
std::vector<Pick> brute_force(const Vec& query, const std::vector<Vec>& candidates, std::size_t limit,
                              float min_score, const std::vector<char>& keep) {
    std::vector<Pick> all;
    for (std::size_t k = 0; k < candidates.size(); ++k) {
        if (!keep.empty() && !keep[k]) continue;
        const float score = records::cosine_similarity(query, candidates[k]);
        if (score > min_score) all.push_back({static_cast<std::uint32_t>(k), score});
    }
    std::ranges::stable_sort(all, [](const Pick& a, const Pick& b) { return records::score_comes_before(a.score, b.score); });
    if (all.size() > limit) all.resize(limit);
    return all;
}

// The float values best() asks for, as the store would give them: the
// candidates as written, none for those marked gone. Counts the reads.
struct Source {
    const std::vector<Vec>& candidates;
    std::vector<char> gone = {};
    std::vector<std::uint32_t> read = {};

    CosineBlocks::Fetch fetch() {
        return [this](std::uint32_t k) -> Result<std::optional<std::span<const float>>> {
            read.push_back(k);
            if (!gone.empty() && gone[k]) return std::optional<std::span<const float>>{};
            return std::optional<std::span<const float>>(candidates[k]);
        };
    }
};

// The scan and the exact scores, as a candidate set ranks a matrix's rows.
Result<std::vector<Pick>> picks_of(const CosineBlocks& blocks, const Vec& query, std::size_t limit,
                                   const CosineBlocks::Fetch& fetch,
                                   float min_score = -std::numeric_limits<float>::infinity(),
                                   std::span<const char> keep = {}, unsigned threads = 1,
                                   CosineKernel kernel = CosineKernel::automatic) {
    return blocks.finish(blocks.shortlist(query, limit, min_score, keep, threads, kernel), query, limit, fetch,
                         min_score, keep, {}, kernel);
}

std::vector<Pick> best(const CosineBlocks& blocks, const std::vector<Vec>& candidates, const Vec& query,
                       std::size_t limit, float min_score = -std::numeric_limits<float>::infinity(),
                       std::span<const char> keep = {}, unsigned threads = 1,
                       CosineKernel kernel = CosineKernel::automatic) {
    Source source{candidates};
    auto picks = picks_of(blocks, query, limit, source.fetch(), min_score, keep, threads, kernel);
    EXPECT_TRUE(picks) << picks.error();
    return picks ? std::move(*picks) : std::vector<Pick>{};
}

void expect_picks(std::vector<Pick> got, const std::vector<Pick>& want) {
    // The picks come in no particular order.
    std::ranges::stable_sort(got, [](const Pick& a, const Pick& b) {
        if (records::score_comes_before(a.score, b.score)) return true;
        if (records::score_comes_before(b.score, a.score)) return false;
        return a.slot < b.slot;
    });
    ASSERT_EQ(got.size(), want.size());
    // One comparison of the whole lists: the tables hold tens of thousands
    // of picks, and only the first that differs is worth a message.
    const auto same = [](const Pick& a, const Pick& b) {
        return a.slot == b.slot && std::bit_cast<std::uint32_t>(a.score) == std::bit_cast<std::uint32_t>(b.score);
    };
    const auto differ = std::ranges::mismatch(got, want, same);
    if (differ.in1 == got.end()) return;
    ADD_FAILURE() << "pick " << (differ.in1 - got.begin()) << ": slot " << differ.in1->slot << " score "
                  << differ.in1->score << " vs slot " << differ.in2->slot << " score " << differ.in2->score;
}

TEST(CosineBlocks, BestMatchesAreThoseOfTheScalarCosine) {
    struct Case {
        std::size_t dims, count;
        bool awkward;
    };
    // Lengths and counts off the lane count and off the page size, and 768.
    // The case past `many` is there for the scan shared between threads; the
    // kernels' own blocks are those of the smaller cases, so it runs one.
    constexpr std::size_t many = 10000;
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
            if (k % 19 == 9) candidates.push_back(candidates.back());                 // a tie
            else candidates.push_back(std::move(v));
            ASSERT_TRUE(blocks.append(candidates.back()));
        }
        blocks.stop_recycling();
        ASSERT_EQ(blocks.size(), c.count);

        std::vector<Vec> queries;
        for (int q = 0; q < 3; ++q) {
            Vec v(c.dims);
            for (auto& x : v) x = draw(rng, c.awkward && q == 2);
            queries.push_back(std::move(v));
        }
        queries.push_back(candidates[c.count / 2]);  // a candidate itself, and its twins
        queries.push_back(Vec(c.dims, 0.0f));
        queries.push_back(Vec(c.dims, std::numeric_limits<float>::infinity()));
        queries.push_back(Vec(c.dims, 1.0e-30f));  // a norm too small to estimate by
        queries.push_back(Vec(c.dims + 1, 1.0f));  // another length
        queries.push_back(Vec{});

        std::vector<char> some(c.count);
        for (auto& k : some) k = static_cast<char>(std::uniform_int_distribution<int>(0, 2)(rng) != 0);
        for (std::size_t qi = 0; qi < queries.size(); ++qi) {
            // A minimum equal to one candidate's score leaves that one out.
            const float at_one = records::cosine_similarity(queries[qi], candidates[c.count / 3]);
            for (const float min_score : {-std::numeric_limits<float>::infinity(), 0.1f, at_one}) {
                for (const std::size_t limit : {std::size_t{1}, std::size_t{7}, c.count + 3}) {
                    for (const auto& keep : {std::vector<char>{}, some}) {
                        const auto want = brute_force(queries[qi], candidates, limit, min_score, keep);
                        for (const auto kernel : c.count > many ? std::vector{CosineKernel::automatic} : kernels()) {
                            // Shares of the scan come together the same way whatever the kernel.
                            for (const unsigned threads : {1u, kernel == CosineKernel::automatic ? 3u : 1u}) {
                                SCOPED_TRACE(::testing::Message()
                                             << "dims " << c.dims << " count " << c.count << " query " << qi
                                             << " min " << min_score << " limit " << limit << " kept "
                                             << keep.size() << " kernel " << static_cast<int>(kernel)
                                             << " threads " << threads);
                                expect_picks(best(blocks, candidates, queries[qi], limit, min_score, keep, threads, kernel), want);
                            }
                        }
                    }
                }
            }
        }
    }
}

// Vectors whose compact copy errs the most, and all in one direction: with
// the query all ones, the rounding error of every value points along the
// query or against it, so the estimate is off by nearly its whole bound.
// The "low" vectors round down (their estimate falls short), the "high" ones
// round up, and the high ones' estimates come out above the low ones' while
// their exact scores fall below: a bound any tighter than the true error
// drops the best matches.
TEST(CosineBlocks, CandidatesWhoseEstimateErrsTheMostStillRankExactly) {
    constexpr std::size_t dims = 768;
    std::mt19937 rng(5);
    std::uniform_int_distribution<int> step(-40, 40);
    CosineBlocks blocks(dims);
    std::vector<Vec> candidates;
    const auto add = [&](Vec v) {
        ASSERT_TRUE(blocks.append(v));
        candidates.push_back(std::move(v));
    };
    for (int i = 0; i < 60; ++i) {
        Vec base(dims);
        for (auto& x : base) x = static_cast<float>(20 + step(rng));
        base[0] = 127.0f;  // the largest value: the scale is exactly 1
        Vec high = base, low = base;
        for (std::size_t d = 1; d < dims; ++d) {
            high[d] -= 0.49f;  // rounds up to base[d]
            low[d] += 0.49f;   // rounds down to base[d]
        }
        high[1 + static_cast<std::size_t>(i) % (dims - 1)] += 1.0f;  // and a step more in one place
        // The high ones come first, so equal estimates would favour them too.
        add(std::move(high));
        if (i % 10 == 0) add(std::move(low));
    }
    // Near ties: a candidate a float step away from another, and a copy.
    Vec nudged = candidates[1];
    nudged[3] = std::nextafter(nudged[3], 1000.0f);
    add(std::move(nudged));
    add(candidates[1]);
    const Vec query(dims, 1.0f);
    const auto all = brute_force(query, candidates, candidates.size(), -1.0f, {});
    for (const std::size_t limit : {std::size_t{1}, std::size_t{4}, std::size_t{6}, std::size_t{9}}) {
        SCOPED_TRACE(limit);
        expect_picks(best(blocks, candidates, query, limit), brute_force(query, candidates, limit, -1.0f, {}));
        // A minimum just at, or just under, the score of the last one taken.
        const float at = all[limit - 1].score;
        expect_picks(best(blocks, candidates, query, limit, at), brute_force(query, candidates, limit, at, {}));
        const float under = std::nextafter(at, -1.0f);
        expect_picks(best(blocks, candidates, query, limit, under), brute_force(query, candidates, limit, under, {}));
    }
}

// The same for the query's own rounding, where the integer kernel rounds
// it: every value of the query but the largest lies 0.49 of a step from
// the byte it rounds to, pointing along a pattern p of ±1. The candidates
// round exactly, so the whole error is the query's. "Low" candidates run
// against p and are underestimated, "high" ones run along it and are
// overestimated; a run of highs climbs one value at a time through the
// lows' exact score (three more a step), so that the highs just under it are estimated well
// above the lows though they score below them.
TEST(CosineBlocks, ARoundedQueryStillRanksExactly) {
    constexpr std::size_t dims = 768;
    constexpr std::size_t patterned = dims - 2;  // dimensions 1 to 766: as many of each sign
    const auto p = [](std::size_t d) { return d == 0 || d > patterned ? 0.0f : (d % 2 == 0 ? 1.0f : -1.0f); };
    Vec query(dims, 20.0f);
    query[0] = 127.0f;  // the largest value: the query's step is exactly 1
    for (std::size_t d = 1; d <= patterned; ++d) query[d] -= 0.49f * p(d);
    const auto candidate = [&](float along, std::size_t climbed) {
        Vec v(dims, 20.0f);
        v[0] = 127.0f;
        for (std::size_t d = 1; d <= patterned; ++d) v[d] += along * p(d) + (d <= climbed ? 3.0f : 0.0f);
        return v;
    };
    const Vec low = candidate(-40.0f, 0);
    const float low_score = records::cosine_similarity(query, low);
    std::size_t crossing = 0;
    while (crossing < patterned && records::cosine_similarity(query, candidate(40.0f, crossing)) < low_score) ++crossing;
    ASSERT_GT(crossing, 10u);
    ASSERT_LT(crossing, patterned - 10);

    // The fixture does what it says: the rounded query's estimates put the
    // high just under the lows well above them, by more than the query's
    // relative error.
    const auto estimate = [&](const Vec& v) {
        double dot = 0.0, nq = 0.0, nv = 0.0, err = 0.0;
        for (std::size_t d = 0; d < dims; ++d) {
            const double rounded = std::nearbyint(static_cast<double>(query[d]));
            dot += rounded * v[d];
            nq += static_cast<double>(query[d]) * query[d];
            nv += static_cast<double>(v[d]) * v[d];
            err += (rounded - query[d]) * (rounded - query[d]);
        }
        return std::pair{dot / std::sqrt(nq * nv), std::sqrt(err / nq)};
    };
    const auto [under_estimate, query_error] = estimate(candidate(40.0f, crossing - 1));
    EXPECT_GT(under_estimate - estimate(low).first, 1.6 * query_error);

    CosineBlocks blocks(dims);
    std::vector<Vec> candidates;
    for (std::size_t m = crossing - 10; m <= crossing + 10; ++m) {
        candidates.push_back(candidate(40.0f, m));
        if (m % 7 == 0) candidates.push_back(low);
    }
    for (const auto& v : candidates) ASSERT_TRUE(blocks.append(v));
    for (const std::size_t limit : {std::size_t{1}, std::size_t{11}, std::size_t{12}, std::size_t{14}}) {
        for (const auto kernel : kernels()) {
            SCOPED_TRACE(::testing::Message() << "limit " << limit << " kernel " << static_cast<int>(kernel));
            expect_picks(best(blocks, candidates, query, limit, -1.0f, {}, 1, kernel), brute_force(query, candidates, limit, -1.0f, {}));
        }
    }
}

TEST(CosineBlocks, RefusesAVectorOfAnotherLength) {
    CosineBlocks blocks(4);
    EXPECT_FALSE(blocks.append(Vec{1.0f, 2.0f}));
    EXPECT_EQ(blocks.size(), 0u);
    EXPECT_TRUE(best(blocks, {}, Vec{1, 1, 1, 1}, 5).empty());
}

// Only the candidates that can still make the cut are read, best bound
// first; those that score 0 whatever the query are never read; and one
// whose values are gone gives its place to the next best.
TEST(CosineBlocks, ReadsOnlyWhatCanMakeTheCutAndPassesOverWhatIsGone) {
    constexpr std::size_t dims = 96;
    std::mt19937 rng(77);
    CosineBlocks blocks(dims);
    std::vector<Vec> candidates;
    std::vector<char> scores_zero;
    for (std::size_t k = 0; k < 5000; ++k) {
        Vec v(dims);
        for (auto& x : v) x = draw(rng, false);
        if (k % 50 == 1) std::fill(v.begin(), v.end(), 0.0f);
        if (k % 50 == 2) v[k % dims] = std::numeric_limits<float>::infinity();
        if (k % 50 == 3) std::fill(v.begin(), v.end(), 1.0e-30f);  // every square rounds to 0
        scores_zero.push_back(k % 50 >= 1 && k % 50 <= 3);
        candidates.push_back(std::move(v));
        ASSERT_TRUE(blocks.append(candidates.back()));
    }
    Vec query(dims);
    for (auto& x : query) x = draw(rng, false);
    for (const std::size_t limit : {std::size_t{1}, std::size_t{10}}) {
        SCOPED_TRACE(limit);
        Source source{candidates};
        auto picks = picks_of(blocks, query, limit, source.fetch());
        ASSERT_TRUE(picks) << picks.error();
        expect_picks(*picks, brute_force(query, candidates, limit, -1.0f, {}));
        EXPECT_LT(source.read.size(), 20 * limit) << "of " << candidates.size();
        for (const auto k : source.read) EXPECT_FALSE(scores_zero[k]) << k;

        // The best ones gone: the next take their places, as if never there.
        Source thinned{candidates, std::vector<char>(candidates.size(), 0)};
        std::vector<char> kept(candidates.size(), 1);
        for (const auto& p : brute_force(query, candidates, 3, -1.0f, {})) {
            thinned.gone[p.slot] = 1;
            kept[p.slot] = 0;
        }
        auto rest = picks_of(blocks, query, limit, thinned.fetch());
        ASSERT_TRUE(rest) << rest.error();
        expect_picks(*rest, brute_force(query, candidates, limit, -1.0f, kept));
    }
    // Against a zero query every candidate scores 0: nothing is read.
    Source none{candidates};
    auto zeros = picks_of(blocks, Vec(dims, 0.0f), 4, none.fetch());
    ASSERT_TRUE(zeros);
    expect_picks(*zeros, brute_force(Vec(dims, 0.0f), candidates, 4, -1.0f, {}));
    EXPECT_TRUE(none.read.empty());
    // A failing read fails the query with its text.
    const CosineBlocks::Fetch broken = [](std::uint32_t) -> Result<std::optional<std::span<const float>>> {
        return fail("lecture impossible");
    };
    auto failed = picks_of(blocks, query, 3, broken);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(), "lecture impossible");
}

}  // namespace
}  // namespace tolvaranix::store

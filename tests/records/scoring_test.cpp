#include "records/scoring.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "base/unicode.hpp"
#include "records/ordering.hpp"

namespace tolvaranix::records {
namespace {

// The cosine written out plainly. Each product goes through a volatile so
// this file's compiler cannot fuse it into the sum either.
float reference_cosine(const std::vector<float>& q, const std::vector<float>& c) {
    if (q.empty() || q.size() != c.size()) return 0.0f;
    float dot = 0.0f, nq = 0.0f, nc = 0.0f;
    for (std::size_t i = 0; i < q.size(); ++i) {
        volatile float a = q[i] * c[i];
        volatile float b = q[i] * q[i];
        volatile float d = c[i] * c[i];
        dot = dot + a;
        nq = nq + b;
        nc = nc + d;
    }
    if (nq == 0.0f || nc == 0.0f) return 0.0f;
    volatile float rq = std::sqrt(nq);
    volatile float rc = std::sqrt(nc);
    volatile float roots = rq * rc;
    return dot / roots;
}

// Same sums, but the root of the product: a tempting rewrite that rounds differently.
float root_of_product_cosine(const std::vector<float>& q, const std::vector<float>& c) {
    float dot = 0.0f, nq = 0.0f, nc = 0.0f;
    for (std::size_t i = 0; i < q.size(); ++i) {
        volatile float a = q[i] * c[i];
        volatile float b = q[i] * q[i];
        volatile float d = c[i] * c[i];
        dot = dot + a;
        nq = nq + b;
        nc = nc + d;
    }
    volatile float prod = nq * nc;
    return dot / std::sqrt(prod);
}

// Double sums rounded at the end: another rewrite the fixed scores must not follow.
float double_sum_cosine(const std::vector<float>& q, const std::vector<float>& c) {
    double dot = 0, nq = 0, nc = 0;
    for (std::size_t i = 0; i < q.size(); ++i) {
        dot += double(q[i]) * c[i];
        nq += double(q[i]) * q[i];
        nc += double(c[i]) * c[i];
    }
    return static_cast<float>(dot / (std::sqrt(nq) * std::sqrt(nc)));
}

std::vector<float> random_vector(std::mt19937& gen, std::size_t n) {
    std::uniform_real_distribution<float> dist(-1.0f, 1.0f);
    std::vector<float> v(n);
    for (auto& x : v) x = dist(gen);
    return v;
}

TEST(CosineSimilarity, MatchesTheReferenceLoopBitForBit) {
    std::mt19937 gen(20240611);
    int differs_root = 0;
    int differs_double = 0;
    for (std::size_t n : {1u, 2u, 3u, 7u, 64u, 384u, 768u, 1024u}) {
        for (int round = 0; round < 40; ++round) {
            const auto q = random_vector(gen, n);
            const auto c = random_vector(gen, n);
            const float got = cosine_similarity(q, c);
            const float want = reference_cosine(q, c);
            ASSERT_EQ(std::bit_cast<std::uint32_t>(got), std::bit_cast<std::uint32_t>(want))
                << "n=" << n << " round=" << round << " got=" << got << " want=" << want;
            differs_root += std::bit_cast<std::uint32_t>(root_of_product_cosine(q, c)) !=
                            std::bit_cast<std::uint32_t>(want);
            differs_double += std::bit_cast<std::uint32_t>(double_sum_cosine(q, c)) !=
                              std::bit_cast<std::uint32_t>(want);
        }
    }
    // The data tells the tempting rewrites apart from the fixed rule.
    EXPECT_GT(differs_root, 0);
    EXPECT_GT(differs_double, 0);
}

TEST(CosineSimilarity, EdgeCases) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    struct Case {
        const char* name;
        std::vector<float> q, c;
        float want;
    };
    const std::vector<Case> cases = {
        {"empty query, empty candidate", {}, {}, 0.0f},
        {"empty query, candidate", {}, {1.0f, 2.0f}, 0.0f},
        {"shorter candidate", {1.0f, 2.0f, 3.0f}, {1.0f, 2.0f}, 0.0f},
        {"longer candidate", {1.0f}, {1.0f, 0.0f}, 0.0f},
        {"zero query", {0.0f, 0.0f}, {1.0f, 1.0f}, 0.0f},
        {"zero candidate", {1.0f, 1.0f}, {0.0f, -0.0f}, 0.0f},
        {"orthogonal", {1.0f, 0.0f}, {0.0f, 5.0f}, 0.0f},
        {"same direction, other length", {3.0f, 4.0f}, {6.0f, 8.0f}, 1.0f},
    };
    for (const auto& k : cases) {
        EXPECT_EQ(cosine_similarity(k.q, k.c), k.want) << k.name;
    }
    // Tiny values whose squares underflow: a zero norm, not a division by zero.
    EXPECT_EQ(cosine_similarity(std::vector<float>{1e-30f}, std::vector<float>{1e-30f}), 0.0f);
    // Non-finite vectors (embedding values beyond the 32-bit range read as
    // infinities) and sums that overflow score 0, never NaN.
    const std::vector<float> ones{1.0f, 1.0f};
    EXPECT_EQ(cosine_similarity(std::vector<float>{nan, 1.0f}, ones), 0.0f);
    EXPECT_EQ(cosine_similarity(std::vector<float>{inf, 1.0f}, ones), 0.0f);
    EXPECT_EQ(cosine_similarity(ones, std::vector<float>{-inf, 1.0f}), 0.0f);
    EXPECT_EQ(cosine_similarity(std::vector<float>{3e38f, 3e38f}, std::vector<float>{3e38f, 3e38f}), 0.0f);
}

TEST(CosineSimilarity, IdenticalAndOppositeVectors) {
    std::mt19937 gen(7);
    for (int round = 0; round < 20; ++round) {
        const auto v = random_vector(gen, 384);
        std::vector<float> neg(v.size());
        for (std::size_t i = 0; i < v.size(); ++i) neg[i] = -v[i];
        EXPECT_NEAR(cosine_similarity(v, v), 1.0f, 1e-6f);
        EXPECT_NEAR(cosine_similarity(v, neg), -1.0f, 1e-6f);
    }
}

SearchHit hit(std::string id) {
    SearchHit h;
    h.chunk_id = id;
    h.document_id = "doc-" + id;
    h.content = "contenu " + id;
    h.source = "a.md";
    h.source_full = "notes/a.md";
    return h;
}

TEST(ScoreChunksByCosine, KeepsEveryCandidateInOrderAndSetsTheHitScore) {
    const std::vector<float> q = {1.0f, 0.0f};
    std::vector<VectorCandidate> candidates = {
        {hit("a"), {0.0f, 1.0f}},
        {hit("b"), {1.0f}},  // other length: 0.0, still listed
        {hit("c"), {-2.0f, 0.0f}},
        {hit("d"), {}},
        {hit("e"), {3.0f, 4.0f}},
    };
    const auto scored = score_chunks_by_cosine(q, std::move(candidates));
    ASSERT_EQ(scored.size(), 5u);
    const std::vector<std::pair<std::string, float>> want = {
        {"a", 0.0f}, {"b", 0.0f}, {"c", -1.0f}, {"d", 0.0f}, {"e", 0.6f}};
    for (std::size_t i = 0; i < want.size(); ++i) {
        EXPECT_EQ(scored[i].second.chunk_id, want[i].first);
        EXPECT_FLOAT_EQ(scored[i].first, want[i].second) << want[i].first;
        EXPECT_EQ(std::bit_cast<std::uint32_t>(scored[i].second.score),
                  std::bit_cast<std::uint32_t>(scored[i].first));
    }
    EXPECT_EQ(scored[4].second.document_id, "doc-e");
    EXPECT_EQ(scored[4].second.source_full, "notes/a.md");

    EXPECT_TRUE(score_chunks_by_cosine(q, {}).empty());
    // An empty query scores every candidate 0.0, the empty-vector one too.
    std::vector<VectorCandidate> two = {{hit("x"), {}}, {hit("y"), {1.0f}}};
    const auto zero = score_chunks_by_cosine({}, std::move(two));
    ASSERT_EQ(zero.size(), 2u);
    EXPECT_EQ(zero[0].first, 0.0f);
    EXPECT_EQ(zero[1].first, 0.0f);
}

TEST(ScoreTextsByCosine, KeepsTheTextAndTheOrder) {
    std::vector<std::pair<std::vector<float>, std::string>> pairs = {
        {{1.0f, 1.0f}, "C:/images/b.png"},
        {{1.0f}, "a.png"},
        {{-1.0f, -1.0f}, ""},
    };
    const auto scored = score_texts_by_cosine(std::vector<float>{2.0f, 2.0f}, std::move(pairs));
    ASSERT_EQ(scored.size(), 3u);
    EXPECT_EQ(scored[0].second, "C:/images/b.png");
    EXPECT_FLOAT_EQ(scored[0].first, 1.0f);
    EXPECT_EQ(scored[1].second, "a.png");
    EXPECT_EQ(scored[1].first, 0.0f);
    EXPECT_EQ(scored[2].second, "");
    EXPECT_FLOAT_EQ(scored[2].first, -1.0f);
    EXPECT_TRUE(score_texts_by_cosine(std::vector<float>{1.0f}, {}).empty());
}

TEST(CollectQueryWords, CutsAtNonAlphanumericsAndKeepsPiecesOfThreeBytes) {
    struct Case {
        std::string text;
        std::vector<std::string> want;
    };
    const std::vector<Case> cases = {
        {"", {}},
        {"?! ... --- ' \" 😀", {}},
        {"le la un de", {}},
        {"où", {"où"}},  // two letters, three bytes
        {"l'art de la partie", {"art", "partie"}},
        {"peut-être,ça_va", {"peut", "être", "ça"}},  // ç is two bytes; _ separates
        {"art  art", {"art", "art"}},
        {"ART Été", {"ART", "Été"}},  // case is left alone
        {"v2024 42 123", {"v2024", "123"}},
        {"日本語 ⅫⅫ ½½", {"日本語", "ⅫⅫ", "½½"}},  // Lo, Nl, No
        {"abc😀def", {"abc", "def"}},
        {std::string("abc\xff" "def\xc3"), {"abc", "def"}},  // bad bytes separate
        {"x\u00A0yyy\u3000zzz", {"yyy", "zzz"}},
    };
    for (const auto& k : cases) {
        EXPECT_EQ(collect_query_words(k.text), k.want) << k.text;
    }
}

UserMemoryFact fact(std::string id, std::string content) {
    return {std::move(id), std::move(content), "2026-01-01T00:00:00+00:00",
            "2026-01-01T00:00:00+00:00"};
}

TEST(ScoreMemoryFacts, CountsSubstringsOfTheLowerCasedContent) {
    const std::vector<UserMemoryFact> facts = {
        fact("f1", "Je fais partie d'une chorale"),
        fact("f2", "Mon chat s'appelle Minou"),
        fact("f3", ""),
        fact("f4", "J'adore l'ART moderne et l'Art déco"),
        fact("f5", "ÉTÉ À PARIS"),
    };
    const auto words = collect_query_words(base::to_lower_full("L'ART de l'été, art ?"));
    ASSERT_EQ(words, (std::vector<std::string>{"art", "été", "art"}));

    const auto scored = score_memory_facts(facts, words);
    ASSERT_EQ(scored.size(), 3u);
    // "art" inside "partie" counts, twice because the question holds it twice.
    EXPECT_EQ(&scored[0].second.get(), &facts[0]);
    EXPECT_EQ(scored[0].first, 2u);
    // Each entry counts once however often the fact holds it.
    EXPECT_EQ(&scored[1].second.get(), &facts[3]);
    EXPECT_EQ(scored[1].first, 2u);
    // Full lower-casing of the fact: ÉTÉ matches été.
    EXPECT_EQ(&scored[2].second.get(), &facts[4]);
    EXPECT_EQ(scored[2].first, 1u);

    const auto lines = format_memory_fact_lines(scored);
    EXPECT_EQ(lines, (std::vector<std::string>{"- Je fais partie d'une chorale",
                                               "- J'adore l'ART moderne et l'Art déco",
                                               "- ÉTÉ À PARIS"}));
}

TEST(ScoreMemoryFacts, NoWordsMeansNoScores) {
    const std::vector<UserMemoryFact> facts = {fact("f1", "le la"), fact("f2", "")};
    const auto words = collect_query_words("le la ?");
    EXPECT_TRUE(words.empty());
    EXPECT_TRUE(score_memory_facts(facts, words).empty());
    EXPECT_TRUE(score_memory_facts({}, {"art"}).empty());
}

TEST(FormatMemoryFactLines, KeepsTheStoredTextAsItIs) {
    const std::vector<UserMemoryFact> facts = {fact("f1", "  Ligne un\nLigne deux  "),
                                               fact("f2", "x")};
    const std::vector<FactScore> scores = {{7, std::cref(facts[0])}, {1, std::cref(facts[1])}};
    EXPECT_EQ(format_memory_fact_lines(scores),
              (std::vector<std::string>{"-   Ligne un\nLigne deux  ", "- x"}));
    EXPECT_TRUE(format_memory_fact_lines({}).empty());
}

// The scored lists go straight into the fixed orders before they are cut.
TEST(ScoredLists, SortWithTheOrderingRules) {
    const std::vector<UserMemoryFact> facts = {fact("f1", "art"), fact("f2", "art et partie"),
                                               fact("f3", "arts")};
    auto scores = score_memory_facts(facts, {"art", "art"});
    scores[0].first = 2;
    scores[1].first = 3;
    sort_scored_memory_facts(scores);
    EXPECT_EQ(&scores[0].second.get(), &facts[1]);
    EXPECT_EQ(&scores[1].second.get(), &facts[0]);
    EXPECT_EQ(&scores[2].second.get(), &facts[2]);

    std::vector<VectorCandidate> candidates = {{hit("low"), {-1.0f, 0.0f}}, {hit("mid"), {1.0f, 1.0f}},
                                               {hit("top"), {1.0f, 0.0f}}};
    auto hits = score_chunks_by_cosine(std::vector<float>{1.0f, 0.0f}, std::move(candidates));
    sort_scored_hits(hits);
    EXPECT_EQ(hits[0].second.chunk_id, "top");
    EXPECT_EQ(hits[2].second.chunk_id, "low");
}

}  // namespace
}  // namespace tolvaranix::records

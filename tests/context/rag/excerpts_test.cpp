/*
 * Checks how a question becomes numbered excerpts: full-text hits first, then chunks whose vectors
 * lie close to the question's, up to top_k. The fixture fills a store with chunks and has the fake
 * server answer embedding requests with a fixed vector, so each chunk's score follows from the
 * vector the test gives it. Later tests cover the cutting of long excerpts, the choice of image
 * files by the same kind of search, and the candidate set that ranks vectors and then reads the
 * chosen rows. embed_calls() shows when the server was asked at all.
 */
#include "context/rag/excerpts.hpp"

#include <cmath>
#include <optional>

#include "base/json/writer.hpp"
#include "context/store/retrieval.hpp"
#include "rag_fixture.hpp"
#include "records/ordering.hpp"
#include "records/scoring.hpp"

namespace tolvaranix::rag {
namespace {

using testing::StoreTest;
using Strings = std::vector<std::string>;
using tolvaranix::testing::RouteBehaviour;

// Each test starts with one base and one document and adds its own chunks. Changes to top_k or to
// the server's answer count for the next retrieve().
class ExcerptsTest : public StoreTest {
protected:
    ExcerptsTest() {
        base("kb1");
        doc("d1", "kb1", "notes.md", "docs/notes.md");
        // With the question at (1, 0), the cosine of a chunk (x, y) is x / sqrt(x² + y²): (0.5, 1)
        // scores about 0.447 and (0, 1) scores 0.
        server.set_embedding({1.0f, 0.0f});
    }

    Result<std::optional<RetrievedExcerpts>> retrieve(const std::string& question, const Strings& bases = {"kb1"},
                                                      const Strings& files = {}, const Strings& folders = {}) {
        return retrieve_excerpts(store, bases, question, files, folders, services);
    }

    // Ids in citation order, so one comparison checks both the choice and the ranking.
    static Strings chunk_ids(const RetrievedExcerpts& r) {
        Strings out;
        for (const auto& c : r.citations) out.push_back(c.chunk_id);
        return out;
    }
};

TEST_F(ExcerptsTest, NothingToSearchMakesNoCall) {
    // Would match by word and by vector, so only the missing base or the blank question can
    // explain an empty result.
    chunk("c1", "d1", "alpha", std::vector<float>{1.0f, 0.0f});
    // U+3000, the ideographic space, counts as blank too; a trim limited to ASCII would let that
    // question through.
    for (const auto& [bases, question] : std::vector<std::pair<Strings, std::string>>{
             {{}, "alpha"}, {{"kb1"}, " \n\t\u3000"}, {{"kb1"}, ""}}) {
        auto r = retrieve(question, bases);
        ASSERT_TRUE(r) << r.error();
        // Nothing to search is a success that holds no value, distinct from an error.
        EXPECT_FALSE(*r);
    }
    EXPECT_EQ(embed_calls(), 0u);
}

TEST_F(ExcerptsTest, FullTextFirstThenNeighboursAboveTheThreshold) {
    // One place more than the three chunks expected, so the others are kept out by their score and
    // not by the cut.
    top_k = 4;
    chunk("fts", "d1", "alpha bravo", std::vector<float>{0.9f, 0.1f});  // also the closest vector
    chunk("near", "d1", "charlie", std::vector<float>{1.0f, 0.05f});
    chunk("mid", "d1", "delta", std::vector<float>{0.5f, 1.0f});
    chunk("orth", "d1", "echo", std::vector<float>{0.0f, 1.0f});
    chunk("away", "d1", "foxtrot", std::vector<float>{-1.0f, 0.2f});
    chunk("bare", "d1", "golf");  // no vector: not a candidate

    auto r = retrieve("alpha");
    ASSERT_TRUE(r) << r.error();
    ASSERT_TRUE(*r);
    // The full-text hit keeps its rank score and is not taken again as a neighbour;
    // the orthogonal and opposite chunks stay out although places remain.
    EXPECT_EQ(chunk_ids(**r), (Strings{"fts", "near", "mid"}));
    // This is the full-text rank score; the chunk's cosine would be about 0.994.
    EXPECT_EQ((*r)->citations[0].score, 1.0f);
    // Computed by the same function the scoring uses, because the floats are compared for exact
    // equality.
    EXPECT_EQ((*r)->citations[1].score, records::cosine_similarity(std::vector<float>{1, 0}, std::vector<float>{1.0f, 0.05f}));
    EXPECT_EQ(embed_calls(), 1u);
    // The number in each heading is the citation's index, by which an answer can be matched to its
    // source.
    EXPECT_EQ((*r)->system_text, std::string(excerpts_header) +
                                     "\n\n[Extrait 1]\nalpha bravo\n\n[Extrait 2]\ncharlie\n\n[Extrait 3]\ndelta");
    const auto& c = (*r)->citations[0];
    // Pins the JSON byte for byte, with index starting at 1 and source showing the path given to
    // doc(), not the bare filename.
    EXPECT_EQ(json::write_value(citation_value(c)),
              R"({"chunkId":"fts","documentId":"d1","excerpt":"alpha bravo","index":1,"score":1.0,)"
              R"("source":"docs/notes.md","sourceFull":"docs/notes.md"})");
    // rfind with position 0 can match only at the start, so this is a prefix test.
    EXPECT_EQ(json::write_value(citations_payload((*r)->citations)).rfind(R"({"citations":[{"chunkId":"fts")", 0), 0u);
}

TEST_F(ExcerptsTest, TheThresholdIsStrict) {
    // A vector whose cosine with the question is exactly the threshold as a 32-bit float.
    const std::vector<float> q{1.0f, 0.0f};
    std::optional<std::vector<float>> at;
    // Steps through neighbouring floats so that none is skipped. Over this range the cosine falls
    // from about 0.1005 to 0.0995 and has to meet the threshold exactly on the way.
    for (float y = 0.99f; y < 1.0f && !at; y = std::nextafter(y, 1.0f)) {
        const std::vector<float> v{0.1f, y};
        if (records::cosine_similarity(q, v) == similarity_threshold) at = v;
    }
    // Without an exact hit the test would prove nothing about strictness, so it stops here.
    ASSERT_TRUE(at);
    std::vector<float> above = *at;
    // A smaller y turns the vector towards the question and raises the cosine. One step could
    // still round to the same score, hence the check that follows.
    above[1] = std::nextafter(above[1], 0.0f);
    ASSERT_GT(records::cosine_similarity(q, above), similarity_threshold);
    chunk("at", "d1", "un", *at);
    chunk("above", "d1", "deux", above);

    // The word is in no chunk, so full text finds nothing and the vectors alone decide.
    auto r = retrieve("zzz");
    ASSERT_TRUE(r) << r.error();
    ASSERT_TRUE(*r);
    EXPECT_EQ(chunk_ids(**r), (Strings{"above"}));
}

// The same, with vectors long enough and numerous enough to be ranked from
// their compact copies: the two at the threshold sit among fillers that fill
// whole blocks, one a float step below and one exactly at it.
TEST_F(ExcerptsTest, TheThresholdIsStrictAmongManyLongVectors) {
    constexpr std::size_t dims = 768;
    const std::vector<float> q2{1.0f, 0.0f};
    std::optional<float> at_y;
    for (float y = 0.99f; y < 1.0f && !at_y; y = std::nextafter(y, 1.0f)) {
        // Searched in two dimensions: the zeros that pad the vectors later add nothing to the
        // products or the lengths.
        if (records::cosine_similarity(q2, std::vector<float>{0.1f, y}) == similarity_threshold) at_y = y;
    }
    ASSERT_TRUE(at_y);
    const auto padded = [&](float x, float y) {
        std::vector<float> v(dims, 0.0f);
        v[0] = x;
        v[1] = y;
        return v;
    };
    std::vector<float> q(dims, 0.0f);
    q[0] = 1.0f;
    // Replaces the fixture's short vector; a question of another length would score 0 against
    // these chunks.
    server.set_embedding(q);
    const float above_y = std::nextafter(*at_y, 0.0f);
    ASSERT_GT(records::cosine_similarity(q, padded(0.1f, above_y)), similarity_threshold);
    for (int i = 0; i < 40; ++i) {
        const std::string n = std::to_string(i);
        if (i == 9) chunk("at", "d1", "un", padded(0.1f, *at_y));
        else if (i == 21) chunk("above", "d1", "deux", padded(0.1f, above_y));
        else chunk("filler" + n, "d1", "rien", padded(-0.5f, 1.0f + static_cast<float>(i)));
    }
    auto r = retrieve("zzz");
    ASSERT_TRUE(r) << r.error();
    ASSERT_TRUE(*r);
    EXPECT_EQ(chunk_ids(**r), (Strings{"above"}));
}

TEST_F(ExcerptsTest, NoCandidateAboveTheThresholdGivesNoResult) {
    chunk("orth", "d1", "echo", std::vector<float>{0.0f, 1.0f});
    chunk("short", "d1", "echo", std::vector<float>{1.0f});  // another length scores 0
    auto r = retrieve("zzz");
    ASSERT_TRUE(r) << r.error();
    EXPECT_FALSE(*r);
    // The question was embedded and the chunks compared; the result is empty because none passed,
    // not because the search was skipped.
    EXPECT_EQ(embed_calls(), 1u);
}

// No chunk here has a vector to compare, so the question is not embedded and the word matches are
// the whole result.
TEST_F(ExcerptsTest, WithoutEmbeddingsOnlyFullTextAndNoCall) {
    chunk("a", "d1", "alpha un");
    chunk("b", "d1", "alpha deux");
    auto r = retrieve("alpha");
    ASSERT_TRUE(r) << r.error();
    ASSERT_TRUE(*r);
    EXPECT_EQ((*r)->citations.size(), 2u);
    EXPECT_EQ(embed_calls(), 0u);
}

TEST_F(ExcerptsTest, FullTextFillingTopKStillEmbedsButAddsNoNeighbour) {
    top_k = 2;
    // At right angles to the question, so both hits owe their place to the word alone.
    chunk("a", "d1", "alpha un", std::vector<float>{0.0f, 1.0f});
    chunk("b", "d1", "alpha deux", std::vector<float>{0.0f, 1.0f});
    chunk("v", "d1", "proche", std::vector<float>{1.0f, 0.0f});
    auto r = retrieve("alpha");
    ASSERT_TRUE(r) << r.error();
    ASSERT_TRUE(*r);
    EXPECT_EQ((*r)->citations.size(), 2u);
    // The chunk with a cosine of 1 stays out: full-text hits are not pushed aside by closer
    // vectors.
    for (const auto& c : (*r)->citations) EXPECT_NE(c.chunk_id, "v");
    EXPECT_EQ(embed_calls(), 1u);
}

// The full-text hit is not returned as a partial answer: a server error, or no server at all,
// fails the whole retrieval.
TEST_F(ExcerptsTest, AnEmbeddingFailureIsTheResultEvenWithFullTextHits) {
    chunk("a", "d1", "alpha", std::vector<float>{1.0f, 0.0f});
    server.set_behaviour("/api/embeddings", RouteBehaviour{.status = 500, .body = "panne"});
    auto r = retrieve("alpha");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "Échec embedding : panne");

    server.stop();
    auto unreachable = retrieve("alpha");
    EXPECT_FALSE(unreachable);
}

TEST_F(ExcerptsTest, TopKCutsAndNumbersInOrder) {
    top_k = 5;
    for (int i = 0; i < 8; ++i) {
        // Closer to the question as i grows.
        chunk("c" + std::to_string(i), "d1", "texte " + std::to_string(i),
              std::vector<float>{1.0f, 1.0f - static_cast<float>(i) / 8.0f});
    }
    auto r = retrieve("zzz");
    ASSERT_TRUE(r) << r.error();
    ASSERT_TRUE(*r);
    EXPECT_EQ(chunk_ids(**r), (Strings{"c7", "c6", "c5", "c4", "c3"}));
    for (std::uint32_t n = 1; n <= 5; ++n) {
        // Indexes start at 1 and follow the ranking: n = 1 goes with "texte 7", n = 5 with "texte
        // 3".
        EXPECT_EQ((*r)->citations[n - 1].index, n);
        EXPECT_NE((*r)->system_text.find("[Extrait " + std::to_string(n) + "]\ntexte " + std::to_string(8 - n)),
                  std::string::npos);
    }
    // A rating of 0 reads as 1.
    top_k = 0;
    auto one = retrieve("zzz");
    ASSERT_TRUE(one && *one);
    EXPECT_EQ(chunk_ids(**one), (Strings{"c7"}));
}

TEST_F(ExcerptsTest, HintsAndRepeatedBases) {
    base("kb2");
    doc("d2", "kb2", "autre.md", "src/autre.md");
    chunk("a", "d1", "un", std::vector<float>{1.0f, 0.0f});
    chunk("b", "d2", "deux", std::vector<float>{1.0f, 0.1f});

    // The file hint narrows the search to the second document, which leaves out the closer chunk
    // of the first.
    auto hinted = retrieve("zzz", {"kb1", "kb2"}, {"autre.md"});
    ASSERT_TRUE(hinted && *hinted);
    EXPECT_EQ(chunk_ids(**hinted), (Strings{"b"}));

    // Naming a base twice must not list its chunks twice.
    auto twice = retrieve("zzz", {"kb1", "kb1", "kb2"});
    ASSERT_TRUE(twice && *twice);
    EXPECT_EQ(chunk_ids(**twice), (Strings{"a", "b"}));
}

// The limit is 220 characters, not bytes: 220 "é" take 440 bytes and stay whole. Blanks at the
// ends are trimmed before counting, so they cause no ellipsis.
TEST(TruncateExcerpt, CutsOnCharacters) {
    std::string e220, e221;
    for (int i = 0; i < 220; ++i) e220 += "é";
    e221 = e220 + "x";
    const std::vector<std::pair<std::string, std::string>> cases = {
        {e220, e220},
        {e221, e220 + "…"},
        {"  " + e220 + "\n ", e220},
        {std::string(221, 'a'), std::string(220, 'a') + "…"},
        {"\u3000court\u3000", "court"},
        {"", ""},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(truncate_excerpt(in), out) << in.size();
}

// Every image that may be returned scores above the threshold; what varies is the path, the
// extension and the rank. The upper-case .JPG is accepted, the .md file is not, although its
// vector is a perfect match.
TEST_F(ExcerptsTest, ImagesClosestFirstOncePerPathAtMostThree) {
    base("kb2");
    const auto image = [&](const std::string& id, const std::string& kb, const std::string& name, std::vector<float> v) {
        sql("INSERT INTO documents (id, knowledge_base_id, filename, filepath, status) VALUES ('" + id + "', '" + kb +
            "', '" + name + "', '/img/" + name + "', 'ready')");
        chunk("c-" + id, id, "image", std::move(v));
    };
    image("i1", "kb1", "chat.png", {1.0f, 0.0f});
    image("i2", "kb2", "chat.png", {1.0f, 0.0f});  // the same file in another base
    image("i3", "kb1", "b.JPG", {1.0f, 0.3f});
    image("i4", "kb1", "c.jpeg", {1.0f, 0.6f});
    // Scores about 0.743, well above the threshold, and is left out only because three paths are
    // already taken.
    image("i5", "kb1", "d.png", {1.0f, 0.9f});
    image("i6", "kb1", "loin.png", {0.0f, 1.0f});
    image("i7", "kb1", "texte.md", {1.0f, 0.0f});

    auto paths = retrieve_images(store, Strings{"kb1", "kb2"}, "un chat", services);
    ASSERT_TRUE(paths) << paths.error();
    EXPECT_EQ(*paths, (Strings{"/img/chat.png", "/img/b.JPG", "/img/c.jpeg"}));

    // A blank question gives an empty list without an error, unlike the failed embedding below.
    auto blank = retrieve_images(store, Strings{"kb1"}, "  ", services);
    ASSERT_TRUE(blank);
    EXPECT_TRUE(blank->empty());
    server.set_behaviour("/api/embeddings", RouteBehaviour{.status = 500, .body = "x"});
    EXPECT_FALSE(retrieve_images(store, Strings{"kb1"}, "un chat", services));
}

}  // namespace
}  // namespace tolvaranix::rag

namespace tolvaranix::rag {
namespace {

// The candidate set ranks as the store's own ranked retrieval does, across
// bases, equal scores kept in base and row order, and reads only what it is given.
TEST_F(ExcerptsTest, CandidateSetRanksLikeTheStore) {
    base("kb2");
    doc("d2", "kb2", "b.md");
    chunk("a1", "d1", "un", std::vector<float>{1.0f, 0.5f});
    chunk("a2", "d1", "deux", std::vector<float>{1.0f, 0.0f});
    // Ties with a2 at a cosine of 1, which is what tests the order of equal scores: the first base
    // comes first.
    chunk("b1", "d2", "trois", std::vector<float>{1.0f, 0.0f});
    chunk("b2", "d2", "quatre", std::vector<float>{0.0f, 1.0f});
    const Strings bases{"kb1", "kb2"};
    const std::vector<float> q{1.0f, 0.0f};
    auto set = store::VectorCandidateSet::open(store, bases, {}, {}, cache);
    ASSERT_TRUE(set) << set.error();
    EXPECT_EQ(set->size(), 4u);
    // Every candidate loaded, scored one by one, stable-sorted, cut.
    auto loaded = store::load_kb_vectors(store, bases, {}, {}, cache);
    ASSERT_TRUE(loaded) << loaded.error();
    auto expected = std::optional(records::score_chunks_by_cosine(q, std::move(*loaded)));
    // Leaves a2, b1, a1, b2; the cut to three then drops b2.
    records::sort_by_score_desc(*expected, [](const records::ScoredHit& h) { return h.first; });
    expected->resize(std::min<std::size_t>(expected->size(), 3));
    const auto ranked = set->rank(store, q, 3).value();
    ASSERT_EQ(ranked.size(), expected->size());
    for (std::size_t i = 0; i < ranked.size(); ++i) {
        EXPECT_EQ(set->chunk_id(ranked[i]), (*expected)[i].second.chunk_id);
        // Exact equality is meant: a faster way of ranking must not change a score even in its
        // last bit.
        EXPECT_EQ(ranked[i].score, (*expected)[i].first);
    }
    auto hits = set->read_hits(store, std::span(ranked).first(1));
    ASSERT_TRUE(hits);
    ASSERT_EQ(hits->size(), 1u);
    EXPECT_EQ((*hits)[0].chunk_id, "a2");
    EXPECT_EQ((*hits)[0].content, "deux");
    // A chunk removed after the set was opened is left out, not an error.
    sql("DELETE FROM chunks WHERE id = 'a2'");
    // Asks for a2 and b1; only b1 still has a row, so the result can be shorter than the request.
    auto after = set->read_hits(store, std::span(ranked).first(2));
    ASSERT_TRUE(after) << after.error();
    ASSERT_EQ(after->size(), 1u);
    EXPECT_EQ((*after)[0].chunk_id, "b1");
}

}  // namespace
}  // namespace tolvaranix::rag

#include "context/store/vector_matrix.hpp"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <cstring>
#include <functional>
#include <random>
#include <thread>
#include <tuple>

#include <gtest/gtest.h>

#include "context/store/context_store.hpp"
#include "context/store/knowledge_bases.hpp"
#include "context/store/retrieval.hpp"
#include "context/store/sealed_segments.hpp"
#include "records/ordering.hpp"
#include "records/scoring.hpp"
#include "store_fixture.hpp"
#include "support/temp_dir.hpp"
#include "support/vector_ranking.hpp"

namespace tolvaranix::store {
namespace {

using namespace tolvaranix::store::testing;
using tolvaranix::testing::TempDir;
using Strings = std::vector<std::string>;
using Vec = std::vector<float>;

std::vector<std::uint8_t> raw_blob(const Vec& v) {
    std::vector<std::uint8_t> out(v.size() * 4);
    if (!v.empty()) std::memcpy(out.data(), v.data(), out.size());  // the test machine is little-endian
    return out;
}

// What ranking must equal: every candidate loaded, scored one by one by the
// scalar cosine, stable-sorted, cut.
std::vector<records::ScoredHit> reference(ContextStore& store, const Strings& bases, const Vec& query,
                                          std::size_t limit, const Strings& files = {}, const Strings& folders = {}) {
    VectorMatrixCache own{VectorCacheTimings{std::chrono::hours(1), false}};
    auto loaded = load_kb_vectors(store, bases, files, folders, own);
    EXPECT_TRUE(loaded) << loaded.error();
    auto scored = records::score_chunks_by_cosine(query, loaded ? std::move(*loaded) : decltype(loaded)::value_type{});
    records::sort_by_score_desc(scored, [](const records::ScoredHit& h) { return h.first; });
    if (scored.size() > limit) scored.resize(limit);
    return scored;
}

void expect_same_hits(const std::vector<records::ScoredHit>& got, const std::vector<records::ScoredHit>& want) {
    ASSERT_EQ(got.size(), want.size());
    for (std::size_t i = 0; i < got.size(); ++i) {
        const auto& [gs, g] = got[i];
        const auto& [ws, w] = want[i];
        EXPECT_EQ(std::bit_cast<std::uint32_t>(gs), std::bit_cast<std::uint32_t>(ws)) << i;
        EXPECT_EQ(std::bit_cast<std::uint32_t>(g.score), std::bit_cast<std::uint32_t>(ws)) << i;
        EXPECT_EQ(g.chunk_id, w.chunk_id) << i;
        EXPECT_EQ(g.document_id, w.document_id) << i;
        EXPECT_EQ(g.content, w.content) << i;
        EXPECT_EQ(g.source, w.source) << i;
        EXPECT_EQ(g.source_full, w.source_full) << i;
    }
}

// What the questions asked through one cache did to its matrices, told from
// the matrix it hands out after each: another object is a matrix made afresh
// (from the tables, or from its kept image); the same one with more rows, or
// more of them removed, was brought up to date in place.
class MatrixWatch {
public:
    void look(ContextStore& store, VectorMatrixCache& cache, std::span<const std::string> bases) {
        auto s = store.with_context_db_read([&](Db& db) -> Status {
            for (const auto& base : bases) {
                auto m = cache.matrix(db, base);
                if (!m) return fail(m.error());
                Held& h = held_[base];
                if (h.matrix.lock() != *m) {
                    ++fresh;
                } else if ((*m)->size() != h.size || (*m)->removed() != h.removed) {
                    ++updates;
                }
                h = {*m, (*m)->size(), (*m)->removed()};
            }
            return {};
        });
        EXPECT_TRUE(s) << s.error();
    }
    // Whether the base's matrix last looked at is still alive somewhere.
    bool alive(const std::string& base) const {
        auto it = held_.find(base);
        return it != held_.end() && !it->second.matrix.expired();
    }
    std::uint64_t fresh = 0;
    std::uint64_t updates = 0;

private:
    struct Held {
        std::weak_ptr<const KbMatrix> matrix;
        std::size_t size = 0;
        std::size_t removed = 0;
    };
    std::map<std::string, Held, std::less<>> held_;
};

// One question as the chat pipeline asks it (tolvaranix::testing::rank_vectors),
// with a look at the bases' matrices once the set is open on them and again
// once it is answered: every matrix the question used is seen.
Result<std::vector<records::ScoredHit>> watched_question(ContextStore& s, VectorMatrixCache& c, MatrixWatch& watch,
                                                         const Strings& bases, const Vec& query, std::uint32_t limit,
                                                         const Strings& files = {}, const Strings& folders = {}) {
    std::vector<records::ScoredHit> out;
    {
        auto set = VectorCandidateSet::open(s, bases, files, folders, c);
        if (!set) return fail(set.error());
        watch.look(s, c, bases);
        auto ranked = set->rank(s, query, limit);
        if (!ranked) return fail(ranked.error());
        auto hits = set->read_hits(s, *ranked);
        if (!hits) return fail(hits.error());
        for (auto& h : *hits) out.emplace_back(h.score, std::move(h));
    }
    watch.look(s, c, bases);
    return out;
}

class VectorMatrixTest : public ::testing::Test {
protected:
    static constexpr std::size_t dims = 24;

    TempDir tmp;
    std::shared_ptr<CountingKeyProvider> keys = std::make_shared<CountingKeyProvider>();
    ContextStore store{tmp.path(), keys};
    VectorMatrixCache cache{VectorCacheTimings{std::chrono::hours(1), false}};
    std::mt19937 rng{99};

    void sql(const std::string& text) {
        auto s = store.with_context_db([&](Db& db) { return db.exec(text); });
        ASSERT_TRUE(s) << s.error() << "\n" << text;
    }
    Vec random_vector(std::size_t n = dims) {
        std::normal_distribution<float> normal;
        Vec v(n);
        for (auto& x : v) x = normal(rng);
        return v;
    }
    void base(const std::string& id) {
        sql("INSERT INTO knowledge_bases (id, name, created_at) VALUES ('" + id + "', 'n', 'x')");
    }
    void doc(const std::string& id, const std::string& kb, const std::string& rel = "",
             const std::string& status = "ready") {
        auto s = store.with_context_db([&](Db& db) -> Status {
            auto n = db.execute(
                "INSERT INTO documents (id, knowledge_base_id, filename, filepath, status, relative_path) "
                "VALUES (?1, ?2, ?3, ?4, ?5, ?6)",
                id, kb, id + ".md", "/kb/" + id + ".md", status,
                rel.empty() ? std::optional<std::string>{} : std::optional<std::string>(rel));
            if (!n) return fail(n.error());
            return {};
        });
        ASSERT_TRUE(s) << s.error();
    }
    // Runs `fill` in one write cycle: the chunks it adds share that cycle.
    template <class F>
    void in_one_cycle(F&& fill) {
        auto s = store.with_context_db([&](Db& db) -> Status {
            open_ = &db;
            fill();
            open_ = nullptr;
            return {};
        });
        ASSERT_TRUE(s) << s.error();
    }
    void chunk(const std::string& id, const std::string& doc_id, std::optional<Vec> vec) {
        auto add = [&](Db& db) -> Status {
            auto n = db.execute("INSERT INTO chunks (id, document_id, chunk_index, content) VALUES (?1, ?2, 0, ?3)",
                                id, doc_id, "texte de " + id);
            if (!n) return fail(n.error());
            if (vec) {
                auto e = db.execute("INSERT INTO embeddings (chunk_id, vector) VALUES (?1, ?2)", id, raw_blob(*vec));
                if (!e) return fail(e.error());
            }
            return {};
        };
        auto s = open_ ? add(*open_) : store.with_context_db(add);
        ASSERT_TRUE(s) << s.error();
    }
    Db* open_ = nullptr;
    // One question through `c`, then a look at what it did to the bases' matrices.
    Result<std::vector<records::ScoredHit>> ask(ContextStore& s, VectorMatrixCache& c, const Strings& bases,
                                                const Vec& query, std::uint32_t limit, const Strings& files = {},
                                                const Strings& folders = {}) {
        return watched_question(s, c, watches[&c], bases, query, limit, files, folders);
    }
    std::map<const VectorMatrixCache*, MatrixWatch> watches;
    MatrixWatch& watch() { return watches[&cache]; }
    std::vector<records::ScoredHit> rank(const std::string& kb, const Vec& query, std::uint32_t limit = 100) {
        auto hits = ask(store, cache, Strings{kb}, query, limit);
        EXPECT_TRUE(hits) << hits.error();
        return hits ? std::move(*hits) : std::vector<records::ScoredHit>{};
    }
    Strings ids(const std::vector<records::ScoredHit>& hits) {
        Strings out;
        for (const auto& h : hits) out.push_back(h.second.chunk_id);
        std::ranges::sort(out);
        return out;
    }

    // Two bases: a (documents a1, a2, three chunks each) and b (b1, two chunks).
    void two_bases() {
        base("a");
        base("b");
        doc("a1", "a");
        doc("a2", "a");
        doc("b1", "b");
        in_one_cycle([&] {
            for (int i = 0; i < 3; ++i) {
                chunk("a1-" + std::to_string(i), "a1", random_vector());
                chunk("a2-" + std::to_string(i), "a2", random_vector());
            }
            chunk("b1-0", "b1", random_vector());
            chunk("b1-1", "b1", random_vector());
        });
    }
};

TEST_F(VectorMatrixTest, RankingIsTheSortedScoringOfEveryCandidate) {
    base("a");
    base("b");
    doc("a1", "a", "src/main.rs");
    doc("a2", "a", "docs/guide.md");
    doc("b1", "b", "src/lib.rs");
    const Vec twin = random_vector();
    // Ties (the same vector in several chunks and bases), vectors of another
    // length, an empty one, and enough rows to fill several blocks.
    in_one_cycle([&] {
        for (int i = 0; i < 40; ++i) {
            const std::string n = std::to_string(i);
            chunk("a1-" + n, "a1", i % 7 == 0 ? twin : random_vector());
            chunk("a2-" + n, "a2", i % 9 == 0 ? twin : random_vector(i % 5 == 0 ? dims + 3 : dims));
            chunk("b1-" + n, "b1", i % 6 == 0 ? twin : random_vector());
        }
        chunk("a1-empty", "a1", Vec{});
        chunk("a1-none", "a1", std::nullopt);
        // Vectors that score 0 whatever the query, one too small to estimate
        // by, and one a float step from the twin: a near tie inside any
        // quantisation step.
        chunk("a1-zero", "a1", Vec(dims, 0.0f));
        Vec nan = random_vector();
        nan[3] = std::numeric_limits<float>::quiet_NaN();
        chunk("a1-nan", "a1", nan);
        chunk("b1-tiny", "b1", Vec(dims, 1.0e-17f));
        Vec near = twin;
        near[5] = std::nextafter(near[5], 100.0f);
        chunk("b1-near", "b1", near);
    });

    struct Case {
        Strings bases;
        Vec query;
        std::uint32_t limit;
        Strings files, folders;
    };
    const Case cases[] = {
        {{"a", "b"}, twin, 30, {}, {}},
        {{"b", "a"}, twin, 500, {}, {}},
        {{"a"}, random_vector(), 5, {}, {}},
        {{"a", "b"}, random_vector(), 17, {"main.rs"}, {}},
        {{"a", "b"}, random_vector(), 200, {}, {"src/"}},
        {{"a"}, random_vector(dims + 3), 10, {}, {}},
        {{"a"}, Vec{}, 8, {}, {}},
        {{"a", "b"}, Vec(dims, 0.0f), 8, {}, {}},
        {{"b", "a"}, Vec(dims, -1.0f), 250, {}, {}},  // scores of both signs, more asked than there are
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.bases.size() << " bases, limit " << c.limit);
        auto got = ask(store, cache, c.bases, c.query, c.limit, c.files, c.folders);
        ASSERT_TRUE(got) << got.error();
        expect_same_hits(*got, reference(store, c.bases, c.query, c.limit, c.files, c.folders));
    }
    EXPECT_TRUE(ask(store, cache, Strings{"a"}, twin, 0)->empty());
    EXPECT_EQ(watch().fresh, 2u) << "one build per base, then reuse";

    // A candidate set ranks the same, and leaves out what scores the minimum or less.
    for (const auto& c : cases) {
        auto set = VectorCandidateSet::open(store, c.bases, c.files, c.folders, cache);
        ASSERT_TRUE(set) << set.error();
        auto all = reference(store, c.bases, c.query, 1000, c.files, c.folders);
        const float at = all.size() > 3 ? all[3].first : 0.0f;
        for (const float min_score : {-std::numeric_limits<float>::infinity(), 0.0f, at}) {
            SCOPED_TRACE(::testing::Message() << c.bases.size() << " bases, limit " << c.limit << ", min " << min_score);
            auto ranked = set->rank(store, c.query, c.limit, min_score);
            ASSERT_TRUE(ranked) << ranked.error();
            std::vector<records::ScoredHit> want;
            for (const auto& h : all) {
                if (h.first > min_score && want.size() < c.limit) want.push_back(h);
            }
            ASSERT_EQ(ranked->size(), want.size());
            for (std::size_t i = 0; i < want.size(); ++i) {
                EXPECT_EQ(set->chunk_id((*ranked)[i]), want[i].second.chunk_id) << i;
                EXPECT_EQ(std::bit_cast<std::uint32_t>((*ranked)[i].score), std::bit_cast<std::uint32_t>(want[i].first))
                    << i;
            }
        }
    }
}

// The matrix is kept in step with the table by triggers; should a row hold
// another chunk or none all the same, the matrix is built again rather than
// trusted.
TEST_F(VectorMatrixTest, ARowThatNoLongerHoldsItsChunkGivesAFreshBuild) {
    two_bases();
    const Vec query = random_vector();
    ASSERT_EQ(rank("a", query).size(), 6u);
    sql("DROP TRIGGER kb_generation_embeddings_ad; DROP TRIGGER kb_generation_embeddings_ai");
    // The last rowid of base a, freed, goes to a chunk of base b; another row of a goes.
    sql("DELETE FROM embeddings WHERE chunk_id IN ('b1-0', 'b1-1', 'a2-2')");
    sql("INSERT INTO embeddings (chunk_id, vector) SELECT 'b1-1', vector FROM embeddings WHERE chunk_id = 'a1-1'");
    sql("DELETE FROM embeddings WHERE chunk_id = 'a1-0'");
    const auto hits = rank("a", query);
    EXPECT_EQ(ids(hits), (Strings{"a1-1", "a1-2", "a2-0", "a2-1"}));
    expect_same_hits(hits, reference(store, {"a"}, query, 100));
    EXPECT_EQ(watch().fresh, 2u) << "the matrix met stale is let go";
    expect_same_hits(rank("a", query), reference(store, {"a"}, query, 100));
    EXPECT_EQ(watch().fresh, 2u);
    auto loaded = load_kb_vectors(store, Strings{"a"}, {}, {}, cache);
    ASSERT_TRUE(loaded) << loaded.error();
    EXPECT_EQ(loaded->size(), 4u);
}

// A set scores the rows it was opened on as they are stored at ranking
// time: one gone since is left out and the next best takes its place.
TEST_F(VectorMatrixTest, ACandidateSetPassesOverRowsRemovedSinceItWasOpened) {
    two_bases();
    const Vec query = random_vector();
    const auto before = reference(store, {"a"}, query, 100);
    ASSERT_EQ(before.size(), 6u);
    {
        auto set = VectorCandidateSet::open(store, Strings{"a"}, {}, {}, cache);
        ASSERT_TRUE(set) << set.error();
        watch().look(store, cache, Strings{"a"});
        sql("DELETE FROM chunks WHERE id = '" + before[0].second.chunk_id + "'");
        auto ranked = set->rank(store, query, 2);
        ASSERT_TRUE(ranked) << ranked.error();
        ASSERT_EQ(ranked->size(), 2u);
        for (std::size_t i = 0; i < 2; ++i) {
            EXPECT_EQ(set->chunk_id((*ranked)[i]), before[i + 1].second.chunk_id) << i;
            EXPECT_EQ((*ranked)[i].score, before[i + 1].first) << i;
        }
    }
    // A change the base's generation tells is no stale matrix: once the set
    // lets go of it, the next question brings it up to date.
    EXPECT_EQ(rank("a", query).size(), 5u);
    EXPECT_EQ(watch().fresh, 1u);
    EXPECT_EQ(watch().updates, 1u);
}

TEST_F(VectorMatrixTest, ChangesUpdateOnlyTheMatrixOfTheirBase) {
    two_bases();
    struct Case {
        const char* what;
        std::string sql;
        bool updates;
        Strings hits;  // the chunks of base a afterwards
    };
    const std::string v = "X'" + std::string(dims * 8, '0') + "'";  // a zero vector of the same length
    const Case cases[] = {
        {"chunk with vector added", "INSERT INTO chunks VALUES ('a1-9', 'a1', 9, 't');"
                                    "INSERT INTO embeddings VALUES ('a1-9', " + v + ")",
         true, {"a1-0", "a1-1", "a1-2", "a1-9", "a2-0", "a2-1", "a2-2"}},
        {"vector removed", "DELETE FROM embeddings WHERE chunk_id = 'a1-9'", true,
         {"a1-0", "a1-1", "a1-2", "a2-0", "a2-1", "a2-2"}},
        {"document no longer ready", "UPDATE documents SET status = 'indexing' WHERE id = 'a2'", true,
         {"a1-0", "a1-1", "a1-2"}},
        {"document ready again", "UPDATE documents SET status = 'ready' WHERE id = 'a2'", true,
         {"a1-0", "a1-1", "a1-2", "a2-0", "a2-1", "a2-2"}},
        {"document marked duplicate", "UPDATE documents SET canonical_document_id = 'a1' WHERE id = 'a2'", true,
         {"a1-0", "a1-1", "a1-2"}},
        {"duplicate mark lifted", "UPDATE documents SET canonical_document_id = NULL WHERE id = 'a2'", true,
         {"a1-0", "a1-1", "a1-2", "a2-0", "a2-1", "a2-2"}},
        {"size and time rewritten", "UPDATE documents SET source_size = 5, source_mtime = 7", false,
         {"a1-0", "a1-1", "a1-2", "a2-0", "a2-1", "a2-2"}},
        {"chunk text rewritten", "UPDATE chunks SET content = 'neuf' WHERE id = 'a1-0'", false,
         {"a1-0", "a1-1", "a1-2", "a2-0", "a2-1", "a2-2"}},
        {"other base changed", "INSERT INTO chunks VALUES ('b1-9', 'b1', 9, 't');"
                               "INSERT INTO embeddings VALUES ('b1-9', " + v + ")",
         false, {"a1-0", "a1-1", "a1-2", "a2-0", "a2-1", "a2-2"}},
        {"other base deleted", "DELETE FROM knowledge_bases WHERE id = 'b'", false,
         {"a1-0", "a1-1", "a1-2", "a2-0", "a2-1", "a2-2"}},
        {"chunk deleted", "DELETE FROM chunks WHERE id = 'a1-1'", true, {"a1-0", "a1-2", "a2-0", "a2-1", "a2-2"}},
        {"chunk moved to another document", "UPDATE chunks SET document_id = 'a2' WHERE id = 'a1-0'", true,
         {"a1-0", "a1-2", "a2-0", "a2-1", "a2-2"}},
        {"document deleted", "DELETE FROM documents WHERE id = 'a1'", true, {"a1-0", "a2-0", "a2-1", "a2-2"}},
        {"vector replaced", "UPDATE embeddings SET vector = " + v + " WHERE chunk_id = 'a2-0'", true,
         {"a1-0", "a2-0", "a2-1", "a2-2"}},
    };
    const Vec query = random_vector();
    rank("a", query);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto before = watch().updates;
        sql(c.sql);
        const auto hits = rank("a", query);
        EXPECT_EQ(watch().updates - before, c.updates ? 1u : 0u);
        EXPECT_EQ(watch().fresh, 1u) << "brought up to date, never rebuilt";
        EXPECT_EQ(ids(hits), c.hits);
        expect_same_hits(hits, reference(store, {"a"}, query, 100));
    }
    // Rewritten text is read at query time, not kept with the vectors.
    sql("UPDATE chunks SET content = 'encore neuf' WHERE id = 'a2-1'");
    for (const auto& [score, hit] : rank("a", query)) {
        if (hit.chunk_id == "a2-1") {
            EXPECT_EQ(hit.content, "encore neuf");
        }
    }
}

TEST_F(VectorMatrixTest, AMatrixBroughtUpToDateRanksAsOneBuiltAfresh) {
    base("a");
    const Vec twin = random_vector();
    const auto add_doc = [&](const std::string& id, const std::string& status) {
        doc(id, "a", "", status);
        in_one_cycle([&] {
            for (int i = 0; i < 20; ++i) chunk(id + "-" + std::to_string(i), id, i % 5 == 0 ? twin : random_vector());
        });
    };
    for (int d = 0; d < 6; ++d) add_doc("d" + std::to_string(d), "ready");
    const Vec query = random_vector();
    rank("a", query);
    // Embedded while pending, then ready after a later document: its rows
    // reach the matrix last but come first by rowid.
    add_doc("late", "pending");
    add_doc("d6", "ready");
    const auto embed = [&](const std::string& chunk_id, const Vec& v) {
        auto s = store.with_context_db([&](Db& db) -> Status {
            auto n = db.execute("INSERT OR REPLACE INTO embeddings (chunk_id, vector) VALUES (?1, ?2)", chunk_id,
                                raw_blob(v));
            return n ? Status{} : fail(n.error());
        });
        ASSERT_TRUE(s) << s.error();
    };
    const std::function<void()> steps[] = {
        [] {},
        [&] { sql("UPDATE documents SET status = 'ready' WHERE id = 'late'"); },
        [&] { sql("DELETE FROM documents WHERE id = 'd2'"); },
        [&] { embed("d0-1", twin); },
        [&] { sql("UPDATE documents SET canonical_document_id = 'd1' WHERE id = 'd3'"); },
        [&] { sql("DELETE FROM chunks WHERE id = 'd4-5'"); },
        [&] { embed("d5-3", random_vector(dims + 1)); },
        [&] { add_doc("d7", "ready"); },
    };
    int step = 0;
    for (const auto& change : steps) {
        change();
        for (const Vec* q : {&query, &twin}) {
            for (const std::uint32_t limit : {3u, 10u, 200u}) {
                SCOPED_TRACE(::testing::Message() << "step " << step << ", limit " << limit);
                auto got = ask(store, cache, Strings{"a"}, *q, limit);
                ASSERT_TRUE(got) << got.error();
                expect_same_hits(*got, reference(store, {"a"}, *q, limit));
                VectorMatrixCache fresh;
                auto afresh = tolvaranix::testing::rank_vectors(store, Strings{"a"}, *q, limit, {}, {}, fresh);
                ASSERT_TRUE(afresh) << afresh.error();
                expect_same_hits(*got, *afresh);
            }
            // Hints look up the matrix's documents, some of them gone by now.
            const Strings files{"d1.md", "d2.md", "late.md"};
            auto hinted = ask(store, cache, Strings{"a"}, *q, 10, files);
            ASSERT_TRUE(hinted) << hinted.error();
            expect_same_hits(*hinted, reference(store, {"a"}, *q, 10, files));
        }
        ++step;
    }
    // Each change is an update, but for a full build once dead rows pile up.
    EXPECT_EQ(watch().fresh + watch().updates, std::size(steps) + 1);
    EXPECT_GE(watch().updates, 5u);
}

TEST_F(VectorMatrixTest, ABaseSpanningSeveralMappingsRanksAsItsStoredVectors) {
    // Long vectors: a few hundred fill one 4 MB mapping, so the matrix spans
    // several, mapped ahead of the rows. Expected scores come from the
    // vectors as written, not from anything the matrix read back.
    constexpr std::size_t long_dims = 2048;
    base("a");
    doc("d", "a");
    std::vector<std::pair<std::string, Vec>> written;
    const Vec twin = random_vector(long_dims);
    in_one_cycle([&] {
        for (int i = 0; i < 1300; ++i) {
            written.emplace_back("d-" + std::to_string(i), i % 97 == 0 ? twin : random_vector(long_dims));
            chunk(written.back().first, "d", written.back().second);
        }
    });
    for (const Vec* q : {&twin, static_cast<const Vec*>(&written[700].second)}) {
        std::vector<std::pair<float, std::string>> want;
        for (const auto& [id, v] : written) want.emplace_back(records::cosine_similarity(*q, v), id);
        std::ranges::stable_sort(want, [](const auto& x, const auto& y) {
            return records::score_comes_before(x.first, y.first);
        });
        auto got = tolvaranix::testing::rank_vectors(store, Strings{"a"}, *q, 20, {}, {}, cache);
        ASSERT_TRUE(got) << got.error();
        ASSERT_EQ(got->size(), 20u);
        for (std::size_t i = 0; i < got->size(); ++i) {
            EXPECT_EQ((*got)[i].second.chunk_id, want[i].second) << i;
            EXPECT_EQ(std::bit_cast<std::uint32_t>((*got)[i].first), std::bit_cast<std::uint32_t>(want[i].first)) << i;
        }
    }
}

// Bases sharing one table, large and small: a base with most of the rows is
// read in one pass, passing over the others' rows; one with a small share
// is looked up chunk by chunk. Both rank as their stored vectors.
TEST_F(VectorMatrixTest, BasesSharingTheTableRankAsTheirOwnRows) {
    base("a");
    base("b");
    base("c");
    doc("a1", "a");
    doc("b1", "b");
    doc("c1", "c");
    in_one_cycle([&] {
        for (int i = 0; i < 3500; ++i) {
            chunk("b1-" + std::to_string(i), "b1", random_vector());
            if (i % 3 == 0 && i / 3 < 1100) chunk("a1-" + std::to_string(i), "a1", random_vector());
            if (i % 100 == 0) chunk("c1-" + std::to_string(i), "c1", random_vector());
        }
    });
    const Vec query = random_vector();
    for (const char* kb : {"a", "b", "c"}) {
        const auto all = reference(store, {kb}, query, 5000);
        for (const std::uint32_t limit : {5u, 5000u}) {
            SCOPED_TRACE(::testing::Message() << kb << ", limit " << limit);
            auto got = ask(store, cache, Strings{kb}, query, limit);
            ASSERT_TRUE(got) << got.error();
            expect_same_hits(*got, {all.begin(), all.begin() + std::min<std::ptrdiff_t>(limit, std::ssize(all))});
        }
    }
    EXPECT_EQ(watch().fresh, 3u);
}

TEST_F(VectorMatrixTest, EqualScoresGoByEmbeddingRowid) {
    base("a");
    doc("x", "a");
    doc("y", "a");
    doc("z", "a");
    const Vec twin = random_vector();
    // Interleaved across documents, past one block of 16.
    Strings order;
    in_one_cycle([&] {
        for (int i = 0; i < 40; ++i) {
            const std::string d = std::string(1, "zxy"[i % 3]);
            order.push_back(d + "-" + std::to_string(i));
            chunk(order.back(), d, twin);
        }
    });
    const auto first = [&](VectorMatrixCache& c, std::uint32_t limit) {
        Strings out;
        auto hits = ask(store, c, Strings{"a"}, twin, limit);
        EXPECT_TRUE(hits) << hits.error();
        if (hits) {
            for (const auto& h : *hits) out.push_back(h.second.chunk_id);
        }
        return out;
    };
    EXPECT_EQ(first(cache, 7), Strings(order.begin(), order.begin() + 7));
    // Written again, a vector gets a new rowid and goes last among its equals.
    in_one_cycle([&] {
        for (const auto& id : {order[0], order[2]}) {
            ASSERT_TRUE(open_->execute("INSERT OR REPLACE INTO embeddings (chunk_id, vector) VALUES (?1, ?2)", id,
                                       raw_blob(twin)));
        }
    });
    Strings now(order.begin() + 1, order.end());
    now.erase(now.begin() + 1);
    now.push_back(order[0]);
    now.push_back(order[2]);
    EXPECT_EQ(first(cache, 40), now);
    EXPECT_EQ(watch().updates, 1u);
    VectorMatrixCache fresh;
    EXPECT_EQ(first(fresh, 40), now);
    EXPECT_EQ(first(fresh, 5), Strings(now.begin(), now.begin() + 5));
}

TEST_F(VectorMatrixTest, ManyRemovedRowsOrAMatrixInUseGiveAFullBuild) {
    two_bases();
    doc("big", "a");
    in_one_cycle([&] {
        for (int i = 0; i < 1100; ++i) chunk("big-" + std::to_string(i), "big", random_vector());
    });
    const Vec query = random_vector();
    ASSERT_EQ(rank("a", query, 2000).size(), 1106u);
    // Most rows removed: built again rather than kept as dead slots.
    sql("DELETE FROM documents WHERE id = 'big'");
    EXPECT_EQ(rank("a", query).size(), 6u);
    EXPECT_EQ(watch().fresh, 2u);
    EXPECT_EQ(watch().updates, 0u);

    // A set still open on the matrix keeps it as it was.
    auto held = VectorCandidateSet::open(store, Strings{"a"}, {}, {}, cache);
    ASSERT_TRUE(held) << held.error();
    doc("a3", "a");
    chunk("a3-0", "a3", random_vector());
    EXPECT_EQ(rank("a", query).size(), 7u);
    EXPECT_EQ(watch().fresh, 3u);
    EXPECT_EQ(held->size(), 6u);
    auto held_rank = held->rank(store, query, 10);
    ASSERT_TRUE(held_rank) << held_rank.error();
    EXPECT_EQ(held_rank->size(), 6u);
}

TEST_F(VectorMatrixTest, AnotherStoreObjectOrProcessIsSeen) {
    two_bases();
    const Vec query = random_vector();
    ASSERT_EQ(rank("a", query).size(), 6u);

    ContextStore other(tmp.path(), std::make_shared<CountingKeyProvider>());
    ASSERT_TRUE(other.with_context_db([](Db& db) { return db.exec("DELETE FROM chunks WHERE id = 'a1-0'"); }));
    EXPECT_EQ(rank("a", query).size(), 5u);

    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        ContextStore child(tmp.path(), std::make_shared<CountingKeyProvider>());
        auto s = child.with_context_db([](Db& db) { return db.exec("DELETE FROM documents WHERE id = 'a2'"); });
        ::_exit(s ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_EQ(ids(rank("a", query)), (Strings{"a1-1", "a1-2"}));
    EXPECT_EQ(watch().fresh, 1u);
    EXPECT_EQ(watch().updates, 2u) << "their changes are read from the change table";

    // Through another connection the change numbers are not trusted.
    VectorMatrixCache shared_cache{VectorCacheTimings{std::chrono::hours(1), false}};
    ASSERT_TRUE(ask(store, shared_cache, Strings{"a"}, query, 5));
    ASSERT_TRUE(other.with_context_db([](Db& db) { return db.exec("DELETE FROM chunks WHERE id = 'a1-1'"); }));
    auto seen = ask(other, shared_cache, Strings{"a"}, query, 5);
    ASSERT_TRUE(seen) << seen.error();
    EXPECT_EQ(ids(*seen), (Strings{"a1-2"}));
    EXPECT_EQ(watches[&shared_cache].fresh, 2u);
    EXPECT_EQ(watches[&shared_cache].updates, 0u);
}

TEST_F(VectorMatrixTest, AMatrixUnusedPastTheDelayIsReleased) {
    two_bases();
    // Long beside one question even on a loaded machine (the watch looks at the
    // cache's matrices twice a question, and a release in between would count
    // as a second build), short beside the wait for the release below.
    VectorMatrixCache quick{VectorCacheTimings{std::chrono::seconds(2), false}};
    const Vec query = random_vector();
    ASSERT_TRUE(ask(store, quick, Strings{"a", "b"}, query, 3));
    MatrixWatch& seen = watches[&quick];
    EXPECT_EQ(seen.fresh, 2u);
    // Nothing else holds them: once the cache lets go, they are freed.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while ((seen.alive("a") || seen.alive("b")) && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_FALSE(seen.alive("a"));
    EXPECT_FALSE(seen.alive("b"));
    auto again = ask(store, quick, Strings{"a"}, query, 3);
    ASSERT_TRUE(again) << again.error();
    expect_same_hits(*again, reference(store, {"a"}, query, 3));
    EXPECT_EQ(seen.fresh, 3u) << "built again on the next query";
}

TEST_F(VectorMatrixTest, AVectorThatIsNotABlobFailsTheQueryUntilMended) {
    two_bases();
    const Vec query = random_vector();
    ASSERT_EQ(rank("a", query).size(), 6u);
    sql("UPDATE embeddings SET vector = 'texte' WHERE chunk_id = 'a1-2'");
    auto broken = tolvaranix::testing::rank_vectors(store, Strings{"a"}, query, 5, {}, {}, cache);
    ASSERT_FALSE(broken);
    EXPECT_NE(broken.error().find("Invalid column type"), std::string::npos) << broken.error();
    EXPECT_FALSE(load_kb_vectors(store, Strings{"a"}, {}, {}, cache));
    sql("DELETE FROM embeddings WHERE chunk_id = 'a1-2'");
    EXPECT_EQ(rank("a", query).size(), 5u);
}


// The base's side file as found: which file it is and how it begins. One
// written anew (a matrix built in full) is another file; one added to in
// place keeps both.
struct SideFileMark {
    bool found = false;
    ino_t inode = 0;
    std::vector<char> head;
    bool operator==(const SideFileMark&) const = default;
};

SideFileMark side_file_mark(const std::filesystem::path& dir) {
    SideFileMark out;
    for (const auto& e : std::filesystem::directory_iterator(dir)) {
        const std::string name = e.path().filename().string();
        if (!name.starts_with(side_file_prefix) || name.ends_with(".tmp")) continue;
        struct stat st {};
        if (::stat(e.path().c_str(), &st) != 0) continue;
        out.found = true;
        out.inode = st.st_ino;
        out.head.resize(24);
        std::ifstream(e.path(), std::ios::binary).read(out.head.data(), static_cast<std::streamsize>(out.head.size()));
    }
    return out;
}

// What a new process meets: its own store object and its own cache.
struct NewProcess {
    explicit NewProcess(const std::filesystem::path& dir, std::size_t image_cycle_bytes = std::size_t{32} << 20)
        : dir(dir), store(dir, std::make_shared<CountingKeyProvider>()),
          cache(VectorCacheTimings{std::chrono::hours(1), true, image_cycle_bytes}) {}
    std::vector<records::ScoredHit> rank(const std::string& kb, const Vec& query, std::uint32_t limit) {
        auto hits = watched_question(store, cache, watch, Strings{kb}, query, limit);
        EXPECT_TRUE(hits) << hits.error();
        return hits ? std::move(*hits) : std::vector<records::ScoredHit>{};
    }
    // Writes the images the lookups left behind, as the store does once idle,
    // and notes whether that wrote the side file anew: a matrix made from the
    // tables is kept whole, one read from its image at most adds to it.
    std::vector<records::ScoredHit> rank_and_keep(const std::string& kb, const Vec& query, std::uint32_t limit) {
        auto hits = rank(kb, query, limit);
        const auto before = side_file_mark(dir);
        store.run_idle_writes();
        written_anew = side_file_mark(dir) != before;
        return hits;
    }
    std::filesystem::path dir;
    ContextStore store;
    VectorMatrixCache cache;
    MatrixWatch watch;
    bool written_anew = false;
};

class MatrixImageTest : public VectorMatrixTest {
protected:
    static constexpr std::size_t wide = 768;
    std::vector<Vec> wide_vectors;
    // A new process ranks base "a" as a fresh build would, from the kept
    // image alone: its one matrix leaves the side file to be at most added to.
    void expect_ranked_from_image(NewProcess& p, const Vec& query, std::uint32_t limit) {
        expect_same_hits(p.rank_and_keep("a", query, limit), reference(store, {"a"}, query, limit));
        EXPECT_EQ(p.watch.fresh, 1u);
        EXPECT_FALSE(p.written_anew);
    }
    // Its first question built base "a" from the tables, and its image was kept whole.
    static void expect_built_from_tables(const NewProcess& p) {
        EXPECT_EQ(p.watch.fresh, 1u);
        EXPECT_TRUE(p.written_anew);
    }
    // Base "a": the two small documents, and one of 1 500 wide vectors whose
    // byte copies span two parts, beside vectors of the fixture's length.
    void wide_base() {
        two_bases();
        doc("w", "a");
        in_one_cycle([&] {
            for (int i = 0; i < 1500; ++i) {
                wide_vectors.push_back(random_vector(wide));
                chunk("w-" + std::to_string(i), "w", wide_vectors.back());
            }
        });
        doc("z", "a");
        chunk("z-0", "z", Vec{});
    }
    std::vector<std::uint8_t> disk_bytes() {
        std::vector<std::uint8_t> out;
        for (const auto& e : std::filesystem::recursive_directory_iterator(tmp.path())) {
            if (!e.is_regular_file()) continue;
            std::ifstream in(e.path(), std::ios::binary);
            out.insert(out.end(), std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        }
        return out;
    }
    static bool holds(const std::vector<std::uint8_t>& hay, std::span<const std::uint8_t> needle) {
        return std::search(hay.begin(), hay.end(), needle.begin(), needle.end()) != hay.end();
    }
    // The base's side file: the one file of the folder named for side files
    // and not a temp file.
    std::filesystem::path image_file() {
        std::filesystem::path found;
        for (const auto& e : std::filesystem::directory_iterator(tmp.path())) {
            const std::string name = e.path().filename().string();
            if (name.starts_with(side_file_prefix) && !name.ends_with(".tmp")) {
                EXPECT_TRUE(found.empty()) << name;
                found = e.path();
            }
        }
        EXPECT_FALSE(found.empty());
        return found;
    }
    static std::vector<char> file_head(const std::filesystem::path& f) {
        std::vector<char> head(24);
        std::ifstream(f, std::ios::binary).read(head.data(), static_cast<std::streamsize>(head.size()));
        return head;
    }
    std::vector<std::string> side_files() {
        std::vector<std::string> out;
        for (const auto& e : std::filesystem::directory_iterator(tmp.path())) {
            const std::string name = e.path().filename().string();
            if (name.starts_with(side_file_prefix)) out.push_back(name);
        }
        return out;
    }
};

TEST_F(MatrixImageTest, ANewProcessReadsTheKeptMatrixAndRanksAsAFreshBuild) {
    wide_base();
    const Vec query = random_vector(wide);
    {
        NewProcess first(tmp.path());
        expect_same_hits(first.rank_and_keep("a", query, 40), reference(store, {"a"}, query, 40));
        expect_built_from_tables(first);
    }
    {
        NewProcess second(tmp.path());
        expect_ranked_from_image(second, query, 40);
        // A vector of the other length still ranks from the image too.
        const Vec small = random_vector();
        expect_same_hits(second.rank("a", small, 5), reference(store, {"a"}, small, 5));
        // One document added: the held matrix is brought up to date, and its
        // image too, once the store is idle: the parts that changed are added
        // to the same file, the first MiB of byte copies is not written again.
        const auto head_before = file_head(image_file());
        const auto size_before = std::filesystem::file_size(image_file());
        doc("w2", "a");
        in_one_cycle([&] {
            for (int i = 0; i < 30; ++i) chunk("w2-" + std::to_string(i), "w2", random_vector(wide));
        });
        sql("DELETE FROM documents WHERE id = 'a1'");
        expect_same_hits(second.rank_and_keep("a", query, 60), reference(store, {"a"}, query, 60));
        EXPECT_EQ(second.watch.updates, 1u);
        EXPECT_EQ(second.watch.fresh, 1u);
        EXPECT_FALSE(second.written_anew);
        EXPECT_EQ(file_head(image_file()), head_before);
        EXPECT_GT(std::filesystem::file_size(image_file()), size_before);
        EXPECT_LT(std::filesystem::file_size(image_file()) - size_before, size_before - (std::size_t{1} << 19));
    }
    {
        NewProcess third(tmp.path());
        expect_ranked_from_image(third, query, 60);
    }
    // Changes made while no image was written are read from the change table.
    doc("w3", "a");
    chunk("w3-0", "w3", random_vector(wide));
    sql("DELETE FROM chunks WHERE id = 'a2-1'");
    NewProcess fourth(tmp.path());
    expect_ranked_from_image(fourth, query, 60);
}

TEST_F(MatrixImageTest, AnImageWrittenOverManySmallCyclesReadsAsAFreshBuild) {
    wide_base();
    const Vec query = random_vector(wide);
    constexpr std::size_t small = 200 * 1024;  // several cycles for the byte copies alone
    {
        NewProcess first(tmp.path(), small);
        expect_same_hits(first.rank_and_keep("a", query, 40), reference(store, {"a"}, query, 40));
        expect_built_from_tables(first);
    }
    {
        NewProcess second(tmp.path(), small);
        expect_ranked_from_image(second, query, 40);
        // Changed rows, written again over cycles of their own.
        doc("w2", "a");
        in_one_cycle([&] {
            for (int i = 0; i < 30; ++i) chunk("w2-" + std::to_string(i), "w2", random_vector(wide));
        });
        sql("DELETE FROM documents WHERE id = 'a1'");
        expect_same_hits(second.rank_and_keep("a", query, 60), reference(store, {"a"}, query, 60));
        EXPECT_EQ(second.watch.updates, 1u);
        EXPECT_EQ(second.watch.fresh, 1u);
    }
    NewProcess third(tmp.path());
    expect_ranked_from_image(third, query, 60);
}

TEST_F(MatrixImageTest, ManyChangesKeepTheFileBoundedAndItsImageWhole) {
    wide_base();
    const Vec query = random_vector(wide);
    {
        NewProcess first(tmp.path());
        ASSERT_FALSE(first.rank_and_keep("a", query, 10).empty());
    }
    const auto first_size = std::filesystem::file_size(image_file());
    NewProcess held(tmp.path());
    ASSERT_FALSE(held.rank("a", query, 10).empty());
    // Until the file was written anew, and once more after that.
    int rewritten_at = -1;
    for (int round = 0; round < 24 && (rewritten_at < 0 || round <= rewritten_at + 1); ++round) {
        SCOPED_TRACE(round);
        const auto head = file_head(image_file());
        const std::string d = "r" + std::to_string(round);
        doc(d, "a");
        in_one_cycle([&] {
            for (int i = 0; i < 40; ++i) chunk(d + "-" + std::to_string(i), d, random_vector(wide));
        });
        if (round % 2 == 1) sql("DELETE FROM documents WHERE id = 'r" + std::to_string(round - 1) + "'");
        expect_same_hits(held.rank_and_keep("a", query, 30), reference(store, {"a"}, query, 30));
        if (rewritten_at < 0 && file_head(image_file()) != head) rewritten_at = round;
        // Dead parts never outgrow the live ones by much.
        EXPECT_LE(std::filesystem::file_size(image_file()), 3 * first_size + (std::size_t{2} << 20));
        NewProcess next(tmp.path());
        expect_ranked_from_image(next, query, 30);
    }
    EXPECT_GE(rewritten_at, 0) << "the file was written anew at least once";
    EXPECT_EQ(held.watch.fresh, 1u) << "the one matrix read from its image, brought up to date each round";
    EXPECT_EQ(side_files().size(), 1u) << "no temp file left";
}

// A save stopped short, as by a crash: the process ends at its first sync.
int end_process_at_sync(int) { ::_exit(42); }

TEST_F(MatrixImageTest, ASaveCutShortLeavesTheImageBeforeItOrNone) {
    wide_base();
    const Vec query = random_vector(wide);
    struct Case {
        const char* name;
        std::string before;   // SQL run before the cut save
        bool earlier_image;  // the image before the cut save still reads
    };
    const Case cases[] = {
        // Parts added to the file in place, then no header.
        {"parts added to the file", "", true},
        // The image refused, the matrix built in full: a new file under its
        // temp name, never renamed.
        {"a new file", "UPDATE kb_matrix_images SET header = x'0102030405060708'", false},
    };
    int round = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        {
            NewProcess first(tmp.path());
            ASSERT_FALSE(first.rank_and_keep("a", query, 20).empty());
        }
        // Rows added, and rows removed: parts that keep their size change too.
        const std::string d = "cut" + std::to_string(round);
        doc(d, "a");
        in_one_cycle([&] {
            for (int i = 0; i < 30; ++i) chunk(d + "-" + std::to_string(i), d, random_vector(wide));
        });
        sql(round++ == 0 ? "DELETE FROM documents WHERE id = 'a1'" : "DELETE FROM documents WHERE id = 'a2'");
        if (!c.before.empty()) sql(c.before);
        const pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            ContextStoreConfig config{[&] { return tmp.path(); }, std::make_shared<CountingKeyProvider>()};
            config.sync_fd = end_process_at_sync;
            ContextStore child(config);
            VectorMatrixCache cache(VectorCacheTimings{std::chrono::hours(1), true, 200 * 1024});
            auto hits = tolvaranix::testing::rank_vectors(child, Strings{"a"}, query, 20, {}, {}, cache);
            if (!hits) ::_exit(1);
            child.run_idle_writes();
            ::_exit(0);
        }
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        ASSERT_TRUE(WIFEXITED(status));
        ASSERT_EQ(WEXITSTATUS(status), 42) << "the save reached its first sync";
        const auto temps = std::ranges::count_if(side_files(), [](const std::string& n) { return n.ends_with(".tmp"); });
        EXPECT_EQ(temps, c.earlier_image ? 0 : 1);
        {
            NewProcess after(tmp.path());
            expect_same_hits(after.rank_and_keep("a", query, 20), reference(store, {"a"}, query, 20));
            EXPECT_EQ(after.watch.fresh, 1u);
            EXPECT_EQ(after.written_anew, !c.earlier_image) << "from the earlier image, else from the tables";
        }
        NewProcess later(tmp.path());
        expect_ranked_from_image(later, query, 20);
        EXPECT_EQ(side_files().size(), 1u) << "a temp file left is replaced";
    }
}

// A new process that asks a question from the kept image and ends leaves
// every file of the folder as it found it: no log, no checkpoint, no image
// saved again, nothing created or removed for good.
TEST_F(MatrixImageTest, AQuestionFromTheKeptImageLeavesTheFolderAsItWas) {
    wide_base();
    const Vec query = random_vector(wide);
    {
        NewProcess first(tmp.path());
        ASSERT_EQ(first.rank_and_keep("a", query, 10).size(), 10u);
    }
    ASSERT_TRUE(store.close());
    using State = std::map<std::string, std::tuple<std::uintmax_t, std::int64_t, std::string>>;
    const auto folder = [&] {
        State out;
        for (const auto& e : std::filesystem::directory_iterator(tmp.path())) {
            if (e.is_regular_file())
                out[e.path().filename().string()] = {e.file_size(), mtime_ns(e.path()), file_bytes(e.path())};
        }
        return out;
    };
    const State before = folder();
    ASSERT_TRUE(before.contains(sealed_db_name));
    for (int round = 0; round < 2; ++round) {
        {
            NewProcess p(tmp.path());
            EXPECT_EQ(p.rank("a", query, 10).size(), 10u);
            p.store.run_idle_writes();
            EXPECT_EQ(p.watch.fresh, 1u) << "one matrix, and nothing written: read from its image";
        }
        const State after = folder();
        for (const auto& [name, state] : after) {
            auto it = before.find(name);
            if (it == before.end()) {
                ADD_FAILURE() << "left behind: " << name;
            } else {
                EXPECT_TRUE(it->second == state) << "written: " << name;
            }
        }
        EXPECT_EQ(after.size(), before.size());
    }
}

TEST_F(MatrixImageTest, TheKeptMatrixIsSealedOnDisk) {
    wide_base();
    // Vectors of one value: their byte copies are runs of 127, and every
    // block of them holds the same scale sixteen times.
    doc("flat", "a");
    in_one_cycle([&] {
        for (int i = 0; i < 2 * static_cast<int>(CosineBlocks::lanes); ++i)
            chunk("flat-" + std::to_string(i), "flat", Vec(wide, 0.5f));
    });
    const Vec query = random_vector(wide);
    NewProcess p(tmp.path());
    ASSERT_FALSE(p.rank_and_keep("a", query, 10).empty());
    const auto file = image_file();
    ASSERT_GT(std::filesystem::file_size(file), 1500u * wide);
    const auto disk = disk_bytes();
    const std::vector<std::uint8_t> bytes(wide * CosineBlocks::lanes, 127);
    EXPECT_FALSE(holds(disk, bytes));
    for (const std::string text : {"w-1234", "flat-17", "w-12w-13", "flat.md"})
        EXPECT_FALSE(holds(disk, std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()))) << text;
    // Read back, it is the same matrix.
    NewProcess q(tmp.path());
    expect_ranked_from_image(q, Vec(wide, 0.5f), 40);
}

TEST_F(MatrixImageTest, AnotherDatabaseInPlaceDropsTheKeptFiles) {
    wide_base();
    const Vec query = random_vector(wide);
    {
        NewProcess p(tmp.path());
        ASSERT_FALSE(p.rank_and_keep("a", query, 10).empty());
    }
    ASSERT_FALSE(side_files().empty());
    // The database removed: the next write builds another, and the side
    // files of the one it replaces go with it.
    for (const char* suffix : {"", "-wal", "-shm"})
        std::filesystem::remove(tmp.path() / (std::string(sealed_db_name) + suffix));
    NewProcess fresh(tmp.path());
    auto made = fresh.store.with_context_db([](Db& db) { return db.exec("SELECT 1"); });
    ASSERT_TRUE(made) << made.error();
    EXPECT_TRUE(side_files().empty());
}

TEST_F(MatrixImageTest, ADeletedBaseTakesItsKeptMatrixWithIt) {
    wide_base();
    NewProcess p(tmp.path());
    ASSERT_FALSE(p.rank_and_keep("a", random_vector(wide), 10).empty());
    ASSERT_FALSE(side_files().empty());
    const auto kept = [&] {
        auto n = p.store.with_context_db([](Db& db) {
            return db.query_row("SELECT (SELECT count(*) FROM kb_matrix_images WHERE knowledge_base_id = 'a') +"
                                " (SELECT count(*) FROM kb_matrix_parts WHERE knowledge_base_id = 'a')",
                                [](const Statement& r) { return r.get_int64(0); });
        });
        EXPECT_TRUE(n) << n.error();
        return n ? *n : -1;
    };
    ASSERT_GT(kept(), 0);
    ASSERT_TRUE(remove_knowledge_base(p.store, tmp.path(), "a"));
    EXPECT_EQ(kept(), 0);
    EXPECT_TRUE(side_files().empty());
}

TEST_F(MatrixImageTest, ADamagedOrStaleImageGivesAFreshBuildAndIsWrittenAgain) {
    wide_base();
    using Path = std::filesystem::path;
    const auto flip = [](const Path& f, std::uintmax_t at) {
        std::fstream io(f, std::ios::binary | std::ios::in | std::ios::out);
        io.seekg(static_cast<std::streamoff>(at));
        const char c = static_cast<char>(io.get() ^ 0x20);
        io.seekp(static_cast<std::streamoff>(at));
        io.put(c);
    };
    struct Case {
        const char* name;
        std::string change;                      // SQL run on the kept image
        std::function<void(const Path&)> file;  // done to the side file
        bool read_first;                         // the image is read before its fault shows
    };
    // The last case moves w-6's vector to w-5's rowid, then gives the image
    // the base's current stamp: only the row's check can tell.
    const Case cases[] = {
        {"a byte changed in a part", "", [&](const Path& f) { flip(f, std::filesystem::file_size(f) / 2); }, false},
        {"a byte changed in the last part", "", [&](const Path& f) { flip(f, std::filesystem::file_size(f) - 1); },
         false},
        {"another file's id", "", [&](const Path& f) { flip(f, 9); }, false},
        {"the file cut short", "",
         [](const Path& f) { std::filesystem::resize_file(f, std::filesystem::file_size(f) - 100); }, false},
        {"the file cut to its head", "", [](const Path& f) { std::filesystem::resize_file(f, 24); }, false},
        {"the file missing", "", [](const Path& f) { std::filesystem::remove(f); }, false},
        {"a header of another layout", "UPDATE kb_matrix_images SET header = x'0102030405060708'", {}, false},
        // Told by the row map's room, once the byte copies are being read.
        {"a header of another row count",
         "UPDATE kb_matrix_images SET header = substr(header, 1, 8) || x'a086010000000000' || substr(header, 17)", {},
         false},
        {"a stamp newer than the base's", "UPDATE kb_matrix_images SET changes = changes + 5", {}, false},
        {"a stamp of another generation", "UPDATE kb_matrix_images SET generation = generation + 1", {}, false},
        {"a reused rowid",
         "CREATE TEMP TABLE moved AS SELECT (SELECT rowid FROM embeddings WHERE chunk_id = 'w-5') AS rid,"
         " vector FROM embeddings WHERE chunk_id = 'w-6';"
         "DELETE FROM embeddings WHERE chunk_id IN ('w-5', 'w-6');"
         "INSERT INTO embeddings (rowid, chunk_id, vector) SELECT rid, 'w-6', vector FROM moved;"
         "DROP TABLE moved;"
         "UPDATE kb_matrix_images SET (generation, changes) = "
         "(SELECT generation, changes FROM kb_generations WHERE knowledge_base_id = 'a')",
         {}, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Vec query = c.read_first ? wide_vectors[5] : random_vector(wide);
        {
            NewProcess before(tmp.path());
            ASSERT_FALSE(before.rank_and_keep("a", query, 20).empty());
        }
        if (!c.change.empty()) sql(c.change);
        if (c.file) c.file(image_file());
        {
            NewProcess damaged(tmp.path());
            // Read first, the image answers one question, the fault's row left out.
            if (c.read_first)
                expect_same_hits(damaged.rank("a", query, 20), reference(store, {"a"}, query, 20));
            expect_same_hits(damaged.rank_and_keep("a", query, 20), reference(store, {"a"}, query, 20));
            EXPECT_EQ(damaged.watch.fresh, c.read_first ? 2u : 1u);
            EXPECT_TRUE(damaged.written_anew) << "built from the tables";
        }
        NewProcess after(tmp.path());
        expect_ranked_from_image(after, query, 20);
    }
}

// A kept image whose row w-5 now holds w-6 under w-5's rowid, stamped as
// current: only the row's check can tell. The question that meets the row
// leaves it out; the next is answered from the tables, and the image is
// written again.
TEST_F(MatrixImageTest, AStaleRowMetWhileRankingGivesAFreshBuildOnTheNextQuestion) {
    wide_base();
    const Vec query = wide_vectors[6];
    {
        NewProcess before(tmp.path());
        ASSERT_FALSE(before.rank_and_keep("a", query, 20).empty());
    }
    sql("CREATE TEMP TABLE moved AS SELECT (SELECT rowid FROM embeddings WHERE chunk_id = 'w-5') AS rid,"
        " vector FROM embeddings WHERE chunk_id = 'w-6';"
        "DELETE FROM embeddings WHERE chunk_id IN ('w-5', 'w-6');"
        "INSERT INTO embeddings (rowid, chunk_id, vector) SELECT rid, 'w-6', vector FROM moved;"
        "DROP TABLE moved;"
        "UPDATE kb_matrix_images SET (generation, changes) = "
        "(SELECT generation, changes FROM kb_generations WHERE knowledge_base_id = 'a')");
    const auto want = reference(store, {"a"}, query, 20);
    ASSERT_EQ(want.front().second.chunk_id, "w-6");
    const auto ask = [&](NewProcess& p) {
        auto hits = tolvaranix::testing::rank_vectors(p.store, Strings{"a"}, query, 20, {}, {}, p.cache);
        EXPECT_TRUE(hits) << hits.error();
        return hits ? std::move(*hits) : std::vector<records::ScoredHit>{};
    };
    {
        NewProcess p(tmp.path());
        // The image's row of w-6 is gone, and w-6 is under a row that says w-5.
        const auto first = ask(p);
        ASSERT_FALSE(first.empty());
        EXPECT_NE(first.front().second.chunk_id, "w-6");
        for (int question = 0; question < 2; ++question) {
            SCOPED_TRACE(question);
            expect_same_hits(ask(p), want);
        }
        p.store.run_idle_writes();
    }
    NewProcess after(tmp.path());
    expect_ranked_from_image(after, query, 20);
}

}  // namespace
}  // namespace tolvaranix::store

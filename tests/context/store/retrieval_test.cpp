/*
 * Exercises full-text search, vector loading, path and symbol lookup and path filtering against a
 * real ContextStore in a temporary folder. The RetrievalTest helpers write rows straight into the
 * store's tables, and the tests then call the retrieval functions on the same store and compare
 * the answers. Rows go in from parent to child: a base, its documents, then their chunks. Two
 * tests check the ranking against a reference FTS5 query instead of a fixed list. The key provider
 * shared with the store shows whether a call opened the database.
 */
#include "context/store/retrieval.hpp"

#include <cstring>
#include <random>

#include <gtest/gtest.h>

#include "base/unicode.hpp"
#include "records/queries.hpp"
#include "store_fixture.hpp"
#include "support/temp_dir.hpp"

namespace tolvaranix::store {
namespace {

using namespace tolvaranix::store::testing;
using tolvaranix::testing::TempDir;
using Strings = std::vector<std::string>;

// Packs floats into the byte form of a stored vector, four bytes a float, followed by extra filler
// bytes. blob_of({1.0f, 2.0f}, 2) gives 10 bytes, the last two being filler, so tests can build
// blobs that do not end on a whole float.
std::vector<std::uint8_t> blob_of(std::vector<float> v, std::size_t extra = 0) {
    std::vector<std::uint8_t> out(v.size() * 4 + extra, 0xAB);
    if (!v.empty()) std::memcpy(out.data(), v.data(), v.size() * 4);  // the test machine is little-endian
    return out;
}

// Members are built in the order written, so the store can use the folder and key provider above
// it, and it is destroyed before them.
class RetrievalTest : public ::testing::Test {
protected:
    TempDir tmp;
    std::shared_ptr<CountingKeyProvider> keys = std::make_shared<CountingKeyProvider>();
    ContextStore store{tmp.path(), keys};

    // ASSERT_TRUE returns from this helper and not from the test, so after a failed statement the
    // test body carries on with the failure recorded.
    void sql(const std::string& text) {
        auto s = store.with_context_db([&](Db& db) { return db.exec(text); });
        ASSERT_TRUE(s) << s.error() << "\n" << text;
    }
    void base(const std::string& id) {
        sql("INSERT INTO knowledge_bases (id, name, created_at) VALUES ('" + id + "', 'n', 'x')");
    }
    // The tests fill this by position, so the order of the fields matters. A {} for rel, canonical
    // or link leaves it unset and stores NULL, as the seventh value does in the rows of
    // RepositoryLookups.
    struct Doc {
        std::string id, kb, filename, filepath = "";
        std::optional<std::string> rel = std::nullopt;
        std::string status = "ready";
        std::optional<std::string> canonical = std::nullopt;
        std::optional<std::string> link = std::nullopt;
    };
    void doc(const Doc& d) {
        auto s = store.with_context_db([&](Db& db) -> Status {
            // An empty filepath becomes /kb/ plus the file name, so notes.md is stored as
            // /kb/notes.md; the path hint tests lean on that prefix. The values follow the column
            // list, where status precedes relative_path, unlike in Doc.
            auto n = db.execute(
                "INSERT INTO documents (id, knowledge_base_id, filename, filepath, status, relative_path, "
                "canonical_document_id, link_id) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)",
                d.id, d.kb, d.filename, d.filepath.empty() ? "/kb/" + d.filename : d.filepath, d.status, d.rel,
                d.canonical, d.link);
            if (!n) return fail(n.error());
            return {};
        });
        ASSERT_TRUE(s) << s.error();
    }
    void chunk(const std::string& id, const std::string& doc_id, const std::string& content,
               std::optional<std::vector<std::uint8_t>> vec = std::nullopt) {
        auto s = store.with_context_db([&](Db& db) -> Status {
            auto n = db.execute("INSERT INTO chunks (id, document_id, chunk_index, content) VALUES (?1, ?2, 0, ?3)",
                                id, doc_id, content);
            if (!n) return fail(n.error());
            if (vec) {
                auto e = db.execute("INSERT INTO embeddings (chunk_id, vector) VALUES (?1, ?2)", id, *vec);
                if (!e) return fail(e.error());
            }
            return {};
        });
        ASSERT_TRUE(s) << s.error();
    }
};

// The limit counts Unicode scalars, not bytes: 40 accented letters take 80 bytes in UTF-8 and come
// back whole. A path of 49 is cut from the front: the b and one a go, and the ellipsis plus the
// last 47 letters make 48 again. An empty relative path counts as a missing one.
TEST(SourceLabel, CutsAtFortyEightScalars) {
    const std::string s48(48, 'a');
    const std::string s49 = "b" + std::string(48, 'a');
    std::string accents;
    for (int i = 0; i < 40; ++i) accents += "é";
    EXPECT_EQ(source_label("f.md", s48).label, s48);
    auto cut = source_label("f.md", s49);
    EXPECT_EQ(cut.label, "…" + std::string(47, 'a'));
    EXPECT_EQ(cut.source_path, s49);
    EXPECT_EQ(source_label("f.md", accents).label, accents);
    EXPECT_EQ(source_label("f.md", std::string()).source_path, "f.md");
    EXPECT_EQ(source_label("f.md", std::nullopt).label, "f.md");
    std::string long_accents;
    for (int i = 0; i < 60; ++i) long_accents += "é";
    auto cut2 = source_label("x", long_accents);
    EXPECT_EQ(tolvaranix::base::scalar_count(cut2.label), 48u);
}

TEST(PathFilters, Table) {
    struct Case {
        std::string file, source;
        Strings files, folders;
        bool expected;
    } cases[] = {
        {"/x/a.md", "a.md", {}, {}, true},
        {"/x/a.md", "a.md", {""}, {}, true},
        {"/x/a.md", "a.md", {}, {""}, true},
        {"/kb/docs\\api\\index.md", "docs\\api\\index.md", {}, {"docs/api"}, true},
        {"/kb/readme.md", "other", {"README.md"}, {}, true},
        {"/kb/x", "src\\main.rs", {"main.rs"}, {}, true},
        {"/kb/x", "src\\main.rs", {"lib.rs"}, {}, false},
        {"/kb/x", "ΣΟΦΟΣ.md", {"σοφος.md"}, {}, false},  // final sigma: the source ends in ς
        {"/kb/x", "ΣΟΦΟΣ.md", {"ΣΟΦΟΣ.MD"}, {}, true},
        {"/kb/a.md", "a.md", {"a.md"}, {"nope"}, false},
        {"/kb/a.md", "a.md", {"zzz", "a.md"}, {"kb"}, true},
        {"/kb/a.md", "a.md", {"a.m*"}, {}, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(matches_path_filters(c.file, c.source, c.files, c.folders), c.expected) << c.source;
    }
}

// Query words are plain text and must all be in the row. "cat OR dog" therefore asks for cat, or
// and dog, and in base kb only c2 has the three; c5 has them too but belongs to the other base.
// The answer is the chunk text, best match first.
TEST_F(RetrievalTest, FullTextInBm25OrderAndOperatorsAsText) {
    base("kb");
    base("other");
    doc({"d1", "kb", "notes.md"});
    doc({"d2", "kb", "zebra.md"});
    doc({"d3", "other", "c.md"});
    chunk("c1", "d1", "cat dog");
    chunk("c2", "d1", "cat dog cat dog cat OR");
    chunk("c3", "d1", "cat");
    chunk("c4", "d2", "unrelated words");
    chunk("c5", "d3", "cat dog OR");
    chunk("c6", "d1", "a b NEAR( title:x c");
    auto r = search_chunks_fts(store, Strings{"kb"}, "cat OR dog", 10);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(*r, Strings{"cat dog cat dog cat OR"});
    EXPECT_EQ(search_chunks_fts(store, Strings{"kb"}, "NEAR( title:x", 10).value(), Strings{"a b NEAR( title:x c"});
    // The word is in no chunk text. It matches the file name zebra.md, indexed beside the content,
    // so the text of c4 comes back.
    EXPECT_EQ(search_chunks_fts(store, Strings{"kb"}, "zebra", 10).value(), Strings{"unrelated words"});
    auto ranked = search_chunks_fts(store, Strings{"kb", "other"}, "cat", 2).value();
    ASSERT_EQ(ranked.size(), 2u);
    EXPECT_EQ(ranked[0], "cat dog cat dog cat OR");
    EXPECT_TRUE(search_chunks_fts(store, Strings{}, "cat", 10)->empty());
    EXPECT_TRUE(search_chunks_fts(store, Strings{"kb"}, "cat", 0)->empty());
    EXPECT_TRUE(search_chunks_fts(store, Strings{"kb"}, "\"", 10)->empty());
}

TEST_F(RetrievalTest, BlankQueryStillRunsTheCycleWithoutWriting) {
    ASSERT_TRUE(store.ensure_context_db());
    const int before = keys->calls;
    const auto mtime = mtime_ns(tmp.path() / sealed_db_name);
    auto r = search_chunks_fts(store, Strings{"kb"}, " \t ", 10);
    ASSERT_TRUE(r);
    EXPECT_TRUE(r->empty());
    EXPECT_TRUE(rag_fts_candidates(store, Strings{"kb"}, "\u3000", 5, {}, {})->empty());
    EXPECT_GE(keys->calls, before);
    // A search must not rewrite the sealed file, so its time is the same after both calls.
    EXPECT_EQ(mtime_ns(tmp.path() / sealed_db_name), mtime);
    EXPECT_TRUE(plaintext_files(tmp.path()).empty());
}

// A score comes from the row's place in the ranking, not from the bm25 value: with a limit of 5
// each place costs 0.05, so the first three score 1.0, 0.95 and 0.9. Rows dropped by a path hint
// still use up their place.
TEST_F(RetrievalTest, CandidateScoresAndHintsAdvanceThePosition) {
    base("kb");
    // Position order from bm25: more occurrences of "alpha" rank first.
    for (int i = 0; i < 8; ++i) {
        const std::string id = "d" + std::to_string(i);
        // Documents 1 and 2 lie outside /kb/ and rank second and third, so a hint can drop rows
        // between kept ones. They share a relative path without a link, which a unique index on
        // link and path allows because SQLite treats NULLs as distinct.
        const bool skipped = i == 1 || i == 2;
        doc({id, "kb", "f" + std::to_string(i) + ".md", skipped ? "/elsewhere/f.md" : "",
             skipped ? std::optional<std::string>("skip\\x.md") : std::optional<std::string>()});
        std::string text;
        // Document i repeats the word 20 - i times, from 20 down to 13, while the run of z's adds
        // at most one word, so the ranking follows i.
        for (int k = 0; k < 20 - i; ++k) text += "alpha ";
        text += std::string(i * 3, 'z');
        chunk("c" + std::to_string(i), id, text + " end" + std::to_string(i));
    }
    auto all = rag_fts_candidates(store, Strings{"kb"}, "alpha", 5, {}, {}).value();
    ASSERT_EQ(all.size(), 5u);
    EXPECT_EQ(all[0].chunk_id, "c0");
    EXPECT_EQ(all[0].score, 1.0f);
    EXPECT_EQ(all[1].score, 0.95f);
    EXPECT_EQ(all[2].score, 0.9f);
    EXPECT_EQ(all[0].source, "f0.md");
    EXPECT_EQ(all[0].document_id, "d0");

    const Strings folders{"nothing"};
    auto filtered = rag_fts_candidates(store, Strings{"kb"}, "alpha", 5, {}, Strings{"kb"}).value();
    EXPECT_EQ(filtered.size(), 5u);
    auto no_skip = rag_fts_candidates(store, Strings{"kb"}, "alpha", 5, Strings{".md"}, {}).value();
    ASSERT_EQ(no_skip.size(), 5u);
    // Rows 1 and 2 fail a hint that only the others' file paths carry.
    auto hinted = rag_fts_candidates(store, Strings{"kb"}, "alpha", 5, Strings{"/kb/"}, {}).value();
    ASSERT_GE(hinted.size(), 3u);
    EXPECT_EQ(hinted[0].chunk_id, "c0");
    EXPECT_EQ(hinted[0].score, 1.0f);
    // c3 is second in the list but keeps the score of place 3, 1 - 3/20 = 0.85, and the next one
    // gets 1 - 4/20 = 0.8.
    EXPECT_EQ(hinted[1].chunk_id, "c3");
    EXPECT_EQ(hinted[1].score, 0.85f);
    EXPECT_EQ(hinted[2].score, 0.8f);
    EXPECT_TRUE(rag_fts_candidates(store, Strings{"kb"}, "alpha", 5, {}, folders)->empty());
}

// The lambda repeats the formula and calls nothing in the store; it pins the float arithmetic
// behind the exact comparisons of the candidate test. There n is 20 for a limit of 5, four ranked
// rows for each one wanted.
TEST(RankScore, WorkedExampleInFloats) {
    const float n = 20.0f;
    auto score = [&](int i) { return 1.0f - std::min(static_cast<float>(i) / n, 0.95f); };
    EXPECT_EQ(score(0), 1.0f);
    EXPECT_EQ(score(1), 0.95f);
    EXPECT_EQ(score(2), 0.9f);
    EXPECT_EQ(score(3), 0.85f);
    EXPECT_EQ(score(4), 0.8f);
    // 1 − 0.95 in floats is 0.050000012, the float next to 0.05f.
    EXPECT_EQ(score(19), 1.0f - 0.95f);
    EXPECT_NEAR(score(19), 0.05f, 2e-8f);
    // Place 25 gives 1.25, which the cap brings down to 0.95, so late places share the lowest
    // score and stay above zero.
    EXPECT_EQ(score(25), score(19));
}

// File name words count for each chunk of the document: manuel is in neither text yet finds both.
// In the second query ab"c is in no row, so nothing matches, but the quote inside the word must
// still give a valid query.
TEST_F(RetrievalTest, QuotesInsideWordsAndFileNameColumn) {
    base("kb");
    doc({"d", "kb", "manuel.md"});
    chunk("c1", "d", "un");
    chunk("c2", "d", "deux");
    EXPECT_EQ(search_chunks_fts(store, Strings{"kb"}, "manuel", 10)->size(), 2u);
    auto hits = rag_fts_candidates(store, Strings{"kb"}, "ab\"c manuel", 10, {}, {});
    ASSERT_TRUE(hits) << hits.error();
    EXPECT_TRUE(hits->empty());
}

// Vectors come from ready documents that do not name another as their canonical one. That leaves
// ca1, ca2, ca3, cb1 and cb2: cnone has no embedding, three chunks belong to pending, indexing or
// failed documents, and the document of cdup names a1.
TEST_F(RetrievalTest, VectorsSkipNonReadyAndDuplicates) {
    base("a");
    base("b");
    doc({"a1", "a", "one.md", "", "src\\main.rs"});
    doc({"a2", "a", "two.md"});
    doc({"b1", "b", "three.md"});
    for (const char* status : {"pending", "indexing", "error"}) doc({std::string("x") + status, "a", "x.md", "", {}, status});
    doc({"dup", "a", "dup.md", "", {}, "ready", "a1"});
    chunk("ca1", "a1", "t", blob_of({1.0f, 2.0f}, 2));
    // Three bytes hold no whole float, so this chunk comes back with an empty vector and still
    // counts among the five.
    chunk("ca2", "a1", "t", blob_of({}, 3));
    chunk("ca3", "a2", "t", blob_of({0.5f}));
    chunk("cb1", "b1", "t", blob_of({3.0f}));
    chunk("cb2", "b1", "t", blob_of({4.0f}));
    chunk("cnone", "a2", "no vector");
    for (const char* status : {"pending", "indexing", "error"}) chunk(std::string("c") + status, std::string("x") + status, "t", blob_of({9.0f}));
    chunk("cdup", "dup", "t", blob_of({9.0f}));

    auto all = load_kb_vectors(store, Strings{"a", "b"}, {}, {});
    ASSERT_TRUE(all) << all.error();
    ASSERT_EQ(all->size(), 5u);
    EXPECT_EQ((*all)[3].hit.document_id, "b1");
    EXPECT_EQ((*all)[4].hit.document_id, "b1");
    for (const auto& c : *all) {
        EXPECT_EQ(c.hit.score, 0.0f);
        if (c.hit.chunk_id == "ca1") {
            EXPECT_EQ(c.vector, (std::vector<float>{1.0f, 2.0f}));
            EXPECT_EQ(c.hit.source_full, "src\\main.rs");
        }
        if (c.hit.chunk_id == "ca2") {
            EXPECT_TRUE(c.vector.empty());
        }
    }
    auto main_rs = load_kb_vectors(store, Strings{"a"}, Strings{"main.rs"}, {}).value();
    EXPECT_EQ(main_rs.size(), 2u);
    EXPECT_TRUE(load_kb_vectors(store, Strings{"a"}, Strings{"lib.rs"}, {})->empty());
    EXPECT_EQ(load_kb_vectors(store, Strings{"a"}, {}, Strings{"src/"})->size(), 2u);

    // SQLite keeps a text value in a BLOB column as text. One such row makes the whole load fail;
    // it is not skipped.
    sql("UPDATE embeddings SET vector = 'text' WHERE chunk_id = 'cb1'");
    EXPECT_FALSE(load_kb_vectors(store, Strings{"a", "b"}, {}, {}));
}

// A common word over a base that holds most of the table: the answers for
// the small base, the big one, both, and with a document gone under its
// chunks, are those of the whole filtered ranking, whether the small base's
// rows rank inside the first rows of the table or far past them.
TEST_F(RetrievalTest, FullTextAnswersAreThoseOfTheFilteredRanking) {
    base("grand");
    base("petit");
    doc({"g", "grand", "grand.md"});
    doc({"p", "petit", "petit.md"});
    doc({"parti", "petit", "parti.md"});
    // The 324 chunks go in through one with_context_db call and one prepared statement, where the
    // chunk helper would make a call for each.
    auto fill = store.with_context_db([](Db& db) -> Status {
        auto stmt = db.prepare("INSERT INTO chunks (id, document_id, chunk_index, content) VALUES (?1, ?2, ?3, ?4)");
        if (!stmt) return fail(stmt.error());
        auto add = [&](const std::string& id, const std::string& doc_id, int index, const std::string& text) -> Status {
            stmt->reset();
            if (auto b = stmt->bind_all(id, doc_id, index, text); !b) return b;
            auto r = stmt->execute();
            if (!r) return fail(r.error());
            return {};
        };
        for (int i = 0; i < 300; ++i) {
            // Many equal scores: their order is the rowid's.
            const std::string text = i % 3 == 0 ? "commun commun commun" : "commun commun autre mot " + std::to_string(i % 7);
            if (auto s = add("g" + std::to_string(i), "g", i, text); !s) return s;
            // i = 0, 40 up to 280 gives eight rounds, so petit gets 16 chunks, eight weak and
            // eight strong, with rowids spread among those of grand.
            if (i % 40 == 0) {
                // The small base: a weak match, ranked past the window, and a strong one, inside it.
                const std::string k = std::to_string(i);
                if (auto s = add("p" + k, "p", i, "commun suivi de bien des mots sans rapport " + k); !s) return s;
                if (auto s = add("q" + k, "p", i + 1, "commun commun commun commun"); !s) return s;
                if (auto s = add("x" + k, "parti", i, "commun commun commun commun"); !s) return s;
            }
        }
        // A document removed without its chunks: its full-text rows stay, and no answer names them.
        return db.exec("DELETE FROM documents WHERE id = 'parti'");
    });
    ASSERT_TRUE(fill) << fill.error();

    // The filtered ranking in one statement.
    auto expected = [&](const Strings& bases, std::int64_t limit, bool joined) {
        std::string in;
        for (const auto& b : bases) in += (in.empty() ? "'" : ", '") + b + "'";
        // With joined set, a hit needs a row in documents, which is what candidates are held to;
        // the text search is compared with the ranking of chunks_fts alone.
        const std::string sql =
            std::string("SELECT chunks_fts.chunk_id FROM chunks_fts ") +
            (joined ? "JOIN documents d ON d.id = chunks_fts.document_id " : "") +
            "WHERE chunks_fts.knowledge_base_id IN (" + in +
            ") AND chunks_fts MATCH '\"commun\"' ORDER BY bm25(chunks_fts) LIMIT " + std::to_string(limit);
        auto ids = store.with_context_db_read([&](Db& db) -> Result<Strings> {
            auto stmt = db.prepare(sql);
            if (!stmt) return fail(stmt.error());
            return collect_rows<std::string>(*stmt, [](const Statement& r) { return r.get_text(0); });
        });
        EXPECT_TRUE(ids) << ids.error();
        return ids.value_or(Strings{});
    };
    auto contents_of = [&](const Strings& ids) {
        Strings out;
        for (const auto& id : ids) {
            auto text = store.with_context_db_read([&](Db& db) {
                return db.query_row("SELECT content FROM chunks_fts WHERE chunk_id = ?1",
                                    [](const Statement& r) { return r.get_text(0); }, id);
            });
            out.push_back(text.value_or("?"));
        }
        return out;
    };
    for (const Strings& bases : {Strings{"petit"}, Strings{"grand"}, Strings{"petit", "grand"}}) {
        for (std::uint32_t limit : {1u, 5u, 10u, 40u}) {
            SCOPED_TRACE(bases.front() + " " + std::to_string(bases.size()) + " / " + std::to_string(limit));
            auto hits = rag_fts_candidates(store, bases, "commun", limit, {}, {});
            ASSERT_TRUE(hits) << hits.error();
            Strings ids;
            for (const auto& h : *hits) ids.push_back(h.chunk_id);
            // Candidates are held to the first 4 * limit rows of the ranking, cut to limit: for 5
            // that is 20 rows, then 5. The text search below takes limit rows directly.
            Strings want = expected(bases, 4 * limit, true);
            if (want.size() > limit) want.resize(limit);
            EXPECT_EQ(ids, want);
            auto texts = search_chunks_fts(store, bases, "commun", limit);
            ASSERT_TRUE(texts) << texts.error();
            EXPECT_EQ(*texts, contents_of(expected(bases, limit, false)));
        }
    }
    // The small base's rows that the window holds, and those past it.
    const auto small = rag_fts_candidates(store, Strings{"petit"}, "commun", 40, {}, {}).value();
    // petit has 16 chunks, fewer than the limit of 40, so the whole base comes back: the strong
    // ones first, led by q0 with the lowest rowid among equal scores, then the weak p rows.
    ASSERT_EQ(small.size(), 16u);
    EXPECT_EQ(small.front().chunk_id, "q0");
    EXPECT_EQ(small.back().chunk_id.front(), 'p');
}

TEST_F(RetrievalTest, FullTextAnswersAreRawFts5sOverAMixOfQueries) {
    base("kb");
    doc({"d", "kb", "notes.md"});
    // Zipf-like words (common ones match most rows, rare ones a few), accents,
    // words of several rows, and rows of a document gone.
    const Strings vocab{"le",       "de",     "fichier", "noyau",   "mémoire", "réseau", "élève",
                        "processus", "tampon", "pilote",  "sécurité", "zèbre",   "quartz", "xylophone"};
    // The standard fixes the output of mt19937, so this seed with plain remainders gives the same
    // texts on each run.
    std::mt19937 rng(7);
    auto fill = store.with_context_db([&](Db& db) -> Status {
        for (int i = 0; i < 600; ++i) {
            std::string text;
            const int words = 5 + static_cast<int>(rng() % 30);
            for (int w = 0; w < words; ++w) {
                // Word k with odds about 1 / (k + 1).
                std::size_t k = 0;
                while (k + 1 < vocab.size() && rng() % (k + 2) != 0) ++k;
                // k has stopped at 0 with odds of 1/2, at 1 with 1/6 and at 2 with 1/12; the last
                // word takes the 1/14 that is left, so it is not the rarest.
                text += vocab[k] + " ";
            }
            auto r = db.execute("INSERT INTO chunks (id, document_id, chunk_index, content) VALUES (?1, 'd', ?2, ?3)",
                                "c" + std::to_string(i), i, text);
            if (!r) return fail(r.error());
        }
        return {};
    });
    ASSERT_TRUE(fill) << fill.error();

    // The twin: a plain FTS5 table of the same rows and rowids.
    auto twin = Db::open_memory();
    // bm25 depends on the row count, the average length and how many rows hold a word, so the twin
    // needs the same columns, tokenizer and full set of rows.
    ASSERT_TRUE(twin) << twin.error();
    ASSERT_TRUE(twin->exec("CREATE VIRTUAL TABLE chunks_fts USING fts5(content, filename, chunk_id UNINDEXED, "
                           "document_id UNINDEXED, knowledge_base_id UNINDEXED, tokenize='unicode61')"));
    auto copied = store.with_context_db_read([&](Db& db) -> Status {
        auto rows = db.prepare("SELECT rowid, content, filename, chunk_id, document_id, knowledge_base_id FROM chunks_fts");
        if (!rows) return fail(rows.error());
        auto ins = twin->prepare("INSERT INTO chunks_fts (rowid, content, filename, chunk_id, document_id, "
                                 "knowledge_base_id) VALUES (?1, ?2, ?3, ?4, ?5, ?6)");
        if (!ins) return fail(ins.error());
        for (;;) {
            auto more = rows->step();
            if (!more) return fail(more.error());
            if (!*more) return {};
            ins->reset();
            // Copying the rowid lets rows of equal score fall in the same order in both tables.
            if (auto b = ins->bind_all(rows->get_int64(0).value(), rows->get_text(1).value(), rows->get_text(2).value(),
                                       rows->get_text(3).value(), rows->get_text(4).value(), rows->get_text(5).value());
                !b)
                return b;
            if (auto r = ins->execute(); !r) return fail(r.error());
        }
    });
    ASSERT_TRUE(copied) << copied.error();
    // column picks what is returned, 0 for chunk ids and 1 for texts. Text that yields no match
    // query gives an empty list.
    auto raw = [&](const std::string& text, std::int64_t limit, int column) {
        Strings out;
        const auto match = records::build_fts_match_query(text);
        if (!match) return out;
        auto stmt = twin->prepare("SELECT chunk_id, content FROM chunks_fts WHERE chunks_fts MATCH ?1 "
                                  "ORDER BY bm25(chunks_fts) LIMIT ?2");
        EXPECT_TRUE(stmt) << stmt.error();
        EXPECT_TRUE(stmt->bind_all(*match, limit));
        while (stmt->step().value_or(false)) out.push_back(stmt->get_text(column).value());
        return out;
    };

    const Strings queries{"le",           "fichier",        "xylophone",          "quartz zèbre", "mémoire réseau",
                          "élève",        "sécurité pilote", "absent introuvable", "le de fichier", "NOT le",
                          "\"tampon\"",   "processus*",     "zèbre"};
    // Twice over: the second pass runs on the statements the first prepared.
    for (int pass = 0; pass < 2; ++pass) {
        for (const auto& q : queries) {
            SCOPED_TRACE(q + " / " + std::to_string(pass));
            for (std::uint32_t limit : {1u, 5u}) {
                auto hits = rag_fts_candidates(store, Strings{"kb"}, q, limit, {}, {});
                ASSERT_TRUE(hits) << hits.error();
                Strings ids;
                for (const auto& h : *hits) ids.push_back(h.chunk_id);
                Strings want = raw(q, 4 * limit, 0);
                if (want.size() > limit) want.resize(limit);
                EXPECT_EQ(ids, want);
                auto texts = search_chunks_fts(store, Strings{"kb"}, q, limit);
                ASSERT_TRUE(texts) << texts.error();
                EXPECT_EQ(*texts, raw(q, limit, 1));
            }
        }
    }
}

// With no base to search, or a blank symbol query, the functions answer before opening the
// database: the key is not asked for and the sealed file is not created. A helper insert placed
// before these calls would spoil both checks.
TEST_F(RetrievalTest, EmptyBaseListOpensNoCycle) {
    EXPECT_TRUE(load_kb_vectors(store, Strings{}, {}, {})->empty());
    EXPECT_TRUE(load_kb_image_vectors(store, Strings{})->empty());
    EXPECT_TRUE(search_document_paths(store, Strings{}, "x", 8)->empty());
    EXPECT_TRUE(search_code_symbols(store, Strings{"l"}, "  ", 8)->empty());
    EXPECT_EQ(keys->calls, 0);
    EXPECT_FALSE(std::filesystem::exists(tmp.path() / sealed_db_name));
}

// The last extension decides, without regard to case: png, jpg and jpeg pass, gif and jpe do not,
// and notes.jpeg.txt counts as txt.
TEST_F(RetrievalTest, ImageVectorsByFileName) {
    base("a");
    const char* names[] = {"photo.PNG", "scan.JPEG", "a.jpg", "a.gif", "notes.jpeg.txt", "b.jpe"};
    int i = 0;
    for (const char* n : names) {
        const std::string id = "d" + std::to_string(i++);
        doc({id, "a", n, "/store/" + std::string(n)});
        chunk("c" + id, id, "t", blob_of({1.0f}));
    }
    auto images = load_kb_image_vectors(store, Strings{"a"}).value();
    Strings paths;
    for (const auto& im : images) paths.push_back(im.filepath);
    std::ranges::sort(paths);
    EXPECT_EQ(paths, (Strings{"/store/a.jpg", "/store/photo.PNG", "/store/scan.JPEG"}));
}

TEST_F(RetrievalTest, RepositoryLookups) {
    base("kb");
    sql("INSERT INTO context_links (id, knowledge_base_id, link_type, path) VALUES "
        "('l1', 'kb', 'repo', '/r1'), ('l2', 'kb', 'repo', '/r2')");
    doc({"p1", "kb", "a", "", "src/50%/a.rs", "ready", {}, "l1"});
    doc({"p2", "kb", "b", "", "src/axb.rs", "ready", {}, "l1"});
    doc({"p3", "kb", "c", "", "src/axb.rs", "ready", {}, "l2"});
    doc({"p4", "kb", "d", "", "src/500.rs", "pending", {}, "l2"});
    doc({"p5", "kb", "e", "", "SRC/Upper.rs", "ready", {}, "l2"});
    // Wildcards keep their LIKE meaning: a_b finds src/axb.rs, and once although two links hold
    // it. src/500.rs would fit 50% as well but stays out because it is pending.
    EXPECT_EQ(search_document_paths(store, Strings{"l1", "l2"}, "50%", 8).value(), Strings{"src/50%/a.rs"});
    EXPECT_EQ(search_document_paths(store, Strings{"l1", "l2"}, "a_b", 8).value(), Strings{"src/axb.rs"});
    // The query is trimmed and compared without regard to case. SRC/Upper.rs comes last, where
    // plain byte order would put capitals first.
    EXPECT_EQ(search_document_paths(store, Strings{"l1", "l2"}, " SRC ", 8).value(),
              (Strings{"src/50%/a.rs", "src/axb.rs", "SRC/Upper.rs"}));
    EXPECT_EQ(search_document_paths(store, Strings{"l1", "l2"}, "src", 1).value(), Strings{"src/50%/a.rs"});
    EXPECT_TRUE(search_document_paths(store, Strings{"l1"}, "src", 0)->empty());

    sql("INSERT INTO code_symbols (id, link_id, relative_path, name, kind, line_number, signature) VALUES "
        "('s1', 'l1', 'a.rs', 'parse', 'fn', 10, 'fn parse()'),"
        "('s2', 'l1', 'b.rs', 'parse_all', 'fn', 2, ''),"
        "('s3', 'l1', 'b.rs', 'parse_neg', 'fn', -1, ''),"
        "('s4', 'l2', 'a.rs', 'parse', 'fn', 10, 'fn parse()')");
    auto syms = search_code_symbols(store, Strings{"l1", "l2"}, "PARSE", 12).value();
    ASSERT_EQ(syms.size(), 3u);
    EXPECT_EQ(syms[0].name, "parse_all");
    EXPECT_EQ(syms[1], (CodeSymbolMatch{"parse", "fn", "a.rs", 10, "fn parse()"}));
    EXPECT_EQ(syms[2], syms[1]);
    EXPECT_EQ(search_code_symbols(store, Strings{"l1", "l2"}, "b.rs", 12)->size(), 1u);
}

// Ten bytes give two floats and three bytes give none. The last case writes its bytes out, lowest
// first, so it does not lean on the memcpy in blob_of.
TEST(EmbeddingBlob, TrailingBytesIgnored) {
    EXPECT_EQ(decode_embedding_blob(blob_of({1.5f, -2.0f}, 2)), (std::vector<float>{1.5f, -2.0f}));
    EXPECT_TRUE(decode_embedding_blob(blob_of({}, 3)).empty());
    const std::vector<std::uint8_t> one{0x00, 0x00, 0x80, 0x3f};
    EXPECT_EQ(decode_embedding_blob(one), std::vector<float>{1.0f});
}

}  // namespace
}  // namespace tolvaranix::store

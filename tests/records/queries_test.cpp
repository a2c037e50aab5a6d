/*
 * Runs the SQL list builders, the full-text query builder and the row collectors on real SQLite
 * statements over in-memory databases. A search goes from raw text to quoted terms, to a MATCH
 * string, to parameters bound by position, and comes back through a collector as a list of ids.
 * The row tests pass values of the wrong type, NULLs and a failing SQL function through the
 * readers, to tell a skipped row from an error. Both fixtures fill their table in SetUp, so each
 * test starts from the same rows.
 */
#include "records/queries.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace tolvaranix::records {
namespace {

// A private in-memory database, closed at the end of the test.
class MemoryDb {
public:
    // A failed open is only recorded, since gtest's ASSERT macros return from the enclosing
    // function and do not compile in a constructor.
    MemoryDb() {
        if (sqlite3_open(":memory:", &db_) != SQLITE_OK) ADD_FAILURE() << "sqlite3_open";
    }
    // sqlite3_close refuses with SQLITE_BUSY while a statement is still open. The tests hold their
    // statements in locals, which are finalized before the fixture that owns this object is
    // destroyed.
    ~MemoryDb() { sqlite3_close(db_); }
    MemoryDb(const MemoryDb&) = delete;
    MemoryDb& operator=(const MemoryDb&) = delete;

    void exec(const std::string& sql) {
        char* err = nullptr;
        const int rc = sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &err);
        EXPECT_EQ(rc, SQLITE_OK) << (err ? err : "") << "\n" << sql;
        sqlite3_free(err);
    }

    using Stmt = std::unique_ptr<sqlite3_stmt, decltype(&sqlite3_finalize)>;
    // When preparation fails, SQLite leaves the statement null and the returned pointer is empty.
    // unique_ptr does not call sqlite3_finalize on null.
    Stmt prepare(const std::string& sql) {
        sqlite3_stmt* s = nullptr;
        const int rc = sqlite3_prepare_v2(db_, sql.c_str(), -1, &s, nullptr);
        EXPECT_EQ(rc, SQLITE_OK) << sqlite3_errmsg(db_) << "\n" << sql;
        return Stmt(s, &sqlite3_finalize);
    }

    sqlite3* get() const { return db_; }

private:
    sqlite3* db_ = nullptr;
};

// SQLite counts parameters from 1, so the index goes up before each bind and params[0] fills the
// first question mark. A failed ASSERT leaves this helper but not the calling test.
void bind_params(sqlite3_stmt* stmt, const std::vector<SqlParam>& params) {
    int index = 0;
    for (const auto& p : params) {
        ++index;
        if (const auto* s = std::get_if<std::string>(&p)) {
            // SQLITE_TRANSIENT makes SQLite take its own copy, so the vector may go away before
            // the statement is stepped.
            ASSERT_EQ(sqlite3_bind_text(stmt, index, s->data(), static_cast<int>(s->size()),
                                        SQLITE_TRANSIENT),
                      SQLITE_OK);
        } else {
            ASSERT_EQ(sqlite3_bind_int64(stmt, index, std::get<std::int64_t>(p)), SQLITE_OK);
        }
    }
}

std::string join(const std::vector<std::string>& parts, std::string_view sep) {
    std::string out;
    for (const auto& p : parts) {
        if (!out.empty()) out += sep;
        out += p;
    }
    return out;
}

TEST(SqlIdLists, OnePlaceholderAndOneTextParameterPerId) {
    EXPECT_TRUE(make_sql_placeholders({}).empty());
    EXPECT_TRUE(collect_sql_params({}).empty());

    const std::vector<std::string> one = {"kb-1"};
    EXPECT_EQ(make_sql_placeholders(one), (std::vector<std::string>{"?"}));
    EXPECT_EQ(collect_sql_params(one), (std::vector<SqlParam>{std::string("kb-1")}));

    // Repeated ids are kept and nothing is sorted: three ids give three question marks and three
    // values. If only one of the two functions dropped the second "b", the parameters after it
    // would shift by one position.
    const std::vector<std::string> three = {"b", "a", "b"};
    EXPECT_EQ(join(make_sql_placeholders(three), ", "), "?, ?, ?");
    EXPECT_EQ(collect_sql_params(three),
              (std::vector<SqlParam>{std::string("b"), std::string("a"), std::string("b")}));
}

TEST(FtsTerms, QuotesEveryWordAndDoublesItsQuotes) {
    struct Case {
        std::string_view word;
        std::string_view term;
    };
    const std::vector<Case> cases = {
        {"a", R"("a")"},
        {R"("b")", R"("""b""")"},
        {R"(")", R"("""")"},
        {"l'été", R"("l'été")"},
        {"NEAR(a", R"("NEAR(a")"},
    };
    for (const auto& k : cases) EXPECT_EQ(quote_fts_term(k.word), k.term) << k.word;

    EXPECT_EQ(collect_fts_terms(R"(a "b" c)"),
              (std::vector<std::string>{R"("a")", R"("""b""")", R"("c")"}));
    // Three characters, two of them quotes: doubling the quotes gives five, and the outer pair
    // makes seven.
    EXPECT_EQ(collect_fts_terms(R"("b")")[0].size(), 7u);
    // Unicode white space separates too; runs of it make no empty term.
    EXPECT_EQ(collect_fts_terms("\u3000x\u00A0\u00A0y\t\n"),
              (std::vector<std::string>{R"("x")", R"("y")"}));
}

TEST(FtsTerms, NoWordMeansNoMatchText) {
    for (std::string_view q : {"", " ", "\t\n\r", "\u00A0\u2003\u3000"}) {
        EXPECT_TRUE(collect_fts_terms(q).empty()) << q;
        EXPECT_EQ(build_fts_match_query(q), std::nullopt) << q;
    }
    EXPECT_EQ(build_fts_match_query(R"(  a "b"  c )"), R"("a" """b""" "c")");
}

// A full-text table shaped like the chunk index, over three bases.
class FtsTable : public ::testing::Test {
protected:
    // UNINDEXED columns are stored but not matched, so ids can be selected and filtered without
    // becoming search hits. The file name is indexed, and c2 has "secret" there, while c6 holds
    // query syntax as ordinary content.
    void SetUp() override {
        db.exec(
            "CREATE VIRTUAL TABLE chunks_fts USING fts5(content, filename, chunk_id UNINDEXED, "
            "knowledge_base_id UNINDEXED);"
            "INSERT INTO chunks_fts VALUES"
            " ('il a dit \"bonjour\" au chat', 'notes.md', 'c1', 'kb-a'),"
            " ('le chat dort', 'secret.txt', 'c2', 'kb-a'),"
            " ('chat not chien', 'b.md', 'c3', 'kb-b'),"
            " ('le chien aboie', 'c.md', 'c4', 'kb-b'),"
            " ('bonjour chat', 'd.md', 'c5', 'kb-c'),"
            " ('a-b c*d (x) filename:secret', 'e.md', 'c6', 'kb-a');");
    }

    // Chunk ids that match `query` in the given bases, or nothing when the
    // query has no word; the statement must prepare and run whatever the text.
    std::optional<std::vector<std::string>> search(const std::vector<std::string>& kb_ids,
                                                   std::string_view query) {
        const auto match = build_fts_match_query(query);
        if (!match) return std::nullopt;
        // Values are appended in the order of the question marks in the SQL below. With two bases,
        // parameters 1 and 2 are the ids, 3 is the match text and 4 is the limit.
        auto params = collect_sql_params(kb_ids);
        params.emplace_back(*match);
        params.emplace_back(std::int64_t{20});
        auto stmt = db.prepare("SELECT chunk_id FROM chunks_fts WHERE knowledge_base_id IN (" +
                               join(make_sql_placeholders(kb_ids), ", ") +
                               ") AND chunks_fts MATCH ? ORDER BY bm25(chunks_fts), rowid LIMIT ?");
        // Failures come back as a marked one-element list, so the comparison in the test fails and
        // prints the reason instead of passing as "no match".
        if (!stmt) return std::vector<std::string>{"<prepare failed>"};
        bind_params(stmt.get(), params);
        auto ids = collect_link_document_ids(stmt.get());
        if (!ids) return std::vector<std::string>{"<error> " + ids.error()};
        // Sorting by id keeps the expectations independent of the bm25 ranking.
        std::sort(ids->begin(), ids->end());
        return *ids;
    }

    MemoryDb db;
};

TEST_F(FtsTable, QuotedTermsMatchAsPlainPhrases) {
    using V = std::vector<std::string>;
    const V abc = {"kb-a", "kb-b", "kb-c"};
    struct Case {
        std::string_view query;
        V want;
    };
    // The tokenizer splits at punctuation, so a quoted word becomes a phrase of adjacent tokens:
    // filename:secret finds c6 but not c2, which a column filter would have hit. "chat NOT chien"
    // asks for three words, and only c3 has them all; "chat OR chien" finds nothing because no row
    // contains the word "or".
    const std::vector<Case> cases = {
        {"chat", {"c1", "c2", "c3", "c5"}},
        {R"("bonjour")", {"c1", "c5"}},          // quotes in the query stay literal
        {R"(il a dit "bonjour")", {"c1"}},
        {"chat NOT chien", {"c3"}},              // NOT is a word, not an operator
        {"chat OR chien", {}},
        {"filename:secret", {"c6"}},             // no column filter
        {"a-b", {"c6"}},
        {"c*d", {"c6"}},
        {"(x)", {"c6"}},
        {"NEAR(chat", {}},
        {R"(")", {}},                           // a lone quote is an empty phrase
        {"*", {}},
        {"chat dort", {"c2"}},                   // every phrase is required
    };
    for (const auto& k : cases) {
        EXPECT_EQ(search(abc, k.query), k.want) << k.query;
    }
    // Blank text gives no list at all, unlike "*" above, which runs and gives an empty one.
    EXPECT_EQ(search(abc, "   "), std::nullopt);
}

TEST_F(FtsTable, TheIdListLimitsTheBases) {
    using V = std::vector<std::string>;
    EXPECT_EQ(search({"kb-b"}, "chat"), (V{"c3"}));
    EXPECT_EQ(search({"kb-c", "kb-a"}, "bonjour"), (V{"c1", "c5"}));
    EXPECT_EQ(search({"kb-z"}, "chat"), V{});
}

// A documents table without column types, so rows can hold NULLs, numbers,
// blobs and bad UTF-8 where texts belong.
class DocumentRows : public ::testing::Test {
protected:
    // Columns without a declared type do not convert what is stored, so 42 stays an integer and
    // 7.5 a real. CAST to TEXT relabels bytes without checking them, which is how invalid UTF-8
    // gets in. Insertion order sets the rowids that the queries sort by.
    void SetUp() override {
        db.exec(
            "CREATE TABLE documents (id, link_id, relative_path, filepath, source_type);"
            "INSERT INTO documents VALUES"
            " ('d1', 'L', 'notes/plan.md', '/src/notes/plan.md', 'linked'),"
            " ('d2', 'L', NULL, '/src/b.txt', 'linked'),"
            " (42, 'L', 'x.md', '/src/x.md', 'linked'),"
            " (x'6433', 'L', 'y.md', '/src/y.md', 'linked'),"
            " (CAST(x'ff64' AS TEXT), 'L', 'z.md', '/src/z.md', 'linked'),"
            " ('d6', 'L', 7, '/src/w.md', 'upload'),"
            " ('d7', 'L', CAST(x'c3' AS TEXT), NULL, 'upload'),"
            " ('d8', 'L', '', '/u/e.pdf', 'upload'),"
            " (NULL, 'L', 'n.md', '/src/n.md', 'linked'),"
            " ('d9', 'M', 'other.md', '/o/other.md', 'linked'),"
            " ('d10', 'L', 'last.md', '/src/last.md', 7.5);");
    }
    MemoryDb db;
};

TEST_F(DocumentRows, CollectorsSkipRowsThatDoNotReadAndKeepTheStatementOrder) {
    auto ids = db.prepare("SELECT id FROM documents WHERE link_id = 'L' ORDER BY rowid");
    // Of the ten rows of link L, four have an id that is a number, a blob, bad UTF-8 or NULL,
    // which leaves six. Only the id is selected, so the odd paths of d6 and d7 do not matter.
    EXPECT_EQ(collect_link_document_ids(ids.get()),
              (std::vector<std::string>{"d1", "d2", "d6", "d7", "d8", "d10"}));

    auto paths =
        db.prepare("SELECT id, relative_path FROM documents WHERE link_id = 'L' ORDER BY rowid");
    // A NULL path is accepted and reads as nullopt, distinct from the empty path of d8. d6 and d7
    // now drop out, for a number and for broken UTF-8.
    EXPECT_EQ(collect_link_document_paths(paths.get()),
              (std::vector<DocumentPathRow>{{"d1", "notes/plan.md"},
                                            {"d2", std::nullopt},
                                            {"d8", ""},
                                            {"d10", "last.md"}}));

    auto files = db.prepare(
        "SELECT id, filepath, source_type FROM documents WHERE link_id = 'L' ORDER BY rowid DESC");
    // NULL is not accepted here: d7 drops out for its filepath and d10 for its numeric source
    // type. d6 stays, as its relative path is not selected.
    EXPECT_EQ(collect_kb_document_files(files.get()),
              (std::vector<DocumentFileRow>{{"d8", "/u/e.pdf", "upload"},
                                            {"d6", "/src/w.md", "upload"},
                                            {"d2", "/src/b.txt", "linked"},
                                            {"d1", "/src/notes/plan.md", "linked"}}));
}

TEST_F(DocumentRows, NoRowsGiveAnEmptyList) {
    auto ids = db.prepare("SELECT id FROM documents WHERE link_id = 'none'");
    EXPECT_EQ(collect_link_document_ids(ids.get()), std::vector<std::string>{});
    auto paths = db.prepare("SELECT id, relative_path FROM documents WHERE link_id = 'none'");
    EXPECT_EQ(collect_link_document_paths(paths.get()), std::vector<DocumentPathRow>{});
    auto files = db.prepare("SELECT id, filepath, source_type FROM documents WHERE 0");
    EXPECT_EQ(collect_kb_document_files(files.get()), std::vector<DocumentFileRow>{});
}

TEST_F(DocumentRows, TheStatementIsResetAndCanRunAgain) {
    auto stmt = db.prepare("SELECT id, relative_path FROM documents WHERE link_id = ? ORDER BY rowid");
    ASSERT_EQ(sqlite3_bind_text(stmt.get(), 1, "M", -1, SQLITE_STATIC), SQLITE_OK);
    const auto first = collect_link_document_paths(stmt.get());
    EXPECT_FALSE(sqlite3_stmt_busy(stmt.get()));
    // sqlite3_reset keeps bindings, so the second run still filters on "M" without a new bind.
    const auto second = collect_link_document_paths(stmt.get());
    EXPECT_EQ(first, second);
    EXPECT_EQ(first, (std::vector<DocumentPathRow>{{"d9", "other.md"}}));
}

TEST_F(DocumentRows, RowReadersStepToTheNextReadableRow) {
    auto stmt = db.prepare("SELECT id, relative_path FROM documents ORDER BY rowid");
    std::vector<DocumentPathRow> seen;
    for (;;) {
        // The result has three forms: an error, a success holding nothing at the end of the rows,
        // and a success holding a row. Unreadable rows are passed over inside the call, so they do
        // not end the loop early.
        auto row = read_id_path_row(stmt.get());
        ASSERT_TRUE(row) << row.error();
        if (!*row) break;
        seen.push_back(**row);
    }
    EXPECT_EQ(seen.size(), 5u);  // d1, d2, d8, d9, d10
    EXPECT_EQ(seen.back(), (DocumentPathRow{"d10", "last.md"}));

    auto files = db.prepare("SELECT id, filepath, source_type FROM documents ORDER BY rowid");
    auto first = read_document_file_row(files.get());
    ASSERT_TRUE(first && *first);
    EXPECT_EQ(**first, (DocumentFileRow{"d1", "/src/notes/plan.md", "linked"}));
}

// fail_at(n, x) returns x but raises an SQL error when n is 3, in the middle
// of the rows, as a failing disk read would.
void fail_at(sqlite3_context* ctx, int, sqlite3_value** argv) {
    if (sqlite3_value_int(argv[0]) == 3) {
        sqlite3_result_error(ctx, "lecture interrompue", -1);
        return;
    }
    // Handing the value on unchanged keeps its type, so the text ids of the other rows still read
    // as text.
    sqlite3_result_value(ctx, argv[1]);
}

TEST_F(DocumentRows, AFailedStepIsAnErrorNotAShortList) {
    ASSERT_EQ(sqlite3_create_function(db.get(), "fail_at", 2, SQLITE_UTF8, nullptr, fail_at,
                                      nullptr, nullptr),
              SQLITE_OK);
    // Row 3 has the integer id 42, which would merely be skipped if it were read. The error comes
    // from the step itself, and the two good rows before it must not be returned as if they were
    // the whole list.
    auto ids = db.prepare("SELECT fail_at(rowid, id) FROM documents ORDER BY rowid");
    const auto a = collect_link_document_ids(ids.get());
    ASSERT_FALSE(a);
    EXPECT_EQ(a.error(), "lecture interrompue");
    EXPECT_FALSE(sqlite3_stmt_busy(ids.get()));

    auto paths = db.prepare("SELECT fail_at(rowid, id), relative_path FROM documents ORDER BY rowid");
    const auto b = collect_link_document_paths(paths.get());
    ASSERT_FALSE(b);
    EXPECT_EQ(b.error(), "lecture interrompue");

    auto files = db.prepare(
        "SELECT fail_at(rowid, id), filepath, source_type FROM documents ORDER BY rowid");
    const auto c = collect_kb_document_files(files.get());
    ASSERT_FALSE(c);
    EXPECT_EQ(c.error(), "lecture interrompue");

    auto rows = db.prepare("SELECT fail_at(rowid, id), relative_path FROM documents ORDER BY rowid");
    ASSERT_TRUE(read_id_path_row(rows.get()));  // d1
    ASSERT_TRUE(read_id_path_row(rows.get()));  // d2
    EXPECT_FALSE(read_id_path_row(rows.get()));
}

// Ids come out in input order, neither sorted nor filtered: d2 stays ahead of d1 and is kept
// although it has no path.
TEST(IdProjections, KeepTheIdsInListOrder) {
    EXPECT_TRUE(collect_knowledge_base_ids({}).empty());
    std::vector<KnowledgeBase> bases(3);
    bases[0].id = "kb-new";
    bases[1].id = "kb-mid";
    bases[2].id = "kb-old";
    bases[1].name = "Notes";
    EXPECT_EQ(collect_knowledge_base_ids(std::move(bases)),
              (std::vector<std::string>{"kb-new", "kb-mid", "kb-old"}));

    EXPECT_TRUE(collect_document_ids_from_pairs({}).empty());
    EXPECT_EQ(collect_document_ids_from_pairs({{"d2", std::nullopt}, {"d1", "a.md"}}),
              (std::vector<std::string>{"d2", "d1"}));
}

}  // namespace
}  // namespace tolvaranix::records

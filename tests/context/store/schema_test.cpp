/*
 * Checks that init_context_schema brings an empty database or one of an earlier layout to the same
 * tables, indexes and triggers, and what a second run leaves alone. The SQL constants build the
 * older layouts; tests load them into an in-memory database, run the upgrade and look at the
 * catalogue and the rows. expect_census is the shared picture of the finished schema, so a new
 * table, index or trigger has to be added to its lists. The last test takes the layouts through a
 * ContextStore on disk.
 */
#include "context/store/schema.hpp"

#include <gtest/gtest.h>

#include <set>

#include "context/store/context_store.hpp"
#include "store_fixture.hpp"
#include "support/temp_dir.hpp"

namespace tolvaranix::store {
namespace {

using namespace tolvaranix::store::testing;
using tolvaranix::testing::TempDir;

// where is pasted into the SQL, so it should be a literal from this file. Rows come sorted by
// name, which is why the lists compared with them are alphabetical. A step that fails ends the
// loop just like the last row, so an error shows up as a shorter list.
std::vector<std::string> names(Db& db, const std::string& where) {
    std::vector<std::string> out;
    auto stmt = db.prepare("SELECT name FROM sqlite_master WHERE " + where + " ORDER BY name");
    EXPECT_TRUE(stmt) << stmt.error();
    while (stmt->step().value_or(false)) out.push_back(stmt->get_text(0).value());
    return out;
}

std::vector<std::string> columns(Db& db, const std::string& table) {
    std::vector<std::string> out;
    auto stmt = db.prepare("SELECT name FROM pragma_table_info(?1) ORDER BY cid");
    EXPECT_TRUE(stmt);
    EXPECT_TRUE(stmt->bind_all(table));
    while (stmt->step().value_or(false)) out.push_back(stmt->get_text(0).value());
    return out;
}

// EXPECT is used throughout, so one run reports each list that differs. The LIKE filters leave out
// SQLite's own tables and the shadow tables FTS5 keeps beside chunks_fts, which is checked
// separately below.
void expect_census(Db& db) {
    EXPECT_EQ(names(db, "type = 'table' AND name NOT LIKE 'sqlite_%' AND name NOT LIKE 'chunks_fts%'"
                        " AND name != 'marker'"),
              (std::vector<std::string>{"audit_log", "chunks", "code_symbols", "context_links", "documents",
                                        "embeddings", "kb_generations", "kb_matrix_images", "kb_matrix_parts",
                                        "kb_vector_changes", "knowledge_bases", "project_knowledge_bases",
                                        "projects", "user_memory"}));
    EXPECT_EQ(names(db, "type = 'table' AND name = 'chunks_fts' AND sql LIKE 'CREATE VIRTUAL TABLE%fts5%'"),
              (std::vector<std::string>{"chunks_fts"}));
    // Indexes that SQLite makes itself for PRIMARY KEY or UNIQUE have no SQL text, so this leaves
    // just the named ones.
    EXPECT_EQ(names(db, "type = 'index' AND sql IS NOT NULL"),
              (std::vector<std::string>{"idx_audit_log_created", "idx_chunks_document_id", "idx_chunks_document_index",
                                        "idx_code_symbols_document", "idx_code_symbols_link_name",
                                        "idx_code_symbols_name", "idx_documents_canonical",
                                        "idx_documents_kb_content_hash", "idx_documents_kb_source",
                                        "idx_documents_link_relative", "idx_kb_vector_changes_change"}));
    EXPECT_EQ(names(db, "type = 'trigger'"),
              (std::vector<std::string>{"chunks_fts_ad", "chunks_fts_ai", "chunks_fts_au", "kb_generation_chunks_ad",
                                        "kb_generation_chunks_ai", "kb_generation_chunks_au",
                                        "kb_generation_documents_ad", "kb_generation_documents_ai",
                                        "kb_generation_documents_au", "kb_generation_embeddings_ad",
                                        "kb_generation_embeddings_ai", "kb_generation_embeddings_au"}));
    // Order counts here. ALTER TABLE ADD COLUMN puts a column at the end, so a table created fresh
    // must list the later columns last, in the order an upgrade adds them, for both to pass:
    // source_type and what follows it come after error_message.
    EXPECT_EQ(columns(db, "documents"),
              (std::vector<std::string>{"id", "knowledge_base_id", "filename", "filepath", "status", "error_message",
                                        "source_type", "link_id", "relative_path", "source_mtime", "source_size",
                                        "content_hash", "canonical_document_id"}));
    EXPECT_EQ(columns(db, "knowledge_bases"),
              (std::vector<std::string>{"id", "name", "description", "status", "created_at", "system_instruction"}));
    EXPECT_EQ(columns(db, "context_links"),
              (std::vector<std::string>{"id", "knowledge_base_id", "link_type", "path", "recursive", "enabled",
                                        "last_sync_at", "last_sync_status", "last_sync_error",
                                        "allowed_extensions", "root_device", "root_inode"}));
}

Db fresh() { return std::move(Db::open_memory().value()); }

// Reads the first column of the first row as a number. On failure it records the error and returns
// -1, which none of the counts expected below equals.
std::int64_t scalar(Db& db, const std::string& sql) {
    auto v = db.query_row(sql, [](const Statement& r) { return r.get_int64(0); });
    EXPECT_TRUE(v) << sql << ": " << v.error();
    return v.value_or(-1);
}

// The tables of the very first builds: no added columns, no FTS, no projects.
constexpr const char* first_build_schema = R"sql(
CREATE TABLE knowledge_bases (id TEXT PRIMARY KEY, name TEXT NOT NULL, description TEXT NOT NULL DEFAULT '',
    status TEXT NOT NULL DEFAULT 'ready', created_at TEXT NOT NULL);
CREATE TABLE documents (id TEXT PRIMARY KEY, knowledge_base_id TEXT NOT NULL, filename TEXT NOT NULL,
    filepath TEXT NOT NULL, status TEXT NOT NULL DEFAULT 'pending', error_message TEXT,
    FOREIGN KEY (knowledge_base_id) REFERENCES knowledge_bases(id) ON DELETE CASCADE);
CREATE TABLE chunks (id TEXT PRIMARY KEY, document_id TEXT NOT NULL, chunk_index INTEGER NOT NULL,
    content TEXT NOT NULL, FOREIGN KEY (document_id) REFERENCES documents(id) ON DELETE CASCADE);
CREATE TABLE embeddings (chunk_id TEXT PRIMARY KEY, vector BLOB NOT NULL,
    FOREIGN KEY (chunk_id) REFERENCES chunks(id) ON DELETE CASCADE);
CREATE TABLE context_links (id TEXT PRIMARY KEY, knowledge_base_id TEXT NOT NULL, link_type TEXT NOT NULL,
    path TEXT NOT NULL, recursive INTEGER NOT NULL DEFAULT 1, enabled INTEGER NOT NULL DEFAULT 1,
    last_sync_at TEXT, last_sync_status TEXT NOT NULL DEFAULT 'pending', last_sync_error TEXT,
    FOREIGN KEY (knowledge_base_id) REFERENCES knowledge_bases(id) ON DELETE CASCADE);
INSERT INTO knowledge_bases (id, name, created_at) VALUES ('kb', 'Base', '2025-01-01T00:00:00+00:00');
INSERT INTO documents (id, knowledge_base_id, filename, filepath, status) VALUES
    ('d-ready', 'kb', 'a.md', '/a.md', 'ready'), ('d-pending', 'kb', 'b.md', '/b.md', 'pending'),
    ('d-error', 'kb', 'c.md', '/c.md', 'error'), ('d-indexing', 'kb', 'e.md', '/e.md', 'indexing');
INSERT INTO chunks VALUES ('c1', 'd-ready', 0, 'alpha bravo'), ('c2', 'd-ready', 1, 'charlie'),
    ('c3', 'd-pending', 0, 'delta'), ('c4', 'd-error', 0, 'echo'), ('c5', 'd-indexing', 0, 'foxtrot');
INSERT INTO context_links (id, knowledge_base_id, link_type, path) VALUES ('l1', 'kb', 'folder', '/x');
)sql";

// The later form: every table, with full-text triggers that look rows up by
// chunk_id, and full-text rows numbered by the table itself.
constexpr const char* chunk_id_trigger_schema = R"sql(
CREATE VIRTUAL TABLE chunks_fts USING fts5(content, filename, chunk_id UNINDEXED, document_id UNINDEXED,
    knowledge_base_id UNINDEXED, tokenize='unicode61');
CREATE TRIGGER chunks_fts_ai AFTER INSERT ON chunks BEGIN
INSERT INTO chunks_fts(content, filename, chunk_id, document_id, knowledge_base_id)
SELECT NEW.content, d.filename, NEW.id, NEW.document_id, d.knowledge_base_id
FROM documents d WHERE d.id = NEW.document_id;
END;
CREATE TRIGGER chunks_fts_ad AFTER DELETE ON chunks BEGIN
DELETE FROM chunks_fts WHERE chunk_id = OLD.id;
END;
CREATE TRIGGER chunks_fts_au AFTER UPDATE OF content ON chunks BEGIN
DELETE FROM chunks_fts WHERE chunk_id = OLD.id;
INSERT INTO chunks_fts(content, filename, chunk_id, document_id, knowledge_base_id)
SELECT NEW.content, d.filename, NEW.id, NEW.document_id, d.knowledge_base_id
FROM documents d WHERE d.id = NEW.document_id;
END;
)sql";

TEST(Schema, FreshDatabaseHasTheFullCensusAndNoRows) {
    Db db = fresh();
    ASSERT_TRUE(init_context_schema(db));
    expect_census(db);
    for (const char* t : {"knowledge_bases", "documents", "chunks", "embeddings", "context_links", "projects",
                          "project_knowledge_bases", "code_symbols", "user_memory", "audit_log", "chunks_fts"}) {
        EXPECT_EQ(count_rows(db, t).value(), 0) << t;
    }
}

TEST(Schema, SecondRunChangesNothing) {
    Db db = fresh();
    ASSERT_TRUE(db.exec(first_build_schema));
    ASSERT_TRUE(init_context_schema(db));
    // schema_version rises when the schema changes, and total_changes when rows are written.
    // Comparing both catches a second run that drops and recreates a trigger or rewrites rows with
    // the values they had.
    const auto before = scalar(db, "PRAGMA schema_version");
    const auto changes = db.total_changes();
    ASSERT_TRUE(init_context_schema(db));
    EXPECT_EQ(scalar(db, "PRAGMA schema_version"), before);
    EXPECT_EQ(db.total_changes(), changes);
}

// Starts from four documents in four states, one base and one link, without the later columns.
// Rows already there must take the defaults of the added columns: upload for source_type, NULL for
// the other document columns and an empty system_instruction.
TEST(Schema, FirstBuildDatabaseIsBroughtUpToDate) {
    Db db = fresh();
    ASSERT_TRUE(db.exec(first_build_schema));
    ASSERT_TRUE(init_context_schema(db));
    expect_census(db);

    EXPECT_EQ(scalar(db, "SELECT COUNT(*) FROM documents WHERE source_type = 'upload' AND link_id IS NULL"
                         " AND relative_path IS NULL AND source_mtime IS NULL AND source_size IS NULL"
                         " AND content_hash IS NULL AND canonical_document_id IS NULL"),
              4);
    EXPECT_EQ(scalar(db, "SELECT COUNT(*) FROM knowledge_bases WHERE system_instruction = ''"), 1);
    EXPECT_EQ(scalar(db, "SELECT COUNT(*) FROM kb_generations WHERE knowledge_base_id = 'kb'"), 1)
        << "bases already there get a generation with the table";
    auto ext = db.query_row("SELECT allowed_extensions FROM context_links WHERE id = 'l1'",
                            [](const Statement& r) { return r.get_text(0); });
    EXPECT_EQ(ext.value(), R"(["txt","md","pdf","docx","png","jpg","jpeg"])");

    // Only chunks of ready documents are back-filled.
    auto stmt = db.prepare("SELECT chunk_id FROM chunks_fts ORDER BY chunk_id");
    std::vector<std::string> indexed;
    while (stmt->step().value_or(false)) indexed.push_back(stmt->get_text(0).value());
    // c1 and c2 belong to d-ready; c3, c4 and c5 hang on documents that are pending, failed or
    // indexing and stay out.
    EXPECT_EQ(indexed, (std::vector<std::string>{"c1", "c2"}));
    // A full-text row must carry the rowid of its chunk, because the delete trigger finds it by
    // that number.
    EXPECT_EQ(scalar(db, "SELECT COUNT(*) FROM chunks_fts f JOIN chunks c ON c.rowid = f.rowid AND c.id = f.chunk_id"),
              2);

    // Chunks inserted later are indexed whatever their document's status.
    ASSERT_TRUE(db.exec("INSERT INTO chunks VALUES ('c6', 'd-pending', 1, 'golf')"));
    EXPECT_EQ(scalar(db, "SELECT COUNT(*) FROM chunks_fts WHERE chunks_fts MATCH 'golf'"), 1);
}

// The generation table and triggers as they were before the change table:
// a random stamp per base, no change numbers.
constexpr const char* generation_only_schema = R"sql(
CREATE TABLE kb_generations (knowledge_base_id TEXT PRIMARY KEY, generation INTEGER NOT NULL) WITHOUT ROWID;
INSERT INTO kb_generations VALUES ('kb', 42);
INSERT INTO embeddings VALUES ('c1', X'0000803F00000040'), ('c2', X'000040400000803F'), ('c3', X'00000000');
CREATE TRIGGER kb_generation_embeddings_ai AFTER INSERT ON embeddings BEGIN
    INSERT INTO kb_generations (knowledge_base_id, generation)
    SELECT knowledge_base_id, random() FROM (SELECT d.knowledge_base_id FROM chunks c
        JOIN documents d ON d.id = c.document_id WHERE c.id = NEW.chunk_id) WHERE true
    ON CONFLICT (knowledge_base_id) DO UPDATE SET generation = excluded.generation;
END;
CREATE TRIGGER kb_generation_documents_au AFTER UPDATE OF id, knowledge_base_id, status, canonical_document_id
ON documents BEGIN
    INSERT INTO kb_generations (knowledge_base_id, generation)
    SELECT knowledge_base_id, random() FROM (SELECT OLD.knowledge_base_id AS knowledge_base_id
        UNION SELECT NEW.knowledge_base_id) WHERE true
    ON CONFLICT (knowledge_base_id) DO UPDATE SET generation = excluded.generation;
END;
)sql";

TEST(Schema, GenerationTriggersAreReplacedAndChangesNameTheirDocuments) {
    Db db = fresh();
    ASSERT_TRUE(db.exec(first_build_schema));
    // This has to follow the first build, as it refers to that base and its chunks. Its vectors
    // are inserted before its triggers exist, so the stamp is still 42 when the upgrade starts.
    ASSERT_TRUE(db.exec(generation_only_schema));
    ASSERT_TRUE(init_context_schema(db));
    expect_census(db);
    EXPECT_EQ(columns(db, "kb_generations"), (std::vector<std::string>{"knowledge_base_id", "generation", "changes"}));
    EXPECT_EQ(scalar(db, "SELECT generation FROM kb_generations WHERE knowledge_base_id = 'kb'"), 42)
        << "what is held in memory under this generation is still current";
    EXPECT_EQ(scalar(db, "SELECT changes FROM kb_generations WHERE knowledge_base_id = 'kb'"), 0);
    EXPECT_EQ(scalar(db, "SELECT COUNT(*) FROM kb_vector_changes"), 0);
    EXPECT_EQ(scalar(db, "SELECT COUNT(*) FROM embeddings WHERE (chunk_id, vector) IN (VALUES ('c1', "
                         "X'0000803F00000040'), ('c2', X'000040400000803F'), ('c3', X'00000000'))"),
              3)
        << "every vector kept as it was";
    // Nine is three tables, chunks, documents and embeddings, times insert, update and delete. The
    // two old triggers have names from this set, so they must have been replaced for the count to
    // hold.
    EXPECT_EQ(scalar(db, "SELECT COUNT(*) FROM sqlite_master WHERE type = 'trigger' AND name LIKE 'kb_generation_%'"
                         " AND sql LIKE '%kb_vector_changes%'"),
              9);

    // Each change numbers the base's changes and stamps the documents it touched.
    ASSERT_TRUE(db.exec("INSERT INTO embeddings VALUES ('c4', X'0000803F')"));
    ASSERT_TRUE(db.exec("UPDATE documents SET status = 'ready' WHERE id IN ('d-pending', 'd-ready')"));
    ASSERT_TRUE(db.exec("INSERT INTO chunks VALUES ('c9', 'd-ready', 9, 'sans vecteur')"));
    // The vector for c4 is change 1 and stamps d-error. The update is change 2 and stamps
    // d-pending alone, since d-ready had that status already. The chunk c9 brings no vector and
    // adds no change.
    EXPECT_EQ(scalar(db, "SELECT changes FROM kb_generations WHERE knowledge_base_id = 'kb'"), 2)
        << "a chunk without a vector changes no candidate";
    auto stmt = db.prepare("SELECT document_id || ':' || change FROM kb_vector_changes ORDER BY document_id");
    std::vector<std::string> stamps;
    while (stmt->step().value_or(false)) stamps.push_back(stmt->get_text(0).value());
    EXPECT_EQ(stamps, (std::vector<std::string>{"d-error:1", "d-pending:2"}));
    // A change also gives the base a new generation, so what was held under 42 no longer counts as
    // current.
    EXPECT_NE(scalar(db, "SELECT generation FROM kb_generations WHERE knowledge_base_id = 'kb'"), 42);
}

// The link rows are added after the first run, so the NULL is filled by a later run on a table
// that already has the column. A list that is set, such as ["md"], stays as it is.
TEST(Schema, LinkExtensionListsAreFilledOnlyWhereMissing) {
    Db db = fresh();
    ASSERT_TRUE(init_context_schema(db));
    ASSERT_TRUE(db.exec("INSERT INTO knowledge_bases (id, name, created_at) VALUES ('kb', 'B', 't');"
                        "INSERT INTO context_links (id, knowledge_base_id, link_type, path, allowed_extensions)"
                        " VALUES ('none', 'kb', 'file', '/a', NULL), ('own', 'kb', 'file', '/b', '[\"md\"]');"));
    ASSERT_TRUE(init_context_schema(db));
    auto read = [&](const char* id) {
        return db.query_row("SELECT allowed_extensions FROM context_links WHERE id = ?1",
                            [](const Statement& r) { return r.get_text(0); }, id)
            .value();
    };
    EXPECT_EQ(read("none"), std::string(default_link_extensions_json));
    EXPECT_EQ(read("own"), "[\"md\"]");
}

// The back-fill depends on the full-text table being empty. With c2 removed and c1 left, the
// second run does not bring c2 back, so a partly filled index stays partly filled.
TEST(Schema, NonEmptyFullTextTableIsNeverBackFilled) {
    Db db = fresh();
    ASSERT_TRUE(db.exec(first_build_schema));
    ASSERT_TRUE(init_context_schema(db));
    ASSERT_TRUE(db.exec("DELETE FROM chunks_fts WHERE chunk_id = 'c2'"));
    ASSERT_TRUE(init_context_schema(db));
    EXPECT_EQ(scalar(db, "SELECT COUNT(*) FROM chunks_fts"), 1);
}

TEST(Schema, TriggersFindFullTextRowsByRowid) {
    Db db = fresh();
    ASSERT_TRUE(db.exec(first_build_schema));
    ASSERT_TRUE(init_context_schema(db));
    auto sql = db.query_row("SELECT sql FROM sqlite_master WHERE name = 'chunks_fts_ad'",
                            [](const Statement& r) { return r.get_text(0); });
    // chunk_id is UNINDEXED in the FTS5 table, so finding a row by it means reading the whole
    // table, while a rowid leads straight to the row. The rows removed would be the same either
    // way, so the trigger's text is checked.
    EXPECT_NE(sql.value().find("WHERE rowid = OLD.rowid"), std::string::npos);

    ASSERT_TRUE(db.exec("UPDATE chunks SET content = 'zulu' WHERE id = 'c1'"));
    EXPECT_EQ(scalar(db, "SELECT COUNT(*) FROM chunks_fts WHERE chunks_fts MATCH 'alpha'"), 0);
    EXPECT_EQ(scalar(db, "SELECT COUNT(*) FROM chunks_fts WHERE chunks_fts MATCH 'zulu' AND chunk_id = 'c1'"), 1);
    // The statement names documents alone: the chunks go by ON DELETE CASCADE, and their delete
    // trigger then clears the full-text rows. This needs a connection that enforces foreign keys.
    ASSERT_TRUE(db.exec("DELETE FROM documents WHERE id = 'd-ready'"));
    EXPECT_EQ(scalar(db, "SELECT COUNT(*) FROM chunks_fts WHERE document_id = 'd-ready'"), 0);
}

TEST(Schema, ChunkIdKeyedTriggersAreReplacedAndRowsRekeyed) {
    Db db = fresh();
    ASSERT_TRUE(db.exec(first_build_schema));
    ASSERT_TRUE(db.exec(chunk_id_trigger_schema));
    // Rows indexed by the old triggers, numbered out of step with the chunks,
    // one of them under a file name the document no longer has.
    ASSERT_TRUE(db.exec("INSERT INTO chunks_fts(rowid, content, filename, chunk_id, document_id, knowledge_base_id)"
                        " VALUES (900, 'alpha bravo', 'old-name.md', 'c1', 'd-ready', 'kb'),"
                        " (901, 'charlie', 'a.md', 'c2', 'd-ready', 'kb');"
                        "INSERT INTO chunks VALUES ('c7', 'd-pending', 2, 'hotel');"));
    // Two rows were put in by hand as 900 and 901, and the third came from the old insert trigger
    // for c7. The five chunks of the first build were there before the triggers, so those did not
    // index them.
    ASSERT_EQ(scalar(db, "SELECT COUNT(*) FROM chunks_fts"), 3);

    ASSERT_TRUE(init_context_schema(db));
    expect_census(db);
    // The count is still three: the table was not empty, so c3, c4 and c5 are not back-filled, and
    // giving rows new rowids must not double them.
    EXPECT_EQ(scalar(db, "SELECT COUNT(*) FROM chunks_fts"), 3);
    EXPECT_EQ(scalar(db, "SELECT COUNT(*) FROM chunks_fts f JOIN chunks c ON c.rowid = f.rowid AND c.id = f.chunk_id"),
              3);
    // The unicode61 tokenizer splits old-name.md into old, name and md, so old is found in the
    // filename column. The document is called a.md by now, which shows that the indexed name is
    // carried over and not read again from documents.
    EXPECT_EQ(scalar(db, "SELECT COUNT(*) FROM chunks_fts WHERE chunks_fts MATCH 'filename:old'"), 1)
        << "indexed text is kept as it was";
    for (const char* name : {"chunks_fts_ai", "chunks_fts_ad", "chunks_fts_au"}) {
        auto sql = db.query_row("SELECT sql FROM sqlite_master WHERE name = ?1",
                                [](const Statement& r) { return r.get_text(0); }, name);
        EXPECT_NE(sql.value().find("rowid"), std::string::npos) << name;
    }
    // The new triggers reach their rows by rowid. Had the row of c1 stayed at 900, this delete
    // would miss it and leave its text searchable.
    ASSERT_TRUE(db.exec("DELETE FROM chunks WHERE id = 'c1'"));
    EXPECT_EQ(scalar(db, "SELECT COUNT(*) FROM chunks_fts WHERE chunk_id = 'c1'"), 0);
    ASSERT_TRUE(db.exec("UPDATE chunks SET content = 'india' WHERE id = 'c7'"));
    EXPECT_EQ(scalar(db, "SELECT COUNT(*) FROM chunks_fts WHERE chunks_fts MATCH 'india' AND chunk_id = 'c7'"), 1);
    EXPECT_EQ(scalar(db, "SELECT COUNT(*) FROM chunks_fts WHERE chunks_fts MATCH 'hotel'"), 0);
}

// A link may hold a relative path once. Documents a and b share the hash h and both are accepted,
// while c repeats link l with x/f and is refused. b has no link, and NULLs do not collide in a
// unique index.
TEST(Schema, SharedLinkPathIsRefusedButSharedHashIsNot) {
    Db db = fresh();
    ASSERT_TRUE(init_context_schema(db));
    ASSERT_TRUE(db.exec("INSERT INTO knowledge_bases (id, name, created_at) VALUES ('kb', 'B', 't');"
                        "INSERT INTO documents (id, knowledge_base_id, filename, filepath, link_id, relative_path,"
                        " content_hash) VALUES ('a', 'kb', 'f', '/f', 'l', 'x/f', 'h');"
                        "INSERT INTO documents (id, knowledge_base_id, filename, filepath, content_hash)"
                        " VALUES ('b', 'kb', 'f', '/f', 'h');"));
    auto dup = db.exec("INSERT INTO documents (id, knowledge_base_id, filename, filepath, link_id, relative_path)"
                       " VALUES ('c', 'kb', 'f', '/f', 'l', 'x/f')");
    ASSERT_FALSE(dup);
    EXPECT_EQ(dup.error(), "UNIQUE constraint failed: documents.link_id, documents.relative_path");
}

TEST(Schema, FailingBatchStepStopsWithTheLibraryMessage) {
    Db db = fresh();
    // A view where the documents table should be: its index cannot be made.
    ASSERT_TRUE(db.exec("CREATE VIEW documents AS SELECT 1 AS id;"));
    // The run stops at the failing step and hands on SQLite's own message. knowledge_bases is
    // there afterwards, so the steps are not rolled back as one, and a later run can meet a schema
    // that is half made.
    auto s = init_context_schema(db);
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error(), "views may not be indexed");
    EXPECT_EQ(names(db, "type = 'table' AND name = 'knowledge_bases'"), std::vector<std::string>{"knowledge_bases"})
        << "earlier steps stay applied";
}

TEST(Schema, CensusThroughAStoreCycleOnEveryKindOfStartingFile) {
    struct Case {
        const char* name;
        const char* plain_sql;  // nullptr: empty data folder
    };
    // The chunk_id triggers need the tables of the first build, so the two texts are joined. The
    // string has to outlive cases, which keeps a pointer into it.
    const std::string both = std::string(first_build_schema) + chunk_id_trigger_schema;
    const Case cases[] = {{"empty folder", nullptr},
                          {"first build", first_build_schema},
                          {"chunk_id triggers", both.c_str()}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir tmp;
        // The plain database is closed at the end of this block, before the store is made on the
        // same folder.
        if (c.plain_sql) {
            auto plain = Db::open(tmp / "context.db");
            ASSERT_TRUE(plain && plain->exec(c.plain_sql));
        }
        ContextStore store(tmp.path(), std::make_shared<CountingKeyProvider>());
        ASSERT_TRUE(store.ensure_context_db());
        auto checked = store.with_context_db_read([](Db& db) -> Status {
            expect_census(db);
            return {};
        });
        ASSERT_TRUE(checked) << checked.error();
        // Whatever the folder held at the start, including the plain context.db, no plaintext file
        // may be left once the store's cycles are over.
        EXPECT_TRUE(plaintext_files(tmp.path()).empty());
    }
}

}  // namespace
}  // namespace tolvaranix::store

#include "context/store/schema.hpp"

#include <array>

namespace tolvaranix::store {
namespace {

constexpr std::string_view core_tables = R"sql(
CREATE TABLE IF NOT EXISTS knowledge_bases (
    id TEXT PRIMARY KEY,
    name TEXT NOT NULL,
    description TEXT NOT NULL DEFAULT '',
    status TEXT NOT NULL DEFAULT 'ready',
    created_at TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS documents (
    id TEXT PRIMARY KEY,
    knowledge_base_id TEXT NOT NULL,
    filename TEXT NOT NULL,
    filepath TEXT NOT NULL,
    status TEXT NOT NULL DEFAULT 'pending',
    error_message TEXT,
    FOREIGN KEY (knowledge_base_id) REFERENCES knowledge_bases(id) ON DELETE CASCADE
);
CREATE TABLE IF NOT EXISTS chunks (
    id TEXT PRIMARY KEY,
    document_id TEXT NOT NULL,
    chunk_index INTEGER NOT NULL,
    content TEXT NOT NULL,
    FOREIGN KEY (document_id) REFERENCES documents(id) ON DELETE CASCADE
);
CREATE TABLE IF NOT EXISTS embeddings (
    chunk_id TEXT PRIMARY KEY,
    vector BLOB NOT NULL,
    FOREIGN KEY (chunk_id) REFERENCES chunks(id) ON DELETE CASCADE
);
CREATE TABLE IF NOT EXISTS context_links (
    id TEXT PRIMARY KEY,
    knowledge_base_id TEXT NOT NULL,
    link_type TEXT NOT NULL,
    path TEXT NOT NULL,
    recursive INTEGER NOT NULL DEFAULT 1,
    enabled INTEGER NOT NULL DEFAULT 1,
    last_sync_at TEXT,
    last_sync_status TEXT NOT NULL DEFAULT 'pending',
    last_sync_error TEXT,
    FOREIGN KEY (knowledge_base_id) REFERENCES knowledge_bases(id) ON DELETE CASCADE
);
)sql";

constexpr std::string_view link_relative_index = R"sql(
CREATE UNIQUE INDEX IF NOT EXISTS idx_documents_link_relative
ON documents(link_id, relative_path)
WHERE link_id IS NOT NULL AND relative_path IS NOT NULL;
)sql";

constexpr std::string_view project_tables = R"sql(
CREATE TABLE IF NOT EXISTS projects (
    id TEXT PRIMARY KEY,
    name TEXT NOT NULL,
    description TEXT NOT NULL DEFAULT '',
    system_instruction TEXT NOT NULL DEFAULT '',
    created_at TEXT NOT NULL,
    updated_at TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS project_knowledge_bases (
    project_id TEXT NOT NULL,
    knowledge_base_id TEXT NOT NULL,
    PRIMARY KEY (project_id, knowledge_base_id),
    FOREIGN KEY (project_id) REFERENCES projects(id) ON DELETE CASCADE,
    FOREIGN KEY (knowledge_base_id) REFERENCES knowledge_bases(id) ON DELETE CASCADE
);
)sql";

constexpr std::string_view code_symbol_table = R"sql(
CREATE TABLE IF NOT EXISTS code_symbols (
    id TEXT PRIMARY KEY,
    link_id TEXT NOT NULL,
    document_id TEXT,
    relative_path TEXT NOT NULL,
    name TEXT NOT NULL,
    kind TEXT NOT NULL,
    line_number INTEGER NOT NULL,
    signature TEXT NOT NULL DEFAULT '',
    FOREIGN KEY (link_id) REFERENCES context_links(id) ON DELETE CASCADE,
    FOREIGN KEY (document_id) REFERENCES documents(id) ON DELETE CASCADE
);
CREATE INDEX IF NOT EXISTS idx_code_symbols_link_name ON code_symbols(link_id, name);
CREATE INDEX IF NOT EXISTS idx_code_symbols_name ON code_symbols(name);
)sql";

// Lookups by document: listing a base's documents counts each one's chunks.
// A base's documents, and its linked ones, are counted from an index alone
// (the heartbeat counts them every round).
constexpr std::string_view document_lookup_indexes = R"sql(
CREATE INDEX IF NOT EXISTS idx_documents_kb_source ON documents(knowledge_base_id, source_type);
CREATE INDEX IF NOT EXISTS idx_chunks_document_index ON chunks(document_id, chunk_index);
CREATE INDEX IF NOT EXISTS idx_code_symbols_document ON code_symbols(document_id);
)sql";

constexpr std::string_view user_memory_table = R"sql(
CREATE TABLE IF NOT EXISTS user_memory (
    id TEXT PRIMARY KEY,
    content TEXT NOT NULL,
    created_at TEXT NOT NULL,
    updated_at TEXT NOT NULL
);
)sql";

constexpr std::string_view content_hash_index = R"sql(
CREATE INDEX IF NOT EXISTS idx_documents_kb_content_hash
ON documents(knowledge_base_id, content_hash)
WHERE content_hash IS NOT NULL AND canonical_document_id IS NULL;
-- Clearing a document's content finds the duplicates it carries.
CREATE INDEX IF NOT EXISTS idx_documents_canonical ON documents(canonical_document_id)
WHERE canonical_document_id IS NOT NULL;
)sql";

constexpr std::string_view audit_table = R"sql(
CREATE TABLE IF NOT EXISTS audit_log (
    id TEXT PRIMARY KEY,
    action TEXT NOT NULL,
    target_type TEXT,
    target_id TEXT,
    details TEXT,
    created_at TEXT NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_audit_log_created
ON audit_log(created_at DESC);
)sql";

constexpr std::string_view fts_table = R"sql(
CREATE VIRTUAL TABLE IF NOT EXISTS chunks_fts USING fts5(
    content,
    filename,
    chunk_id UNINDEXED,
    document_id UNINDEXED,
    knowledge_base_id UNINDEXED,
    tokenize='unicode61'
);
)sql";

// Full-text rows share the chunk's rowid, so a trigger finds its row by key
// instead of scanning the table for a chunk_id (an unindexed column).
// Nothing here runs VACUUM, which could renumber the chunks' rowids.
constexpr std::string_view fts_triggers = R"sql(
CREATE TRIGGER IF NOT EXISTS chunks_fts_ai AFTER INSERT ON chunks BEGIN
    INSERT INTO chunks_fts(rowid, content, filename, chunk_id, document_id, knowledge_base_id)
    SELECT NEW.rowid, NEW.content, d.filename, NEW.id, NEW.document_id, d.knowledge_base_id
    FROM documents d WHERE d.id = NEW.document_id;
END;
CREATE TRIGGER IF NOT EXISTS chunks_fts_ad AFTER DELETE ON chunks BEGIN
    DELETE FROM chunks_fts WHERE rowid = OLD.rowid;
END;
CREATE TRIGGER IF NOT EXISTS chunks_fts_au AFTER UPDATE OF content ON chunks BEGIN
    DELETE FROM chunks_fts WHERE rowid = OLD.rowid;
    INSERT INTO chunks_fts(rowid, content, filename, chunk_id, document_id, knowledge_base_id)
    SELECT NEW.rowid, NEW.content, d.filename, NEW.id, NEW.document_id, d.knowledge_base_id
    FROM documents d WHERE d.id = NEW.document_id;
END;
)sql";

// Moves full-text rows written under chunk_id-keyed triggers onto their
// chunk's rowid. Their text is kept as it was indexed (the file name is a copy
// taken at insert time); rows whose chunk is gone can no longer be reached and
// are left out.
constexpr std::string_view fts_rekey = R"sql(
DROP TRIGGER IF EXISTS chunks_fts_ai;
DROP TRIGGER IF EXISTS chunks_fts_ad;
DROP TRIGGER IF EXISTS chunks_fts_au;
CREATE TEMP TABLE chunks_fts_rekey AS
    SELECT c.rowid AS rid, f.content, f.filename, f.chunk_id, f.document_id, f.knowledge_base_id
    FROM chunks_fts f JOIN chunks c ON c.id = f.chunk_id
    GROUP BY c.rowid;
DELETE FROM chunks_fts;
INSERT INTO chunks_fts(rowid, content, filename, chunk_id, document_id, knowledge_base_id)
    SELECT rid, content, filename, chunk_id, document_id, knowledge_base_id FROM chunks_fts_rekey;
DROP TABLE temp.chunks_fts_rekey;
)sql";

// Every change that can alter which embedded chunks of a base are ready and
// not duplicates stamps that base, inside the transaction of the change, with
// a fresh generation and one more change, and stamps each document it touches
// with that change number (kb_vector_changes, one row per document ever
// touched). An in-memory vector matrix built under an older generation is
// thus known to be stale, in this process or any other, and the documents
// stamped after the change it was built under are all it must read again.
// The generation is random rather than counted: a database swapped in under
// the same base ids (another data folder, a restored copy) never repeats a
// generation that a process still holds a matrix for. Change numbers only
// grow within one file.
constexpr std::string_view generation_table = R"sql(
CREATE TABLE IF NOT EXISTS kb_generations (
    knowledge_base_id TEXT PRIMARY KEY,
    generation INTEGER NOT NULL,
    changes INTEGER NOT NULL DEFAULT 0
) WITHOUT ROWID;
INSERT OR IGNORE INTO kb_generations (knowledge_base_id, generation)
    SELECT id, random() FROM (SELECT id FROM knowledge_bases UNION SELECT knowledge_base_id FROM documents);
)sql";

constexpr std::string_view vector_change_table = R"sql(
CREATE TABLE IF NOT EXISTS kb_vector_changes (
    knowledge_base_id TEXT NOT NULL,
    document_id TEXT NOT NULL,
    change INTEGER NOT NULL,
    PRIMARY KEY (knowledge_base_id, document_id)
) WITHOUT ROWID;
CREATE INDEX IF NOT EXISTS idx_kb_vector_changes_change ON kb_vector_changes(knowledge_base_id, change);
)sql";

// A base's embedded chunks are found from its documents through this index
// alone: chunk ids without reading the chunks' content.
constexpr std::string_view chunk_id_index = R"sql(
CREATE INDEX IF NOT EXISTS idx_chunks_document_id ON chunks(document_id, id);
)sql";

// The header of a base's vector matrix as a new process needs it (its parts
// are sealed in a side file), with the stamp it is current with: see
// matrix_image.hpp. kb_matrix_parts holds parts of images of another layout
// only; a save empties the rows of its base.
constexpr std::string_view matrix_image_tables = R"sql(
CREATE TABLE IF NOT EXISTS kb_matrix_images (
    knowledge_base_id TEXT PRIMARY KEY,
    generation INTEGER NOT NULL,
    changes INTEGER NOT NULL,
    header BLOB NOT NULL
);
CREATE TABLE IF NOT EXISTS kb_matrix_parts (
    knowledge_base_id TEXT NOT NULL,
    stream INTEGER NOT NULL,
    part INTEGER NOT NULL,
    data BLOB NOT NULL,
    PRIMARY KEY (knowledge_base_id, stream, part)
);
)sql";

struct GenerationTrigger {
    const char* name;
    const char* event;
    // A SELECT of the (knowledge_base_id, document_id) pairs the change touches.
    const char* pairs;
};

// Only the columns that decide membership count for documents: a sync pass
// that rewrites sizes and times must not throw the matrix away. A chunk
// counts only with an embedding: without one it is no candidate.
constexpr std::array<GenerationTrigger, 9> generation_triggers{{
    {"kb_generation_chunks_ai",
     "AFTER INSERT ON chunks WHEN EXISTS (SELECT 1 FROM embeddings WHERE chunk_id = NEW.id)",
     "SELECT knowledge_base_id, id AS document_id FROM documents WHERE id = NEW.document_id"},
    // Before: the foreign key's cascade removes the embedding with the chunk,
    // and the embedding's own trigger then finds no chunk to name.
    {"kb_generation_chunks_ad",
     "BEFORE DELETE ON chunks WHEN EXISTS (SELECT 1 FROM embeddings WHERE chunk_id = OLD.id)",
     "SELECT knowledge_base_id, id AS document_id FROM documents WHERE id = OLD.document_id"},
    {"kb_generation_chunks_au", "AFTER UPDATE OF id, document_id ON chunks",
     "SELECT knowledge_base_id, id AS document_id FROM documents WHERE id IN (OLD.document_id, NEW.document_id)"},
    {"kb_generation_embeddings_ai", "AFTER INSERT ON embeddings",
     "SELECT d.knowledge_base_id, d.id AS document_id FROM chunks c JOIN documents d ON d.id = c.document_id"
     " WHERE c.id = NEW.chunk_id"},
    {"kb_generation_embeddings_ad", "AFTER DELETE ON embeddings",
     "SELECT d.knowledge_base_id, d.id AS document_id FROM chunks c JOIN documents d ON d.id = c.document_id"
     " WHERE c.id = OLD.chunk_id"},
    {"kb_generation_embeddings_au", "AFTER UPDATE ON embeddings",
     "SELECT d.knowledge_base_id, d.id AS document_id FROM chunks c JOIN documents d ON d.id = c.document_id"
     " WHERE c.id IN (OLD.chunk_id, NEW.chunk_id)"},
    {"kb_generation_documents_ai", "AFTER INSERT ON documents",
     "SELECT NEW.knowledge_base_id AS knowledge_base_id, NEW.id AS document_id"},
    {"kb_generation_documents_ad", "AFTER DELETE ON documents",
     "SELECT OLD.knowledge_base_id AS knowledge_base_id, OLD.id AS document_id"},
    {"kb_generation_documents_au",
     "AFTER UPDATE OF id, knowledge_base_id, status, canonical_document_id ON documents\n"
     "WHEN OLD.id IS NOT NEW.id OR OLD.knowledge_base_id IS NOT NEW.knowledge_base_id OR OLD.status IS NOT NEW.status\n"
     "  OR OLD.canonical_document_id IS NOT NEW.canonical_document_id",
     "SELECT OLD.knowledge_base_id AS knowledge_base_id, OLD.id AS document_id"
     " UNION SELECT NEW.knowledge_base_id, NEW.id"},
}};

Status create_generation_triggers(Db& db) {
    for (const auto& t : generation_triggers) {
        // "WHERE true" keeps ON CONFLICT from being read as a join constraint.
        const std::string sql =
            std::string("CREATE TRIGGER IF NOT EXISTS ") + t.name + " " + t.event +
            " BEGIN\n"
            "    INSERT INTO kb_generations (knowledge_base_id, generation, changes)\n"
            "    SELECT knowledge_base_id, random(), 1 FROM (SELECT DISTINCT knowledge_base_id FROM (" +
            t.pairs +
            ")) WHERE true\n"
            "    ON CONFLICT (knowledge_base_id) DO UPDATE SET generation = excluded.generation,"
            " changes = kb_generations.changes + 1;\n"
            "    INSERT INTO kb_vector_changes (knowledge_base_id, document_id, change)\n"
            "    SELECT p.knowledge_base_id, p.document_id, g.changes FROM (" +
            t.pairs +
            ") p JOIN kb_generations g ON g.knowledge_base_id = p.knowledge_base_id WHERE true\n"
            "    ON CONFLICT (knowledge_base_id, document_id) DO UPDATE SET change = excluded.change;\n"
            "END;";
        if (auto s = db.exec(sql); !s) return s;
    }
    return {};
}

void tolerant(Db& db, std::string_view sql) { (void)db.exec(sql); }

Result<bool> table_exists(Db& db, std::string_view name) {
    auto exists = db.query_row(
        "SELECT EXISTS (SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = ?1)",
        [](const Statement& row) { return row.get_int32(0); }, name);
    if (!exists) return fail(exists.error());
    return *exists > 0;
}

// Creates the generation and change tables, seeded for the bases already
// there, and the triggers that keep them current. A database whose
// generation triggers predate the change table gets them replaced. One
// savepoint: a table without its seed would read as "never changed" for
// bases that have chunks, and an old trigger beside the change table would
// change a base without naming its documents.
Status ensure_kb_generations(Db& db) {
    auto current = table_exists(db, "kb_vector_changes");
    if (!current) return fail(current.error());
    if (*current) {
        if (auto s = db.exec(chunk_id_index); !s) return s;
        return create_generation_triggers(db);
    }
    auto older = table_exists(db, "kb_generations");
    if (!older) return fail(older.error());
    if (auto s = db.exec("SAVEPOINT kb_generations_init;"); !s) return s;
    Status s;
    if (*older) {
        s = db.exec("ALTER TABLE kb_generations ADD COLUMN changes INTEGER NOT NULL DEFAULT 0");
        for (const auto& t : generation_triggers) {
            if (s) s = db.exec(std::string("DROP TRIGGER IF EXISTS ") + t.name);
        }
    }
    if (s) s = db.exec(generation_table);
    if (s) s = db.exec(vector_change_table);
    if (s) s = db.exec(chunk_id_index);
    if (s) s = create_generation_triggers(db);
    if (!s) {
        (void)db.exec("ROLLBACK TO kb_generations_init; RELEASE kb_generations_init;");
        return s;
    }
    return db.exec("RELEASE kb_generations_init;");
}

// True when a full-text trigger of the scanning form is installed.
Result<bool> has_scanning_fts_triggers(Db& db) {
    auto stmt = db.prepare(
        "SELECT sql FROM sqlite_master WHERE type = 'trigger' "
        "AND name IN ('chunks_fts_ai', 'chunks_fts_ad', 'chunks_fts_au')");
    if (!stmt) return fail(stmt.error());
    for (;;) {
        auto row = stmt->step();
        if (!row) return fail(row.error());
        if (!*row) return false;
        auto sql = stmt->get_optional_text(0);
        if (!sql) return fail(sql.error());
        if (!*sql || (*sql)->find("rowid") == std::string::npos) return true;
    }
}

Status rekey_fts(Db& db) {
    if (auto s = db.exec("SAVEPOINT chunks_fts_rekey;"); !s) return s;
    auto s = db.exec(fts_rekey);
    if (s) s = db.exec(fts_triggers);
    if (!s) {
        (void)db.exec("ROLLBACK TO chunks_fts_rekey; RELEASE chunks_fts_rekey;");
        return s;
    }
    return db.exec("RELEASE chunks_fts_rekey;");
}

}  // namespace

void migrate_link_allowed_extensions(Db& db) {
    tolerant(db, "ALTER TABLE context_links ADD COLUMN allowed_extensions TEXT");
    (void)db.execute("UPDATE context_links SET allowed_extensions = ?1 WHERE allowed_extensions IS NULL",
                     default_link_extensions_json);
}

Status ensure_chunks_fts(Db& db) {
    if (auto s = db.exec(fts_table); !s) return s;
    auto scanning = has_scanning_fts_triggers(db);
    if (!scanning) return fail(scanning.error());
    if (*scanning) return rekey_fts(db);
    return db.exec(fts_triggers);
}

Status backfill_chunks_fts(Db& db) {
    // Only whether the table holds a row matters; EXISTS answers that without
    // walking every row as a count would.
    auto any = db.query_row("SELECT EXISTS (SELECT 1 FROM chunks_fts)",
                            [](const Statement& row) { return row.get_int32(0); });
    if (any && *any > 0) return {};
    auto filled = db.execute(
        "INSERT INTO chunks_fts(rowid, content, filename, chunk_id, document_id, knowledge_base_id)\n"
        "SELECT c.rowid, c.content, d.filename, c.id, c.document_id, d.knowledge_base_id\n"
        "FROM chunks c\n"
        "JOIN documents d ON d.id = c.document_id\n"
        "WHERE d.status = 'ready'");
    if (!filled) return fail(filled.error());
    return {};
}

Status init_context_schema(Db& db) {
    if (auto s = db.exec(core_tables); !s) return s;
    tolerant(db, "ALTER TABLE documents ADD COLUMN source_type TEXT NOT NULL DEFAULT 'upload'");
    tolerant(db, "ALTER TABLE documents ADD COLUMN link_id TEXT");
    tolerant(db, "ALTER TABLE documents ADD COLUMN relative_path TEXT");
    tolerant(db, "ALTER TABLE documents ADD COLUMN source_mtime INTEGER");
    tolerant(db, "ALTER TABLE documents ADD COLUMN source_size INTEGER");
    if (auto s = db.exec(link_relative_index); !s) return s;
    if (auto s = db.exec(project_tables); !s) return s;
    if (auto s = db.exec(code_symbol_table); !s) return s;
    if (auto s = db.exec(document_lookup_indexes); !s) return s;
    tolerant(db, "ALTER TABLE knowledge_bases ADD COLUMN system_instruction TEXT NOT NULL DEFAULT ''");
    if (auto s = db.exec(user_memory_table); !s) return s;
    tolerant(db, "ALTER TABLE documents ADD COLUMN content_hash TEXT");
    tolerant(db, "ALTER TABLE documents ADD COLUMN canonical_document_id TEXT");
    if (auto s = db.exec(content_hash_index); !s) return s;
    if (auto s = db.exec(audit_table); !s) return s;
    migrate_link_allowed_extensions(db);
    tolerant(db, "ALTER TABLE context_links ADD COLUMN root_device INTEGER");
    tolerant(db, "ALTER TABLE context_links ADD COLUMN root_inode INTEGER");
    if (auto s = ensure_chunks_fts(db); !s) return s;
    if (auto s = backfill_chunks_fts(db); !s) return s;
    if (auto s = db.exec(matrix_image_tables); !s) return s;
    return ensure_kb_generations(db);
}

}  // namespace tolvaranix::store

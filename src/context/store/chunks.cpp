#include "context/store/chunks.hpp"

#include <bit>
#include <cstring>

#include "base/unicode.hpp"
#include "base/uuid.hpp"
#include "context/store/documents.hpp"
#include "context/store/row_reads.hpp"

namespace tolvaranix::store {
namespace {

constexpr std::string_view insert_chunk_sql =
    "INSERT INTO chunks (id, document_id, chunk_index, content) VALUES (?1, ?2, ?3, ?4)";
constexpr std::string_view insert_embedding_sql = "INSERT OR REPLACE INTO embeddings (chunk_id, vector) VALUES (?1, ?2)";
constexpr std::string_view insert_symbol_sql =
    "INSERT INTO code_symbols (id, link_id, document_id, relative_path, name, kind, line_number, signature) "
    "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)";

Result<ChunkPreview> read_preview(const Statement& row) {
    auto content = row.get_text_view(3);
    if (!content) return fail(content.error());
    ChunkPreview p;
    p.preview = chunk_preview(*content);
    auto id = row.get_text(0);
    if (!id) return fail(id.error());
    p.id = std::move(*id);
    auto doc = row.get_text(1);
    if (!doc) return fail(doc.error());
    p.document_id = std::move(*doc);
    auto index = detail::get_u32(row, 2);
    if (!index) return fail(index.error());
    p.index = *index;
    return p;
}

// Runs a prepared statement again with new bindings.
template <class... A>
Status rerun(Statement& stmt, const A&... args) {
    stmt.reset();
    if (auto s = stmt.bind_all(args...); !s) return s;
    auto n = stmt.execute();
    if (!n) return fail(n.error());
    return {};
}

}  // namespace

Result<std::vector<std::string>> write_document_content(Db& db, const DocumentContent& content) {
    auto duplicate = db.query_row("SELECT canonical_document_id IS NOT NULL FROM documents WHERE id = ?1",
                                  [](const Statement& r) { return r.get_int64(0); }, content.document_id);
    if (duplicate && *duplicate != 0) return fail("Document en double : son contenu est celui de l'original");
    // Only the document's own rows: its duplicates keep pointing at it.
    constexpr std::string_view clear[] = {
        "DELETE FROM embeddings WHERE chunk_id IN (SELECT id FROM chunks WHERE document_id = ?1)",
        "DELETE FROM chunks WHERE document_id = ?1",
    };
    for (std::string_view sql : clear)
        if (auto s = detail::exec_bound(db, sql, content.document_id); !s) return fail(s.error());

    auto chunk_stmt = db.prepare(insert_chunk_sql);
    if (!chunk_stmt) return fail(chunk_stmt.error());
    auto vector_stmt = db.prepare(insert_embedding_sql);
    if (!vector_stmt) return fail(vector_stmt.error());
    std::vector<std::string> ids;
    ids.reserve(content.chunks.size());
    std::vector<std::uint8_t> blob;
    for (const ChunkWrite& c : content.chunks) {
        std::string id = base::new_uuid_v4();
        if (auto s = rerun(*chunk_stmt, id, content.document_id, c.index, c.content); !s) return fail(s.error());
        if (c.vector) {
            blob = encode_vector_blob(*c.vector);
            if (auto s = rerun(*vector_stmt, id, blob); !s) return fail(s.error());
        }
        ids.push_back(std::move(id));
    }

    if (content.symbols) {
        if (auto s = detail::exec_bound(db, "DELETE FROM code_symbols WHERE document_id = ?1", content.document_id);
            !s)
            return fail(s.error());
        auto symbol_stmt = db.prepare(insert_symbol_sql);
        if (!symbol_stmt) return fail(symbol_stmt.error());
        for (const CodeSymbolWrite& sym : *content.symbols) {
            if (auto s = rerun(*symbol_stmt, base::new_uuid_v4(), sym.link_id, content.document_id, sym.relative_path,
                               sym.name, sym.kind, sym.line_number, sym.signature);
                !s)
                return fail(s.error());
        }
    }
    return ids;
}

std::string chunk_preview(std::string_view content) {
    if (content.size() <= chunk_preview_bytes) return std::string(content);
    std::string out(base::cut_at_char_boundary(content, chunk_preview_bytes));
    out += "\u2026";
    return out;
}

std::vector<std::uint8_t> encode_vector_blob(std::span<const float> vector) {
    std::vector<std::uint8_t> out(vector.size() * 4);
    for (std::size_t i = 0; i < vector.size(); ++i) {
        const auto bits = std::bit_cast<std::uint32_t>(vector[i]);
        out[i * 4 + 0] = static_cast<std::uint8_t>(bits);
        out[i * 4 + 1] = static_cast<std::uint8_t>(bits >> 8);
        out[i * 4 + 2] = static_cast<std::uint8_t>(bits >> 16);
        out[i * 4 + 3] = static_cast<std::uint8_t>(bits >> 24);
    }
    return out;
}


Result<std::vector<ChunkPreview>> list_document_chunks(ContextStore& store, std::string_view document_id) {
    return store.with_context_db_read([&](Db& db) -> Result<std::vector<ChunkPreview>> {
        auto stmt =
            db.prepare("SELECT id, document_id, chunk_index, content FROM chunks WHERE document_id = ?1 ORDER BY "
                       "chunk_index");
        if (!stmt) return fail(stmt.error());
        if (auto s = stmt->bind_all(document_id); !s) return fail(s.error());
        return collect_rows<ChunkPreview>(*stmt, read_preview);
    });
}

Result<std::vector<std::string>> write_document_content(ContextStore& store, const DocumentContent& content) {
    return store.with_context_db([&](Db& db) -> Result<std::vector<std::string>> {
        if (auto s = db.exec("BEGIN"); !s) return fail(s.error());
        auto ids = write_document_content(db, content);
        if (!ids) {
            (void)db.exec("ROLLBACK");
            return ids;
        }
        if (auto s = db.exec("COMMIT"); !s) {
            (void)db.exec("ROLLBACK");
            return fail(s.error());
        }
        return ids;
    });
}

}  // namespace tolvaranix::store

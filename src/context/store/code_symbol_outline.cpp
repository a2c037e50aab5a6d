/*
 * Swaps a document's stored code symbols for a new list in one write cycle, deleting first and
 * then inserting one by one through a single prepared statement.
 */
#include "context/store/code_symbol_outline.hpp"

#include "base/uuid.hpp"
#include "context/store/row_reads.hpp"

namespace tolvaranix::store {

Result<std::size_t> replace_document_code_symbols(ContextStore& store, std::string_view document_id,
                                                  std::span<const CodeSymbolWrite> symbols) {
    return store.with_context_db([&](Db& db) -> Result<std::size_t> {
        // An empty list still runs this delete, so it clears the outline and answers 0.
        if (auto s = detail::exec_bound(db, "DELETE FROM code_symbols WHERE document_id = ?1", document_id); !s)
            return fail(s.error());
        auto stmt = db.prepare(
            "INSERT INTO code_symbols (id, link_id, document_id, relative_path, name, kind, line_number, signature) "
            "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)");
        if (!stmt) return fail(stmt.error());
        std::size_t stored = 0;
        for (const CodeSymbolWrite& sym : symbols) {
            stmt->reset();
            // The document id comes from the argument, the same one the delete uses, so the next
            // replacement finds these rows.
            if (auto s = stmt->bind_all(base::new_uuid_v4(), sym.link_id, document_id, sym.relative_path, sym.name,
                                        sym.kind, sym.line_number, sym.signature);
                !s)
                return fail(s.error());
            // If the third insert fails, the caller gets the error and not the count of 2.
            if (auto n = stmt->execute(); !n) return fail(n.error());
            ++stored;
        }
        return stored;
    });
}

}  // namespace tolvaranix::store

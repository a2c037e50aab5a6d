/*
 * Maintains the two columns that tie documents of equal bytes together: content_hash, and
 * canonical_document_id, which is NULL on a document that carries its own chunks. The hash feeds a
 * lookup for a canonical candidate, and the answer decides whether a document keeps its hash as a
 * canonical or is turned into a duplicate. The updates run on the caller's Db, while one form of
 * the lookup opens a read cycle of its own.
 */
#include "context/store/dedup.hpp"

#include "base/codec.hpp"
#include "context/store/documents.hpp"
#include "context/store/row_reads.hpp"

namespace tolvaranix::store {

std::string compute_content_hash(std::string_view bytes) { return base::sha256_hex(bytes); }

// Leaves the status alone: the document becomes a candidate for others only once its status is
// 'ready' too.
Status set_document_content_hash(Db& db, std::string_view document_id, std::string_view content_hash) {
    return detail::exec_bound(db, "UPDATE documents SET content_hash = ?1, canonical_document_id = NULL WHERE id = ?2",
                              content_hash, document_id);
}

std::optional<std::string> find_canonical_document(Db& db, std::string_view knowledge_base_id,
                                                   std::string_view content_hash,
                                                   const std::optional<std::string>& exclude_id) {
    auto text = [](const Statement& r) { return r.get_text(0); };
    // Two statements are needed because in SQL `id != NULL` is never true: binding an absent
    // exclude_id to ?3 would match no row at all.
    auto found = exclude_id
                     ? db.query_row_cached("SELECT id FROM documents WHERE knowledge_base_id = ?1 AND content_hash = ?2 AND "
                                    "canonical_document_id IS NULL AND status = 'ready' AND id != ?3 LIMIT 1",
                                    text, knowledge_base_id, content_hash, *exclude_id)
                     : db.query_row_cached("SELECT id FROM documents WHERE knowledge_base_id = ?1 AND content_hash = ?2 AND "
                                    "canonical_document_id IS NULL AND status = 'ready' LIMIT 1",
                                    text, knowledge_base_id, content_hash);
    if (!found) return std::nullopt;
    return std::move(*found);
}

std::optional<std::string> find_canonical_document(ContextStore& store, std::string_view knowledge_base_id,
                                                   std::string_view content_hash,
                                                   const std::optional<std::string>& exclude_id) {
    auto found = store.with_context_db_read([&](Db& db) -> Result<std::optional<std::string>> {
        // The Db overload folds its own failures into "none", so the check below only catches a
        // cycle that failed.
        return find_canonical_document(db, knowledge_base_id, content_hash, exclude_id);
    });
    if (!found) return std::nullopt;
    return std::move(*found);
}

Status mark_document_ready(Db& db, std::string_view document_id, std::string_view content_hash,
                           std::string_view canonical_document_id) {
    if (document_id == canonical_document_id) return fail(self_duplicate_error);
    // Must precede the update: delete_document_content returns early for a row whose canonical is
    // set, so the old chunks would stay behind. If A carried duplicates B and C, B first takes A's
    // chunks and C is pointed at B; only then does A name its new canonical.
    if (auto s = delete_document_content(db, document_id); !s) return s;
    return detail::exec_bound(db,
                              "UPDATE documents SET content_hash = ?1, canonical_document_id = ?2, status = "
                              "'ready', error_message = NULL WHERE id = ?3",
                              content_hash, canonical_document_id, document_id);
}

}  // namespace tolvaranix::store

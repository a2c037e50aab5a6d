/*
 * Reads and writes the document rows together with the chunks, vectors and symbols that hang from
 * them. Functions taking a ContextStore open their cycle themselves; those taking a Db join the
 * caller's, so that dropping content and updating the row can share one. Content is dropped by
 * delete_document_content, which first lets release_duplicates hand it to a duplicate that still
 * needs it. Files on disk are touched only by delete_document, once its database cycle has
 * succeeded.
 */
#include "context/store/documents.hpp"

#include <fmt/format.h>

#include <system_error>

#include "base/unicode.hpp"
#include "base/uuid.hpp"
#include "context/store/audit_log.hpp"
#include "context/store/knowledge_bases.hpp"
#include "context/store/row_reads.hpp"

namespace tolvaranix::store {
namespace fs = std::filesystem;

namespace {

// Reads columns by position, so the indexes must follow the SELECT in list_documents: a column
// inserted there shifts each one after it. The first read that fails skips the rest, and its error
// is the one returned.
Result<records::ContextDocument> read_listed_document(const Statement& row) {
    records::ContextDocument d;
    Status s = take(row.get_text(0), d.id);
    if (s) s = take(row.get_text(1), d.knowledge_base_id);
    if (s) s = take(row.get_text(2), d.filename);
    if (s) s = take(row.get_text(3), d.status);
    if (s) s = take(row.get_optional_text(4), d.error_message);
    if (s) s = take(detail::get_u32(row, 5), d.chunk_count);
    if (s) s = take(row.get_text(6), d.source_type);
    if (s) s = take(row.get_optional_text(7), d.link_id);
    if (s) s = take(row.get_optional_text(8), d.relative_path);
    if (s) s = take(row.get_optional_text(9), d.external_path);
    if (s) s = take(row.get_optional_int64(10), d.source_mtime);
    if (s) s = take(detail::get_optional_u64(row, 11), d.source_size);
    if (!s) return fail(s.error());
    // Not a column: derived from the file name at each read, so it follows the name without any
    // stored value to update.
    d.media_type = is_image_file_name(d.filename) ? "image" : "text";
    return d;
}

// What delete_document has to learn from the row before deleting it.
struct DeletionFacts {
    std::string filepath;
    std::string source_type;
    std::optional<std::string> canonical_document_id;
};

}  // namespace

bool is_image_file_name(std::string_view filename) {
    const std::string lower = base::to_lower_full(filename);
    for (std::string_view ext : {".png", ".jpg", ".jpeg"}) {
        // The size test comes first because the subtraction is unsigned and would wrap on a name
        // shorter than the extension. "Photo.PNG" becomes "photo.png", 9 characters, and is
        // compared from position 9 - 4 = 5. A name that is nothing but ".png" counts as an image.
        if (lower.size() >= ext.size() && lower.compare(lower.size() - ext.size(), ext.size(), ext) == 0) return true;
    }
    return false;
}

// Positions follow STORED_DOCUMENT_COLUMNS, the list get_document selects with; the two have to
// change together.
Result<StoredDocument> read_stored_document_row(const Statement& row) {
    StoredDocument d;
    Status s = take(row.get_text(0), d.id);
    if (s) s = take(row.get_text(1), d.knowledge_base_id);
    if (s) s = take(row.get_text(2), d.filename);
    if (s) s = take(row.get_text(3), d.filepath);
    if (s) s = take(row.get_text(4), d.source_type);
    if (s) s = take(row.get_optional_text(5), d.link_id);
    if (s) s = take(row.get_optional_text(6), d.relative_path);
    if (s) s = take(row.get_optional_int64(7), d.source_mtime);
    if (s) s = take(detail::get_optional_u64(row, 8), d.source_size);
    if (s) s = take(row.get_optional_text(9), d.content_hash);
    if (s) s = take(row.get_optional_text(10), d.canonical_document_id);
    if (s) s = take(row.get_text(11), d.status);
    if (!s) return fail(s.error());
    return d;
}

Result<std::vector<records::ContextDocument>> list_documents(ContextStore& store, std::string_view knowledge_base_id) {
    return store.with_context_db_read([&](Db& db) -> Result<std::vector<records::ContextDocument>> {
        // A duplicate has no chunks of its own, so COALESCE counts those of its canonical: if A
        // holds 12 chunks and B is its duplicate, both are listed with 12. A canonical falls back
        // to its own id.
        auto stmt = db.prepare(
            "SELECT d.id, d.knowledge_base_id, d.filename, d.status, d.error_message,\n"
            "(SELECT COUNT(*) FROM chunks c WHERE c.document_id = COALESCE(d.canonical_document_id, d.id)) as "
            "chunk_count,\n"
            "d.source_type, d.link_id, d.relative_path, d.filepath, d.source_mtime, d.source_size\n"
            "FROM documents d WHERE d.knowledge_base_id = ?1 ORDER BY d.filename");
        if (!stmt) return fail(stmt.error());
        if (auto s = stmt->bind_all(knowledge_base_id); !s) return fail(s.error());
        return collect_rows<records::ContextDocument>(*stmt, read_listed_document);
    });
}

Error document_limit_reached(const lib::ContextLimitsSettings& limits) {
    return {ErrorKind::refused, fmt::format("Limite de {} documents par base atteinte", limits.max_docs_per_base)};
}

Result<std::string> insert_uploaded_document(ContextStore& store, std::string_view knowledge_base_id,
                                             std::string_view filename, const fs::path& filepath,
                                             const lib::ContextLimitsSettings& limits) {
    const std::string path_text = detail::path_to_text(filepath);
    return store.with_context_db([&](Db& db) -> Result<std::string> {
        // Counted in the same cycle as the insert below, so the limit is checked against the table
        // the row goes into. Rows of any status count, duplicates included.
        auto count = db.query_row("SELECT COUNT(*) FROM documents WHERE knowledge_base_id = ?1",
                                  [](const Statement& r) { return detail::get_u32(r, 0); }, knowledge_base_id);
        if (!count) return fail(count.error());
        // The limit is the largest number of rows allowed: with a limit of 100, the 100th document
        // is accepted at a count of 99 and the next one is refused at 100.
        if (*count >= limits.max_docs_per_base)
            return fail(document_limit_reached(limits));
        std::string id = base::new_uuid_v4();
        auto inserted = detail::exec_bound(db,
                                           "INSERT INTO documents (id, knowledge_base_id, filename, filepath, status, "
                                           "source_type) VALUES (?1, ?2, ?3, ?4, 'indexing', 'upload')",
                                           id, knowledge_base_id, filename, path_text);
        if (!inserted) return fail(inserted.error());
        return id;
    });
}

Result<StoredDocument> get_document(ContextStore& store, std::string_view document_id) {
    return store.with_context_db_read([&](Db& db) {
        return db.query_row(fmt::format("SELECT {} FROM documents WHERE id = ?1", STORED_DOCUMENT_COLUMNS),
                            read_stored_document_row, document_id);
    });
}

Status set_document_filepath(ContextStore& store, std::string_view document_id, const fs::path& filepath) {
    const std::string path_text = detail::path_to_text(filepath);
    return store.with_context_db([&](Db& db) {
        return detail::exec_bound(db, "UPDATE documents SET filepath = ?1 WHERE id = ?2", path_text, document_id);
    });
}

// The message is written on every call, so a status set without one also clears the error left by
// an earlier failure.
Status set_document_status(ContextStore& store, std::string_view document_id, std::string_view status,
                           const std::optional<std::string>& error_message) {
    return store.with_context_db([&](Db& db) {
        return detail::exec_bound(db, "UPDATE documents SET status = ?1, error_message = ?2 WHERE id = ?3", status,
                                  error_message, document_id);
    });
}

// Duplicates borrow the content of their canonical document. When that
// content goes (the canonical is deleted, re-indexed or its file changed),
// the first duplicate takes a copy of it, chunks and vectors, and becomes the
// canonical of the others: its file still holds those bytes, so it stays
// searchable under its own name at once, with no model server needed. A
// canonical that holds no content leaves its duplicates 'pending' with no
// hash and no stamp, which the next sync of their link indexes. Each release
// is audited.
Status release_duplicates(Db& db, std::string_view document_id) {
    // Row order makes the choice of the heir repeatable: the duplicate with the lowest rowid comes
    // first.
    auto stmt = db.prepare("SELECT id FROM documents WHERE canonical_document_id = ?1 ORDER BY rowid");
    if (!stmt) return fail(stmt.error());
    if (auto s = stmt->bind_all(document_id); !s) return s;
    auto ids = collect_rows<std::string>(*stmt, [](const Statement& r) { return r.get_text(0); });
    // Ends this read before the updates below change the same table; the ids are already
    // collected.
    stmt->reset();
    if (!ids) return fail(ids.error());
    if (ids->empty()) return {};
    auto chunks = db.prepare("SELECT id FROM chunks WHERE document_id = ?1 ORDER BY chunk_index");
    if (!chunks) return fail(chunks.error());
    if (auto s = chunks->bind_all(document_id); !s) return s;
    auto chunk_ids = collect_rows<std::string>(*chunks, [](const Statement& r) { return r.get_text(0); });
    chunks->reset();
    if (!chunk_ids) return fail(chunk_ids.error());

    const std::string& heir = ids->front();
    // A separate copy, since it may be cut short below while `heir` goes on referring into `ids`.
    std::vector<std::string> released = *ids;
    // With nothing to copy there is no heir: every duplicate is let go, and every one is audited.
    if (chunk_ids->empty()) {
        if (auto s = detail::exec_bound(db,
                                        "UPDATE documents SET canonical_document_id = NULL, content_hash = NULL, "
                                        "status = 'pending', error_message = NULL, source_mtime = NULL, "
                                        "source_size = NULL WHERE canonical_document_id = ?1",
                                        document_id);
            !s)
            return s;
    } else {
        // Each copy needs an id of its own, as the originals still exist until the caller deletes
        // them. The chunk_index is kept, so the heir's chunks stay in the same order.
        for (const std::string& chunk : *chunk_ids) {
            const std::string copy = base::new_uuid_v4();
            if (auto s = detail::exec_bound(db,
                                            "INSERT INTO chunks (id, document_id, chunk_index, content) "
                                            "SELECT ?1, ?2, chunk_index, content FROM chunks WHERE id = ?3",
                                            copy, heir, chunk);
                !s)
                return s;
            // The vector is found by the original chunk's id and stored under the copy's. A chunk
            // without a vector selects no row, so its copy simply has none either.
            if (auto s = detail::exec_bound(
                    db, "INSERT INTO embeddings (chunk_id, vector) SELECT ?1, vector FROM embeddings WHERE chunk_id = ?2",
                    copy, chunk);
                !s)
                return s;
        }
        // The heir's content_hash is left as it is, so the heir can now be found as the canonical
        // for those bytes.
        if (auto s = detail::exec_bound(db,
                                        "UPDATE documents SET canonical_document_id = NULL, status = 'ready', "
                                        "error_message = NULL WHERE id = ?1",
                                        heir);
            !s)
            return s;
        // The heir no longer names the old canonical, so this update passes over it and it never
        // points at itself. With A going and B, C, D its duplicates, B ends with no canonical
        // while C and D name B.
        if (auto s = detail::exec_bound(db, "UPDATE documents SET canonical_document_id = ?1 WHERE canonical_document_id = ?2",
                                        heir, document_id);
            !s)
            return s;
        // The others stay duplicates, of the heir now.
        released.resize(1);
    }
    for (const auto& id : released) {
        // Best effort, as every audit entry.
        (void)insert_audit_entry(db, AuditAction::Index, "document", id,
                                 nlohmann::json{{"reason", "duplicate_released"},
                                                {"canonicalDocumentId", std::string(document_id)}});
    }
    return {};
}

Status delete_document_content(Db& db, std::string_view document_id) {
    auto duplicate = db.query_row("SELECT canonical_document_id IS NOT NULL FROM documents WHERE id = ?1",
                                  [](const Statement& r) { return r.get_int64(0); }, document_id);
    // A duplicate only borrows its chunks, so there is nothing to delete and the canonical's
    // content must stay.
    if (duplicate && *duplicate != 0) return {};
    // Has to run while the chunks and vectors still exist, because the heir's copies are selected
    // from them. If it fails, nothing is deleted here.
    if (auto s = release_duplicates(db, document_id); !s) return s;
    // Embeddings go first: they are found through the chunks table, and once the chunks were
    // deleted the subquery would match none of them.
    constexpr std::string_view statements[] = {
        "DELETE FROM embeddings WHERE chunk_id IN (SELECT id FROM chunks WHERE document_id = ?1)",
        "DELETE FROM code_symbols WHERE document_id = ?1",
        "DELETE FROM chunks WHERE document_id = ?1",
    };
    for (std::string_view sql : statements) {
        if (auto s = detail::exec_bound(db, sql, document_id); !s) return s;
    }
    return {};
}

// Keeps the row itself with its status and hash; only the content goes, after any duplicates have
// been released.
Status reset_document_content(ContextStore& store, std::string_view document_id) {
    return store.with_context_db([&](Db& db) { return delete_document_content(db, document_id); });
}

Status delete_document(ContextStore& store, const fs::path& data_dir, std::string_view document_id) {
    // Carries out of the cycle what is left to do after it: the audit entry to write and the file
    // to remove.
    struct Outcome {
        std::optional<nlohmann::json> audit;
        std::optional<fs::path> upload_file;
    };
    auto done = store.with_context_db([&](Db& db) -> Result<Outcome> {
        Outcome out;
        std::string kb_id;
        // Read before the deletion, since the entry describes a row that will be gone. If this
        // read fails, the deletion goes on without an audit entry; an id with no row therefore
        // ends in success and leaves no trace in the log.
        auto audit = db.query_row(
            "SELECT filename, source_type, knowledge_base_id FROM documents WHERE id = ?1",
            [](const Statement& r) -> Result<nlohmann::json> {
                auto a = r.get_text(0);
                auto b = r.get_text(1);
                auto c = r.get_text(2);
                if (!a || !b || !c) return fail("faits d'audit illisibles");
                return nlohmann::json{{"filename", *a}, {"sourceType", *b}, {"knowledgeBaseId", *c}};
            },
            document_id);
        if (audit) {
            out.audit = *audit;
            kb_id = (*audit)["knowledgeBaseId"].get<std::string>();
        }
        auto facts = db.query_row(
            "SELECT filepath, source_type, canonical_document_id FROM documents WHERE id = ?1",
            [](const Statement& r) -> Result<DeletionFacts> {
                auto a = r.get_text(0);
                auto b = r.get_text(1);
                auto c = r.get_optional_text(2);
                if (!a || !b || !c) return fail("faits de suppression illisibles");
                return DeletionFacts{*a, *b, *c};
            },
            document_id);
        // A duplicate's chunks belong to its canonical, so there is no content to drop and no heir
        // to look for.
        if (facts && facts->canonical_document_id) {
            if (auto s = detail::exec_bound(db, "DELETE FROM documents WHERE id = ?1", document_id); !s)
                return fail(s.error());
            return out;
        }
        // The row is deleted last, after its duplicates have stopped naming it and its chunks are
        // gone.
        if (auto s = delete_document_content(db, document_id); !s) return fail(s.error());
        if (auto s = detail::exec_bound(db, "DELETE FROM documents WHERE id = ?1", document_id); !s)
            return fail(s.error());
        // Two conditions guard the file: the document was uploaded, and its path lies inside the
        // directory of its own knowledge base. A linked document's source file is never removed,
        // nor is an upload whose stored path leads elsewhere.
        if (facts && facts->source_type == "upload") {
            auto dir = knowledge_base_dir(data_dir, kb_id);
            if (dir && is_inside_dir(*dir, facts->filepath)) out.upload_file = fs::path(facts->filepath);
        }
        return out;
    });
    if (!done) return fail(done.error());
    // Done only after the cycle succeeded, so a failed deletion never leaves a row whose file is
    // gone. The error_code overload does not throw for a file that cannot be removed, and the code
    // is ignored: the document still counts as deleted.
    if (done->upload_file) {
        std::error_code ec;
        fs::remove(*done->upload_file, ec);
    }
    // Written through the store after the deletion's own cycle, and its outcome does not change
    // the result.
    if (done->audit) append_audit_log(store, AuditAction::Delete, "document", std::string(document_id), done->audit);
    return {};
}

}  // namespace tolvaranix::store

/*
 * Keeps the document rows of linked files in step with the files on disk. A file is known by its
 * link and relative path: the upserts look that pair up, then either clear the old content and
 * update the row under its id, or check the base's limit and insert. One upsert leaves the row
 * 'indexing' for content still to come, the other makes it a 'ready' duplicate of a canonical
 * document. Removals clear a document's content before its row, so its duplicates are released
 * first. Functions taking a Db join the caller's cycle; those taking the store open their own.
 */
#include "context/store/linked_documents.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <unordered_set>

#include <fmt/format.h>

#include "base/errno_text.hpp"
#include "base/unicode.hpp"
#include "base/uuid.hpp"
#include "context/store/audit_log.hpp"
#include "context/store/dedup.hpp"
#include "context/store/row_reads.hpp"
#include "records/queries.hpp"

namespace tolvaranix::store {
namespace fs = std::filesystem;
namespace {

// The pair, not the absolute path, identifies a linked file: if the link's folder moves, the same
// relative path still finds its row, and the upserts then store the new filepath.
std::optional<std::string> find_pair(Db& db, std::string_view link_id, std::string_view relative_path) {
    auto id = db.query_row_cached("SELECT id FROM documents WHERE link_id = ?1 AND relative_path = ?2",
                           [](const Statement& r) { return r.get_text(0); }, link_id, relative_path);
    if (!id) return std::nullopt;
    return std::move(*id);
}

}  // namespace

// Counts rows, whatever their source: uploads, linked files and duplicates weigh the same against
// the limit.
Result<std::uint32_t> count_base_documents(Db& db, std::string_view knowledge_base_id) {
    return db.query_row_cached("SELECT COUNT(*) FROM documents WHERE knowledge_base_id = ?1",
                        [](const Statement& r) { return detail::get_u32(r, 0); }, knowledge_base_id);
}

namespace {

Status check_limit(Db& db, std::string_view knowledge_base_id, const lib::ContextLimitsSettings& limits) {
    auto count = count_base_documents(db, knowledge_base_id);
    if (!count) return fail(count.error());
    // With a limit of 100, the 100th insert sees 99 rows and passes; the next sees 100 and is
    // refused.
    if (*count >= limits.max_docs_per_base)
        return fail(document_limit_reached(limits));
    return {};
}

}  // namespace

std::string linked_file_name(const fs::path& file_path, std::string_view relative_path) {
    const std::string last = file_path.filename().native();
    // The last component is empty for a path ending in a separator, and a POSIX file name may hold
    // bytes that are not UTF-8; the relative path stands in for both.
    if (!last.empty() && base::is_valid_utf8(last)) return last;
    return std::string(relative_path);
}

Result<std::string> upsert_linked_document(Db& db, const LinkedFile& file, const lib::ContextLimitsSettings& limits,
                                           std::string_view new_id, LimitCheck check) {
    const std::string path_text = detail::path_to_text(file.file_path);
    const std::string name = linked_file_name(file.file_path, file.relative_path);
    // A known file keeps its id, so `new_id` is ignored here, and the limit is not checked because
    // the number of rows does not grow.
    if (auto found = find_pair(db, file.link_id, file.relative_path)) {
        // The file changed: what was indexed from its old bytes goes now,
        // or it would be served beside the new chunks.
        if (auto s = delete_document_content(db, *found); !s) return fail(s.error());
        // Runs after the content is cleared, because delete_document_content must still see the
        // old row: it does nothing for a duplicate, and this UPDATE erases the canonical id that
        // marks one. A former duplicate becomes a document of its own here, with no hash until one
        // is recorded.
        auto updated = detail::exec_bound(
            db,
            "UPDATE documents SET filepath = ?1, filename = ?2, source_mtime = ?3, source_size = ?4, "
            "status = 'indexing', error_message = NULL, content_hash = NULL, canonical_document_id = NULL "
            "WHERE id = ?5",
            path_text, name, file.mtime, file.size, *found);
        if (!updated) return fail(updated.error());
        return *found;
    }
    // Any value other than LimitCheck::count skips the query and leaves the limit to the caller.
    if (check == LimitCheck::count) {
        if (auto s = check_limit(db, file.knowledge_base_id, limits); !s) return fail(s.error());
    }
    // An empty `new_id` asks for a fresh UUID; a caller that passes one gets the same id back only
    // when a row is inserted.
    std::string id = new_id.empty() ? base::new_uuid_v4() : std::string(new_id);
    auto inserted = detail::exec_bound(
        db,
        "INSERT INTO documents (id, knowledge_base_id, filename, filepath, status, source_type, link_id, "
        "relative_path, source_mtime, source_size) VALUES (?1, ?2, ?3, ?4, 'indexing', 'linked', ?5, ?6, ?7, ?8)",
        id, file.knowledge_base_id, name, path_text, file.link_id, file.relative_path, file.mtime, file.size);
    if (!inserted) return fail(inserted.error());
    return id;
}

Result<std::string> upsert_linked_duplicate_document(Db& db, const LinkedFile& file, std::string_view content_hash,
                                                     std::string_view canonical_document_id,
                                                     const lib::ContextLimitsSettings& limits,
                                                     std::string_view new_id) {
    const std::string path_text = detail::path_to_text(file.file_path);
    const std::string name = linked_file_name(file.file_path, file.relative_path);
    if (auto found = find_pair(db, file.link_id, file.relative_path)) {
        // Tested before anything is deleted: a document made its own duplicate would lose the very
        // chunks it points to.
        if (*found == canonical_document_id) return fail(self_duplicate_error);
        // When this row was itself canonical, its first duplicate receives a copy of the chunks
        // here, so none is left pointing at a row about to become a duplicate.
        if (auto s = delete_document_content(db, *found); !s) return fail(s.error());
        // Status goes straight to 'ready' since a duplicate has nothing to index; its canonical
        // document carries the chunks.
        auto updated = detail::exec_bound(
            db,
            "UPDATE documents SET filepath = ?1, filename = ?2, source_mtime = ?3, source_size = ?4, "
            "content_hash = ?5, canonical_document_id = ?6, status = 'ready', error_message = NULL WHERE id = ?7",
            path_text, name, file.mtime, file.size, content_hash, canonical_document_id, *found);
        if (!updated) return fail(updated.error());
        return *found;
    }
    // Here the check cannot be skipped: a duplicate takes a place in the base although it owns no
    // chunks.
    if (auto s = check_limit(db, file.knowledge_base_id, limits); !s) return fail(s.error());
    std::string id = new_id.empty() ? base::new_uuid_v4() : std::string(new_id);
    auto inserted = detail::exec_bound(
        db,
        "INSERT INTO documents (id, knowledge_base_id, filename, filepath, status, source_type, link_id, "
        "relative_path, source_mtime, source_size, content_hash, canonical_document_id) "
        "VALUES (?1, ?2, ?3, ?4, 'ready', 'linked', ?5, ?6, ?7, ?8, ?9, ?10)",
        id, file.knowledge_base_id, name, path_text, file.link_id, file.relative_path, file.mtime, file.size,
        content_hash, canonical_document_id);
    if (!inserted) return fail(inserted.error());
    return id;
}

std::optional<std::string> find_link_document(Db& db, std::string_view link_id, std::string_view relative_path) {
    return find_pair(db, link_id, relative_path);
}

// Changes the stamp alone; status, hash and indexed content stay as they are.
Status record_document_stamp(Db& db, std::string_view document_id, std::int64_t mtime, std::uint64_t size) {
    return detail::exec_bound(db, "UPDATE documents SET source_mtime = ?1, source_size = ?2 WHERE id = ?3", mtime,
                              size, document_id);
}

Status delete_link_document_by_path(Db& db, std::string_view link_id, std::string_view relative_path) {
    // The audit details are gathered while the row exists, since they cannot be read once it is
    // deleted.
    struct Gone {
        std::string id;
        nlohmann::json details;
    };
    auto stmt = db.prepare(
        "SELECT id, filename, source_type, knowledge_base_id FROM documents WHERE link_id = ?1 AND relative_path = ?2");
    if (!stmt) return fail(stmt.error());
    if (auto s = stmt->bind_all(link_id, relative_path); !s) return s;
    auto rows = collect_rows<Gone>(*stmt, [](const Statement& r) -> Result<Gone> {
        auto id = r.get_text(0);
        auto name = r.get_text(1);
        auto type = r.get_text(2);
        auto kb = r.get_text(3);
        if (!id || !name || !type || !kb) return fail("document illisible");
        return Gone{*id, nlohmann::json{{"filename", *name}, {"sourceType", *type}, {"knowledgeBaseId", *kb}}};
    });
    // Ends the read before the loop deletes from the same table. The rows were collected first, so
    // nothing below depends on the cursor.
    stmt->reset();
    if (!rows) return fail(rows.error());
    for (const Gone& doc : *rows) {
        // Content goes before the row, so that a duplicate can still be given a copy of the
        // chunks. With no matching row the loop does not run and the call succeeds.
        if (auto s = delete_document_content(db, doc.id); !s) return s;
        if (auto s = detail::exec_bound(db, "DELETE FROM documents WHERE id = ?1", doc.id); !s) return s;
        (void)insert_audit_entry(db, AuditAction::Delete, "document", doc.id, doc.details);
    }
    return {};
}

Result<std::vector<StoredDocument>> list_link_documents(ContextStore& store, std::string_view link_id) {
    return store.with_context_db_read([&](Db& db) -> Result<std::vector<StoredDocument>> {
        // The column list and read_stored_document_row share one fixed order. No ORDER BY is
        // given, so callers cannot count on the order of the rows.
        auto stmt = db.prepare(fmt::format("SELECT {} FROM documents WHERE link_id = ?1", STORED_DOCUMENT_COLUMNS));
        if (!stmt) return fail(stmt.error());
        if (auto s = stmt->bind_all(link_id); !s) return fail(s.error());
        return collect_rows<StoredDocument>(*stmt, read_stored_document_row);
    });
}

Result<std::vector<std::string>> remove_stale_linked_documents(ContextStore& store, std::string_view link_id,
                                                               const std::vector<std::string>& keep) {
    auto removed = store.with_context_db([&](Db& db) -> Result<std::vector<records::DocumentPathRow>> {
        auto stmt = db.prepare("SELECT id, relative_path FROM documents WHERE link_id = ?1");
        if (!stmt) return fail(stmt.error());
        if (auto s = stmt->bind_all(link_id); !s) return fail(s.error());
        auto pairs = records::collect_link_document_paths(stmt->handle());
        if (!pairs) return fail(pairs.error());
        stmt->reset();
        // A set: a sync hands over every path of the link, often thousands.
        const std::unordered_set<std::string_view> kept(keep.begin(), keep.end());
        std::vector<records::DocumentPathRow> gone;
        for (auto& pair : *pairs) {
            // A row without a relative path is looked up as the empty string, so it goes unless
            // `keep` contains one. The set holds views into `keep`, which outlives it.
            if (kept.contains(pair.relative_path ? std::string_view(*pair.relative_path) : std::string_view()))
                continue;
            if (auto s = delete_document_content(db, pair.id); !s) return fail(s.error());
            if (auto s = detail::exec_bound(db, "DELETE FROM documents WHERE id = ?1", pair.id); !s)
                return fail(s.error());
            // Moved last, because the deletions above still use pair.id.
            gone.push_back(std::move(pair));
        }
        return gone;
    });
    if (!removed) return fail(removed.error());
    for (const auto& doc : *removed) {
        // Takes the store rather than the open connection, so it waits until the deleting cycle
        // has returned successfully.
        append_audit_log(store, AuditAction::Delete, "document", doc.id,
                         nlohmann::json{{"linkId", std::string(link_id)},
                                        {"reason", "stale_link_sync"},
                                        {"relativePath", doc.relative_path.value_or("")}});
    }
    return records::collect_document_ids_from_pairs(std::move(*removed));
}

Result<std::uint64_t> read_file_stamp(const fs::path& path) {
    struct stat st {};
    // stat follows symbolic links, so the stamp is that of the target file.
    if (::stat(path.c_str(), &st) != 0) return fail(base::errno_text());
    // Refused before the cast to unsigned, which would turn -1 into 18446744073709551615.
    if (st.st_mtim.tv_sec < 0) return fail("Date de modification antérieure à 1970");
    // Whole seconds only: a change at 10.2 s and another at 10.9 s both give 10.
    return static_cast<std::uint64_t>(st.st_mtim.tv_sec);
}

}  // namespace tolvaranix::store

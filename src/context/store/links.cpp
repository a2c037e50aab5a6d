/*
 * Keeps the context_links table: its rows become ContextLink records, its extension lists are
 * normalised on the way in and again on the way out, and sync results and folder stamps are
 * recorded on it. Reads of whole links share one SELECT head, and one row reader depends on its
 * column order. Each call opens its own cycle of the store, so functions that call it more than
 * once, such as the extension update and the delete, do not work in one single cycle. Deleting a
 * link goes documents first, then the link row, then the audit entry.
 */
#include "context/store/links.hpp"

#include <algorithm>

#include "base/nlohmann_json.hpp"

#include "base/json/record.hpp"
#include "base/time.hpp"
#include "base/unicode.hpp"
#include "base/uuid.hpp"
#include "context/store/audit_log.hpp"
#include "context/store/documents.hpp"
#include "context/store/row_reads.hpp"
#include "lib/settings_store.hpp"
#include "records/queries.hpp"

namespace tolvaranix::store {
namespace {

// The column order is a contract with read_context_link_row, which reads by index 0 to 11; a new
// column goes at the end or shifts the indexes there. Both counts are subqueries run at read time,
// so no stored counter has to be kept in step. The text ends in a newline, so a tail can start
// directly with FROM, and that tail must name the table `cl`.
constexpr std::string_view link_query_head =
    "SELECT cl.id, cl.knowledge_base_id, cl.link_type, cl.path, cl.recursive, cl.enabled,\n"
    "cl.last_sync_at, cl.last_sync_status, cl.last_sync_error,\n"
    "(SELECT COUNT(*) FROM documents d WHERE d.link_id = cl.id) as doc_count,\n"
    "(SELECT COUNT(*) FROM code_symbols cs WHERE cs.link_id = cl.id) as symbol_count,\n"
    "cl.allowed_extensions\n";

std::string link_query(std::string_view tail) { return std::string(link_query_head) + std::string(tail); }

Result<bool> get_flag(const Statement& row, int index) {
    auto v = row.get_int32(index);
    if (!v) return fail(v.error());
    return *v != 0;
}

// The tail supplies FROM, filter and order; `args` are bound to its ?1, ?2 and so on in the order
// given.
template <class... A>
Result<std::vector<records::ContextLink>> read_links(ContextStore& store, std::string_view tail, const A&... args) {
    return store.with_context_db_read([&](Db& db) -> Result<std::vector<records::ContextLink>> {
        auto stmt = db.prepare(link_query(tail));
        if (!stmt) return fail(stmt.error());
        if (auto s = stmt->bind_all(args...); !s) return fail(s.error());
        return collect_rows<records::ContextLink>(*stmt, read_context_link_row);
    });
}

}  // namespace

Result<records::ContextLink> read_context_link_row(const Statement& row) {
    records::ContextLink l;
    // Each read runs only while the earlier ones succeeded, so the error returned is that of the
    // first column that failed.
    Status s = take(row.get_text(0), l.id);
    if (s) s = take(row.get_text(1), l.knowledge_base_id);
    if (s) s = take(row.get_text(2), l.link_type);
    if (s) s = take(row.get_text(3), l.path);
    if (s) s = take(get_flag(row, 4), l.recursive);
    if (s) s = take(get_flag(row, 5), l.enabled);
    if (s) s = take(row.get_optional_text(6), l.last_sync_at);
    if (s) s = take(row.get_text(7), l.last_sync_status);
    if (s) s = take(row.get_optional_text(8), l.last_sync_error);
    if (s) s = take(detail::get_u32(row, 9), l.doc_count);
    if (s) s = take(detail::get_u32(row, 10), l.symbol_count);
    if (!s) return fail(s.error());
    // Handled apart from the chain above: a column that cannot be read is treated like NULL and
    // gives the default list, so a bad extension list does not make the whole link unreadable.
    auto extensions = row.get_optional_text(11);
    l.allowed_extensions = parse_allowed_extensions(extensions ? *extensions : std::nullopt);
    return l;
}

std::vector<std::string> parse_allowed_extensions(const std::optional<std::string>& text) {
    if (!text || text->empty()) return lib::get_default_allowed_extensions();
    auto items = json::read_record<std::vector<std::string>>(*text);
    if (!items) return lib::get_default_allowed_extensions();
    // Normalised again although writers already did so, because the stored text may hold valid
    // JSON that the rules reject; such a list is replaced whole, not filtered.
    auto cleaned = lib::normalize_extensions(*items);
    if (!cleaned) return lib::get_default_allowed_extensions();
    return std::move(*cleaned);
}

std::string write_allowed_extensions(const std::vector<std::string>& extensions) {
    return json::write_record(extensions);
}

Result<records::ContextLink> get_context_link(ContextStore& store, std::string_view link_id) {
    return store.with_context_db_read([&](Db& db) {
        return db.query_row(link_query("FROM context_links cl WHERE cl.id = ?1"), read_context_link_row, link_id);
    });
}

Result<std::vector<records::ContextLink>> list_knowledge_base_links(ContextStore& store,
                                                                    std::string_view knowledge_base_id) {
    return read_links(store, "FROM context_links cl WHERE cl.knowledge_base_id = ?1 ORDER BY cl.path",
                      knowledge_base_id);
}

Result<std::vector<records::ContextLink>> list_all_context_links(ContextStore& store) {
    return read_links(store, "FROM context_links cl ORDER BY cl.path");
}

Result<records::ContextLink> insert_context_link(ContextStore& store, std::string_view knowledge_base_id,
                                                 std::string_view link_type, std::string_view path, bool recursive,
                                                 const std::optional<std::vector<std::string>>& allowed_extensions) {
    std::vector<std::string> list;
    if (allowed_extensions) {
        // Checked before the id is made or the store is touched, so a rejected list leaves no row
        // behind.
        auto cleaned = lib::normalize_extensions(*allowed_extensions);
        if (!cleaned) return fail(cleaned.error());
        list = std::move(*cleaned);
    } else {
        list = lib::get_default_allowed_extensions();
    }
    // Written out before `list` is moved into the record below; after the move there would be
    // nothing dependable left to serialise.
    const std::string list_json = write_allowed_extensions(list);
    records::ContextLink link;
    link.id = base::new_uuid_v4();
    link.knowledge_base_id = std::string(knowledge_base_id);
    link.link_type = std::string(link_type);
    link.path = std::string(path);
    link.recursive = recursive;
    link.enabled = true;
    link.last_sync_status = "pending";
    link.allowed_extensions = std::move(list);
    // The record returned is the one built above, not a fresh read, so the literals 1 and
    // 'pending' in the SQL must stay equal to `enabled` and `last_sync_status` set on it.
    auto inserted = store.with_context_db([&](Db& db) {
        return detail::exec_bound(db,
                                  "INSERT INTO context_links (id, knowledge_base_id, link_type, path, recursive, "
                                  "enabled, last_sync_status, allowed_extensions)\n"
                                  "VALUES (?1, ?2, ?3, ?4, ?5, 1, 'pending', ?6)",
                                  link.id, link.knowledge_base_id, link.link_type, link.path, recursive, list_json);
    });
    if (!inserted) return fail(inserted.error());
    return link;
}

Status update_context_link_enabled(ContextStore& store, std::string_view link_id, bool enabled) {
    return store.with_context_db([&](Db& db) {
        return detail::exec_bound(db, "UPDATE context_links SET enabled = ?1 WHERE id = ?2", enabled, link_id);
    });
}

Status record_link_sync_result(ContextStore& store, std::string_view link_id, std::string_view status,
                               const std::optional<std::string>& error) {
    // Time, status and error change in one statement, so they describe the same sync. The error
    // column is assigned on each call, so the message of an earlier failure does not outlive a
    // later result.
    return store.with_context_db([&](Db& db) {
        return detail::exec_bound(db,
                                  "UPDATE context_links SET last_sync_at = ?1, last_sync_status = ?2, "
                                  "last_sync_error = ?3 WHERE id = ?4",
                                  base::format_rfc3339_utc(), status, error, link_id);
    });
}

Result<std::optional<LinkRootStamp>> read_link_root_stamp(ContextStore& store, std::string_view link_id) {
    return store.with_context_db_read([&](Db& db) -> Result<std::optional<LinkRootStamp>> {
        auto stmt = db.prepare("SELECT root_device, root_inode FROM context_links WHERE id = ?1");
        if (!stmt) return fail(stmt.error());
        if (auto s = stmt->bind_all(link_id); !s) return fail(s.error());
        auto row = stmt->step();
        if (!row) return fail(row.error());
        // No such link and a link without a stamp give the same empty answer; callers cannot tell
        // them apart here.
        if (!*row) return std::optional<LinkRootStamp>{};
        auto device = stmt->get_optional_int64(0);
        if (!device) return fail(device.error());
        auto inode = stmt->get_optional_int64(1);
        if (!inode) return fail(inode.error());
        // A stamp needs both halves: with one column NULL, the other alone would not identify a
        // folder.
        if (!*device || !*inode) return std::optional<LinkRootStamp>{};
        // Stored as the same 64 bits, signed.
        return std::optional<LinkRootStamp>(
            LinkRootStamp{static_cast<std::uint64_t>(**device), static_cast<std::uint64_t>(**inode)});
    });
}

Status record_link_root_stamp(ContextStore& store, std::string_view link_id, const LinkRootStamp& stamp) {
    // SQLite integers are signed, so the unsigned values are stored by bit pattern: an inode of
    // 18446744073709551615 is stored as -1, and the cast in read_link_root_stamp gives the same
    // value back.
    return store.with_context_db([&](Db& db) {
        return detail::exec_bound(db, "UPDATE context_links SET root_device = ?1, root_inode = ?2 WHERE id = ?3",
                                  static_cast<std::int64_t>(stamp.device), static_cast<std::int64_t>(stamp.inode),
                                  link_id);
    });
}

Result<records::ContextLink> update_link_allowed_extensions(ContextStore& store, std::string_view link_id,
                                                            const std::vector<std::string>& allowed_extensions) {
    auto cleaned = lib::normalize_extensions(allowed_extensions);
    if (!cleaned) return fail(cleaned.error());
    const std::string list_json = write_allowed_extensions(*cleaned);
    auto updated = store.with_context_db([&](Db& db) -> Status {
        // The number of changed rows is the only sign of an unknown id, since an UPDATE that
        // matches nothing is no SQL error.
        auto n = db.execute("UPDATE context_links SET allowed_extensions = ?1 WHERE id = ?2", list_json, link_id);
        if (!n) return fail(n.error());
        if (*n == 0) return fail("Lien introuvable");
        return {};
    });
    if (!updated) return fail(updated.error());
    // A second cycle reads the row back with its live counts. If the link is deleted between the
    // two, the error of this read is returned although the update took place.
    return get_context_link(store, link_id);
}

Result<std::vector<std::string>> list_enabled_repo_links(ContextStore& store,
                                                         std::span<const std::string> knowledge_base_ids) {
    // No bases means no links, answered without opening a cycle.
    if (knowledge_base_ids.empty()) return std::vector<std::string>{};
    return store.with_context_db_read([&](Db& db) -> Result<std::vector<std::string>> {
        auto stmt = db.prepare(
            "SELECT id FROM context_links WHERE knowledge_base_id = ?1 AND link_type = 'repo' AND enabled = 1");
        if (!stmt) return fail(stmt.error());
        std::vector<std::string> out;
        for (const auto& id : knowledge_base_ids) {
            // The statement is prepared once and used for each base. SQLite refuses new bindings
            // on a statement that has been stepped and not reset, so the reset comes before the
            // bind.
            stmt->reset();
            if (auto s = stmt->bind_all(id); !s) return fail(s.error());
            // The helper collects ids from a prepared statement; here they are link ids, despite
            // its name. A base listed twice in the input gives its links twice.
            auto ids = records::collect_link_document_ids(stmt->handle());
            if (!ids) return fail(ids.error());
            std::ranges::move(*ids, std::back_inserter(out));
        }
        return out;
    });
}

Result<std::vector<LinkPlace>> list_knowledge_base_link_places(ContextStore& store,
                                                               std::span<const std::string> knowledge_base_ids) {
    if (knowledge_base_ids.empty()) return std::vector<LinkPlace>{};
    return store.with_context_db_read([&](Db& db) -> Result<std::vector<LinkPlace>> {
        auto stmt = db.prepare(
            "SELECT cl.link_type, cl.path, cl.enabled FROM context_links cl WHERE cl.knowledge_base_id = ?1 "
            "ORDER BY cl.path");
        if (!stmt) return fail(stmt.error());
        std::vector<LinkPlace> out;
        // The order by path holds within one base only: a first base with "/x" and a second with
        // "/a" give "/x", "/a".
        for (const auto& id : knowledge_base_ids) {
            stmt->reset();
            if (auto s = stmt->bind_all(id); !s) return fail(s.error());
            auto rows = collect_rows<LinkPlace>(*stmt, [](const Statement& row) -> Result<LinkPlace> {
                LinkPlace p;
                Status s = take(row.get_text(0), p.link_type);
                if (s) s = take(row.get_text(1), p.path);
                if (s) s = take(get_flag(row, 2), p.enabled);
                if (!s) return fail(s.error());
                return p;
            });
            if (!rows) return fail(rows.error());
            std::ranges::move(*rows, std::back_inserter(out));
        }
        return out;
    });
}

Status delete_context_link(ContextStore& store, std::string_view link_id) {
    // Read before anything is removed, because the audit entry needs the path, type and base of a
    // row that will be gone by then. A failed read does not stop the deletion.
    auto link = get_context_link(store, link_id);
    auto removed = store.with_context_db([&](Db& db) -> Status {
        auto stmt = db.prepare("SELECT id FROM documents WHERE link_id = ?1");
        if (!stmt) return fail(stmt.error());
        if (auto s = stmt->bind_all(link_id); !s) return fail(s.error());
        // All ids are gathered and the statement reset before the first delete, so no open SELECT
        // walks the documents table while its rows are being removed.
        auto ids = records::collect_link_document_ids(stmt->handle());
        stmt->reset();
        if (!ids) return fail(ids.error());
        for (const auto& id : *ids) {
            // Content goes before the row that owns it, while the document can still be found by
            // its id.
            if (auto s = delete_document_content(db, id); !s) return s;
            if (auto s = detail::exec_bound(db, "DELETE FROM documents WHERE id = ?1", id); !s) return s;
        }
        return {};
    });
    if (!removed) return removed;
    // Runs only once the documents are gone. If it fails, the link is still there without them,
    // and the same call can be repeated to finish.
    auto unlinked =
        store.with_context_db([&](Db& db) { return detail::exec_bound(db, "DELETE FROM context_links WHERE id = ?1", link_id); });
    if (!unlinked) return unlinked;
    // The nulls stay when the link could not be read above, so the audit entry has the same keys
    // either way.
    nlohmann::json details = {{"path", nullptr}, {"linkType", nullptr}, {"knowledgeBaseId", nullptr}};
    if (link) details = {{"path", link->path}, {"linkType", link->link_type}, {"knowledgeBaseId", link->knowledge_base_id}};
    append_audit_log(store, AuditAction::Delete, "context_link", std::string(link_id), details);
    return {};
}

}  // namespace tolvaranix::store

/*
 * Writes audit rows and reads them back over the store's connection. A single insert is a batch of
 * one: the batch adds its rows first and trims the table second, inside whatever cycle its caller
 * has open. The posted form leaves that work to the store's writer thread and drops the outcome.
 * Listing runs in a read cycle that steps a query and turns each row into an entry.
 */
#include "context/store/audit_log.hpp"

#include "base/json/writer.hpp"
#include "base/time.hpp"
#include "base/uuid.hpp"

namespace tolvaranix::store {
namespace {

// Columns are read by position, so both SELECT lists in list_audit_entries must keep the order id,
// action, target_type, target_id, details, created_at.
Result<AuditLogEntry> read_entry(const Statement& row) {
    AuditLogEntry e;
    auto id = row.get_text(0);
    if (!id) return fail(id.error());
    auto action = row.get_text(1);
    if (!action) return fail(action.error());
    auto target_type = row.get_optional_text(2);
    if (!target_type) return fail(target_type.error());
    auto target_id = row.get_optional_text(3);
    if (!target_id) return fail(target_id.error());
    auto details = row.get_optional_text(4);
    if (!details) return fail(details.error());
    auto created_at = row.get_text(5);
    if (!created_at) return fail(created_at.error());
    return AuditLogEntry{std::move(*id),        std::move(*action),  std::move(*target_type),
                         std::move(*target_id), std::move(*details), std::move(*created_at)};
}

}  // namespace

// These texts are stored in the action column and compared by the list filter: after changing one,
// a filter on the new text would miss the rows already stored.
std::string_view audit_action_text(AuditAction action) {
    switch (action) {
        case AuditAction::Index: return "index";
        case AuditAction::IndexError: return "index_error";
        case AuditAction::Delete: return "delete";
        case AuditAction::AgentAccess: return "agent_access";
    }
    return "index";
}

Status insert_audit_entries(Db& db, std::span<const AuditEntryWrite> entries) {
    // With nothing to add, the prune is skipped as well.
    if (entries.empty()) return {};
    auto stmt = db.cached(
        "INSERT INTO audit_log (id, action, target_type, target_id, details, created_at)\n"
        "             VALUES (?1, ?2, ?3, ?4, ?5, ?6)");
    if (!stmt) return fail(stmt.error());
    for (const AuditEntryWrite& e : entries) {
        std::optional<std::string> details_text;
        if (e.details) details_text = json::write_value(*e.details);
        (*stmt)->reset();
        // Each row takes its own id and its own time, so one batch can hold several values of
        // created_at.
        if (auto s = (*stmt)->bind_all(base::new_uuid_v4(), audit_action_text(e.action), e.target_type, e.target_id,
                                       details_text, base::format_rfc3339_utc());
            !s)
            return s;
        auto n = (*stmt)->execute();
        (*stmt)->reset();
        // The statement was reset before this check, so a failed insert does not leave the cached
        // statement busy. Rows inserted before the failure are not undone here, and the prune is
        // not reached.
        if (!n) return fail(n.error());
    }
    // Everything past the newest entries, found by walking the time index
    // that far (not by collecting every id that stays).
    auto prune = db.cached(
        "DELETE FROM audit_log WHERE rowid IN (\n"
        "            SELECT rowid FROM audit_log ORDER BY created_at DESC LIMIT -1 OFFSET ?1\n"
        "         )");
    if (!prune) return fail(prune.error());
    // The bound value is how many of the newest rows the subquery skips; LIMIT -1 puts no bound on
    // the rest. With 2003 rows it skips 2000 and the 3 oldest are deleted; with 2000 or fewer it
    // yields none. Rows sharing a created_at have no defined order, so which of them goes at the
    // edge is open.
    if (auto s = (*prune)->bind_all(audit_log_capacity); !s) return s;
    auto pruned = (*prune)->execute();
    (*prune)->reset();
    if (!pruned) return fail(pruned.error());
    return {};
}

Status insert_audit_entry(Db& db, AuditAction action, const std::optional<std::string>& target_type,
                          const std::optional<std::string>& target_id, const std::optional<nlohmann::json>& details) {
    const AuditEntryWrite entry{action, target_type, target_id, details};
    // The span points at the local entry, which is enough because the batch insert is done with it
    // before returning.
    return insert_audit_entries(db, std::span<const AuditEntryWrite>(&entry, 1));
}

void append_audit_log(ContextStore& store, AuditAction action, std::optional<std::string> target_type,
                      std::optional<std::string> target_id, std::optional<nlohmann::json> details) {
    // Nobody waits on an audit row: it is written off the caller's path.
    store.post_write([action, type = std::move(target_type), id = std::move(target_id),
                      d = std::move(details)](Db& db) -> Status {
        (void)insert_audit_entry(db, action, type, id, d);
        // Success is answered whatever the insert returned, so a failed prune does not make the
        // cycle report an error.
        return {};
    });
}

Result<std::vector<AuditLogEntry>> list_audit_entries(ContextStore& store, std::uint32_t limit,
                                                      const std::optional<std::string>& action_filter) {
    // A limit of 10000 becomes 500, and 0 stays 0, which lists nothing.
    const std::uint32_t n = limit < audit_list_max ? limit : audit_list_max;
    return store.with_context_db_read([&](Db& db) -> Result<std::vector<AuditLogEntry>> {
        auto stmt = action_filter ? db.prepare(
                                        "SELECT id, action, target_type, target_id, details, created_at\n"
                                        "             FROM audit_log WHERE action = ?1\n"
                                        "             ORDER BY created_at DESC LIMIT ?2")
                                  : db.prepare(
                                        "SELECT id, action, target_type, target_id, details, created_at\n"
                                        "             FROM audit_log ORDER BY created_at DESC LIMIT ?1");
        if (!stmt) return fail(stmt.error());
        // The limit is ?2 when a filter is given and ?1 otherwise, so this choice must follow the
        // one that picked the SQL.
        Status bound = action_filter ? stmt->bind_all(*action_filter, n) : stmt->bind_all(n);
        if (!bound) return fail(bound.error());
        std::vector<AuditLogEntry> entries;
        for (;;) {
            auto row = stmt->step();
            // A failed step or an unreadable row drops the entries gathered so far: the caller
            // gets the full list or an error.
            if (!row) return fail(row.error());
            if (!*row) break;
            auto entry = read_entry(*stmt);
            if (!entry) return fail(entry.error());
            entries.push_back(std::move(*entry));
        }
        return entries;
    });
}

}  // namespace tolvaranix::store

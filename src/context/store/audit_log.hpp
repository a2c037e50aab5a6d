// The audit log: the host's local journal of what happened to the user's
// context, the table audit_log of context.db, kept to its newest 2000 entries.
//
// append_audit_log is best effort: it never fails its caller, and a failure
// is neither returned nor printed. Writers call it once their own cycle has
// ended; code that already runs a cycle (a batch of removals, say) can add
// its entries inside that cycle with insert_audit_entry instead.
// Thread-safety is the store's: every call runs in its own cycle.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/nlohmann_json.hpp"

#include "base/json/record.hpp"
#include "base/result.hpp"
#include "context/store/context_store.hpp"
#include "context/store/sqlite.hpp"

namespace tolvaranix::store {

enum class AuditAction { Index, IndexError, Delete, AgentAccess };

// "index", "index_error", "delete", "agent_access".
std::string_view audit_action_text(AuditAction action);

inline constexpr std::int64_t audit_log_capacity = 2000;
inline constexpr std::uint32_t audit_list_max = 500;

struct AuditLogEntry {
    std::string id;
    std::string action;
    std::optional<std::string> target_type;
    std::optional<std::string> target_id;
    std::optional<std::string> details;  // the stored JSON text, not parsed
    std::string created_at;

    bool operator==(const AuditLogEntry&) const = default;
};

inline auto json_record(json::Tag<AuditLogEntry>) {
    return json::record<AuditLogEntry>("AuditLogEntry", json::field("id", &AuditLogEntry::id),
                                       json::field("action", &AuditLogEntry::action),
                                       json::field("targetType", &AuditLogEntry::target_type),
                                       json::field("targetId", &AuditLogEntry::target_id),
                                       json::field("details", &AuditLogEntry::details),
                                       json::field("createdAt", &AuditLogEntry::created_at));
}

// Inserts one entry on an open connection, then prunes the log to its newest
// 2000 entries (only when the insert succeeded). Details are stored as
// compact JSON with object keys in byte order at every depth.
Status insert_audit_entry(Db& db, AuditAction action, const std::optional<std::string>& target_type,
                          const std::optional<std::string>& target_id, const std::optional<nlohmann::json>& details);

struct AuditEntryWrite {
    AuditAction action = AuditAction::Index;
    std::optional<std::string> target_type;
    std::optional<std::string> target_id;
    std::optional<nlohmann::json> details;
};

// Inserts every entry, then prunes once: what a cycle that writes many
// documents logs.
Status insert_audit_entries(Db& db, std::span<const AuditEntryWrite> entries);

// insert_audit_entry in a posted write cycle of its own (ContextStore::
// post_write): returns at once, and any cycle started later sees the row;
// every failure is dropped.
void append_audit_log(ContextStore& store, AuditAction action, std::optional<std::string> target_type,
                      std::optional<std::string> target_id, std::optional<nlohmann::json> details);

// The newest entries first, at most min(limit, 500), only those whose action
// equals `action_filter` when one is given.
Result<std::vector<AuditLogEntry>> list_audit_entries(ContextStore& store, std::uint32_t limit,
                                                      const std::optional<std::string>& action_filter);

}  // namespace tolvaranix::store

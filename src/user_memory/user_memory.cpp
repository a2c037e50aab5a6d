/*
 * Checks, stores, lists and deletes the user's facts, and picks the few that bear on a question
 * for a prompt. Text from the user enters through remember_user_fact, which hands the trimmed form
 * to insert_memory_fact. build_user_memory_block goes the other way: setting, then list, then the
 * selection in format_user_memory_block. The store calls pass errors up, while the block builder
 * turns a failure into no block.
 */
#include "user_memory/user_memory.hpp"

#include <fmt/format.h>

#include "base/time.hpp"
#include "base/unicode.hpp"
#include "base/uuid.hpp"
#include "lib/settings_store.hpp"
#include "records/ordering.hpp"
#include "records/scoring.hpp"

namespace tolvaranix::user_memory {

using records::UserMemoryFact;
using store::Db;
using store::Statement;

Result<UserMemoryFact> remember_user_fact(store::ContextStore& store, std::string_view text) {
    const std::string_view trimmed = base::trim_ws(text);
    if (trimmed.empty()) return fail("Le fait ne peut pas être vide");
    // Measured on the trimmed text, so blanks around it do not use up the limit; exactly 500
    // passes.
    if (base::scalar_count(trimmed) > max_fact_chars) {
        return fail(fmt::format("Le fait ne peut pas dépasser {} caractères", max_fact_chars));
    }
    return insert_memory_fact(store, std::string(trimmed));
}

Result<UserMemoryFact> insert_memory_fact(store::ContextStore& store, const std::string& content) {
    return store.with_context_db([&](Db& db) -> Result<UserMemoryFact> {
        // The count runs in the same callback as the insert; split into two store calls, another
        // insert could land between them and pass the limit.
        auto count = db.query_row("SELECT COUNT(*) FROM user_memory",
                                  [](const Statement& r) { return r.get_int64(0); });
        if (!count) return fail(count.error());
        // With 99 rows the insert goes ahead and makes 100; with 100 it is refused.
        if (*count >= static_cast<std::int64_t>(max_facts)) {
            return fail(fmt::format("Limite de {} faits atteinte", max_facts));
        }
        UserMemoryFact fact{base::new_uuid_v4(), content, base::format_rfc3339_utc(), {}};
        // Copied rather than read from the clock again, so a new fact has two equal times.
        fact.updated_at = fact.created_at;
        auto r = db.execute("INSERT INTO user_memory (id, content, created_at, updated_at) VALUES (?1, ?2, ?3, ?4)",
                            fact.id, fact.content, fact.created_at, fact.updated_at);
        if (!r) return fail(r.error());
        return fact;
    });
}

Result<std::vector<UserMemoryFact>> list_memory_facts(store::ContextStore& store) {
    return store.with_context_db_read([](Db& db) -> Result<std::vector<UserMemoryFact>> {
        auto stmt = db.prepare("SELECT id, content, created_at, updated_at\nFROM user_memory ORDER BY updated_at DESC");
        if (!stmt) return fail(stmt.error());
        return store::collect_rows<UserMemoryFact>(*stmt, [](const Statement& row) -> Result<UserMemoryFact> {
            UserMemoryFact f;
            // Same order as the SELECT's columns, since column i is written to cols[i]; change
            // both together.
            std::string* cols[] = {&f.id, &f.content, &f.created_at, &f.updated_at};
            for (int i = 0; i < 4; ++i) {
                auto v = row.get_text(i);
                if (!v) return fail(v.error());
                *cols[i] = std::move(*v);
            }
            return f;
        });
    });
}

Status remove_memory_fact(store::ContextStore& store, const std::string& id) {
    return store.with_context_db([&](Db& db) -> Status {
        auto n = db.execute("DELETE FROM user_memory WHERE id = ?1", id);
        if (!n) return fail(n.error());
        // Deleting no row is not an SQL error, so an unknown id has to be caught by the row count.
        if (*n == 0) return fail("Fait introuvable");
        return {};
    });
}

std::optional<std::string> format_user_memory_block(const std::vector<UserMemoryFact>& facts,
                                                    std::string_view question) {
    if (facts.empty()) return std::nullopt;
    const auto words = records::collect_query_words(base::to_lower_full(question));
    if (words.empty()) return std::nullopt;
    auto scored = records::score_memory_facts(facts, words);
    if (scored.empty()) return std::nullopt;
    // Must come before the cut below, which keeps the front of the list: of 8 scored facts the
    // first 5 stay.
    records::sort_scored_memory_facts(scored);
    if (scored.size() > max_block_facts) scored.erase(scored.begin() + max_block_facts, scored.end());
    std::string block = "Faits mémorisés sur l'utilisateur (opt-in, pertinents pour cette question) :\n";
    const auto lines = records::format_memory_fact_lines(scored);
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (i > 0) block += '\n';
        block += lines[i];
    }
    block += "\n\nUtilise ces informations uniquement si elles aident à répondre. Ne les invente pas.";
    return block;
}

std::optional<std::string> build_user_memory_block(store::ContextStore& store, std::string_view question) {
    auto settings = lib::load_host_settings();
    // Decided first, so with the setting off the store is not read at all.
    if (!settings || !settings->user_memory_enabled) return std::nullopt;
    auto facts = list_memory_facts(store);
    if (!facts) return std::nullopt;
    return format_user_memory_block(*facts, question);
}

}  // namespace tolvaranix::user_memory

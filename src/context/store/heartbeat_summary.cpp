/*
 * Each knowledge base becomes one summary row whose two counts and sync state are worked out
 * inside the query, and read_summary then turns that row into a record by column position.
 */
#include "context/store/heartbeat_summary.hpp"

#include "context/store/row_reads.hpp"

namespace tolvaranix::store {
namespace {

// The counts sit at columns 3 and 4, so sync_status comes from column 5; reordering the SELECT
// list means changing these indexes too.
Result<records::KnowledgeBaseSummary> read_summary(const Statement& row) {
    records::KnowledgeBaseSummary s;
    std::string* texts[] = {&s.id, &s.name, &s.status, &s.sync_status};
    const int columns[] = {0, 1, 2, 5};
    for (int i = 0; i < 4; ++i) {
        auto t = row.get_text(columns[i]);
        if (!t) return fail(t.error());
        *texts[i] = std::move(*t);
    }
    auto docs = detail::get_u32(row, 3);
    if (!docs) return fail(docs.error());
    auto linked = detail::get_u32(row, 4);
    if (!linked) return fail(linked.error());
    s.doc_count = *docs;
    s.linked_doc_count = *linked;
    return s;
}

}  // namespace

Result<std::vector<records::KnowledgeBaseSummary>> summarize_bases_for_heartbeat(ContextStore& store) {
    return store.with_context_db_read([](Db& db) -> Result<std::vector<records::KnowledgeBaseSummary>> {
        // The first count includes linked documents: 5 uploads and 3 linked files give 8 and 3. A
        // base without links matches neither EXISTS and reads 'ready'.
        auto stmt = db.prepare(
            "SELECT kb.id, kb.name, kb.status,\n"
            "(SELECT COUNT(*) FROM documents d WHERE d.knowledge_base_id = kb.id),\n"
            "(SELECT COUNT(*) FROM documents d WHERE d.knowledge_base_id = kb.id AND d.source_type = 'linked'),\n"
            "CASE WHEN EXISTS (SELECT 1 FROM context_links l WHERE l.knowledge_base_id = kb.id"
            " AND l.last_sync_status = 'syncing') THEN 'syncing'\n"
            " WHEN EXISTS (SELECT 1 FROM context_links l WHERE l.knowledge_base_id = kb.id"
            " AND l.last_sync_status = 'error') THEN 'error' ELSE 'ready' END\n"
            "FROM knowledge_bases kb ORDER BY kb.created_at DESC");
        if (!stmt) return fail(stmt.error());
        return collect_rows<records::KnowledgeBaseSummary>(*stmt, read_summary);
    });
}

}  // namespace tolvaranix::store

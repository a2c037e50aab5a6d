/*
 * Runs the one-document indexing calls for uploads and rewrites the row's status when the kind of
 * error does not blame the input. Those calls write their own outcome before they return, so the
 * waiting status set here comes last and stands. A round reads the waiting ids through the store,
 * then sends each down the same path, so a document that fails again for an outside cause is found
 * by the next round's query.
 */
#include "context/indexing/upload_indexing.hpp"

#include <vector>

#include "context/indexing/ingestor.hpp"
#include "context/store/documents.hpp"
#include "context/store/row_reads.hpp"

namespace tolvaranix::indexing {
namespace {

// A failure outside the file keeps the row waiting, with its text.
template <class T>
Result<T> wait_unless_the_files(store::ContextStore& store, std::string_view id, Result<T> outcome) {
    if (outcome || fails_for_the_input(outcome.error().kind())) return outcome;
    (void)store::set_document_status(store, id, kWaitingUpload, outcome.error().text());
    return outcome;
}

// A server away, slow or a round stopped: the next files would meet it too.
bool shared_by_all(const Error& error) {
    return error.is(ErrorKind::unreachable) || error.is(ErrorKind::timed_out) || error.is(ErrorKind::cancelled);
}

}  // namespace

Result<std::string> index_upload(store::ContextStore& store, const IndexServices& services,
                                 std::string_view document_id, std::string_view file_name, std::string_view content) {
    return wait_unless_the_files(store, document_id,
                                 index_document(store, services, document_id, file_name, content));
}

Status reindex_upload(store::ContextStore& store, const IndexServices& services, std::string_view document_id) {
    return wait_unless_the_files(store, document_id, reingest_document(store, services, document_id));
}

Status index_waiting_uploads(store::ContextStore& store, const IndexServices& services,
                             const std::function<void()>& start_server) {
    // The ids are gathered in full before the first indexing, so a row set back to waiting during
    // the round is not met twice in it.
    auto waiting = store.with_context_db_read([](store::Db& db) -> Result<std::vector<std::string>> {
        auto stmt = db.prepare(
            "SELECT id FROM documents WHERE source_type = 'upload' AND status = ?1 AND canonical_document_id IS NULL "
            "ORDER BY rowid");
        if (!stmt) return fail(stmt.error());
        if (auto s = stmt->bind_all(kWaitingUpload); !s) return fail(s.error());
        std::vector<std::string> ids;
        for (;;) {
            auto row = stmt->step();
            if (!row) return fail(row.error());
            if (!*row) return ids;
            auto id = stmt->get_text(0);
            if (!id) return fail(id.error());
            ids.push_back(std::move(*id));
        }
    });
    if (!waiting) return fail(waiting.error());
    if (!waiting->empty() && start_server) start_server();
    for (const std::string& id : *waiting) {
        // A stop seen here answers success; one that ends an indexing part-way comes back as a
        // cancelled error and leaves through the check below.
        if (services.stopped && services.stopped()) return {};
        auto indexed = reindex_upload(store, services, id);
        // Any other failure, such as one of kind cannot_index, moves on to the next id and does
        // not show in the round's answer.
        if (!indexed && shared_by_all(indexed.error())) return indexed;
    }
    return {};
}

}  // namespace tolvaranix::indexing

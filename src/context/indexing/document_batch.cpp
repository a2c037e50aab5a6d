#include "context/indexing/document_batch.hpp"

#include <utility>

namespace tolvaranix::indexing {

DocumentBatch::DocumentBatch(store::ContextStore& store, BatchLimits limits, SteadyNow now)
    : store_(store), limits_(limits), now_(std::move(now)) {}

DocumentBatch::~DocumentBatch() { (void)flush(); }

std::chrono::steady_clock::time_point DocumentBatch::now() const {
    return now_ ? now_() : std::chrono::steady_clock::now();
}

void DocumentBatch::add(Write write, Done done) {
    if (queued_.empty()) oldest_ = now();
    queued_.push_back({std::move(write), std::move(done)});
}

bool DocumentBatch::due() const {
    if (queued_.empty()) return false;
    return queued_.size() >= limits_.max_documents || (oldest_ && now() - *oldest_ >= limits_.max_delay);
}

Status DocumentBatch::flush() {
    if (queued_.empty()) return {};
    // Taken out first: a Done callback may queue the next writes.
    std::vector<Queued> work = std::exchange(queued_, {});
    oldest_.reset();
    ++flushes_;
    std::vector<Status> outcomes(work.size());
    Status cycle = store_.with_context_db([&](store::Db& db) -> Status {
        std::vector<store::AuditEntryWrite> audit;
        for (std::size_t i = 0; i < work.size(); ++i) {
            const std::size_t kept = audit.size();
            Status s = db.exec("BEGIN");
            if (s) s = work[i].write(db, audit);
            if (s) s = db.exec("COMMIT");
            if (!s) {
                if (!db.autocommit()) (void)db.exec("ROLLBACK");
                audit.resize(kept);
            }
            outcomes[i] = std::move(s);
        }
        // The journal is best effort: a failed entry must not undo the documents.
        if (!audit.empty() && db.exec("BEGIN")) {
            if (store::insert_audit_entries(db, audit)) (void)db.exec("COMMIT");
            else (void)db.exec("ROLLBACK");
        }
        return {};
    });
    for (std::size_t i = 0; i < work.size(); ++i) {
        if (work[i].done) work[i].done(cycle ? outcomes[i] : cycle);
    }
    return cycle;
}

}  // namespace tolvaranix::indexing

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

Result<store::Statement*> DocumentBatch::statement(std::string_view sql) {
    if (!flushing_) return fail("Instruction hors d'une écriture du lot");
    auto it = statements_.find(std::string(sql));
    if (it == statements_.end()) {
        auto prepared = flushing_->prepare(sql);
        if (!prepared) return fail(prepared.error());
        it = statements_.emplace(std::string(sql), std::move(*prepared)).first;
    }
    it->second.reset();
    it->second.clear_bindings();
    return &it->second;
}

namespace {

// Runs a cached statement of the flush to its end.
Status run_cached(DocumentBatch& batch, std::string_view sql) {
    auto stmt = batch.statement(sql);
    if (!stmt) return fail(stmt.error());
    auto n = (*stmt)->execute();
    if (!n) return fail(n.error());
    (*stmt)->reset();
    return {};
}

}  // namespace

Status DocumentBatch::flush() {
    if (queued_.empty()) return {};
    // Taken out first: a Done callback may queue the next writes.
    std::vector<Queued> work = std::exchange(queued_, {});
    oldest_.reset();
    ++flushes_;
    std::vector<Status> outcomes(work.size());
    Status cycle = store_.with_context_db([&](store::Db& db) -> Status {
        flushing_ = &db;
        struct EndOfFlush {
            DocumentBatch& batch;
            ~EndOfFlush() {
                batch.statements_.clear();
                batch.flushing_ = nullptr;
            }
        } end_of_flush{*this};
        std::vector<store::AuditEntryWrite> audit;
        for (std::size_t i = 0; i < work.size(); ++i) {
            const std::size_t kept = audit.size();
            Status s = run_cached(*this, "SAVEPOINT tlx_document");
            const bool open = s.has_value();
            if (s) s = work[i].write(db, audit);
            if (s) s = run_cached(*this, "RELEASE tlx_document");
            if (!s) {
                if (open) (void)run_cached(*this, "ROLLBACK TO tlx_document");
                if (open) (void)run_cached(*this, "RELEASE tlx_document");
                audit.resize(kept);
            }
            outcomes[i] = std::move(s);
        }
        statements_.clear();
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

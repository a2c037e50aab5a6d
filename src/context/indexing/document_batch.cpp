#include "context/indexing/document_batch.hpp"

#include <algorithm>
#include <utility>

#include "base/uuid.hpp"

namespace tolvaranix::indexing {

DocumentBatch::DocumentBatch(store::ContextStore& store, BatchLimits limits, SteadyNow now)
    : store_(store), limits_(limits), now_(std::move(now)) {}

DocumentBatch::~DocumentBatch() { (void)flush(); }

std::chrono::steady_clock::time_point DocumentBatch::now() const {
    return now_ ? now_() : std::chrono::steady_clock::now();
}

void DocumentBatch::add(Write write, Done done) {
    if (queued_.empty()) oldest_ = now();
    queued_.push_back({std::move(write), std::move(done), false});
}

void DocumentBatch::add_content(Write write, Done done) {
    if (queued_.empty()) oldest_ = now();
    queued_.push_back({std::move(write), std::move(done), true});
}

bool DocumentBatch::due() const {
    if (queued_.empty()) return false;
    return queued_.size() >= limits_.max_documents || (oldest_ && now() - *oldest_ >= limits_.max_delay);
}

Result<store::Statement*> DocumentBatch::statement(std::string_view sql) {
    if (!flushing_) return fail("Instruction hors d'une écriture du lot");
    return flushing_->cached(sql);
}

Status DocumentBatch::insert_symbols(std::string_view document_id,
                                     const std::vector<store::CodeSymbolWrite>& symbols) {
    for (const store::CodeSymbolWrite& sym : symbols) {
        auto stmt = statement(
            "INSERT INTO code_symbols (id, link_id, document_id, relative_path, name, kind, line_number, signature) "
            "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)");
        if (!stmt) return fail(stmt.error());
        if (auto s = (*stmt)->bind_all(base::new_uuid_v4(), sym.link_id, document_id, sym.relative_path, sym.name,
                                       sym.kind, sym.line_number, sym.signature);
            !s)
            return s;
        auto n = (*stmt)->execute();
        (*stmt)->reset();
        if (!n) return fail(n.error());
    }
    return {};
}

void DocumentBatch::defer_content(const std::string& document_id, const std::vector<store::ChunkWrite>& chunks) {
    if (chunks.empty()) return;
    deferred_.push_back({document_id, &chunks});
    deferred_rows_ += chunks.size();
}

void DocumentBatch::drop_deferred(std::string_view document_id) {
    std::erase_if(deferred_, [&](const Deferred& d) {
        if (d.document_id != document_id) return false;
        deferred_rows_ -= d.chunks->size();
        return true;
    });
}

namespace {

// Runs a cached statement of the flush to its end.
Status run_cached(DocumentBatch& batch, std::string_view sql) {
    auto stmt = batch.statement(sql);
    if (!stmt) return fail(stmt.error());
    auto n = (*stmt)->execute();
    (*stmt)->reset();
    if (!n) return fail(n.error());
    return {};
}

// "INSERT INTO <table> (<columns>) VALUES (?, …), …" for `rows` rows of `width` values.
std::string multi_row_insert(std::string_view head, std::size_t width, std::size_t rows) {
    std::string sql(head);
    sql += " VALUES ";
    for (std::size_t r = 0; r < rows; ++r) {
        sql += r ? ",(" : "(";
        for (std::size_t k = 0; k < width; ++k) sql += k ? ",?" : "?";
        sql += ')';
    }
    return sql;
}

// Chunks and vectors go in by statements of this many rows, whichever
// documents they belong to (each statement ends in one full-text segment),
// the rest by statements of a power of two rows: few shapes to keep prepared.
constexpr std::size_t kRowsPerInsert = 64;

std::size_t rows_of_next_statement(std::size_t left) {
    if (left >= kRowsPerInsert) return kRowsPerInsert;
    std::size_t n = 1;
    while (n * 2 <= left) n *= 2;
    return n;
}

}  // namespace

Status DocumentBatch::insert_deferred(store::Db&) {
    struct Row {
        const std::string* document_id;
        const store::ChunkWrite* chunk;
    };
    std::vector<Row> rows;
    for (const Deferred& d : deferred_) {
        for (const store::ChunkWrite& c : *d.chunks) rows.push_back({&d.document_id, &c});
    }
    Status out;
    for (std::size_t from = 0, n = 0; from < rows.size() && out; from += n) {
        n = rows_of_next_statement(rows.size() - from);
        chunk_ids_.clear();
        for (std::size_t i = 0; i < n; ++i) chunk_ids_.push_back(base::new_uuid_v4());
        auto stmt = statement(multi_row_insert("INSERT INTO chunks (id, document_id, chunk_index, content)", 4, n));
        if (!stmt) {
            out = fail(stmt.error());
            break;
        }
        int k = 0;
        for (std::size_t i = 0; i < n && out; ++i) {
            const Row& r = rows[from + i];
            out = (*stmt)->bind(++k, chunk_ids_[i]);
            if (out) out = (*stmt)->bind(++k, *r.document_id);
            if (out) out = (*stmt)->bind(++k, r.chunk->index);
            if (out) out = (*stmt)->bind(++k, r.chunk->content);
        }
        if (!out) break;
        if (auto done = (*stmt)->execute(); !done) out = fail(done.error());
        (*stmt)->reset();
        if (!out) break;

        std::size_t vectors = 0;
        for (std::size_t i = 0; i < n; ++i) vectors += rows[from + i].chunk->vector ? 1 : 0;
        if (vectors == 0) continue;
        auto vstmt = statement(multi_row_insert("INSERT INTO embeddings (chunk_id, vector)", 2, vectors));
        if (!vstmt) {
            out = fail(vstmt.error());
            break;
        }
        // One blob per row: each stays bound until the statement has run.
        std::vector<std::vector<std::uint8_t>> blobs;
        blobs.reserve(vectors);
        k = 0;
        for (std::size_t i = 0; i < n && out; ++i) {
            const store::ChunkWrite& c = *rows[from + i].chunk;
            if (!c.vector) continue;
            blobs.push_back(store::encode_vector_blob(*c.vector));
            out = (*vstmt)->bind(++k, chunk_ids_[i]);
            if (out) out = (*vstmt)->bind(++k, blobs.back());
        }
        if (!out) break;
        if (auto landed = (*vstmt)->execute(); !landed) out = fail(landed.error());
        (*vstmt)->reset();
    }
    deferred_.clear();
    deferred_rows_ = 0;
    return out;
}

// One write in a savepoint of its own, its chunk rows inserted before the
// savepoint ends: all of it lands, or none.
Status DocumentBatch::run_alone(store::Db& db, Queued& queued, std::vector<store::AuditEntryWrite>& audit) {
    if (disk_full_) return fail(*disk_full_);
    const std::size_t kept = audit.size();
    Status s = run_cached(*this, "SAVEPOINT tlx_document");
    const bool open = s.has_value();
    if (s) s = queued.write(db, audit);
    if (s && !deferred_.empty()) s = insert_deferred(db);
    if (s) s = run_cached(*this, "RELEASE tlx_document");
    if (!s) {
        deferred_.clear();
        deferred_rows_ = 0;
        if (open) (void)run_cached(*this, "ROLLBACK TO tlx_document");
        if (open) (void)run_cached(*this, "RELEASE tlx_document");
        audit.resize(kept);
        if (s.error().is(ErrorKind::disk_full)) disk_full_ = s.error();
    }
    return s;
}

// Consecutive content writes go in groups under one savepoint, closed once
// they deferred a statement's worth of chunk rows: a savepoint ends in a
// full-text segment, and a long one keeps a growing journal of the pages it
// touched. A group in which a write fails is rolled back whole and its writes
// run again one by one.
void DocumentBatch::run_writes(store::Db& db, std::vector<Queued>& work, std::vector<Status>& outcomes,
                               std::vector<store::AuditEntryWrite>& audit) {
    ++passes_;
    std::size_t i = 0;
    while (i < work.size()) {
        if (disk_full_ || !work[i].content || !run_cached(*this, "SAVEPOINT tlx_group")) {
            outcomes[i] = run_alone(db, work[i], audit);
            ++i;
            continue;
        }
        const std::size_t first = i;
        const std::size_t kept = audit.size();
        Status s;
        while (s && i < work.size() && work[i].content && deferred_rows_ < kRowsPerInsert) {
            s = work[i].write(db, audit);
            ++i;
        }
        if (s && !deferred_.empty()) s = insert_deferred(db);
        if (s) s = run_cached(*this, "RELEASE tlx_group");
        if (s) {
            for (std::size_t k = first; k < i; ++k) outcomes[k] = {};
            continue;
        }
        deferred_.clear();
        deferred_rows_ = 0;
        // The library may have ended the whole transaction: nothing runs outside it.
        if (s.error().is(ErrorKind::disk_full)) disk_full_ = s.error();
        (void)run_cached(*this, "ROLLBACK TO tlx_group");
        (void)run_cached(*this, "RELEASE tlx_group");
        audit.resize(kept);
        // What the writes counted in the group is gone with it.
        ++passes_;
        for (std::size_t k = first; k < i; ++k) outcomes[k] = run_alone(db, work[k], audit);
    }
}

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
                batch.deferred_.clear();
                batch.deferred_rows_ = 0;
                batch.flushing_ = nullptr;
            }
        } end_of_flush{*this};
        std::vector<store::AuditEntryWrite> audit;
        disk_full_.reset();
        run_writes(db, work, outcomes, audit);
        // Nothing of the cycle is left to commit: every write of it failed.
        if (disk_full_ && !db.in_transaction()) return fail(*disk_full_);
        // The journal is best effort: a failed entry must not undo the documents.
        if (!disk_full_ && !audit.empty() && db.exec("BEGIN")) {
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

// DocumentBatch: the writes of many documents, committed together.
//
// Indexing works out a document's whole outcome (its chunks and vectors, or
// its failure) before it writes anything, then queues the writes here. A
// flush runs every queued write in one store cycle; a document's writes land
// all together or not at all, and one that fails leaves the others in. Audit
// entries of the writes that landed are added at the end of the same cycle,
// the log pruned once.
//
// Consecutive content writes (add_content) run in groups under one
// savepoint, their chunk rows gathered and inserted for the whole group by a
// statement or two: the full-text table writes out its pending terms at
// every statement that may roll back alone, so rows of one document per
// statement would cost one index segment per document. Should a write of a
// group fail, the group is rolled back whole and its writes run again, each
// in a savepoint of its own. Writes may thus run twice: they must act on the
// database alone (their entries on `audit` are collected afresh), and state
// they keep across writes is valid for one pass (see passes()).
//
// A write that finds the disk full ends the flush's writes there: those
// after it are not run and fail with its error, and when the library ended
// the cycle's transaction with it, so do those before it (they are gone).
//
// During a flush, writes may ask for prepared statements by their SQL text:
// the connection's own, prepared once and kept while it stays open.
//
// The batch is due once it holds max_documents writes or its oldest write
// has waited max_delay, so a sync never keeps finished documents unwritten
// for long. Not thread-safe: one owner (a sync, one ingestion call).
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "context/store/audit_log.hpp"
#include "context/store/chunks.hpp"
#include "context/store/context_store.hpp"

namespace tolvaranix::indexing {

using SteadyNow = std::function<std::chrono::steady_clock::time_point()>;

struct BatchLimits {
    std::size_t max_documents = 256;
    std::chrono::milliseconds max_delay{250};
};

class DocumentBatch {
public:
    // One document's writes on the open cycle; entries pushed onto `audit`
    // are kept only when the write succeeds.
    using Write = std::function<Status(store::Db& db, std::vector<store::AuditEntryWrite>& audit)>;
    // Told how the write ended once the cycle is over (the cycle's own error
    // when the commit failed).
    using Done = std::function<void(const Status&)>;

    DocumentBatch(store::ContextStore& store, BatchLimits limits = {}, SteadyNow now = {});
    DocumentBatch(const DocumentBatch&) = delete;
    DocumentBatch& operator=(const DocumentBatch&) = delete;
    // Flushes what is still queued.
    ~DocumentBatch();

    void add(Write write, Done done = {});
    // A write whose chunk rows go through defer_content and which changes no
    // other document's chunks: many of them share their chunks' statements.
    void add_content(Write write, Done done = {});
    bool due() const;
    std::size_t pending() const { return queued_.size(); }
    // How many flushes ran a cycle so far.
    std::size_t flushes() const { return flushes_; }
    std::chrono::steady_clock::time_point now() const;
    const BatchLimits& limits() const { return limits_; }

    // Only inside a write during a flush: the statement of `sql`, reset with
    // its bindings cleared. It stays valid until the flush ends.
    Result<store::Statement*> statement(std::string_view sql);
    // Only inside a content write: the document's chunks (and their vectors)
    // are inserted before the write's document is committed, at the latest
    // when its savepoint ends. `chunks` must live as long as the write.
    void defer_content(const std::string& document_id, const std::vector<store::ChunkWrite>& chunks);
    // Only inside a write during a flush: stores the document's code symbols
    // under new UUID v4 ids, in order; the first failure's text.
    Status insert_symbols(std::string_view document_id, const std::vector<store::CodeSymbolWrite>& symbols);
    // Only inside a write: chunks deferred for the document and not yet
    // inserted are dropped (its content is being replaced).
    void drop_deferred(std::string_view document_id);
    // How many passes over queued writes ran so far (a flush runs one, or two
    // when a write failed in the first): state kept per pass starts afresh.
    std::size_t passes() const { return passes_; }

    // Runs every queued write in one cycle; the cycle's error, if any.
    Status flush();
    Status flush_if_due() { return due() ? flush() : Status{}; }

private:
    struct Queued {
        Write write;
        Done done;
        bool content = false;
    };
    struct Deferred {
        std::string document_id;
        const std::vector<store::ChunkWrite>* chunks;
    };

    void run_writes(store::Db& db, std::vector<Queued>& work, std::vector<Status>& outcomes,
                    std::vector<store::AuditEntryWrite>& audit);
    Status run_alone(store::Db& db, Queued& queued, std::vector<store::AuditEntryWrite>& audit);
    Status insert_deferred(store::Db& db);

    store::ContextStore& store_;
    BatchLimits limits_;
    SteadyNow now_;
    std::vector<Queued> queued_;
    std::optional<std::chrono::steady_clock::time_point> oldest_;
    std::size_t flushes_ = 0;
    std::size_t passes_ = 0;
    store::Db* flushing_ = nullptr;
    std::vector<Deferred> deferred_;
    std::size_t deferred_rows_ = 0;
    std::vector<std::string> chunk_ids_;
    std::optional<Error> disk_full_;  // during a flush: the write that found the disk full
};

}  // namespace tolvaranix::indexing

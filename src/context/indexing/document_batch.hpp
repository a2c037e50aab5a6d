// DocumentBatch: the writes of many documents, committed together.
//
// Indexing works out a document's whole outcome (its chunks and vectors, or
// its failure) before it writes anything, then queues the writes here. A
// flush runs every queued write in one store cycle, each inside a savepoint
// of its own: a document's writes land all together or not at all, and one
// that fails leaves the others in. Audit entries of the writes that landed
// are added at the end of the same cycle, the log pruned once.
//
// During a flush, writes may ask for prepared statements by their SQL text:
// each is prepared once per flush and reused by every write after it, the
// cost that dominates small documents. They are finalised before the cycle
// ends (the store's connection is not the writes' to keep).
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
#include <unordered_map>
#include <vector>

#include "base/result.hpp"
#include "context/store/audit_log.hpp"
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
    bool due() const;
    std::size_t pending() const { return queued_.size(); }
    // How many flushes ran a cycle so far.
    std::size_t flushes() const { return flushes_; }
    std::chrono::steady_clock::time_point now() const;
    const BatchLimits& limits() const { return limits_; }

    // Only inside a write during a flush: the statement of `sql`, reset with
    // its bindings cleared. It stays valid until the flush ends.
    Result<store::Statement*> statement(std::string_view sql);

    // Runs every queued write in one cycle; the cycle's error, if any.
    Status flush();
    Status flush_if_due() { return due() ? flush() : Status{}; }

private:
    struct Queued {
        Write write;
        Done done;
    };

    store::ContextStore& store_;
    BatchLimits limits_;
    SteadyNow now_;
    std::vector<Queued> queued_;
    std::optional<std::chrono::steady_clock::time_point> oldest_;
    std::size_t flushes_ = 0;
    store::Db* flushing_ = nullptr;
    std::unordered_map<std::string, store::Statement> statements_;
};

}  // namespace tolvaranix::indexing

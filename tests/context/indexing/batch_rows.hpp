// Chunk, vector and symbol rows written the way indexing writes them: one
// content write of a DocumentBatch, flushed at once.
#pragma once

#include <string>
#include <vector>

#include "base/result.hpp"
#include "context/indexing/document_batch.hpp"
#include "context/store/row_reads.hpp"

namespace tolvaranix::indexing::testing {

// The rows added beside what the document holds.
inline Status write_rows(store::ContextStore& store, const std::string& document_id,
                         const std::vector<store::ChunkWrite>& chunks,
                         const std::vector<store::CodeSymbolWrite>& symbols = {}) {
    DocumentBatch batch(store);
    Status outcome;
    batch.add_content(
        [&](store::Db&, std::vector<store::AuditEntryWrite>&) -> Status {
            batch.defer_content(document_id, chunks);
            return batch.insert_symbols(document_id, symbols);
        },
        [&](const Status& s) { outcome = s; });
    if (auto s = batch.flush(); !s) return s;
    return outcome;
}

// The document's chunks, vectors and symbols replaced by these, as a
// re-indexed document's are: its earlier rows deleted in the same write, so
// the write lands whole or leaves them as they were.
inline Status replace_rows(store::ContextStore& store, const std::string& document_id,
                           const std::vector<store::ChunkWrite>& chunks,
                           const std::vector<store::CodeSymbolWrite>& symbols = {}) {
    DocumentBatch batch(store);
    Status outcome;
    batch.add_content(
        [&](store::Db& db, std::vector<store::AuditEntryWrite>&) -> Status {
            batch.drop_deferred(document_id);
            for (std::string_view sql : {
                     "DELETE FROM embeddings WHERE chunk_id IN (SELECT id FROM chunks WHERE document_id = ?1)",
                     "DELETE FROM code_symbols WHERE document_id = ?1",
                     "DELETE FROM chunks WHERE document_id = ?1",
                 }) {
                if (auto s = store::detail::exec_bound(db, sql, document_id); !s) return s;
            }
            batch.defer_content(document_id, chunks);
            return batch.insert_symbols(document_id, symbols);
        },
        [&](const Status& s) { outcome = s; });
    if (auto s = batch.flush(); !s) return s;
    return outcome;
}

}  // namespace tolvaranix::indexing::testing

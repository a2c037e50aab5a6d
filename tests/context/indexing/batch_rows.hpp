// Chunk, vector and symbol rows written the way indexing writes them: one
// content write of a DocumentBatch, flushed at once.
#pragma once

#include <string>
#include <vector>

#include "base/result.hpp"
#include "context/indexing/document_batch.hpp"

namespace tolvaranix::indexing::testing {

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

}  // namespace tolvaranix::indexing::testing

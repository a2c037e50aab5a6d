// The knowledge-base summary the heartbeat carries, read in one read cycle
// with counting queries (a base of 100 000 linked documents is counted, not
// listed). A read cycle writes nothing.
//
// Thread-safety: the store's.
#pragma once

#include <vector>

#include "base/result.hpp"
#include "context/store/context_store.hpp"
#include "records/context_records.hpp"

namespace tolvaranix::store {

// Newest base first, as load_knowledge_bases lists them: the document count,
// the count of documents whose source type is "linked", and "syncing" when
// a link of the base is syncing, else "error" when one failed, else "ready".
Result<std::vector<records::KnowledgeBaseSummary>> summarize_bases_for_heartbeat(ContextStore& store);

}  // namespace tolvaranix::store

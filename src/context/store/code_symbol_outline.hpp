// The code outline of one document, replaced as a whole.
//
// One store cycle runs the delete and then one insert per symbol, each
// statement committing on its own: a failed delete leaves the old outline, a
// failed insert keeps the rows inserted before it, and the cycle seals once
// instead of once per symbol. Thread-safety is the store's.
#pragma once

#include <cstddef>
#include <span>
#include <string_view>

#include "base/result.hpp"
#include "context/store/chunks.hpp"
#include "context/store/context_store.hpp"

namespace tolvaranix::store {

// Deletes the document's symbols, then stores `symbols` in order under new
// UUID v4 ids; answers how many were stored, or the first failure's text.
Result<std::size_t> replace_document_code_symbols(ContextStore& store, std::string_view document_id,
                                                  std::span<const CodeSymbolWrite> symbols);

}  // namespace tolvaranix::store

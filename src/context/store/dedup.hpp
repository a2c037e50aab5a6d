// Content deduplication inside one knowledge base: files with the same bytes
// are indexed once; the others are duplicates that name the canonical
// document carrying the chunks.
//
// A canonical candidate is a 'ready' row of the same base with that hash and
// no canonical of its own. Calls taking a ContextStore run in one cycle of
// it; thread-safety is the store's.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "context/store/context_store.hpp"

namespace tolvaranix::store {

// SHA-256 of the bytes as 64 lower-case hex digits.
std::string compute_content_hash(std::string_view bytes);

// Records the hash of a freshly indexed document and clears its canonical,
// on the caller's open cycle.
Status set_document_content_hash(Db& db, std::string_view document_id, std::string_view content_hash);

// A canonical candidate other than `exclude_id`; none on no row or any failure.
std::optional<std::string> find_canonical_document(ContextStore& store, std::string_view knowledge_base_id,
                                                   std::string_view content_hash,
                                                   const std::optional<std::string>& exclude_id);

std::optional<std::string> find_canonical_document(Db& db, std::string_view knowledge_base_id,
                                                   std::string_view content_hash,
                                                   const std::optional<std::string>& exclude_id);

// Makes the document a 'ready' duplicate of `canonical_document_id`; its own
// content (and the duplicates it carried) go first. On the caller's open cycle.
Status mark_document_ready(Db& db, std::string_view document_id, std::string_view content_hash,
                           std::string_view canonical_document_id);

// Refusal for a document named as its own canonical.
inline constexpr const char* self_duplicate_error = "Un document ne peut pas être le double de lui-même";

}  // namespace tolvaranix::store

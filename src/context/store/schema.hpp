// The schema of context.db and the step that brings any earlier file to it.
//
// init_context_schema runs every creation and upgrade statement; each is a
// no-op on a current database, so it is safe to run on every image the store
// loads. Nothing is ever dropped or renamed, except that full-text triggers of
// the earlier form (which found rows by scanning the whole full-text table)
// are replaced by ones keyed on the chunk's rowid, with the full-text rows
// re-keyed to match, in one transaction. Table kb_generations holds one
// random generation per knowledge base, replaced by triggers whenever the
// base's documents, chunks or embeddings change (the vector matrices in
// memory check it).
//
// All functions act on the connection they are given and are not thread-safe.
#pragma once

#include <string_view>

#include "base/result.hpp"
#include "context/store/sqlite.hpp"

namespace tolvaranix::store {

// Extension list given to links that have none.
inline constexpr std::string_view default_link_extensions_json = R"(["txt","md","pdf","docx","png","jpg","jpeg"])";

Status init_context_schema(Db& db);

// Adds the extension-list column and fills it where missing. Never fails.
void migrate_link_allowed_extensions(Db& db);

// The full-text table and the three triggers that keep it in step with chunks.
Status ensure_chunks_fts(Db& db);

// Fills an empty full-text table from the chunks of ready documents.
Status backfill_chunks_fts(Db& db);

}  // namespace tolvaranix::store

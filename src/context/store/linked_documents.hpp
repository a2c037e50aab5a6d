// Linked documents: one row of documents per file found through a context
// link, kept in step with the disk by the sync.
//
// A row that goes back to 'indexing' or becomes a duplicate first loses its
// own chunks, vectors and symbols (and releases the documents that duplicate
// it), so retrieval never serves the text of a file's earlier content.
// Removing stale documents releases the rows that duplicated them (they stay,
// 'pending', with no canonical), so those files are indexed again.
//
// Calls taking a ContextStore run in one cycle of it; thread-safety is the
// store's.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "context/store/context_store.hpp"
#include "context/store/documents.hpp"
#include "lib/settings_parts.hpp"

namespace tolvaranix::store {

// Where a linked file stands on disk when it is ingested.
struct LinkedFile {
    std::string knowledge_base_id;
    std::string link_id;
    std::filesystem::path file_path;
    std::string relative_path;
    std::int64_t mtime = 0;
    std::uint64_t size = 0;
};

// Whether an upsert counts the base's documents before inserting a row. A
// caller writing many rows in one cycle counts once and tracks the rest.
enum class LimitCheck { count, done_by_caller };

// On the caller's open cycle: inserts the row as 'indexing', or resets the
// existing row of the same link and relative path to 'indexing' with no hash
// and no canonical; the duplicate form stores it as a 'ready' duplicate of
// `canonical_document_id`. The per-base limit applies to new rows only; a new
// row takes `new_id` when it is not empty (a caller that names the document
// before writing it). Returns the document id.
Result<std::string> upsert_linked_document(Db& db, const LinkedFile& file, const lib::ContextLimitsSettings& limits,
                                           std::string_view new_id = {}, LimitCheck check = LimitCheck::count);
Result<std::string> upsert_linked_duplicate_document(Db& db, const LinkedFile& file, std::string_view content_hash,
                                                     std::string_view canonical_document_id,
                                                     const lib::ContextLimitsSettings& limits,
                                                     std::string_view new_id = {});

// How many documents the base holds, of any kind.
Result<std::uint32_t> count_base_documents(Db& db, std::string_view knowledge_base_id);

// The id of the link's document at this relative path, if any.
std::optional<std::string> find_link_document(Db& db, std::string_view link_id, std::string_view relative_path);

// The file's stamp as the sync last saw it, so that an unchanged file costs
// only its metadata at the next sync, on the caller's open cycle. An id
// without a row changes nothing.
Status record_document_stamp(Db& db, std::string_view document_id, std::int64_t mtime, std::uint64_t size);

// Deletes the link's document at this relative path (content, duplicates
// released, row), with one "delete" audit entry each; none is no error.
Status delete_link_document_by_path(Db& db, std::string_view link_id, std::string_view relative_path);

// Every document of the link, in no set order.
Result<std::vector<StoredDocument>> list_link_documents(ContextStore& store, std::string_view link_id);

// Removes the link's documents whose relative path (NULL as "") is not in
// `keep`; returns their ids in removal order.
Result<std::vector<std::string>> remove_stale_linked_documents(ContextStore& store, std::string_view link_id,
                                                               const std::vector<std::string>& keep);

// Modification time in whole seconds since 1970 (fraction dropped).
Result<std::uint64_t> read_file_stamp(const std::filesystem::path& path);

// The file name stored for a linked file: the path's last component when it
// is valid UTF-8, else the relative path.
std::string linked_file_name(const std::filesystem::path& file_path, std::string_view relative_path);

}  // namespace tolvaranix::store

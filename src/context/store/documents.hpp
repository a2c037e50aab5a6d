// Documents of a knowledge base: the listing with live chunk counts, uploads
// under the per-base limit, the full stored row, status updates, and the
// removal of a document and of its indexed content.
//
// A duplicate (canonical_document_id set) owns no chunks, vectors or symbols;
// its canonical document carries them. Clearing a canonical document's
// content first hands a copy of it to its first duplicate, which becomes the
// canonical of the others: a duplicate never points at content that is gone,
// and stays searchable under its own name.
//
// Calls taking a ContextStore run in one cycle of it; those taking a Db act on
// the caller's open connection. Thread-safety is the store's.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "context/store/context_store.hpp"
#include "lib/settings_parts.hpp"
#include "records/context_records.hpp"

namespace tolvaranix::store {

// The full stored row; no JSON form.
struct StoredDocument {
    std::string id;
    std::string knowledge_base_id;
    std::string filename;
    std::string filepath;
    std::string source_type;
    std::optional<std::string> link_id;
    std::optional<std::string> relative_path;
    std::optional<std::int64_t> source_mtime;
    std::optional<std::uint64_t> source_size;
    std::optional<std::string> content_hash;
    std::optional<std::string> canonical_document_id;
    std::string status;

    bool operator==(const StoredDocument&) const = default;
};

inline constexpr std::string_view STORED_DOCUMENT_COLUMNS =
    "id, knowledge_base_id, filename, filepath, source_type, link_id, relative_path, source_mtime, source_size, "
    "content_hash, canonical_document_id, status";

// Lower-cased name ends with ".png", ".jpg" or ".jpeg".
bool is_image_file_name(std::string_view filename);

// A row whose columns are STORED_DOCUMENT_COLUMNS.
Result<StoredDocument> read_stored_document_row(const Statement& row);

// By file name in byte order; a duplicate shows its canonical's chunk count.
Result<std::vector<records::ContextDocument>> list_documents(ContextStore& store, std::string_view knowledge_base_id);

// "Limite de {} documents par base atteinte", of kind refused.
Error document_limit_reached(const lib::ContextLimitsSettings& limits);

// Refused with document_limit_reached once the base holds maxDocsPerBase
// documents of any kind. Returns the new id.
Result<std::string> insert_uploaded_document(ContextStore& store, std::string_view knowledge_base_id,
                                             std::string_view filename, const std::filesystem::path& filepath,
                                             const lib::ContextLimitsSettings& limits);

// "Query returned no rows" for an unknown id.
Result<StoredDocument> get_document(ContextStore& store, std::string_view document_id);

// The stored file's path of a document.
Status set_document_filepath(ContextStore& store, std::string_view document_id, const std::filesystem::path& filepath);

Status set_document_status(ContextStore& store, std::string_view document_id, std::string_view status,
                           const std::optional<std::string>& error_message);

Status reset_document_content(ContextStore& store, std::string_view document_id);

// Releases the documents that duplicate this one, before its content goes:
// the first of them gets a copy of its chunks and vectors (it is 'ready', a
// document of its own, with its hash and stamp) and the others become its
// duplicates. When this one holds no chunks, they are all left 'pending' with
// no canonical, hash or file stamp, so the next sync of their link indexes
// them. One audit entry ("index", reason "duplicate_released") per released
// row.
Status release_duplicates(Db& db, std::string_view document_id);

// Deletes the document's embeddings, code symbols and chunks after releasing
// its duplicates; does nothing for a duplicate. No other row is deleted.
Status delete_document_content(Db& db, std::string_view document_id);

// Deletes the document and its content; its duplicates are released. The
// file of an uploaded document is removed once the cycle has sealed, and
// only when it lies inside its base's folder below `data_dir`.
Status delete_document(ContextStore& store, const std::filesystem::path& data_dir, std::string_view document_id);

}  // namespace tolvaranix::store

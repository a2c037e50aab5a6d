// Storing and indexing one uploaded file: the decoded bytes of a relay
// upload become a file in its base's folder and a document of the base.
//
// An uploaded file keeps the final component of the name it was sent with.
// Nothing is written for a file over the size limit, for a base id that is
// not one plain path component, for a file name whose final component is
// unsafe, or for a base id that names no base. Each upload gets a stored file of its own: when the name is taken in
// the folder, "-2", "-3"... go before its extension, so two uploads of the
// same name never share (or delete) each other's file; the document keeps the
// name as sent. A dead upload of the same name (its indexing failed or waits)
// is replaced instead: its row and file go before the new row is made, so it
// never counts against the base's limit. The bytes reach their file's name only once they are all
// written and synced, and after the document row; a file whose row cannot be
// inserted is removed again.
//
// The store and the indexer come in through UploadServices, so this module
// stays below them. Thread-safety: the services'; several uploads may run at
// once (the stored name is claimed with an exclusive create).
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace tolvaranix::ingest {

inline constexpr std::uint64_t upload_mib = 1024 * 1024;

struct UploadLimits {
    std::uint32_t max_file_mb = 10;
};

struct UploadServices {
    // Whether a base of that id exists.
    std::function<Result<bool>(std::string_view base_id)> base_exists;
    // The folder of the base's files.
    std::function<std::filesystem::path(std::string_view base_id)> base_dir;
    // The new row ("indexing", source type "upload"); its id.
    std::function<Result<std::string>(std::string_view base_id, std::string_view file_name,
                                      const std::filesystem::path& stored_path)>
        insert_document;
    // The row's file path, when the name it was given was taken meanwhile.
    std::function<Status(std::string_view document_id, const std::filesystem::path& stored_path)> set_document_path;
    // Takes the row away again when its file cannot be placed; takes a dead
    // upload's row and file away before the upload that replaces it.
    std::function<void(std::string_view document_id)> delete_document;
    // An upload of this name in the base whose indexing failed or waits: a
    // new upload of the name replaces it (row and file), never adds a "-2"
    // beside it. May be empty.
    std::function<Result<std::optional<std::string>>(std::string_view base_id, std::string_view file_name)>
        find_dead_upload;
    // Extracts, chunks, embeds; the document id or the indexer's text.
    std::function<Result<std::string>(std::string_view document_id, std::string_view file_name,
                                      std::string_view bytes)>
        index_document;
};

// The name an upload's bytes are written under in the base's folder before
// the file takes its own name; what a crash leaves under such a name is a
// part of a file, removed at the next start.
inline constexpr std::string_view kPartialUploadPrefix = ".upload-";
inline constexpr std::string_view kPartialUploadSuffix = ".part";
bool is_partial_upload_name(std::string_view name);

// "Fichier trop volumineux (max {} Mo)" past max_file_mb MiB; a length equal
// to the limit is taken.
Status check_upload_size(std::uint64_t length, const UploadLimits& limits);

// A single plain path component: not "", "." or "..", without "/", "\", ":"
// or a NUL byte (what a base id must be).
bool is_upload_name(std::string_view name);

// What a file name sent with an upload is stored as: its final component
// (after the last "/" or "\"), which is refused ("") when what remains is
// "", "." or "..", or holds a NUL or another control byte.
std::string_view stored_upload_name(std::string_view file_name);

// The longest stored name, in bytes: a file name has 255 at most, and the
// "-100000" that the last free name may take before the extension must fit.
inline constexpr std::size_t kMaxUploadNameBytes = 255 - 7;
// "Nom de fichier trop long : {n} octets (248 au plus)" for a longer name.
Status check_upload_name_length(std::string_view stored_name);

// The new document's id, or the error text of the step that failed.
Result<std::string> ingest_uploaded_file(std::string_view base_id, std::string_view file_name, std::string_view bytes,
                                         const UploadLimits& limits, const UploadServices& services);

}  // namespace tolvaranix::ingest

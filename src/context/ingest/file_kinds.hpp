// File kinds by name: which files the indexer reads, as what, and whether a
// link's extension list admits them. Also the shared code and text lists.
//
// Pure functions; only is_indexable_file() (and extension_allowed() with "*")
// asks the file system whether a path names a regular file.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"

namespace tolvaranix::ingest {

// `lower` is a name already lower-cased. The name extension is what follows
// the last "." (the whole name when there is none).
bool has_code_extension(std::string_view lower);
// True when `lower` ends with "." and an entry of the text list.
bool has_text_extension(std::string_view lower);
// Any case: ".png", ".jpg", ".jpeg".
bool is_image_file(std::string_view name);
// The path's extension (after the last "." of its final component, none for
// ".gitignore" or ".."), lower-cased, is in the code list.
bool is_code_file(std::string_view path);

// The path names an existing regular file (links followed) of a readable kind.
bool is_indexable_file(std::string_view path);
// The name alone is of a readable kind (the file may be gone).
bool is_indexable_name(std::string_view path);
// "*" admits every indexable file; otherwise an entry equal (ignoring case)
// to the path's extension, "" for files without one.
bool extension_allowed(std::string_view path, const std::vector<std::string>& allowed);

// True for the errors that only say this file cannot be indexed (their kind,
// whatever their words), which a sync passes over instead of counting as
// failures. A file past the size limit is a case of its own (too_large).
bool is_skippable_ingest_error(const Error& error);

}  // namespace tolvaranix::ingest

// Knowledge-base archives: a base's stored files written to one ZIP file
// ("meta.json", then "files/<name>" per stored file), and such a file read
// back as a new base named "Import".
//
// Export writes with minizip so every entry header is exactly ours (Deflate,
// 0644 on Unix, version 4.5, one timestamp, UTF-8 flag for non-ASCII names),
// with the ZIP64 end records once there are 65 535 entries or more.
// Import reads with libarchive (seekable ZIP only; stored, deflate, bzip2,
// LZMA, xz and zstd, CRC checked). Folder entries, names that would leave the
// base folder and flagged UTF-8 names that are not UTF-8 are skipped; names
// without the ZIP UTF-8 flag are read as UTF-8 when their bytes are, as code
// page 437 otherwise (Info-ZIP on Linux and others write UTF-8 without the
// flag). Each entry is capped at the
// settings' file size and the whole import at maxDocsPerBase × maxFileMb and
// the free disk space; what the directory tells is checked before the base is
// made. Entries that land on one file give one document; past the document
// limit nothing more is written. A failed import takes its new base, rows
// and files away; a failed export leaves what it wrote. Each store call runs
// its own cycle; the functions hold no connection of their own.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "context/store/context_store.hpp"
#include "lib/settings_parts.hpp"
#include "records/context_records.hpp"

namespace tolvaranix::archives {

Status export_knowledge_base_archive(store::ContextStore& store, const std::filesystem::path& data_dir,
                                     std::string_view base_id, const std::filesystem::path& dest_path);

Result<records::KnowledgeBase> import_knowledge_base_archive(store::ContextStore& store,
                                                             const std::filesystem::path& data_dir,
                                                             const std::filesystem::path& archive_path,
                                                             const lib::ContextLimitsSettings& limits);

// Gives a finished archive of `entries` entries the ZIP64 end record and
// locator when the count does not fit the classic end record (0xFFFF or
// more) and the writer left them out; anything else is left as it is.
Status complete_zip64_end(const std::filesystem::path& zip, std::uint64_t entries);

// The name below "files/" (every leading "files/" removed), or none when the
// entry is not a stored file or its name would leave the base folder.
std::optional<std::string> archive_member_name(std::string_view entry_name);

}  // namespace tolvaranix::archives

// Knowledge-base archives: a base's stored files written to one ZIP file
// ("meta.json", then "files/<name>" per stored file), and such a file read
// back as a new base named "Import".
//
// Export writes with minizip so every entry header is exactly ours (Deflate,
// 0644 on Unix, version 4.5, one timestamp, UTF-8 flag for non-ASCII names).
// Import reads with libarchive (seekable ZIP only; stored, deflate, bzip2,
// LZMA, xz and zstd, CRC checked), refuses names that would leave the base
// folder, caps each entry at the settings' file size and streams it to disk.
// Neither undoes what it wrote when it fails midway. Each store call runs its
// own cycle; the functions hold no connection of their own.
#pragma once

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

// The name below "files/" (every leading "files/" removed), or none when the
// entry is not a stored file or its name would leave the base folder.
std::optional<std::string> archive_member_name(std::string_view entry_name);

}  // namespace tolvaranix::archives

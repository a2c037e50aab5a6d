// Knowledge bases: the rows of knowledge_bases with their live document
// counts, the per-base limit, removal with the base's stored files, the
// per-base system instruction, and the folder that holds a base's files.
//
// Every call that reaches context.db runs in one store cycle of `store`;
// thread-safety is the store's. The data folder is passed in by the caller
// (the one its ContextStore was configured with), so nothing here reads the
// settings on its own.
#pragma once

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

// Newest first, each with the number of its documents.
Result<std::vector<records::KnowledgeBase>> load_knowledge_bases(ContextStore& store);

// Refused with "Limite de {} bases atteinte" once maxBases bases exist, and,
// before the store is opened, for a name or description past its length
// bound (base/text_bound.hpp).
Result<records::KnowledgeBase> insert_knowledge_base(ContextStore& store, std::string_view name,
                                                     std::string_view description,
                                                     const lib::ContextLimitsSettings& limits);

// Deletes the row (the schema cascades to documents, chunks, links, symbols
// and project memberships). Only after that cycle has sealed are the files of
// its uploaded documents deleted, and only those inside the base's folder.
Status remove_knowledge_base(ContextStore& store, const std::filesystem::path& data_dir, std::string_view base_id);

// "Base de contexte introuvable" for an id that names no base.
Status update_kb_system_instruction(ContextStore& store, std::string_view base_id, std::string_view instruction);

// The non-blank instructions of the given bases, trimmed, in the ids' order.
Result<std::vector<std::string>> get_kb_system_instruction(ContextStore& store, const std::vector<std::string>& ids);

// True for a single plain path component: not "", "." or "..", and without
// "/", "\" or ":".
bool is_plain_path_component(std::string_view name);

// data_dir/context/<base id>, or none for an id that is not a plain component.
std::optional<std::filesystem::path> knowledge_base_dir(const std::filesystem::path& data_dir,
                                                        std::string_view base_id);

// True when `file` resolves (symlinks included) to a path strictly below
// `dir`, compared by whole components.
bool is_inside_dir(const std::filesystem::path& dir, const std::filesystem::path& file);

}  // namespace tolvaranix::store

// Projects: named workspaces in context.db (name, description, system
// instruction, linked knowledge bases), at most 50. The active project's id
// lives in the host settings, not in the database.
//
// Every operation runs in cycles of the given store; thread-safety is the
// store's and the settings store's.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/result.hpp"
#include "context/store/context_store.hpp"
#include "records/context_records.hpp"

namespace tolvaranix::projects {

inline constexpr std::uint32_t max_projects = 50;

Result<records::Project> get_project(store::ContextStore& store, const std::string& project_id,
                                     const std::optional<std::string>& active_id);
// Most recently updated first.
Result<std::vector<records::Project>> list_project_records(store::ContextStore& store,
                                                           const std::optional<std::string>& active_id);
// A name or description past its length bound (base/text_bound.hpp) is
// refused, as by update_project_fields, before the store is opened.
Result<records::Project> insert_project(store::ContextStore& store, const std::string& name,
                                        const std::string& description,
                                        const std::vector<std::string>& knowledge_base_ids);

struct ProjectChanges {
    std::optional<std::string> name;
    std::optional<std::string> description;
    std::optional<std::string> system_instruction;
    std::optional<std::vector<std::string>> knowledge_base_ids;
};

Result<records::Project> update_project_fields(store::ContextStore& store, const std::string& project_id,
                                               const ProjectChanges& changes,
                                               const std::optional<std::string>& active_id);
// On the caller's connection: drops the project's links, then links each
// base in order, failing at the first one that does not exist.
Status replace_project_knowledge_bases(store::Db& db, const std::string& project_id,
                                       const std::vector<std::string>& knowledge_base_ids);
Status remove_project(store::ContextStore& store, const std::string& project_id);
// Marks the project active in the settings; returns it and its base ids.
Result<std::pair<records::Project, std::vector<std::string>>> set_active_project(store::ContextStore& store,
                                                                                 const std::string& project_id);
Result<std::vector<std::string>> get_project_knowledge_base_ids(store::ContextStore& store,
                                                                const std::string& project_id);

}  // namespace tolvaranix::projects

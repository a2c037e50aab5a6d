// Context links: the files, folders, drives and repositories a knowledge base
// draws from, read with live document and symbol counts, their allowed
// extension lists, sync stamps, and removal with every document they brought.
//
// The extension column holds a compact JSON array of strings; a value that
// cannot be used reads as the default list of the moment (the settings' list,
// else the built-in one), which is never written back.
//
// Calls taking a ContextStore run in their own cycles of it; thread-safety is
// the store's.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <span>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "context/store/context_store.hpp"
#include "records/context_records.hpp"

namespace tolvaranix::store {

// "Query returned no rows" for an unknown id.
Result<records::ContextLink> get_context_link(ContextStore& store, std::string_view link_id);
// In path order (bytes).
Result<std::vector<records::ContextLink>> list_knowledge_base_links(ContextStore& store,
                                                                    std::string_view knowledge_base_id);
Result<std::vector<records::ContextLink>> list_all_context_links(ContextStore& store);

// The list goes through normalize_extensions first (none: the default list).
Result<records::ContextLink> insert_context_link(ContextStore& store, std::string_view knowledge_base_id,
                                                 std::string_view link_type, std::string_view path, bool recursive,
                                                 const std::optional<std::vector<std::string>>& allowed_extensions);

Status update_context_link_enabled(ContextStore& store, std::string_view link_id, bool enabled);
Status record_link_sync_result(ContextStore& store, std::string_view link_id, std::string_view status,
                               const std::optional<std::string>& error);
// Which folder a link's path named when a sync last took its files: the
// device and inode of the path (links followed). None before a first such
// sync; an unknown id reads as none.
struct LinkRootStamp {
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    bool operator==(const LinkRootStamp&) const = default;
};
Result<std::optional<LinkRootStamp>> read_link_root_stamp(ContextStore& store, std::string_view link_id);
Status record_link_root_stamp(ContextStore& store, std::string_view link_id, const LinkRootStamp& stamp);

// "Lien introuvable" for an unknown id; answers the link as it now reads.
Result<records::ContextLink> update_link_allowed_extensions(ContextStore& store, std::string_view link_id,
                                                            const std::vector<std::string>& allowed_extensions);
// Enabled "repo" links of the bases, in one cycle: base after base, each
// base's in no set order.
Result<std::vector<std::string>> list_enabled_repo_links(ContextStore& store,
                                                         std::span<const std::string> knowledge_base_ids);

// What locating a link's folder takes, without the counts and lists of a
// whole ContextLink.
struct LinkPlace {
    std::string link_type;
    std::string path;
    bool enabled = false;
};
// The links of several bases in one cycle: base after base, each base's in
// the order of list_knowledge_base_links.
Result<std::vector<LinkPlace>> list_knowledge_base_link_places(ContextStore& store,
                                                               std::span<const std::string> knowledge_base_ids);

// Removes the link's documents with their content, then the link; documents
// elsewhere that duplicated them are released, not removed. No file on disk
// is touched.
Status delete_context_link(ContextStore& store, std::string_view link_id);

// One row of the link query.
Result<records::ContextLink> read_context_link_row(const Statement& row);
// Never fails: anything unusable gives the default list.
std::vector<std::string> parse_allowed_extensions(const std::optional<std::string>& text);
// Compact JSON array of strings.
std::string write_allowed_extensions(const std::vector<std::string>& extensions);

}  // namespace tolvaranix::store

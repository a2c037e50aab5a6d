// The sandbox of linked sources: the roots an agent tool or a patch may
// reach (the paths of every enabled context link, of every knowledge base),
// and the one resolver that turns a path written by a model or a web client
// into a path on disk inside one of them.
//
// Containment is decided on canonical paths (symbolic links followed) and by
// whole path components, so "..", links leading out and a sibling that only
// shares a prefix ("data2" beside "data") all stay outside. A root that does
// not exist on disk is compared in its written form, where nothing holding a
// ".." component is ever admitted.
//
// No state of its own: safe from any thread. Each call reads the file system
// (and the links, when it has to compute the roots) as they are at that moment.
#pragma once

#include <filesystem>
#include <span>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "context/store/context_store.hpp"

namespace tolvaranix::agent {

inline constexpr std::string_view no_linked_source_error =
    "Aucune source liée — liez un dossier ou un dépôt Git d'abord.";

// The paths of the enabled links in the store's order (ascending path); a
// listing failure gives no roots, without a word.
std::vector<std::filesystem::path> load_sandbox_roots(store::ContextStore& store);

// The first root, in order, that contains `candidate` (taken as written, not
// trimmed; a relative one is joined below each root) gives the result: the
// canonical path when it exists, else the joined one. Errors:
// no_linked_source_error for no roots, "Chemin hors périmètre autorisé : {}"
// with the candidate as received when no root contains it.
Result<std::filesystem::path> resolve_in_roots(std::string_view candidate,
                                               std::span<const std::filesystem::path> roots);

// As resolve_in_roots; an empty `roots` means none were given, and the roots
// are then read from the store.
Result<std::filesystem::path> resolve_sandbox_path(store::ContextStore& store,
                                                   std::string_view candidate,
                                                   std::span<const std::filesystem::path> roots);

}  // namespace tolvaranix::agent

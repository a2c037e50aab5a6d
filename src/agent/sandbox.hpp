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
// What is resolved is then held, never reopened by its name: every folder
// from "/" down to the entry is opened without following a link, and checked
// against the folders the indexing never enters (the host's data, ~/.ssh,
// ~/.gnupg, kernel file systems), so a folder swapped for a link between the
// check and the use gives an error, not another file. Reads and rewrites go
// through the held folder.
//
// No state of its own: safe from any thread. Each call reads the file system
// (and the links, when it has to compute the roots) as they are at that moment.
#pragma once

#include <sys/stat.h>

#include <expected>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "base/unique_fd.hpp"
#include "context/store/context_store.hpp"
#include "context/sync/scan_exclusions.hpp"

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

// The folders no tool, patch, edit or attachment enters: the indexing's own
// set for the data folder in the settings.
sync::ScanExclusions sandbox_exclusions();

// An entry of a linked source reached without following any link.
struct HeldEntry {
    std::filesystem::path path;  // as the resolver gives it
    std::string candidate;       // as received, for the outside text
    base::UniqueFd folder;       // the folder that holds it (O_PATH)
    std::string name;            // its name in `folder`; "." for "/" itself
    struct stat st {};           // its own metadata, links not followed
};

enum class HoldError {
    outside,  // outside every root, excluded, or a link where the path had none
    missing,  // nothing there (errno text in the message)
    failed,   // the system refused (its text in the message)
};
struct HoldFailure {
    HoldError kind;
    std::string message;
};

// resolve_in_roots, then the entry held. The outside text is the resolver's.
std::expected<HeldEntry, HoldFailure> hold_in_roots(std::string_view candidate,
                                                    std::span<const std::filesystem::path> roots,
                                                    const sync::ScanExclusions& exclusions);
// As hold_in_roots with the roots of resolve_sandbox_path.
std::expected<HeldEntry, HoldFailure> hold_sandbox_path(store::ContextStore& store,
                                                        std::string_view candidate,
                                                        std::span<const std::filesystem::path> roots,
                                                        const sync::ScanExclusions& exclusions);

// Opens the held entry as a regular file (O_NONBLOCK: a FIFO put in its place
// never blocks) or as a folder; the opened object is checked again. A wrong
// kind fails with HoldError::missing.
std::expected<base::UniqueFd, HoldFailure> open_held_file(const HeldEntry& entry, int flags,
                                                          const sync::ScanExclusions& exclusions);
std::expected<base::UniqueFd, HoldFailure> open_held_folder(const HeldEntry& entry,
                                                            const sync::ScanExclusions& exclusions);

}  // namespace tolvaranix::agent

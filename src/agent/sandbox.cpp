/*
 * Turns a written path into an open descriptor in three stages: resolve it against the roots, hold
 * the entry by walking folder descriptors down from "/", then open it through the folder that was
 * kept. Each later stage checks the disk again instead of relying on the answer before it, because
 * names can change in between. The exclusions are tested on the metadata of the folders passed, of
 * the entry and of the object finally opened. A HeldEntry owns its folder descriptor, so it must
 * stay alive until the open is done.
 */
#include "agent/sandbox.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <cstring>
#include <optional>

#include "base/errno_text.hpp"
#include "context/store/links.hpp"
#include "lib/settings_store.hpp"
#include "records/tools.hpp"

namespace tolvaranix::agent {
namespace fs = std::filesystem;
namespace {

// None means "could not be resolved": a missing entry, but also a link loop or a folder that may
// not be searched. The error_code overload keeps these from throwing.
std::optional<fs::path> canonical_or_none(const fs::path& p) {
    std::error_code ec;
    fs::path c = fs::canonical(p, ec);
    if (ec) return std::nullopt;
    return c;
}

// The components that take part in a comparison: the empty one a trailing
// separator leaves is dropped.
std::vector<fs::path> components(const fs::path& p) {
    // Iterating "/data/" gives "/", "data" and "". With that last one kept, the root would not be
    // a prefix of "/data/a.txt", whose third component is "a.txt".
    std::vector<fs::path> out;
    for (const auto& c : p) {
        if (!c.empty()) out.push_back(c);
    }
    return out;
}

// Compares whole components, so a name such as "a..b" is not taken for a climb.
bool has_parent_component(const std::vector<fs::path>& parts) {
    for (const auto& c : parts) {
        if (c == "..") return true;
    }
    return false;
}

// Equal lists match too, so a root counts as inside itself. The comparison is byte for byte, hence
// case-sensitive.
bool starts_with_components(const std::vector<fs::path>& whole,
                            const std::vector<fs::path>& prefix) {
    if (prefix.size() > whole.size()) return false;
    for (std::size_t i = 0; i < prefix.size(); ++i) {
        if (whole[i].native() != prefix[i].native()) return false;
    }
    return true;
}

std::string outside_text(std::string_view candidate) {
    return fmt::format("Chemin hors périmètre autorisé : {}", candidate);
}

HoldFailure os_failure(HoldError kind, int err) { return {kind, base::errno_text(err)}; }

}  // namespace

std::vector<fs::path> load_sandbox_roots(store::ContextStore& store) {
    // A store failure ends as a refusal: resolve_in_roots answers an empty list with
    // no_linked_source_error.
    auto links = store::list_all_context_links(store);
    if (!links) return {};
    return records::collect_enabled_link_roots(std::move(*links));
}

Result<fs::path> resolve_in_roots(std::string_view candidate, std::span<const fs::path> roots) {
    if (roots.empty()) return fail(std::string(no_linked_source_error));
    // The system would read the path only up to the NUL.
    if (candidate.find('\0') != std::string_view::npos) return fail("Chemin invalide : caractère nul interdit.");
    const fs::path written{std::string(candidate)};
    for (const auto& root : roots) {
        const fs::path joined = written.is_absolute() ? written : root / written;
        const auto canonical_root = canonical_or_none(root);
        // With roots /p and /q, "a.txt" present only in /q has no canonical form under /p, so that
        // turn admits nothing and /q gives the result. Present in both, /p wins. A missing file
        // below an existing root is therefore refused, not returned as a path to create.
        const auto canonical_candidate = canonical_or_none(joined);
        if (canonical_root && canonical_candidate) {
            if (starts_with_components(components(*canonical_candidate),
                                       components(*canonical_root))) {
                return *canonical_candidate;
            }
        } else if (!canonical_root && !canonical_candidate) {
            // Nothing on disk to resolve against: a written ".." could climb
            // anywhere once the folders appear, so it is never admitted.
            const auto joined_parts = components(joined);
            const auto root_parts = components(root);
            if (!has_parent_component(joined_parts) && !has_parent_component(root_parts) &&
                starts_with_components(joined_parts, root_parts)) {
                // For an absent root "/mnt/usb", "a.txt" comes back as "/mnt/usb/a.txt". hold_path
                // then fails with HoldError::missing unless the folders have appeared meanwhile.
                return joined;
            }
        }
        // A canonical path is never compared with a written one.
    }
    return fail(outside_text(candidate));
}

Result<fs::path> resolve_sandbox_path(store::ContextStore& store, std::string_view candidate,
                                      std::span<const fs::path> roots) {
    if (!roots.empty()) return resolve_in_roots(candidate, roots);
    const auto loaded = load_sandbox_roots(store);
    return resolve_in_roots(candidate, loaded);
}

sync::ScanExclusions sandbox_exclusions() {
    return sync::ScanExclusions::for_host(lib::resolve_data_dir());
}

namespace {

// Without AT_SYMLINK_NOFOLLOW the metadata would be the target's and no link would ever show. A
// failed lookup counts as "not a link".
bool is_link_at(int folder, const char* name) {
    struct stat st {};
    return ::fstatat(folder, name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode);
}

// Walks the absolute path from "/" one component at a time: no link is
// followed and every folder passed is checked against the exclusions.
std::expected<HeldEntry, HoldFailure> hold_path(const fs::path& path, std::string_view candidate,
                                                const sync::ScanExclusions& exclusions) {
    // The message carries the path as received, not the canonical one it led to.
    const HoldFailure outside{HoldError::outside, outside_text(candidate)};
    // Canonical paths are absolute, so a relative one can only come from a relative root that is
    // not on disk.
    if (!path.is_absolute()) return std::unexpected(os_failure(HoldError::missing, ENOENT));
    std::vector<std::string> parts;
    for (const auto& c : path.relative_path()) {
        if (c.empty() || c == ".") continue;
        // A resolved path never holds "..": one here was written as such.
        if (c == "..") return std::unexpected(outside);
        parts.push_back(c.native());
    }
    // O_PATH is enough for openat and fstat, and needs no read permission on the folders passed.
    base::UniqueFd folder(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (folder.get() < 0) return std::unexpected(os_failure(HoldError::failed, errno));
    struct stat st {};
    if (::fstat(folder.get(), &st) != 0) return std::unexpected(os_failure(HoldError::failed, errno));
    if (exclusions.excludes(st)) return std::unexpected(outside);
    // "/" has no parent to hold it, so it is its own folder, under the name ".".
    if (parts.empty()) return HeldEntry{path, std::string(candidate), std::move(folder), ".", st};

    // Stops before the last component: for "/data/a/b.txt" it opens "data" and "a", and "b.txt" is
    // only looked up below, never opened here.
    for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
        base::UniqueFd next(
            ::openat(folder.get(), parts[i].c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (next.get() < 0) {
            // Saved first, because is_link_at makes a system call that may overwrite errno. That
            // call is needed since ENOTDIR alone does not tell a link from a plain file in the
            // middle of the path.
            const int err = errno;
            // A link where the resolved path had a folder: it was swapped since.
            if ((err == ENOTDIR || err == ELOOP) && is_link_at(folder.get(), parts[i].c_str()))
                return std::unexpected(outside);
            const bool gone = err == ENOENT || err == ENOTDIR;
            return std::unexpected(os_failure(gone ? HoldError::missing : HoldError::failed, err));
        }
        if (::fstat(next.get(), &st) != 0) return std::unexpected(os_failure(HoldError::failed, errno));
        if (exclusions.excludes(st)) return std::unexpected(outside);
        folder = std::move(next);
    }
    const std::string& name = parts.back();
    if (::fstatat(folder.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        const int err = errno;
        return std::unexpected(os_failure(err == ENOENT ? HoldError::missing : HoldError::failed, err));
    }
    // The resolved path had its links followed, so a link as last component is refused like one on
    // the way.
    if (S_ISLNK(st.st_mode) || exclusions.excludes(st)) return std::unexpected(outside);
    return HeldEntry{path, std::string(candidate), std::move(folder), name, st};
}

// The object opened is the one checked: it may differ from what was held.
std::expected<base::UniqueFd, HoldFailure> checked_open(const HeldEntry& entry, int flags,
                                                        const sync::ScanExclusions& exclusions,
                                                        bool want_folder) {
    // The name is looked up again in the held folder, which is why the checks below use the new
    // descriptor and not entry.st.
    base::UniqueFd fd(::openat(entry.folder.get(), entry.name.c_str(), flags | O_NOFOLLOW | O_CLOEXEC));
    if (fd.get() < 0) {
        const int err = errno;
        if (err == ELOOP) return std::unexpected(HoldFailure{HoldError::outside, outside_text(entry.candidate)});
        const bool gone = err == ENOENT || err == ENOTDIR;
        return std::unexpected(os_failure(gone ? HoldError::missing : HoldError::failed, err));
    }
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return std::unexpected(os_failure(HoldError::failed, errno));
    if (exclusions.excludes(st))
        return std::unexpected(HoldFailure{HoldError::outside, outside_text(entry.candidate)});
    // Any kind other than a regular file, a FIFO included, is reported with the EISDIR text.
    if (want_folder ? !S_ISDIR(st.st_mode) : !S_ISREG(st.st_mode))
        return std::unexpected(os_failure(HoldError::missing, want_folder ? ENOTDIR : EISDIR));
    return fd;
}

}  // namespace

std::expected<HeldEntry, HoldFailure> hold_in_roots(std::string_view candidate, std::span<const fs::path> roots,
                                                    const sync::ScanExclusions& exclusions) {
    auto resolved = resolve_in_roots(candidate, roots);
    // Every resolver error becomes outside, including no roots and a NUL in the path; the message
    // tells them apart.
    if (!resolved) return std::unexpected(HoldFailure{HoldError::outside, std::move(resolved.error())});
    return hold_path(*resolved, candidate, exclusions);
}

std::expected<HeldEntry, HoldFailure> hold_sandbox_path(store::ContextStore& store, std::string_view candidate,
                                                        std::span<const fs::path> roots,
                                                        const sync::ScanExclusions& exclusions) {
    if (!roots.empty()) return hold_in_roots(candidate, roots, exclusions);
    const auto loaded = load_sandbox_roots(store);
    return hold_in_roots(candidate, loaded, exclusions);
}

// The flags should give the access mode only: O_TRUNC would take effect in openat, before the
// opened object is checked.
std::expected<base::UniqueFd, HoldFailure> open_held_file(const HeldEntry& entry, int flags,
                                                          const sync::ScanExclusions& exclusions) {
    // Devices and FIFOs are never opened at all when they were there at the check.
    if (!S_ISREG(entry.st.st_mode)) return std::unexpected(os_failure(HoldError::missing, EISDIR));
    return checked_open(entry, flags | O_NONBLOCK | O_NOCTTY, exclusions, false);
}

std::expected<base::UniqueFd, HoldFailure> open_held_folder(const HeldEntry& entry,
                                                            const sync::ScanExclusions& exclusions) {
    if (!S_ISDIR(entry.st.st_mode)) return std::unexpected(os_failure(HoldError::missing, ENOTDIR));
    // Opened with O_RDONLY, unlike the O_PATH folders of the walk, so that the result can be
    // listed.
    return checked_open(entry, O_RDONLY | O_DIRECTORY, exclusions, true);
}

}  // namespace tolvaranix::agent

/*
 * Turns one link to a file, folder, drive or repository into a list of files, each with a relative
 * path, a stamp and a size, and judges whether a changed path could alter that list. A file link
 * is checked on its own; the other types go through one depth-first walk, whose shared state holds
 * the files kept, the folders already listed and the entries it could not read. The change test
 * applies the walk's folder-name and extension rules to a single path without listing any folder.
 * What counts as an indexable or code file comes from callbacks, so callers can replace those
 * decisions.
 */
#include "context/sync/collect_files.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <memory>
#include <set>
#include <string_view>

#include <fmt/format.h>

#include "base/errno_text.hpp"
#include "base/unicode.hpp"
#include "context/ingest/file_kinds.hpp"
#include "context/store/linked_documents.hpp"
#include "lib/data_dir.hpp"

namespace tolvaranix::sync {

namespace fs = std::filesystem;

namespace {

// System, recovery and tool folders of the usual desktop layouts, lower-cased:
// no walk enters a sub-folder of these names.
constexpr std::array<std::string_view, 23> ignored_names = {
    ".git",          "boot",          "windows",     "appdata",
    "drivers",       "programdata",   "windows.old", "$recycle.bin",
    "node_modules",  "$windows.~bt",  "program files", "program files (x86)",
    "recovery",      "perflogs",      "msocache",    "packages",
    "system volume information", "efi", "amd",       "intel",
    "nvidia",        "config.msi",    "winsxs",
};

constexpr std::uint64_t mebibyte = 1024 * 1024;

// Closes the folder on each way out of a scan, early returns included.
struct DirClose {
    void operator()(DIR* d) const { closedir(d); }
};

// Whether a link of this type and extension list takes the file.
bool admits_file(const fs::path& path, std::string_view link_type, const std::vector<std::string>& allowed,
                 bool any_indexable, const FileKinds& kinds) {
    // With "*" the link type and the rest of the list no longer matter.
    if (any_indexable) return kinds.is_indexable_file(path);
    // For a repository, code files come in addition to the extension list, so an extension missing
    // from the list does not keep them out.
    if (link_type == "repo" && kinds.is_code_file(path)) return true;
    return kinds.extension_allowed(path, allowed);
}

bool takes_everything(const std::vector<std::string>& allowed) {
    return std::find(allowed.begin(), allowed.end(), "*") != allowed.end();
}

// One walk of a folder, drive or repository link.
struct Walk {
    std::string_view link_type;
    // Held by reference, like the limits, kinds and exclusions below: the link and the other
    // arguments must outlive the walk.
    const std::vector<std::string>& allowed;
    bool any_indexable = false;  // "*" in allowed
    bool recursive = false;
    const ScanLimits& limits;
    const FileKinds& kinds;
    const ScanExclusions& exclusions;
    std::vector<records::ScannedFile> files;
    std::uint32_t counter = 0;
    // Folders opened so far, by identity rather than path. A symlink back to a parent is therefore
    // not entered again, and a folder reachable by two paths is listed under the first one met.
    std::set<FolderId> listed;
    UnreadableEntries unreadable;
    // Relative paths given so far, kept once a name was not UTF-8: two such
    // names may read the same once their bad bytes are U+FFFD.
    std::set<std::string> lossy_paths;
    bool saw_lossy_name = false;

    bool full() const { return counter >= limits.max_scan_files; }

    bool admits(const fs::path& path) const { return admits_file(path, link_type, allowed, any_indexable, kinds); }

    // Whether a folder may be entered: not excluded, not listed before.
    bool may_enter(const struct stat& st, const fs::path& path, bool via_link) const {
        // The path is tested only for entries that are symlinks themselves; others are judged by
        // their metadata alone.
        if (exclusions.excludes(st) || (via_link && exclusions.excludes_path(path))) return false;
        return !listed.contains(folder_id(st));
    }

    // One entry that cannot be read never fails the link: it is passed over
    // and counted, and the first one is named.
    void skip_unreadable(const fs::path& path) {
        ++unreadable.count;
        if (!unreadable.first) unreadable.first = lib::path_text(path);
    }

    // A replacement must return a handle that closedir and dirfd accept, and set errno on failure,
    // since the error for the link's own folder is worded from it.
    DIR* open_folder(const fs::path& folder) const {
        return kinds.open_folder ? kinds.open_folder(folder) : ::opendir(folder.c_str());
    }

    Status scan(const fs::path& folder, const std::string& relative_prefix, std::uint32_t depth, FolderId id);
};

bool is_ignored_folder(std::string_view name) {
    const std::string lower = base::to_lower_full(lib::path_text(fs::path(std::string(name))));
    return std::find(ignored_names.begin(), ignored_names.end(), lower) != ignored_names.end();
}

// The folder entry's own type saves a system call; file systems that report DT_UNKNOWN need the
// extra stat. If that stat fails, the entry counts as no link.
bool is_symlink(int dir_fd, const dirent& entry) {
    if (entry.d_type != DT_UNKNOWN) return entry.d_type == DT_LNK;
    struct stat st {};
    return ::fstatat(dir_fd, entry.d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode);
}

// Lists one folder and recurses into its sub-folders. With max_scan_depth 2, the root (0), a (1)
// and a/b (2) are listed, but a/b/c is not. Each level keeps its folder open while the deeper ones
// run, so the depth limit also bounds the open descriptors. Reaching a limit is a success with the
// files gathered so far.
Status Walk::scan(const fs::path& folder, const std::string& relative_prefix, std::uint32_t depth, FolderId id) {
    if (depth > limits.max_scan_depth || full()) return {};
    std::unique_ptr<DIR, DirClose> dir(open_folder(folder));
    if (!dir) {
        // The link's own folder is the link: that one failing fails it.
        if (depth == 0) {
            // Copied at once, since building the message may change errno.
            const int err = errno;
            return fail(fmt::format("Dossier illisible : {} ({})", lib::path_text(folder), base::errno_text(err)));
        }
        skip_unreadable(folder);
        return {};
    }
    // Marked only once opened: a folder that failed to open may still be tried by another path.
    listed.insert(id);
    const int dir_fd = ::dirfd(dir.get());

    for (;;) {
        if (full()) return {};
        // readdir returns null both at the end and on an error; only an errno cleared beforehand
        // tells them apart.
        errno = 0;
        const dirent* entry = ::readdir(dir.get());
        if (!entry) {
            // Files already taken from this folder stay in the result.
            if (errno != 0) skip_unreadable(folder);
            return {};
        }
        const std::string_view name = entry->d_name;
        if (name == "." || name == "..") continue;
        const fs::path entry_path = folder / name;

        // Metadata following links: a link to a folder is a folder; a path
        // whose metadata cannot be read (a dangling link) is passed over.
        struct stat st {};
        if (::fstatat(dir_fd, entry->d_name, &st, 0) != 0) {
            skip_unreadable(entry_path);
            continue;
        }
        const bool via_link = is_symlink(dir_fd, *entry);
        const std::string name_text = lib::path_text(fs::path(std::string(name)));

        if (S_ISDIR(st.st_mode)) {
            if (is_ignored_folder(name) || !recursive) continue;
            if (!may_enter(st, entry_path, via_link)) continue;
            // The prefix is empty or ends in a slash: "a/" and "b" give "a/b/", under which c.txt
            // becomes "a/b/c.txt".
            if (auto s = scan(entry_path, relative_prefix + name_text + "/", depth + 1, folder_id(st)); !s) return s;
            continue;
        }

        if (!admits(entry_path)) continue;
        // A file of exactly the limit passes: with 10, 10485760 bytes are kept and one more is
        // not. The product is taken in 64 bits so that a large limit cannot wrap. Files too large
        // are not counted as unreadable.
        if (static_cast<std::uint64_t>(st.st_size) > std::uint64_t{limits.max_file_mb} * mebibyte) continue;
        if (exclusions.excludes(st) || (via_link && exclusions.excludes_path(entry_path))) continue;
        auto stamp = store::read_file_stamp(entry_path);
        if (!stamp) {
            skip_unreadable(entry_path);
            continue;
        }
        std::string relative = relative_prefix + name_text;
        // Tests the raw name, because name_text has already had its bad bytes replaced.
        if (!base::is_valid_utf8(name)) saw_lossy_name = true;
        if (saw_lossy_name) {
            // The paths kept before the first such name are entered once, here. They matter too: a
            // valid name may itself contain U+FFFD and read like a repaired one.
            if (lossy_paths.empty())
                for (const auto& f : files) lossy_paths.insert(f.relative_path);
            // The later of two files that read the same is left out: a link
            // holds one document per relative path.
            if (!lossy_paths.insert(relative).second) continue;
        }
        files.push_back({entry_path, std::move(relative), static_cast<std::int64_t>(*stamp),
                         static_cast<std::uint64_t>(st.st_size)});
        // Counts kept files only, so skipped entries use up none of max_scan_files.
        ++counter;
    }
}

// A path that is no regular file, or whose extension is not allowed, gives an empty list rather
// than an error; a failed stamp or stat fails the link. The scan limits, file size included, do
// not apply here.
Result<std::vector<records::ScannedFile>> collect_file_link(const records::ContextLink& link, const fs::path& path,
                                                            const FileKinds& kinds) {
    std::error_code ec;
    if (!fs::is_regular_file(path, ec)) return std::vector<records::ScannedFile>{};
    if (!kinds.extension_allowed(path, link.allowed_extensions)) return std::vector<records::ScannedFile>{};
    auto stamp = store::read_file_stamp(path);
    if (!stamp) return fail(stamp.error());
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
        const int err = errno;
        return fail(fmt::format("Fichier illisible : {} ({})", lib::path_text(path), base::errno_text(err)));
    }
    const std::string name = path.filename().native();
    std::string relative = name.empty() ? std::string("file") : lib::path_text(fs::path(name));
    return std::vector<records::ScannedFile>{
        {path, std::move(relative), static_cast<std::int64_t>(*stamp), static_cast<std::uint64_t>(st.st_size)}};
}

}  // namespace

FileKinds FileKinds::for_host() {
    FileKinds kinds;
    kinds.is_indexable_file = [](const fs::path& p) { return ingest::is_indexable_file(p.native()); };
    kinds.is_code_file = [](const fs::path& p) { return ingest::is_code_file(p.native()); };
    kinds.extension_allowed = [](const fs::path& p, std::span<const std::string> allowed) {
        return ingest::extension_allowed(p.native(), std::vector<std::string>(allowed.begin(), allowed.end()));
    };
    kinds.is_indexable_name = [](const fs::path& p) { return ingest::is_indexable_name(p.native()); };
    return kinds;
}

// Answers from the path and at most its current metadata, leaning towards true where the path
// alone cannot settle it.
bool change_reaches_link(const records::ContextLink& link, const fs::path& path, bool folder, const FileKinds& kinds) {
    // Purely textual, so it also works for paths that are gone: /data/notes/a/b.txt under
    // /data/notes gives a/b.txt.
    const fs::path relative = path.lexically_normal().lexically_relative(fs::path(link.path).lexically_normal());
    // A walk follows links, so a path outside the link's folder may still be one it lists.
    if (relative.empty() || *relative.begin() == "..") return true;
    std::vector<fs::path> parts(relative.begin(), relative.end());
    std::erase_if(parts, [](const fs::path& p) { return p.empty() || p == "."; });
    if (parts.empty()) return true;
    // The last part is left out, since an ignored name only matters for a folder; it is tested
    // below once the path is known to be one.
    for (std::size_t i = 0; i + 1 < parts.size(); ++i)
        if (is_ignored_folder(parts[i].native())) return false;
    std::error_code ec;
    // The caller's flag is needed for a removed folder, which the disk can no longer identify.
    const bool is_folder = folder || fs::is_directory(path, ec);
    // A walk of a link that is not recursive lists the files of its folder alone.
    if (!link.recursive && (parts.size() > 1 || is_folder)) return false;
    if (is_folder) return !is_ignored_folder(parts.back().native());
    // symlink_status does not follow links, so a dangling link still counts as present.
    if (!fs::exists(fs::symlink_status(path, ec))) {
        // A file gone: whether it was one of the link's, by its name.
        if (!takes_everything(link.allowed_extensions)) {
            return (link.link_type == "repo" && kinds.is_code_file(path)) ||
                   kinds.extension_allowed(path, link.allowed_extensions);
        }
        // Without a name test the change is assumed to matter.
        return !kinds.is_indexable_name || kinds.is_indexable_name(path);
    }
    return admits_file(path, link.link_type, link.allowed_extensions, takes_everything(link.allowed_extensions), kinds);
}

// Checks that the path exists, then its type, then the exclusions, before any listing.
// `unreadable` is written only after a successful walk: a file link or a failure leaves it
// untouched.
Result<std::vector<records::ScannedFile>> collect_link_files(const records::ContextLink& link,
                                                             const ScanLimits& limits, const FileKinds& kinds,
                                                             const ScanExclusions& exclusions,
                                                             UnreadableEntries* unreadable) {
    const fs::path root(link.path);
    struct stat st {};
    if (::stat(root.c_str(), &st) != 0) return fail(fmt::format("Chemin introuvable : {}", link.path));
    const std::string_view type = link.link_type;
    const bool walked = type == "folder" || type == "drive" || type == "repo";
    if (!walked && type != "file") return fail(fmt::format("Type de lien inconnu : {}", link.link_type));
    if (exclusions.excludes_path(root)) return fail(fmt::format("Chemin exclu de l'indexation : {}", link.path));
    if (!walked) return collect_file_link(link, root, kinds);

    // The values follow the member order of Walk, so a member added or moved there must be matched
    // here.
    Walk walk{type, link.allowed_extensions, false, link.recursive, limits, kinds, exclusions, {}, 0, {}, {}, {}, false};
    walk.any_indexable = takes_everything(link.allowed_extensions);
    if (auto s = walk.scan(root, "", 0, folder_id(st)); !s) return fail(s.error());
    if (unreadable) *unreadable = std::move(walk.unreadable);
    // A member of a local is not moved implicitly; without std::move the whole list would be
    // copied.
    return std::move(walk.files);
}

}  // namespace tolvaranix::sync

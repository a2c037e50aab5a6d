// The candidate files of a linked source, before it is synced.
//
// A file link gives its one file; a folder, drive or repository link is
// walked depth first, in the order the file system lists each folder (no
// sorting). The walk never enters a folder named like a system or tool
// folder (".git", "node_modules", "windows", … compared lower-cased, whole
// name; the link's own folder is always listed), lists no folder deeper than
// maxScanDepth (the link's folder is level 0), stops once maxScanFiles files
// are admitted, leaves out files larger than maxFileMb MiB, and admits only
// what the link's extension list accepts ("*": every indexable file; a
// repository also takes every source-code file).
//
// Links and bind mounts are followed, but a folder already listed (same
// device and inode) is not listed again, so a loop ends; and nothing the
// ScanExclusions name is ever entered or listed, whatever link leads there.
//
// Only metadata is read, on the caller's thread; nothing is written. Only a
// link's own folder that cannot be listed fails the collection (with the
// system's text); an entry below it that cannot be read (a sub-folder that
// cannot be listed, a dangling link, a file whose stamp cannot be read) is
// passed over and counted. Names that are not UTF-8 are collected: their
// path stays as the bytes, their relative path gets U+FFFD. Safe from any
// thread.
#pragma once

#include <dirent.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/result.hpp"
#include "context/sync/scan_exclusions.hpp"
#include "records/context_records.hpp"
#include "records/job_records.hpp"

namespace tolvaranix::sync {

struct ScanLimits {
    std::uint32_t max_scan_files = 500;
    std::uint32_t max_scan_depth = 8;
    std::uint32_t max_file_mb = 10;
};

// The indexer's answers about a file, by name (and, for is_indexable_file,
// whether the path names a regular file). The first three are required.
struct FileKinds {
    std::function<bool(const std::filesystem::path&)> is_indexable_file;
    std::function<bool(const std::filesystem::path&)> is_code_file;
    std::function<bool(const std::filesystem::path&, std::span<const std::string>)> extension_allowed;
    // Opens a folder for listing, errno set on failure; empty: opendir().
    std::function<DIR*(const std::filesystem::path&)> open_folder;
    // is_indexable_file by name alone, for a file that may be gone; empty:
    // every name may be.
    std::function<bool(const std::filesystem::path&)> is_indexable_name;

    // The indexer's own answers.
    static FileKinds for_host();
};

// Whether a change at `path` (a folder when `folder`; it may be gone) below
// the folder of a folder, drive or repository link may change what a walk of
// the link collects: not within a folder no walk enters, not a file of a kind
// the link does not take. Paths outside the link's folder may.
bool change_reaches_link(const records::ContextLink& link, const std::filesystem::path& path, bool folder,
                         const FileKinds& kinds);

// Entries of a walk passed over because they could not be read.
struct UnreadableEntries {
    std::uint32_t count = 0;
    std::optional<std::string> first;  // the first one's full path, as text
};

// The link's candidate files in walk order. relative_path is the path below
// the link's folder, components joined with "/" (names that are not UTF-8
// get U+FFFD); for a file link, the file's name (U+FFFD likewise; "file"
// when it has none). `unreadable`, when given, receives what was passed over. Errors: "Chemin introuvable : {path}" when the link's
// path cannot be read, "Type de lien inconnu : {type}", "Chemin exclu de
// l'indexation : {path}" for a link inside an excluded folder, else the
// system's text.
Result<std::vector<records::ScannedFile>> collect_link_files(const records::ContextLink& link,
                                                             const ScanLimits& limits, const FileKinds& kinds,
                                                             const ScanExclusions& exclusions,
                                                             UnreadableEntries* unreadable = nullptr);

}  // namespace tolvaranix::sync

// File reading and crash-safe writing.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace tolvaranix::base {

// Whether something is at `path`; a status that cannot be read counts as absent.
bool file_exists(const std::filesystem::path& path);

// Whole file as bytes.
Result<std::string> read_file(const std::filesystem::path& path);

// Writes `data` to a fresh temp file beside `path`, syncs it, renames it over
// `path`, then syncs the folder. Either the old or the new content survives a
// crash; the temp file never stays behind when this fails. Once the rename is
// done this succeeds: a folder that cannot be synced is a warning on stderr.
Status write_file_atomic(const std::filesystem::path& path, std::string_view data,
                         std::filesystem::perms mode = std::filesystem::perms::owner_read |
                                                       std::filesystem::perms::owner_write);

namespace detail {
// write_file_atomic with its sync call given, so tests can make a sync fail.
using SyncFd = int (*)(int fd);
Status write_file_atomic(const std::filesystem::path& path, std::string_view data, std::filesystem::perms mode,
                         SyncFd sync);
}  // namespace detail

}  // namespace tolvaranix::base

// Small file and text helpers shared by the file tools and the patches: a
// bounded whole-file read, the line splitting both use, and paths as UTF-8
// text for results.
//
// Pure functions over their arguments and the file system; safe from any
// thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"

namespace tolvaranix::agent {

// Files are loaded whole: anything larger is refused instead of read.
inline constexpr std::uint64_t max_text_file_bytes = 64ull * 1024 * 1024;

// The whole content of the regular file open at `fd`, read to its end, when
// it is at most max_text_file_bytes of valid UTF-8; a French error text
// otherwise. `shown` names it in errors.
Result<std::string> read_text_fd(int fd, const std::filesystem::path& shown);

// Replaces the whole content of the existing file `name` of the open folder
// `folder`; the file's own write permission is checked first, as an in-place
// write would. A file with one name goes through a temp file in that folder
// (synced, then renamed over it there) that takes on its owner and group
// where the host may, its extended attributes (ACLs among them) and its
// permission bits. A file with several hard links is written in place
// instead, so every name keeps reading the same text; room for the new text
// is taken first, and a failed write puts the old text back. Before writing,
// temp files of ours that a host which died left in that folder are removed.
// Answers what could not be kept of the file besides its text, as one French
// line also printed on stderr ("" when everything was kept). Errors:
// "Écriture impossible : …" (kind disk_full when the disk or quota is full).
Result<std::string> replace_text_file_at(int folder, const std::string& name, const std::filesystem::path& shown,
                                         std::string_view text);

// Whether `name` is one of the temp files replace_text_file_at makes:
// ".NAME.tmp-" and 16 lower-case hex digits.
bool is_rewrite_temp_name(std::string_view name);

// guards: the read, check and rewrite of a linked file by any editor of the
// process (patches, inline edits), so two rewrites of one file never mix.
std::mutex& file_rewrite_mutex();

// A line ends at each "\n", removed with one "\r" right before it; text after
// the last "\n" is a last line only when it is not empty. Views into `text`.
std::vector<std::string_view> split_lines(std::string_view text);

// A name between double quotes with git's C-style escapes ("\303\251",
// "\t", "\"") undone; any other text unchanged.
std::string unquote_git_name(std::string_view name);

// The path as UTF-8, each invalid byte replaced by U+FFFD.
std::string path_text(const std::filesystem::path& path);

}  // namespace tolvaranix::agent

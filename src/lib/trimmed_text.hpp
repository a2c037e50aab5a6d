// Reader for optional text files that matter only when they hold something,
// such as a linked folder's rules file.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace tolvaranix::lib {

// The file's text with White_Space trimmed from both ends. Nothing when the
// file is missing, unreadable, a folder, not valid UTF-8, or blank. Never fails.
std::optional<std::string> read_trimmed_file(const std::filesystem::path& path);

}  // namespace tolvaranix::lib

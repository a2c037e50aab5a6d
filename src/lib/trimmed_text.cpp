#include "lib/trimmed_text.hpp"

#include "base/fs.hpp"
#include "base/unicode.hpp"

namespace tolvaranix::lib {

std::optional<std::string> read_trimmed_file(const std::filesystem::path& path) {
    // Only regular files (links followed) are opened: a pipe or a device
    // under that name would stall the reader.
    std::error_code ec;
    if (!std::filesystem::is_regular_file(path, ec)) return std::nullopt;
    auto bytes = base::read_file(path);
    // A missing rules file is the usual case, not worth a word.
    if (!bytes || !base::is_valid_utf8(*bytes)) return std::nullopt;
    const std::string_view trimmed = base::trim_ws(*bytes);
    if (trimmed.empty()) return std::nullopt;
    return std::string(trimmed);
}

}  // namespace tolvaranix::lib

// Version texts as the update check reads them: the manifest's "version" and
// the running program's own. Pure functions, safe from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tolvaranix::updater {

// Trims white space at both ends, then drops every leading lower-case "v"
// ("vv1.2" gives "1.2"; an upper-case "V" stays).
std::string_view strip_version_prefix(std::string_view text);

// The numbers of the "."-separated pieces that are decimal unsigned 32-bit
// values (digits, one optional leading "+"); every other piece is skipped, so
// "1.0.0-rc.2" gives 1, 0, 2.
std::vector<std::uint32_t> parse_version_numbers(std::string_view text);

// Whether `candidate` is newer than `current`: both stripped and turned into
// numbers, compared place by place, a missing place counting as 0.
bool is_newer_version(std::string_view candidate, std::string_view current);

}  // namespace tolvaranix::updater

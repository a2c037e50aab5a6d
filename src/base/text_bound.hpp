// The length bounds of the names and texts that the page or a relay peer
// can store: base, project and thread names or titles, and descriptions.
//
// Lengths are counted in characters (Unicode scalars; a byte that is not
// UTF-8 counts as one), so a French name has the same room as an English
// one. The checks are made by the store functions that write these texts,
// before anything is stored, so every caller meets the same bound.
//
// Thread-safety: pure functions.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace tolvaranix::base {

inline constexpr std::size_t kMaxNameChars = 200;
inline constexpr std::size_t kMaxDescriptionChars = 2000;

// Whether `text` holds at most `max` characters; never counts past the bound.
bool fits_chars(std::string_view text, std::size_t max) noexcept;

// A `too_large` error past the bound: "Nom trop long (max 200 caractères)",
// "Titre trop long (max 200 caractères)", "Description trop longue (max 2000
// caractères)".
Status check_name_length(std::string_view name);
Status check_title_length(std::string_view title);
Status check_description_length(std::string_view description);

// What a list sent out carries of a name stored before the bound: its first
// kMaxNameChars characters.
std::string bounded_name(std::string_view name);

}  // namespace tolvaranix::base

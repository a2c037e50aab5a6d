#include "base/text_bound.hpp"

#include <fmt/format.h>

#include "base/unicode.hpp"

namespace tolvaranix::base {
namespace {

Status check_char_bound(std::string_view text, std::size_t max, std::string_view too_long) {
    if (fits_chars(text, max)) return {};
    return fail(ErrorKind::too_large, fmt::format("{} (max {} caractères)", too_long, max));
}

}  // namespace

bool fits_chars(std::string_view text, std::size_t max) noexcept {
    // A character takes one to four bytes: most texts are told by their size,
    // and what is counted is never more than four times the bound.
    if (text.size() <= max) return true;
    if (text.size() > 4 * max) return false;
    return scalar_count(text) <= max;
}

Status check_name_length(std::string_view name) { return check_char_bound(name, kMaxNameChars, "Nom trop long"); }

Status check_title_length(std::string_view title) { return check_char_bound(title, kMaxNameChars, "Titre trop long"); }

Status check_description_length(std::string_view description) {
    return check_char_bound(description, kMaxDescriptionChars, "Description trop longue");
}

std::string bounded_name(std::string_view name) {
    if (fits_chars(name, kMaxNameChars)) return std::string(name);
    return truncate_scalars(name, kMaxNameChars);
}

}  // namespace tolvaranix::base

/*
 * Picks the text for a refused answer; trimming only tests for blankness, and the body returns
 * untrimmed.
 */
#include "lib/cloud_refusal.hpp"

#include <fmt/format.h>

#include "base/unicode.hpp"

namespace tolvaranix::lib {

std::string cloud_refusal_text(long status, std::string_view body) {
    if (base::trim_ws(body).empty()) return fmt::format("Le cloud a refusé la demande ({})", status);
    return std::string(body);
}

}  // namespace tolvaranix::lib

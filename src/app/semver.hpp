// Semantic versions (major.minor.patch, optional pre-release and build parts)
// with the precedence of Semantic Versioning 2.0: numbers compare as numbers,
// so 0.2.10 is newer than 0.2.6; a pre-release sorts before its release; build
// metadata never decides an order.
#pragma once

#include <compare>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"

namespace tolvaranix::app {

struct SemVer {
    std::uint64_t major = 0;
    std::uint64_t minor = 0;
    std::uint64_t patch = 0;
    std::vector<std::string> pre_release;  // dot-separated identifiers, empty for a release
    std::string build;                     // text after "+", empty when absent

    // Fails with "Version sémantique invalide : « text »".
    static Result<SemVer> parse(std::string_view text);

    std::string to_string() const;

    // Precedence only: equal versions may still differ in build metadata.
    friend std::weak_ordering operator<=>(const SemVer& a, const SemVer& b);
    friend bool operator==(const SemVer& a, const SemVer& b) { return (a <=> b) == 0; }
};

}  // namespace tolvaranix::app

/*
 * Parses, prints and orders semantic versions. Parsing cuts the text from the right: build
 * metadata first, then the pre-release part, and what remains must be exactly three numbers.
 * Ordering compares pre-release identifiers as text and relies on the no-leading-zero form that
 * parsing enforces.
 */
#include "app/semver.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <optional>

namespace tolvaranix::app {

namespace {

// An empty string is not a number, and only ASCII digits count, whatever the locale.
bool is_digits(std::string_view s) {
    return !s.empty() &&
           std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool is_identifier(std::string_view s) {
    return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) {
        return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
               c == '-';
    });
}

// Digits only, no leading zero unless the number is 0, and within 64 bits.
std::optional<std::uint64_t> parse_number(std::string_view s) {
    if (!is_digits(s) || (s.size() > 1 && s.front() == '0')) return std::nullopt;
    std::uint64_t value = 0;
    for (char c : s) {
        const std::uint64_t digit = static_cast<std::uint64_t>(c - '0');
        // Tests before multiplying, since unsigned overflow would wrap silently. With value
        // 1844674407370955161, digit 5 gives exactly the 64-bit maximum and passes; digit 6 lowers
        // the limit to 1844674407370955160 and is refused.
        if (value > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) return std::nullopt;
        value = value * 10 + digit;
    }
    return value;
}

// Keeps empty pieces, so "a..b" gives "a", "", "b" and an empty text gives one empty piece; the
// callers' checks then refuse them. The views point into the caller's text.
std::vector<std::string_view> split(std::string_view s, char sep) {
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    while (true) {
        const std::size_t end = s.find(sep, start);
        parts.push_back(
            s.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
        if (end == std::string_view::npos) return parts;
        start = end + 1;
    }
}

// Numbers sort before identifiers with letters or hyphens: "9", then "10", then "rc". No
// conversion takes place, so nothing can overflow.
std::weak_ordering compare_identifier(const std::string& a, const std::string& b) {
    const bool a_num = is_digits(a);
    const bool b_num = is_digits(b);
    if (a_num && b_num) {
        // Numeric identifiers carry no leading zeros, so length orders first.
        if (a.size() != b.size()) return a.size() <=> b.size();
        return a.compare(b) <=> 0;
    }
    if (a_num != b_num) return a_num ? std::weak_ordering::less : std::weak_ordering::greater;
    return a.compare(b) <=> 0;
}

}  // namespace

Result<SemVer> SemVer::parse(std::string_view text) {
    auto invalid = [&] { return fail(fmt::format("Version sémantique invalide : « {} »", text)); };
    std::string_view rest = text;
    SemVer v;

    // The plus sign is cut first because build metadata may hold hyphens: "1.2.3+a-b" has build
    // "a-b" and no pre-release.
    if (const std::size_t plus = rest.find('+'); plus != std::string_view::npos) {
        const std::string_view build = rest.substr(plus + 1);
        for (std::string_view id : split(build, '.'))
            if (!is_identifier(id)) return invalid();
        v.build = std::string(build);
        rest = rest.substr(0, plus);
    }
    // Only the first hyphen separates; "1.0.0-rc-1" has the single identifier "rc-1".
    if (const std::size_t dash = rest.find('-'); dash != std::string_view::npos) {
        for (std::string_view id : split(rest.substr(dash + 1), '.')) {
            // An all-digit identifier must also be a valid number, so "1.0.0-01" fails, whereas
            // build metadata such as "+01" passes.
            if (!is_identifier(id) || (is_digits(id) && !parse_number(id))) return invalid();
            v.pre_release.emplace_back(id);
        }
        rest = rest.substr(0, dash);
    }
    const std::vector<std::string_view> core = split(rest, '.');
    if (core.size() != 3) return invalid();
    const auto major = parse_number(core[0]);
    const auto minor = parse_number(core[1]);
    const auto patch = parse_number(core[2]);
    if (!major || !minor || !patch) return invalid();
    v.major = *major;
    v.minor = *minor;
    v.patch = *patch;
    return v;
}

// For a version that came from parse, this gives back the same text.
std::string SemVer::to_string() const {
    std::string out = fmt::format("{}.{}.{}", major, minor, patch);
    for (std::size_t i = 0; i < pre_release.size(); ++i)
        out += (i == 0 ? "-" : ".") + pre_release[i];
    if (!build.empty()) out += "+" + build;
    return out;
}

std::weak_ordering operator<=>(const SemVer& a, const SemVer& b) {
    if (auto c = a.major <=> b.major; c != 0) return c;
    if (auto c = a.minor <=> b.minor; c != 0) return c;
    if (auto c = a.patch <=> b.patch; c != 0) return c;
    // Compares the two emptiness flags, with false below true; two releases come out equal.
    if (a.pre_release.empty() || b.pre_release.empty())
        return a.pre_release.empty() <=>
               b.pre_release.empty();  // a release outranks its pre-releases
    const std::size_t n = std::min(a.pre_release.size(), b.pre_release.size());
    for (std::size_t i = 0; i < n; ++i)
        if (auto c = compare_identifier(a.pre_release[i], b.pre_release[i]); c != 0) return c;
    // With all shared identifiers equal, the longer list wins: "1.0.0-alpha" sorts before
    // "1.0.0-alpha.1".
    return a.pre_release.size() <=> b.pre_release.size();
}

}  // namespace tolvaranix::app

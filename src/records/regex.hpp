// Regex: one PCRE2 pattern, compiled the way every rule table of the program
// wants it.
//
// Patterns are compiled with UTF + UCP, JIT when the CPU allows it, line feed
// as the only line break, and invalid UTF-8 in subjects tolerated. Every match
// attempt runs under a match, depth and heap limit: a pathological subject
// stops the attempt instead of hanging its caller, and a stopped attempt
// counts as no match (so it also ends a find_all or for_each_match); callers
// that must fail closed ask whether the limits stopped it.
//
// PCRE2 10.42's \w misses combining marks and its \s is not the Unicode
// White_Space set; tables that define those classes the Unicode way pass
// their pattern through spell_out_unicode_classes first.
//
// Thread-safety: a compiled Regex is immutable. Any number of threads may
// match with the same Regex at once; each thread keeps its own match scratch.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tolvaranix::records {

// Byte span [first, second) of a match or a group; {npos, npos} for a group
// that took no part in the match.
using MatchSpan = std::pair<std::size_t, std::size_t>;

class Regex {
  public:
    // None when the pattern does not compile.
    static std::optional<Regex> compile(std::string_view pattern);

    // Moves out of compile(); a compiled pattern is never reassigned.
    Regex(Regex&& other) noexcept;
    Regex& operator=(Regex&&) = delete;
    Regex(const Regex&) = delete;
    Regex& operator=(const Regex&) = delete;
    ~Regex();

    // Whether the pattern matches anywhere in `text`; `*stopped` (when
    // given) tells whether the limits stopped the attempt.
    bool matches(std::string_view text, bool* stopped = nullptr) const;
    // Spans of the successive non-overlapping matches, left to right. When
    // the limits stop the walk and `stopped` is given, `*stopped` is set and
    // a last span runs from where the stopped attempt began to the end.
    std::vector<MatchSpan> find_all(std::string_view text, bool* stopped = nullptr) const;
    // The same walk; `on_match` gets the whole match at [0], then each group.
    void for_each_match(std::string_view text,
                        const std::function<void(std::span<const MatchSpan>)>& on_match) const;
    // `text` with every match removed.
    std::string remove_all(std::string_view text) const;

  private:
    explicit Regex(void* code);
    void* code_ = nullptr;  // pcre2_code*
};

// `pattern` with \s written as \p{White_Space} and \w as the Unicode word
// class (Alphabetic, marks, decimal digits, connector punctuation, join
// controls), inside and outside bracket classes; \S and \W outside classes
// become the negated classes. Other escapes are kept as written. Patterns
// that use \Q…\E or POSIX [:name:] classes are not supported.
std::string spell_out_unicode_classes(std::string_view pattern);

}  // namespace tolvaranix::records

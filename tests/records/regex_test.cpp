/*
 * Checks the rewrite of \s and \w into Unicode properties, then the compiled Regex: group spans,
 * removal, a bounded search and use from several threads.
 */
#include "records/regex.hpp"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace tolvaranix::records {
namespace {

TEST(SpellOutUnicodeClasses, InsideAndOutsideBracketClasses) {
    const std::string ws = R"(\p{White_Space})";
    const std::string word = R"(\p{Alphabetic}\p{M}\p{Nd}\p{Pc}\p{Join_Control})";
    // Inside brackets the properties go in bare; outside they get brackets of their own. A negated
    // class inside brackets is left alone, a leading ] is a literal member, and \\s is an escaped
    // backslash followed by a plain s.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {R"(fn\s+(\w+))", "fn[" + ws + "]+([" + word + "]+)"},
        {R"([^\s@]+)", "[^" + ws + "@]+"},
        {R"(\S\W)", "[^" + ws + "][^" + word + "]"},
        {R"([]\w])", "[]" + word + "]"},
        {R"(\\s \d \p{L})", R"(\\s \d \p{L})"},
        {R"([\S])", R"([\S])"},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(spell_out_unicode_classes(in), out) << in;
}

TEST(Regex, GroupsSpansAndRemoval) {
    auto re = Regex::compile(spell_out_unicode_classes(R"((?m)^(a)?(\w+))"));
    ASSERT_TRUE(re);
    std::vector<std::vector<MatchSpan>> seen;
    re->for_each_match("bc\nabé\u0301", [&](std::span<const MatchSpan> g) { seen.emplace_back(g.begin(), g.end()); });
    const auto npos = std::string_view::npos;
    ASSERT_EQ(seen.size(), 2u);
    // Spans are byte offsets of start and end, with npos for a group that took no part. On the
    // second line, é and the combining mark take two bytes each, so the word ends at 9.
    EXPECT_EQ(seen[0], (std::vector<MatchSpan>{{0, 2}, {npos, npos}, {0, 2}}));
    // The combining mark belongs to the word.
    EXPECT_EQ(seen[1], (std::vector<MatchSpan>{{3, 9}, {3, 4}, {4, 9}}));
    EXPECT_EQ(re->remove_all("bc\nx"), "\n");
    EXPECT_FALSE(Regex::compile("(unclosed"));
}

TEST(Regex, PathologicalSubjectStopsAtTheLimitAsNoMatch) {
    auto re = Regex::compile("(a+)+$");
    ASSERT_TRUE(re);
    // Nested repeats can split the run of a's in exponentially many ways before failing at b.
    const std::string subject = std::string(5000, 'a') + "b";
    EXPECT_FALSE(re->matches(subject));
    EXPECT_TRUE(re->find_all(subject).empty());
}

TEST(Regex, OneCompiledPatternServesManyThreads) {
    auto re = Regex::compile(R"(@(\w+))");
    ASSERT_TRUE(re);
    std::string text;
    for (int i = 0; i < 2000; ++i) text += "@n" + std::to_string(i) + " ";
    std::vector<std::size_t> counts(4);
    std::vector<std::thread> threads;
    for (std::size_t t = 0; t < counts.size(); ++t) {
        // t is captured by value because the loop changes it. Each thread writes only its own
        // slot, so counts needs no lock.
        threads.emplace_back([&, t] {
            for (int round = 0; round < 20; ++round) {
                std::size_t n = 0;
                re->for_each_match(text, [&](std::span<const MatchSpan> g) { n += g[1].second > g[1].first; });
                counts[t] = n;
            }
        });
    }
    for (auto& th : threads) th.join();
    for (std::size_t n : counts) EXPECT_EQ(n, 2000u);
}

}  // namespace
}  // namespace tolvaranix::records

#include "providers/stream_lines.hpp"

#include <gtest/gtest.h>

namespace tolvaranix::providers {
namespace {

std::vector<std::string> feed_all(const std::vector<std::string_view>& pieces) {
    LineSplitter s;
    std::vector<std::string> lines;
    for (auto p : pieces) s.feed(p, [&](std::string_view l) {
            lines.push_back(decode_line(l));
            return true;
        });
    return lines;
}

TEST(StreamLines, EveryCutGivesTheSameWholeLines) {
    // Two-, three- and four-byte characters, CRLF, an empty line, an unfinished tail.
    const std::string body = "data: caf\xC3\xA9\r\n\ndata: \xE2\x82\xAC \xF0\x9F\x98\x80\nreste";
    const std::vector<std::string> expected = {"data: café", "", "data: € 😀"};
    for (std::size_t a = 0; a <= body.size(); ++a)
        for (std::size_t b = a; b <= body.size(); ++b) {
            const std::string_view v(body);
            ASSERT_EQ(feed_all({v.substr(0, a), v.substr(a, b - a), v.substr(b)}), expected) << a << "," << b;
        }
    // One byte at a time.
    std::vector<std::string_view> bytes;
    for (std::size_t i = 0; i < body.size(); ++i) bytes.push_back(std::string_view(body).substr(i, 1));
    EXPECT_EQ(feed_all(bytes), expected);
}

TEST(StreamLines, StopDropsTheRestAndBadBytesBecomeReplacementMarks) {
    LineSplitter s;
    std::vector<std::string> seen;
    EXPECT_FALSE(s.feed("a\nstop\nb\n", [&](std::string_view l) {
        seen.emplace_back(l);
        return l != "stop";
    }));
    EXPECT_EQ(seen, (std::vector<std::string>{"a", "stop"}));
    // Only one carriage return is taken off.
    EXPECT_EQ(feed_all({"x\r\r\n"}), (std::vector<std::string>{"x\r"}));
    EXPECT_EQ(decode_line("a\xFF" "b\xC3"), "a\xEF\xBF\xBD" "b\xEF\xBF\xBD");
}

}  // namespace
}  // namespace tolvaranix::providers

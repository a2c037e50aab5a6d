// Nesting: parsed values stop at the reader's limit of 128 levels with an
// error, skipped values are walked without recursion, and no input overflows
// the stack.
#include <gtest/gtest.h>

#include "stand_ins.hpp"

namespace {

using namespace stand_in;

// With closed false the text ends inside the innermost array, so a reader that got that far would
// report EOF instead.
std::string nested_arrays(std::size_t depth, bool closed) {
    std::string s(depth, '[');
    if (closed) s.append(depth, ']');
    return s;
}

TEST(Depth, PayloadDeeperThanTheLimitFails) {
    const std::string head = R"({"type":"x","payload":)";
    // The envelope's own object is one level: 126 arrays inside it still read.
    auto ok = json::read_record<Envelope>(head + nested_arrays(126, true) + "}");
    ASSERT_TRUE(ok) << ok.error();

    // With the envelope's object, the 127th array opens level 128. The error points at that
    // bracket, hence the head's length plus 127.
    auto limit = json::read_record<Envelope>(head + nested_arrays(127, true) + "}");
    ASSERT_FALSE(limit);
    EXPECT_EQ(limit.error(),
              "recursion limit exceeded at line 1 column " + std::to_string(head.size() + 127));

    // The same column as above shows that reading stops at the bracket over the limit, long before
    // the text runs out.
    auto huge = json::read_record<Envelope>(head + nested_arrays(100000, false));
    ASSERT_FALSE(huge);
    EXPECT_EQ(huge.error(),
              "recursion limit exceeded at line 1 column " + std::to_string(head.size() + 127));
}

TEST(Depth, NestedRecordsShareTheLimit) {
    std::string deep;
    // Each round opens two levels, an object and an array: 200 rounds make 400, while 60 make 120
    // and stay under the limit.
    for (int i = 0; i < 200; ++i) deep += R"({"children":[)";
    auto r = json::read_record<Node>(deep);
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().find("recursion limit exceeded at line 1 column "), std::string::npos)
        << r.error();

    std::string fine;
    for (int i = 0; i < 60; ++i) fine += R"({"children":[)";
    for (int i = 0; i < 60; ++i) fine += "]}";
    EXPECT_TRUE(json::read_record<Node>(fine));
}

TEST(Depth, SkippedValuesHaveNoLimit) {
    const std::string head = R"({"type":"x","payload":1,"other":)";
    auto ok = json::read_record<Envelope>(head + nested_arrays(100000, true) + "}");
    EXPECT_TRUE(ok) << ok.error();

    // No bracket is closed, so the walk reaches the end, where the column equals the byte count of
    // the text.
    const std::string open = head + nested_arrays(100000, false);
    auto eof = json::read_record<Envelope>(open);
    ASSERT_FALSE(eof);
    EXPECT_EQ(eof.error(),
              "EOF while parsing a list at line 1 column " + std::to_string(open.size()));

    std::string objects = head;
    for (int i = 0; i < 50000; ++i) objects += R"({"k":)";
    objects += "0";
    for (int i = 0; i < 50000; ++i) objects += "}";
    EXPECT_TRUE(json::read_record<Envelope>(objects + "}"));
}

TEST(Depth, TopLevelArraysOfTheWrongShape) {
    // The second bracket stands where the array form expects the type text, so reading fails
    // before depth matters.
    auto r = json::read_record<Envelope>(nested_arrays(100000, false));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "invalid type: sequence, expected a string at line 1 column 1");
}

}  // namespace

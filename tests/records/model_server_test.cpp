/*
 * Checks the readers for a model server's JSON answers (embeddings, model lists, chat replies,
 * pull progress) and the writer for its status. A reader returns either a filled record or one
 * error text, and the tests compare that text exactly, position included. Shared rules recur
 * across the records: unknown keys are skipped, an array can replace an object with its elements
 * read by position, and one bad element fails the whole read.
 */
#include "records/model_server.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "base/nlohmann_json.hpp"

namespace tolvaranix::records {
namespace {

using Json = nlohmann::json;
TEST(EmbedResponse, ReadsNumbersAsNearest32BitFloats) {
    constexpr float inf_f = std::numeric_limits<float>::infinity();
    struct Case {
        std::string body;
        std::vector<float> values;
    };
    // Integers are accepted as well as decimals and become the nearest float, so
    // 18446744073709551615 is read as 2^64. 1e40 lies above the largest finite float, about
    // 3.4e38, and 1e-50 below the smallest positive one, about 1.4e-45, so they end as infinity
    // and zero.
    const std::vector<Case> cases = {
        {R"({"embedding":[]})", {}},
        {R"({"embedding":[1,-2,0.5]})", {1.0f, -2.0f, 0.5f}},
        {R"({"embedding":[0.1,18446744073709551615,-9223372036854775808]})",
         {0.1f, 18446744073709551615.0f, -9223372036854775808.0f}},
        // No range check: beyond the 32-bit range a value becomes the infinity of its sign.
        {R"({"embedding":[1e40,-1e40,1e-50]})", {inf_f, -inf_f, 0.0f}},
        {R"({"model":"x","embedding":[2]} )", {2.0f}},
    };
    for (const auto& c : cases) {
        auto r = read_embed_response(c.body);
        ASSERT_TRUE(r) << c.body << ": " << r.error();
        EXPECT_EQ(r->embedding, c.values) << c.body;
    }
    auto tiny = read_embed_response(R"({"embedding":[-1e-50]})");
    ASSERT_TRUE(tiny);
    // -0.0f equals 0.0f under ==, so comparing values could not show that the sign survives;
    // signbit can.
    EXPECT_TRUE(std::signbit(tiny->embedding.at(0)));
}

TEST(EmbedResponse, FailsWholeOnAnyBadElement) {
    struct Case {
        std::string body;
        std::string error;
    };
    // No partial vector comes back, even when the first number was good. Numbers in quotes are not
    // converted. In the second case "[" is column 14 and null covers 17 to 20, so the error points
    // at 20, the end of the bad value.
    const std::vector<Case> cases = {
        {R"({"embedding":null})", "invalid type: null, expected a sequence at line 1 column 17"},
        {R"({"embedding":[1,null]})", "invalid type: null, expected f32 at line 1 column 20"},
        {R"({"embedding":[1,"2"]})",
         "invalid type: string \"2\", expected f32 at line 1 column 19"},
        {R"({"embedding":[1,2,]})", "trailing comma at line 1 column 19"},
        {"{}", "missing field `embedding` at line 1 column 2"},
        {R"({"embedding":[]}x)", "trailing characters at line 1 column 17"},
    };
    for (const auto& c : cases) {
        auto r = read_embed_response(c.body);
        ASSERT_FALSE(r) << c.body;
        EXPECT_EQ(r.error(), c.error) << c.body;
    }
    // The same fault read from a parsed value carries no position. The inner braces make an array,
    // since their first element is not a text.
    auto from_value = json::read_record<EmbedResponse>(Json{{"embedding", {1, "2"}}});
    ASSERT_FALSE(from_value);
    EXPECT_EQ(from_value.error(), "invalid type: string \"2\", expected f32");
}

TEST(EmbedResponse, InnerRecordsReadTheirOwnPart) {
    auto values = read_embed_response("{\"embedding\": [1.5, 2] \n}");
    ASSERT_TRUE(values) << values.error();
    EXPECT_EQ(values->embedding, (std::vector<float>{1.5f, 2.0f}));
    // The role is absent here and the read still succeeds; content is the part that is needed.
    auto message = read_chat_response(R"({"message":{"content":"Un chat."}})");
    ASSERT_TRUE(message) << message.error();
    EXPECT_EQ(message->message.content, "Un chat.");
    // Object and array forms may be mixed in one list: ["b"] gives its name by position.
    auto entries = read_tags_response(R"({"models":[{"name":"a"},["b"]]})");
    ASSERT_TRUE(entries) << entries.error();
    ASSERT_EQ(entries->models.size(), 2u);
    EXPECT_EQ(entries->models[1].name, "b");
    // "Name" is not "name", so the key is skipped as unknown and the field is then missing. That
    // is known only when the entry closes, at column 23.
    auto entry = read_tags_response(R"({"models":[{"Name":"a"}]})");
    ASSERT_FALSE(entry);
    EXPECT_EQ(entry.error(), "missing field `name` at line 1 column 23");
}

TEST(TagsResponse, KeepsOnlyTheNamesInServerOrder) {
    // The name is found wherever it stands among the entry's keys, after the digest in the second
    // entry.
    auto r = read_tags_response(
        R"({"models":[{"name":"llama3.2:3b","size":2019393189,"digest":"a80c","details":{"family":"llama"}},)"
        R"({"digest":"x","name":"nomic-embed-text:latest"}]})");
    ASSERT_TRUE(r) << r.error();
    ASSERT_EQ(r->models.size(), 2u);
    EXPECT_EQ(r->models[0].name, "llama3.2:3b");
    EXPECT_EQ(r->models[1].name, "nomic-embed-text:latest");

    auto empty = read_tags_response(R"({"models":[]})");
    ASSERT_TRUE(empty);
    EXPECT_TRUE(empty->models.empty());

    // One entry without a name fails the list, including the good entry before it.
    auto missing = read_tags_response(R"({"models":[{"name":"a"},{"size":1}]})");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), "missing field `name` at line 1 column 34");
    // The outer array is taken as the record by position, so "models" is here the value of the
    // list and not its key.
    auto wrong = read_tags_response(R"(["models"])");
    ASSERT_FALSE(wrong);
    EXPECT_EQ(wrong.error(),
              "invalid type: string \"models\", expected a sequence at line 1 column 9");
}

TEST(ChatResponse, ReadsTheMessageContentOnly) {
    auto r = read_chat_response(
        R"({"model":"llava","message":{"role":"assistant","content":"Une photo de plage.","images":null},"done":true})");
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->message.content, "Une photo de plage.");

    struct Case {
        std::string body;
        std::string error;
    };
    // The struct named in the error tells the level that failed: [[]] reaches the inner message
    // and finds it empty, while [] fails at the response itself. A missing content is reported
    // when the inner object closes, at column 31, before the outer one ends.
    const std::vector<Case> cases = {
        {R"({"message":{"role":"assistant"}})", "missing field `content` at line 1 column 31"},
        {R"({"done":true})", "missing field `message` at line 1 column 13"},
        {R"({"message":"hi"})",
         "invalid type: string \"hi\", expected struct VisionMessage at line 1 column 15"},
        {R"([[]])",
         "invalid length 0, expected struct VisionMessage with 1 element at line 1 column 3"},
        {R"([])",
         "invalid length 0, expected struct ChatResponse with 1 element at line 1 column 2"},
        {"42", "invalid type: integer `42`, expected struct ChatResponse at line 1 column 2"},
    };
    for (const auto& c : cases) {
        auto bad = read_chat_response(c.body);
        ASSERT_FALSE(bad) << c.body;
        EXPECT_EQ(bad.error(), c.error) << c.body;
    }
}

TEST(PullProgressLine, ReadsEveryOptionalCombination) {
    struct Case {
        std::string line;
        PullProgressLine expected;
    };
    // Absent and null fields both read as empty, so {} is a valid line. The counts cover the full
    // unsigned 64-bit range, and 18446744073709551615 must arrive exactly. Whitespace after the
    // value, a line break included, is accepted.
    const std::vector<Case> cases = {
        {"{}", {}},
        {R"({"status":"success"})", {"success", std::nullopt, std::nullopt, std::nullopt}},
        {R"({"status":"downloading","digest":"sha256:ab","total":2019393189,"completed":18446744073709551615})",
         {"downloading", "sha256:ab", 2019393189u, 18446744073709551615u}},
        {R"({"status":null,"digest":null,"total":null,"completed":null,"eta":"1m"})", {}},
        {R"(["success",null,null,null])", {"success", std::nullopt, std::nullopt, std::nullopt}},
        {"{\"status\":\"pulling manifest\"} \n",
         {"pulling manifest", std::nullopt, std::nullopt, std::nullopt}},
    };
    for (const auto& c : cases) {
        auto r = read_pull_progress_line(c.line);
        ASSERT_TRUE(r) << c.line << ": " << r.error();
        // Fields are compared one at a time so that a failure names the field at fault.
        EXPECT_EQ(r->status, c.expected.status) << c.line;
        EXPECT_EQ(r->digest, c.expected.digest) << c.line;
        EXPECT_EQ(r->total, c.expected.total) << c.line;
        EXPECT_EQ(r->completed, c.expected.completed) << c.line;
    }
}

TEST(PullProgressLine, RejectsBadCountsDuplicatesAndShortArrays) {
    struct Case {
        std::string line;
        std::string error;
    };
    // Fields may be null but the array form must still have four elements, so ["success"] is too
    // short, and a fifth is refused where it starts, at column 27. A count written with an
    // exponent is a floating point number even when whole: 1e3 is refused and shown as 1000.0.
    const std::vector<Case> cases = {
        {R"({"total":1.5})",
         "invalid type: floating point `1.5`, expected u64 at line 1 column 12"},
        {R"({"total":1e3})",
         "invalid type: floating point `1000.0`, expected u64 at line 1 column 12"},
        {R"({"completed":-1})", "invalid value: integer `-1`, expected u64 at line 1 column 15"},
        {R"({"total":"5"})", "invalid type: string \"5\", expected u64 at line 1 column 12"},
        {R"({"status":"a","status":"b"})", "duplicate field `status` at line 1 column 22"},
        {R"(["success"])",
         "invalid length 1, expected struct PullProgressLine with 4 elements at line 1 column 11"},
        {R"(["success",null,null,null,null])", "trailing characters at line 1 column 27"},
        {R"({"status":"success"}!)", "trailing characters at line 1 column 21"},
    };
    for (const auto& c : cases) {
        auto r = read_pull_progress_line(c.line);
        ASSERT_FALSE(r) << c.line;
        EXPECT_EQ(r.error(), c.error) << c.line;
    }
    // The sign is checked for parsed values as well, again without a position.
    auto from_value = json::read_record<PullProgressLine>(Json{{"completed", -1}});
    ASSERT_FALSE(from_value);
    EXPECT_EQ(from_value.error(), "invalid value: integer `-1`, expected u64");
}

// Key order is fixed by comparing whole text. A default record writes false twice and an empty
// list as [], never null.
TEST(OllamaStatus, WritesItsThreeKeysInOrder) {
    EXPECT_EQ(write_ollama_status({true, true, {"llama3.2:3b"}}),
              R"({"installed":true,"running":true,"models":["llama3.2:3b"]})");
    EXPECT_EQ(write_ollama_status({true, false, {}}),
              R"({"installed":true,"running":false,"models":[]})");
    EXPECT_EQ(write_ollama_status({}), R"({"installed":false,"running":false,"models":[]})");
}

}  // namespace
}  // namespace tolvaranix::records

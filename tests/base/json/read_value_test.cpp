// Reading records from an in-memory nlohmann::json: the same texts as from
// text, without a position; members are met in key order.
#include <gtest/gtest.h>

#include "stand_ins.hpp"

namespace {

using namespace stand_in;
using Json = nlohmann::json;

// Returns the reader's error text, or the marker `<read>` when the read succeeds, so an unexpected
// success shows up as a plain string mismatch and `error()` is only called on a failed result.
template <class T>
std::string error_of(const Json& v) {
    auto r = json::read_record<T>(v);
    return r ? std::string("<read>") : r.error().text();
}

// Each expected text is compared whole, so any change in the reader's wording, quoting or choice
// of which fault to report first shows up here.
TEST(ReadValue, FailureTexts) {
    struct Case {
        const char* what;
        std::string text;  // parsed by nlohmann, so duplicates are already gone
        std::string error;
    };
    // Limits worth knowing: 4294967296 is one above the largest u32. The long array has 21
    // elements against the 20 fields of `Settings`, so it fails on length. The two-element server
    // array fills `id` and `name` but leaves the required `command` without a value, hence
    // `invalid length 2`. The server object lacks both `name` and `command`, and the one declared
    // first is named.
    const Case settings_cases[] = {
        {"null text", R"({"dataDir":null})", "invalid type: null, expected a string"},
        {"float for u32", R"({"ragTopK":5.0})", "invalid type: floating point `5.0`, expected u32"},
        {"negative u32", R"({"ragTopK":-1})", "invalid value: integer `-1`, expected u32"},
        {"u32 overflow", R"({"ragTopK":4294967296})",
         "invalid value: integer `4294967296`, expected u32"},
        {"number in list", R"({"selectedModels":["mistral:7b",1]})",
         "invalid type: integer `1`, expected a string"},
        {"top-level string", R"("x")", "invalid type: string \"x\", expected struct HostSettings"},
        {"top-level boolean", "false",
         "invalid type: boolean `false`, expected struct HostSettings"},
        {"array form too long",
         R"(["a","b",["m"],"d",{},{},5,400,null,{},null,{},false,true,[],null,null,false,6000,12,1])",
         "invalid length 21, expected fewer elements in array"},
        {"server as short array", R"({"mcpServers":[["a","b"]]})",
         "invalid length 2, expected struct McpServerConfig with 7 elements"},
        {"server without name and command", R"({"mcpServers":[{"id":"a"}]})",
         "missing field `name`"},
        {"toggle as boolean", R"({"cloudProviders":{"openai":true}})",
         "invalid type: boolean `true`, expected struct CloudProviderToggle"},
        {"part as null", R"({"scheduledSync":null})",
         "invalid type: null, expected struct ScheduledSyncSettings"},
        // Two faults: the value's members come sorted, so "dataDir" is met first.
        {"first fault in key order", R"({"ragTopK":"x","dataDir":null})",
         "invalid type: null, expected a string"},
    };
    for (const auto& c : settings_cases) {
        EXPECT_EQ(error_of<Settings>(Json::parse(c.text)), c.error) << c.what;
    }

    // Key order here is `payload`, `requestId`, `type`. The payload takes any value, so the 5 in
    // `requestId` is the first fault.
    EXPECT_EQ(error_of<Envelope>(Json::parse(R"({"type":"x","payload":1,"requestId":5})")),
              "invalid type: integer `5`, expected a string");
    // `requestId` is absent too, but it is an optional, so only `payload` is reported as missing.
    EXPECT_EQ(error_of<Envelope>(Json::parse(R"({"type":"x"})")), "missing field `payload`");
    EXPECT_EQ(error_of<Envelope>(Json::parse("[]")),
              "invalid length 0, expected struct WsEnvelope with 3 elements");
    // In array form an optional declared with `json::field` still needs its element. One element
    // out of four is an error, although an object may leave such a key out.
    EXPECT_EQ(error_of<PullLine>(Json::parse(R"(["success"])")),
              "invalid length 1, expected struct PullProgressLine with 4 elements");
    EXPECT_EQ(error_of<PullLine>(Json::parse(R"({"total":1.5})")),
              "invalid type: floating point `1.5`, expected u64");
    EXPECT_EQ(error_of<Job>(Json::parse(R"({"id":"j","status":"paused","role":null})")),
              "unknown variant `paused`, expected one of `queued`, `running`, `done`, `error`, "
              "`cancelled`");
    // A variant may come as a string or as a map with one key, so a number fits neither form.
    EXPECT_EQ(error_of<Job>(Json::parse(R"({"id":"j","status":5,"role":null})")),
              "invalid type: integer `5`, expected string or map");
    // `done` and `error` are both valid names, but two keys leave the choice of variant open and
    // the map is refused.
    EXPECT_EQ(
        error_of<Job>(Json::parse(R"({"id":"j","status":{"done":null,"error":null},"role":null})")),
        "invalid value: map, expected map with a single key");
    // Both numbers are valid u32 values; the text comes from the `validate` step of `Range`, since
    // 3 is above 2.
    EXPECT_EQ(error_of<Range>(Json::parse(R"({"low":3,"high":2})")),
              "borne basse au-dessus de la borne haute");
    // JSON text has no NaN, so these values are built in memory. A float field takes NaN, an
    // integer field refuses it.
    EXPECT_EQ(error_of<Numbers>(Json{{"f32", std::nan("")}}), "<read>");
    EXPECT_EQ(error_of<Numbers>(Json{{"u64", std::nan("")}}),
              "invalid type: floating point `NaN`, expected u64");
}

TEST(ReadValue, SameDocumentGivesTheSameRecordAsText) {
    // The text mixes unknown keys (`other`, and `x` inside `cloudProviders`), a shortened array
    // form and `env` keys out of order, so both readers must treat each of these alike.
    const std::string doc =
        R"({"dataDir":"D:\\Data","selectedModels":["a","b"],"defaultModel":"b","ragTopK":9,"other":[1,2],)"
        R"("modelRouting":{"writingModel":"w"},"contextLimits":[1,2,3],"scheduledSync":{"enabled":true},)"
        R"("cloudProviders":{"anthropic":{"enabled":true},"x":1},"thinkingModel":"",)"
        R"("mcpServers":[{"id":"i","name":"n","command":"c","args":["-v"],"env":{"B":"2","A":"1"},"enabled":true}]})";
    auto from_text = json::read_record<Settings>(doc);
    auto from_value = json::read_record<Settings>(Json::parse(doc));
    ASSERT_TRUE(from_text) << from_text.error();
    ASSERT_TRUE(from_value) << from_value.error();
    EXPECT_EQ(json::write_record(*from_text), json::write_record(*from_value));
    // `[1,2,3]` fills the first three declared fields of `Limits`: 10, 50 and 10 become 1, 2 and
    // 3. The fourth, `max_scan_files`, keeps its default of 500.
    EXPECT_EQ(from_value->context_limits.max_file_mb, 3u);
    EXPECT_EQ(from_value->context_limits.max_scan_files, 500u);
    EXPECT_TRUE(from_value->cloud_providers.anthropic.enabled);
    // An empty string is a present value: the optional holds "" and is not left empty.
    EXPECT_EQ(from_value->thinking_model, "");
}

TEST(ReadValue, EnumsAndRawValues) {
    // Both spellings of a variant in one record: `status` as a map with a null value, `role` as a
    // plain string.
    auto j = json::read_record<Job>(
        Json::parse(R"({"id":"j","status":{"cancelled":null},"role":"user"})"));
    ASSERT_TRUE(j) << j.error();
    EXPECT_EQ(j->status, JobStatus::cancelled);
    EXPECT_EQ(j->role, Role::user);

    // nlohmann turns a braced list into an object when each element is a pair starting with a
    // string, so `payload` is an object whose `b` is the array [1,2].
    Json payload = {{"b", {1, 2}}, {"a", nullptr}};
    auto e = json::read_record<Envelope>(
        Json{{"type", "t"}, {"payload", payload}, {"requestId", nullptr}});
    ASSERT_TRUE(e) << e.error();
    EXPECT_EQ(e->payload, payload);
    EXPECT_FALSE(e->request_id);
}

TEST(ReadValue, NumbersFromEveryValueKind) {
    // The `f64` field gets an integer and converts it to 3.0. 1e40 is beyond the float range of
    // about 3.4e38, so `f32` becomes infinity and not an error.
    auto n = json::read_record<Numbers>(Json{{"u8", 7},
                                             {"i32", -5},
                                             {"i64", std::int64_t{-9}},
                                             {"u64", std::uint64_t{UINT64_MAX}},
                                             {"f64", 3},
                                             {"f32", 1e40}});
    ASSERT_TRUE(n) << n.error();
    EXPECT_EQ(n->u8, 7);
    EXPECT_EQ(n->i32, -5);
    EXPECT_EQ(n->u64, UINT64_MAX);
    EXPECT_EQ(n->f64, 3.0);
    EXPECT_TRUE(std::isinf(n->f32));
    EXPECT_EQ(error_of<Numbers>(Json{{"u8", -1}}), "invalid value: integer `-1`, expected u8");
    // 1 << 40 is 1099511627776, far above the i32 maximum of 2147483647; the value is stored
    // unsigned, so the range check must cover that kind as well.
    EXPECT_EQ(error_of<Numbers>(Json{{"i32", std::uint64_t{1} << 40}}),
              "invalid value: integer `1099511627776`, expected i32");
}

}  // namespace

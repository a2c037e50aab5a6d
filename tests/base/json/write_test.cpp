// Writers: declared order for records, byte order for values, the pretty
// layout of settings.json, omitted optionals, escapes.
#include <gtest/gtest.h>

#include "stand_ins.hpp"

namespace {

using namespace stand_in;
using Json = nlohmann::json;

// The exact text for a record with nothing set. The four absent optionals have no line at all,
// empty lists and objects stay on one line as `[]` and `{}`, and there is no newline after the
// last brace.
const char* const kDefaultSettingsFile = R"({
  "dataDir": "/home/ana/.local/share/Tolvaranix",
  "modelsDir": "/home/ana/.local/share/Tolvaranix/models",
  "selectedModels": [
    "llama3.2:3b"
  ],
  "defaultModel": "llama3.2:3b",
  "modelRouting": {},
  "contextLimits": {
    "maxBases": 10,
    "maxDocsPerBase": 50,
    "maxFileMb": 10,
    "maxScanFiles": 500,
    "maxScanDepth": 8,
    "syncDebounceMs": 3000,
    "defaultAllowedExtensions": [
      "txt",
      "md",
      "pdf",
      "docx",
      "png",
      "jpg",
      "jpeg"
    ]
  },
  "ragTopK": 5,
  "ragChunkTokens": 400,
  "scheduledSync": {
    "enabled": false,
    "cron": "0 3 * * *"
  },
  "cloudProviders": {
    "openai": {
      "enabled": false
    },
    "anthropic": {
      "enabled": false
    }
  },
  "userMemoryEnabled": false,
  "desktopNotifications": true,
  "mcpServers": [],
  "airGapped": false,
  "chatTokenThreshold": 6000,
  "chatRecentMessages": 12
})";

// Reading `{}` fills each field from its default, so this pins the defaults, the key order and the
// two-space layout at once.
TEST(Write, DefaultSettingsFileIsLaidOutExactly) {
    auto s = json::read_record<Settings>("{}");
    ASSERT_TRUE(s) << s.error();
    EXPECT_EQ(json::write_record_pretty(*s), kDefaultSettingsFile);
    // The pretty text reads back to the same record.
    auto again = json::read_record<Settings>(kDefaultSettingsFile);
    // `again` is dereferenced below, so the test has to stop here if the read failed.
    ASSERT_TRUE(again) << again.error();
    EXPECT_EQ(json::write_record(*again), json::write_record(*s));
}

TEST(Write, PrettyNestsRecordsInsideLists) {
    Settings s = json::default_record<Settings>();
    // Braces fill the members in declared order: the last two values are `enabled` and `builtin`.
    s.mcp_servers.push_back({"fs", "Fichiers", "node", {"-y"}, {{"A", "1"}}, true, false});
    const std::string out = json::write_record_pretty(s);
    // The search text begins at the indentation of a top-level key and runs on to `airGapped`.
    // That checks the deeper indentation inside the list and also that the absent `visionModel`
    // and `fallbackModel` leave nothing in between.
    EXPECT_NE(out.find(R"(  "mcpServers": [
    {
      "id": "fs",
      "name": "Fichiers",
      "command": "node",
      "args": [
        "-y"
      ],
      "env": {
        "A": "1"
      },
      "enabled": true,
      "builtin": false
    }
  ],
  "airGapped": false,)"),
              std::string::npos)
        << out;
    EXPECT_NE(out.back(), '\n');
}

TEST(Write, CompactSettingsKeepDeclaredOrderAndDropUnknownKeys) {
    // `RagTopK` differs from `ragTopK` only in its first letter. Keys are matched by exact case,
    // so it counts as unknown and is dropped like `zzz`. A null `thinkingModel` reads as absent.
    auto s = json::read_record<Settings>(
        R"({"zzz":1,"airGapped":true,"dataDir":"C:\\Data","RagTopK":9,"fallbackModel":"f","thinkingModel":null})");
    ASSERT_TRUE(s) << s.error();
    const std::string out = json::write_record(*s);
    EXPECT_EQ(out.find("zzz"), std::string::npos);
    EXPECT_EQ(out.find("RagTopK"), std::string::npos);
    EXPECT_EQ(out.find("thinkingModel"), std::string::npos);
    // `rfind` with position 0 can only match at the start, so this means "begins with". `dataDir`
    // comes first although it was third in the input.
    EXPECT_EQ(out.rfind(R"({"dataDir":"C:\\Data","modelsDir":)", 0), 0u);
    // The absent `visionModel` would stand between these keys; leaving it out must not leave a
    // stray comma.
    EXPECT_NE(out.find(R"("mcpServers":[],"fallbackModel":"f","airGapped":true,)"),
              std::string::npos);
    // In "0 3 * * *" the first space is at offset 1, so the first space of the whole output has to
    // be the one inside the cron text.
    EXPECT_EQ(out.find(' '), out.find("0 3 * * *") + 1);  // no space outside texts
}

TEST(Write, OmittedOptionalsAndAlwaysWrittenOnes) {
    struct Case {
        Routing routing;
        const char* written;
    };
    // Omission depends on whether the optional holds a value, not on the text being empty: "" is
    // present and gets written.
    const Case cases[] = {
        {{std::nullopt, std::nullopt}, "{}"},
        {{std::nullopt, "w"}, R"({"writingModel":"w"})"},
        {{"", std::nullopt}, R"({"summaryModel":""})"},
    };
    for (const auto& c : cases) EXPECT_EQ(json::write_record(c.routing), c.written);

    // `omit_when_absent` is not set on these fields, so empty containers and false flags are
    // written out in full.
    EXPECT_EQ(
        json::write_record(McpServer{"i", "n", "c", {}, {}, false, false}),
        R"({"id":"i","name":"n","command":"c","args":[],"env":{},"enabled":false,"builtin":false})");
    EXPECT_EQ(json::write_record(PullLine{}),
              R"({"status":null,"digest":null,"total":null,"completed":null})");
}

TEST(Write, EnvelopeKeepsItsOrderAndSortsThePayload) {
    Json payload;
    payload["jobId"] = "j";
    payload["status"] = "running";
    payload["message"] = "m";
    payload["progress"] = 0.5;
    // `Json::array` is spelled out to make the inner value a list for certain; nlohmann may read
    // nested braces as an object instead. Keys at both inner levels are given out of order to show
    // that sorting reaches objects inside lists.
    payload["nested"] = {{"z", 1}, {"a", Json::array({Json{{"y", 1}, {"b", 2}}})}};
    Envelope e{"job.progress", payload, std::nullopt};
    // Two orders meet here: the envelope's own keys follow the declaration, with `type` before
    // `payload`, while the payload's keys are sorted because `nlohmann::json` stores objects in a
    // sorted map.
    EXPECT_EQ(
        json::write_record(e),
        R"({"type":"job.progress","payload":{"jobId":"j","message":"m","nested":{"a":[{"b":2,"y":1}],"z":1},)"
        R"("progress":0.5,"status":"running"},"requestId":null})");

    // Read back with only type and payload: requestId comes out as null.
    auto r = json::read_record<Envelope>(
        R"({"payload":{"queueDepth":0,"status":"ok"},"type":"host.status"})");
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(
        json::write_record(*r),
        R"({"type":"host.status","payload":{"queueDepth":0,"status":"ok"},"requestId":null})");
}

TEST(Write, ValuesCompactAndPretty) {
    // The number cases matter for keeping the kind: -0.0 keeps its sign, and 1e15 is written with
    // a trailing `.0`, so it reads back as floating point and not as an integer.
    Json v = Json::parse(R"({"b":[],"a":{},"c":[1,{"e":null,"d":true}],"f":-0.0,"g":1e15})");
    EXPECT_EQ(json::write_value(v),
              R"({"a":{},"b":[],"c":[1,{"d":true,"e":null}],"f":-0.0,"g":1000000000000000.0})");
    // Pretty, as the program writes its files: from values in declared order.
    const auto declared = nlohmann::ordered_json::parse(R"({"a":{},"b":[],"c":[1,{"d":true,"e":null}],"f":-0.0,"g":1e15})");
    EXPECT_EQ(json::write_value_pretty(declared),
              "{\n  \"a\": {},\n  \"b\": [],\n  \"c\": [\n    1,\n    {\n      \"d\": true,\n      "
              "\"e\": null\n"
              "    }\n  ],\n  \"f\": -0.0,\n  \"g\": 1000000000000000.0\n}");

    // `ordered_json` keeps insertion order, so the same writer gives `z` before `a`; the order
    // comes from the value type and is not imposed by the writer.
    nlohmann::ordered_json o;
    o["z"] = 1;
    o["a"] = 2;
    EXPECT_EQ(json::write_value(o), R"({"z":1,"a":2})");
    // NaN has no form in JSON and becomes null; binary data becomes a list of its byte values.
    EXPECT_EQ(json::write_value(Json(std::nan(""))), "null");
    EXPECT_EQ(json::write_value(Json::binary({1, 255})), "[1,255]");
    EXPECT_EQ(json::write_value_pretty(nlohmann::ordered_json::array()), "[]");
    EXPECT_EQ(json::write_value_pretty(nlohmann::ordered_json("x")), "\"x\"");
}

TEST(Write, StringEscapes) {
    struct Case {
        std::string in;
        const char* out;
    };
    // The control-character case passes its length of 5, as the leading zero byte would otherwise
    // end the string. Byte 0x7f is written as it is, without an escape. Literals are split after
    // `\xFF` because the following `b` would be taken as another hex digit. EF BF BD is U+FFFD:
    // the lone FF and the cut-off C3 give one each, the encoded surrogate gives one for each of
    // its three bytes.
    const Case cases[] = {
        {"C:\\Data", R"("C:\\Data")"},
        {"say \"hi\"/", R"("say \"hi\"/")"},
        {"\b\f\n\r\t", R"("\b\f\n\r\t")"},
        {std::string("\x00\x01\x0b\x1f\x7f", 5), "\"\\u0000\\u0001\\u000b\\u001f\x7f\""},
        {"\xC3\xA9\xF0\x9F\x98\x80", "\"\xC3\xA9\xF0\x9F\x98\x80\""},
        {"a\xFF"
         "b\xC3",
         "\"a\xEF\xBF\xBD"
         "b\xEF\xBF\xBD\""},  // invalid UTF-8 is replaced, not passed on
        {"\xED\xA0\x80",
         "\"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\""},  // an encoded surrogate is not UTF-8
    };
    for (const auto& c : cases) EXPECT_EQ(json::write_value(Json(c.in)), c.out) << c.in;
}

TEST(Write, ToValueSortsKeysAndKeepsThirtyTwoBitDigits) {
    Embedding e{{0.1f, -2.0f, 1e-7f}};
    EXPECT_EQ(json::write_record(e), R"({"embedding":[0.1,-2.0,1e-7]})");
    // A `nlohmann::json` number is a double, and 0.1f widened directly would print as
    // 0.10000000149011612. The conversion has to keep the short 32-bit digits, so both routes give
    // the same text.
    Json v = json::to_value(e);
    EXPECT_EQ(json::write_value(v), R"({"embedding":[0.1,-2.0,1e-7]})");

    Job j{"id", JobStatus::error, std::nullopt};
    EXPECT_EQ(json::write_record(j), R"({"id":"id","status":"error","role":null})");
    // Same record, other order: going through a value puts `role` before `status`, whereas writing
    // the record directly keeps the declared order.
    EXPECT_EQ(json::write_value(json::to_value(j)), R"({"id":"id","role":null,"status":"error"})");

    auto s = json::read_record<Settings>("{}");
    ASSERT_TRUE(s);
    Json sv = json::to_value(*s);
    EXPECT_FALSE(sv.contains("thinkingModel"));
    // 20 fields less the four absent optionals gives 16. `airGapped` comes first in the sorted
    // object only because `activeProjectId` is among those left out.
    EXPECT_EQ(sv.size(), 16u);
    EXPECT_EQ(sv.begin().key(), "airGapped");
    auto back = json::read_record<Settings>(sv);
    ASSERT_TRUE(back) << back.error();
    EXPECT_EQ(json::write_record(*back), json::write_record(*s));

    Numbers n;
    n.f64 = std::nan("");
    n.f32 = INFINITY;
    EXPECT_EQ(json::write_record(n),
              R"({"u8":0,"u16":0,"i32":0,"i64":0,"u64":0,"f64":null,"f32":null})");
    // The null is already in the value itself, so code that inspects it sees null and not NaN,
    // even before anything is written.
    EXPECT_TRUE(json::to_value(n)["f64"].is_null());
}

}  // namespace

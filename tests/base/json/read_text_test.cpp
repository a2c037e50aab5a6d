// Reading records from JSON text: the accepted forms and the exact failure
// texts, positions included.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "stand_ins.hpp"

namespace {

using namespace stand_in;

// Reduces a read to one string that a table row can compare: the failure text with its position,
// or `<read>` when the text was accepted. A row that reads by mistake then shows up as a plain
// mismatch, without asking a successful result for its error.
template <class T>
std::string error_of(std::string_view text) {
    auto r = json::read_record<T>(text);
    return r ? std::string("<read>") : r.error().text();
}

struct ErrorCase {
    const char* what;
    std::string text;
    std::string error;
    std::function<std::string(std::string_view)> read;
};

const auto settings = error_of<Settings>;
const auto envelope = error_of<Envelope>;
const auto pull = error_of<PullLine>;
const auto embedding = error_of<Embedding>;
const auto job = error_of<Job>;
const auto numbers = error_of<Numbers>;

// Where a message points depends on the fault. A scalar of the wrong type is reported after its
// last byte: `{"dataDir":` is 11 bytes, so null ends at column 15. A list or object of the wrong
// kind is reported before its opening bracket, which gives 14 for `{"mcpServers":{}}`. A repeated
// key is reported at its closing quote, a missing field at the brace that ends the record, and a
// wrong length at the closing bracket.
const std::vector<ErrorCase>& record_errors() {
    // The kind of number decides the wording. An integer that fits 64 bits but not the field is an
    // invalid value; a fraction, an exponent, -0 or an integer beyond 64 bits counts as floating
    // point and is an invalid type, so 1e3 fails as `1000.0` for a u64. In strings, UTF-8 is
    // judged at the closing quote: a control character or the end of the text met before it wins,
    // and the bad byte at column 14 of `{"dataDir":"a\xFF"}` is reported at 15.
    static const std::vector<ErrorCase> cases = {
        // settings record and its parts
        {"null text", R"({"dataDir":null})",
         "invalid type: null, expected a string at line 1 column 15", settings},
        {"float for u32", R"({"ragTopK":5.0})",
         "invalid type: floating point `5.0`, expected u32 at line 1 column 14", settings},
        {"negative u32", R"({"ragTopK":-1})",
         "invalid value: integer `-1`, expected u32 at line 1 column 13", settings},
        {"u32 overflow", R"({"ragTopK":4294967296})",
         "invalid value: integer `4294967296`, expected u32 at line 1 column 21", settings},
        {"string for u32", R"({"ragTopK":"5"})",
         "invalid type: string \"5\", expected u32 at line 1 column 14", settings},
        {"number in text list", R"({"selectedModels":["mistral:7b",1]})",
         "invalid type: integer `1`, expected a string at line 1 column 33", settings},
        {"duplicate key", R"({"ragTopK":1,"ragTopK":2})",
         "duplicate field `ragTopK` at line 1 column 22", settings},
        {"duplicate key, pretty file", "{\n  \"ragTopK\": 1,\n  \"ragTopK\": 2\n}",
         "duplicate field `ragTopK` at line 3 column 11", settings},
        {"top-level string", R"("x")",
         "invalid type: string \"x\", expected struct HostSettings at line 1 column 3", settings},
        {"top-level number", "  42",
         "invalid type: integer `42`, expected struct HostSettings at line 1 column 4", settings},
        {"byte-order mark", "\xEF\xBB\xBF{}", "expected value at line 1 column 1", settings},
        {"empty text", "", "EOF while parsing a value at line 1 column 0", settings},
        {"only white space", " \n ", "EOF while parsing a value at line 2 column 1", settings},
        {"part given as null", R"({"contextLimits":null})",
         "invalid type: null, expected struct ContextLimitsSettings at line 1 column 21", settings},
        {"toggle given as boolean", R"({"cloudProviders":{"openai":true}})",
         "invalid type: boolean `true`, expected struct CloudProviderToggle at line 1 column 32",
         settings},
        {"toggle key twice", R"({"cloudProviders":{"openai":{"enabled":true,"enabled":false}}})",
         "duplicate field `enabled` at line 1 column 53", settings},
        {"null extension list", R"({"contextLimits":{"defaultAllowedExtensions":null}})",
         "invalid type: null, expected a sequence at line 1 column 49", settings},
        {"fraction in a part", R"({"contextLimits":{"maxBases":10.5}})",
         "invalid type: floating point `10.5`, expected u32 at line 1 column 33", settings},
        {"server list as object", R"({"mcpServers":{}})",
         "invalid type: map, expected a sequence at line 1 column 14", settings},
        {"server without command", R"({"mcpServers":[{"id":"a","name":"b"}]})",
         "missing field `command` at line 1 column 36", settings},
        {"server without anything", R"({"mcpServers":[{}]})",
         "missing field `id` at line 1 column 17", settings},
        {"server as short array", R"({"mcpServers":[["a","b"]]})",
         "invalid length 2, expected struct McpServerConfig with 7 elements at line 1 column 24",
         settings},
        {"env value not text",
         R"({"mcpServers":[{"id":"a","name":"b","command":"c","env":{"K":1}}]})",
         "invalid type: integer `1`, expected a string at line 1 column 62", settings},
        {"env as list", R"({"mcpServers":[{"id":"a","name":"b","command":"c","env":[]}]})",
         "invalid type: sequence, expected a map at line 1 column 56", settings},
        {"array form too long",
         R"(["a","b",["m"],"d",{},{},5,400,null,{},null,{},false,true,[],null,null,false,6000,12,1])",
         "trailing characters at line 1 column 86", settings},
        {"array form too long, trailing comma",
         R"(["a","b",["m"],"d",{},{},5,400,null,{},null,{},false,true,[],null,null,false,6000,12,])",
         "trailing comma at line 1 column 86", settings},
        {"trailing characters", "{} x", "trailing characters at line 1 column 4", settings},
        {"second value", "{}\n{}", "trailing characters at line 2 column 1", settings},
        {"trailing comma in object", R"({"ragTopK":1,})", "trailing comma at line 1 column 14",
         settings},
        {"trailing comma in list", R"({"selectedModels":["a","b",]})", "trailing comma at line 1 column 28",
         settings},
        {"trailing comma in skipped list", R"({"other":[1,2,]})", "expected value at line 1 column 15",
         settings},
        {"missing comma", R"({"ragTopK":1 "x":2})", "expected `,` or `}` at line 1 column 14",
         settings},
        {"missing colon", R"({"ragTopK" 1})", "expected `:` at line 1 column 12", settings},
        {"key not a string", R"({ragTopK:1})", "key must be a string at line 1 column 2", settings},
        {"unclosed object", R"({"ragTopK":1)", "EOF while parsing an object at line 1 column 12",
         settings},
        {"bad value in unknown key", R"({"other":[1,}]})", "expected value at line 1 column 13",
         settings},
        {"unclosed unknown key", R"({"other":[1,2)", "EOF while parsing a list at line 1 column 13",
         settings},

        // relay envelope
        {"number as request id", R"({"type":"x","payload":1,"requestId":5})",
         "invalid type: integer `5`, expected a string at line 1 column 37", envelope},
        {"no payload", R"({"type":"x"})", "missing field `payload` at line 1 column 12", envelope},
        {"no type", R"({"payload":1})", "missing field `type` at line 1 column 13", envelope},
        {"empty array", "[]",
         "invalid length 0, expected struct WsEnvelope with 3 elements at line 1 column 2",
         envelope},
        {"short array", R"([ "x" , 1 ])",
         "invalid length 2, expected struct WsEnvelope with 3 elements at line 1 column 11",
         envelope},
        {"second object", R"({"type":"x","payload":1} {})",
         "trailing characters at line 1 column 26", envelope},
        {"top-level null", "null",
         "invalid type: null, expected struct WsEnvelope at line 1 column 4", envelope},

        // model server lines
        {"fraction for u64", R"({"total":1.5})",
         "invalid type: floating point `1.5`, expected u64 at line 1 column 12", pull},
        {"exponent for u64", R"({"total":1e3})",
         "invalid type: floating point `1000.0`, expected u64 at line 1 column 12", pull},
        {"negative u64", R"({"completed":-1})",
         "invalid value: integer `-1`, expected u64 at line 1 column 15", pull},
        {"status twice", R"({"status":"a","status":"b"})",
         "duplicate field `status` at line 1 column 22", pull},
        {"status twice, null first", R"({"status":null,"status":"b"})",
         "duplicate field `status` at line 1 column 23", pull},
        {"one-element array", R"(["success"])",
         "invalid length 1, expected struct PullProgressLine with 4 elements at line 1 column 11",
         pull},
        {"five-element array", R"(["success",null,null,null,null])",
         "trailing characters at line 1 column 27", pull},
        {"character after line", "{\"status\":\"ok\"}x", "trailing characters at line 1 column 16",
         pull},
        {"null in embedding", R"({"embedding":[1,null]})",
         "invalid type: null, expected f32 at line 1 column 20", embedding},
        {"null embedding", R"({"embedding":null})",
         "invalid type: null, expected a sequence at line 1 column 17", embedding},
        {"no embedding", "{}", "missing field `embedding` at line 1 column 2", embedding},

        // enums
        {"unknown variant", R"({"id":"j","status":"paused","role":null})",
         "unknown variant `paused`, expected one of `queued`, `running`, `done`, `error`, "
         "`cancelled` at line 1 "
         "column 27",
         job},
        {"unknown variant of two", R"({"id":"j","status":"done","role":"system"})",
         "unknown variant `system`, expected either `user` or `assistant` at line 1 column 41",
         job},
        {"number for enum", R"({"id":"j","status":5,"role":null})",
         "expected value at line 1 column 20", job},
        {"enum long form with value", R"({"id":"j","status":{"done":1},"role":null})",
         "invalid type: integer `1`, expected unit at line 1 column 28", job},

        // numbers
        {"u8 range", R"({"u8":256})",
         "invalid value: integer `256`, expected u8 at line 1 column 9", numbers},
        {"u16 range", R"({"u16":65536})",
         "invalid value: integer `65536`, expected u16 at line 1 column 12", numbers},
        {"i32 range", R"({"i32":-2147483649})",
         "invalid value: integer `-2147483649`, expected i32 at line 1 column 18", numbers},
        {"i64 range", R"({"i64":9223372036854775808})",
         "invalid value: integer `9223372036854775808`, expected i64 at line 1 column 26", numbers},
        {"beyond u64", R"({"u64":18446744073709551616})",
         "invalid type: floating point `1.8446744073709552e19`, expected u64 at line 1 column 27",
         numbers},
        {"minus zero", R"({"i64":-0})",
         "invalid type: floating point `-0.0`, expected i64 at line 1 column 9", numbers},
        {"below i64", R"({"i64":-9223372036854775809})",
         "invalid type: floating point `-9.223372036854776e18`, expected i64 at line 1 column 27",
         numbers},
        {"double out of range", R"({"f64":1e400})", "number out of range at line 1 column 12",
         numbers},
        {"leading zero", R"({"f64":01})", "invalid number at line 1 column 9", numbers},
        {"point without digits", R"({"f64":1.})", "invalid number at line 1 column 10", numbers},
        {"exponent without digits", R"({"f64":1e})", "invalid number at line 1 column 10", numbers},
        {"lone minus", R"({"f64":-})", "invalid number at line 1 column 9", numbers},
        {"bare fraction", R"({"f64":.5})", "expected value at line 1 column 8", numbers},
        {"boolean for f64", R"({"f64":true})",
         "invalid type: boolean `true`, expected f64 at line 1 column 11", numbers},
        {"misspelt true", R"({"f64":tru})", "expected ident at line 1 column 11", numbers},

        // strings
        {"invalid escape", R"({"dataDir":"a\x"})", "invalid escape at line 1 column 15", settings},
        {"lone low surrogate", R"({"dataDir":"\udc00"})",
         "lone leading surrogate in hex escape at line 1 column 18", settings},
        {"high surrogate alone", R"({"dataDir":"\ud83dx"})",
         "unexpected end of hex escape at line 1 column 19", settings},
        {"short hex escape", R"({"dataDir":"\u12"})", "invalid escape at line 1 column 18",
         settings},
        {"raw control character", "{\"dataDir\":\"a\tb\"}",
         "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 14",
         settings},
        {"invalid UTF-8", "{\"dataDir\":\"a\xFF\"}",
         "invalid unicode code point at line 1 column 15", settings},
        {"unclosed string", R"({"dataDir":"abc)", "EOF while parsing a string at line 1 column 15",
         settings},
        {"invalid UTF-8 after a long plain run",
         "{\"dataDir\":\"aaaaaaaaaaaaaaaaaaaa\xFF" "bbb\"}",
         "invalid unicode code point at line 1 column 37", settings},
        {"lead byte cut by an escape", "{\"dataDir\":\"\xC3\\u00e9\"}",
         "invalid unicode code point at line 1 column 20", settings},
        {"encoded surrogate", "{\"dataDir\":\"aaaaaaaaa\xED\xA0\x80\"}",
         "invalid unicode code point at line 1 column 25", settings},
        {"control character after invalid UTF-8", "{\"dataDir\":\"\xFF\tb\"}",
         "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 14",
         settings},
        {"end inside a sequence", "{\"dataDir\":\"aaaaaaaa\xE2\x82",
         "EOF while parsing a string at line 1 column 22", settings},
        {"message escapes", R"({"ragTopK":"a\nb\"\u0001\u200b\u00e9"})",
         "invalid type: string \"a\\nb\\\"\\u{1}\\u{200b}\xC3\xA9\", expected u32 at line 1 column "
         "37",
         settings},
    };
    return cases;
}

// Two rules behind the array rows: after its last field a record accepts nothing but the closing
// bracket, so a fifth element of a PullLine is `trailing characters` at its first byte, column 27.
// A comma before the closing bracket is a `trailing comma` in a list that is read, but `expected
// value` in one that is skipped.
TEST(ReadText, FailureTexts) {
    for (const auto& c : record_errors()) {
        EXPECT_EQ(c.read(c.text), c.error) << c.what << ": " << c.text;
    }
}

TEST(ReadText, EmptyObjectAndEmptyArrayGiveTheDefaults) {
    // The bare array is the array form with no elements, which works because the settings fields
    // all have defaults. The third text puts the four kinds of JSON white space before the object
    // and a blank inside it.
    for (const char* text : {"{}", "[]", " \t\r\n{ }\n"}) {
        auto s = json::read_record<Settings>(text);
        ASSERT_TRUE(s) << s.error();
        EXPECT_EQ(s->data_dir, app_root());
        EXPECT_EQ(s->models_dir, app_root() + "/models");
        EXPECT_EQ(s->selected_models, std::vector<std::string>{"llama3.2:3b"});
        EXPECT_EQ(s->scheduled_sync.cron, "0 3 * * *");
        EXPECT_EQ(s->context_limits.default_allowed_extensions, default_extensions());
        EXPECT_TRUE(s->desktop_notifications);
        EXPECT_FALSE(s->thinking_model);
    }
}

TEST(ReadText, DefaultRecordMatchesAnEmptyObject) {
    Settings d = json::default_record<Settings>();
    auto read = json::read_record<Settings>("{}");
    ASSERT_TRUE(read) << read.error();
    // The written texts stand in for a field by field comparison. They would also agree if both
    // sides lost the same default, hence the direct check of cron after it.
    EXPECT_EQ(json::write_record(d), json::write_record(*read));
    EXPECT_EQ(d.scheduled_sync.cron, "0 3 * * *");

    // A part read on its own takes the same defaults as a missing part.
    auto part = json::read_record<Settings>(R"({"scheduledSync":{"enabled":true}})");
    ASSERT_TRUE(part) << part.error();
    EXPECT_TRUE(part->scheduled_sync.enabled);
    EXPECT_EQ(part->scheduled_sync.cron, "0 3 * * *");
    // A default fills an absent key, not an empty value: cron given as "" stays empty instead of
    // becoming `0 3 * * *`.
    auto empty_cron = json::read_record<Settings>(R"({"scheduledSync":{"cron":""}})");
    ASSERT_TRUE(empty_cron) << empty_cron.error();
    EXPECT_EQ(empty_cron->scheduled_sync.cron, "");
}

TEST(ReadText, ArrayFormFillsFieldsInOrderAndDefaultsTheRest) {
    // In the raw literal `\\` is a JSON escape and reads as one backslash. Two elements fill the
    // first two fields; the array then ends, and later fields such as rag_top_k take their
    // defaults.
    auto s = json::read_record<Settings>(R"(["D:\\Data","D:\\Data\\models"])");
    ASSERT_TRUE(s) << s.error();
    EXPECT_EQ(s->data_dir, "D:\\Data");
    EXPECT_EQ(s->models_dir, "D:\\Data\\models");
    EXPECT_EQ(s->rag_top_k, 5u);

    // The server record needs its first three fields and defaults the rest, so three elements are
    // the shortest array it reads. The table row with two fails as `invalid length 2`.
    auto m = json::read_record<Settings>(R"({"mcpServers":[["a","b","c"]]})");
    ASSERT_TRUE(m) << m.error();
    ASSERT_EQ(m->mcp_servers.size(), 1u);
    EXPECT_EQ(m->mcp_servers[0].command, "c");
    EXPECT_TRUE(m->mcp_servers[0].args.empty());

    // A field that may be null still needs its place in the array form: total is written as null
    // here, while the object form may omit the key. The table row with one element shows the
    // failure.
    auto p = json::read_record<PullLine>(R"(["success",null,null,null])");
    ASSERT_TRUE(p) << p.error();
    EXPECT_EQ(p->status, "success");
    EXPECT_FALSE(p->total);
}

TEST(ReadText, UnknownKeysAreSkippedAndKeysAreCaseSensitive) {
    // `RagTopK` differs in one capital and is skipped as unknown. Were it matched, the later
    // `ragTopK` would fail as a duplicate instead of giving 7. The skip of `other` has to end
    // exactly at its matching brace for that last key to be found.
    auto s = json::read_record<Settings>(
        R"({"RagTopK":9,"other":{"deep":[1,{"x":"\u00e9"},true,null,-2.5e3]},"ragTopK":7})");
    ASSERT_TRUE(s) << s.error();
    EXPECT_EQ(s->rag_top_k, 7u);

    // `requestid` does not match `requestId`, so its value is dropped without an error and the
    // optional stays empty.
    auto e = json::read_record<Envelope>(R"({"type":"x","payload":{},"requestid":"r","kind":1})");
    ASSERT_TRUE(e) << e.error();
    EXPECT_FALSE(e->request_id);

    auto m = json::read_record<Settings>(
        R"({"mcpServers":[{"id":"a","name":"b","command":"c","kind":"builtin"}]})");
    ASSERT_TRUE(m) << m.error();
    EXPECT_FALSE(m->mcp_servers[0].enabled);
}

TEST(ReadText, OptionalsNullsAndEmptyTexts) {
    // Null empties an optional, also inside a part, while "" is kept as a value of its own. Fields
    // that are not optional refuse null, as the table rows for dataDir and contextLimits show.
    auto s = json::read_record<Settings>(
        R"({"thinkingModel":null,"visionModel":"","modelRouting":{"summaryModel":null,"writingModel":"w"}})");
    ASSERT_TRUE(s) << s.error();
    EXPECT_FALSE(s->thinking_model);
    EXPECT_EQ(s->vision_model, "");
    EXPECT_FALSE(s->model_routing.summary_model);
    EXPECT_EQ(s->model_routing.writing_model, "w");

    // Null is a value here: the payload counts as given and the read succeeds. Leaving the key out
    // is the `missing field` case of the table.
    auto e = json::read_record<Envelope>(R"({"type":"x","payload":null})");
    ASSERT_TRUE(e) << e.error();
    EXPECT_TRUE(e->payload.is_null());
    EXPECT_FALSE(e->request_id);
}

TEST(ReadText, MapKeepsTheLastOfARepeatedName) {
    // A map takes its names as data, so a repeated one replaces the earlier value and K goes from
    // 1 to 2. A repeated field name of a record is an error instead.
    auto s = json::read_record<Settings>(
        R"({"mcpServers":[{"id":"a","name":"b","command":"c","env":{"K":"1","K":"2","J":"3"}}]})");
    ASSERT_TRUE(s) << s.error();
    EXPECT_EQ(s->mcp_servers[0].env, (std::map<std::string, std::string>{{"J", "3"}, {"K", "2"}}));
}

TEST(ReadText, RawPayloadKeepsAnyValueAndTheLastRepeatedKey) {
    // The payload is kept as a json tree of any shape. The repeated `a` inside it replaces 1 with
    // the list, since the record's duplicate check covers the record's own keys and does not reach
    // into the payload.
    auto e =
        json::read_record<Envelope>(R"({"type":"t","payload":{"a":1,"a":[2,-3,4.5,"x",null]}})");
    ASSERT_TRUE(e) << e.error();
    EXPECT_EQ(e->payload, nlohmann::json::parse(R"({"a":[2,-3,4.5,"x",null]})"));
    // nlohmann compares numbers by value across kinds, so the equality above would also hold for a
    // signed 2. Hence the separate check that 2 is held as unsigned.
    EXPECT_TRUE(e->payload["a"][0].is_number_unsigned());
    EXPECT_TRUE(e->payload["a"][1].is_number_integer());
}

TEST(ReadText, NumbersConvertToTheFieldTypes) {
    // Each integer field gets an end of its range; one step further fails in the table, such as
    // 256 for u8. A number too large for an f32 becomes infinity, while 1e400 for an f64 is an
    // error.
    auto n = json::read_record<Numbers>(
        R"({"u8":255,"u16":65535,"i32":-2147483648,"i64":-9223372036854775808,"u64":18446744073709551615,)"
        R"("f64":5,"f32":1e40})");
    ASSERT_TRUE(n) << n.error();
    EXPECT_EQ(n->u8, 255);
    EXPECT_EQ(n->i64, INT64_MIN);
    EXPECT_EQ(n->u64, UINT64_MAX);
    EXPECT_EQ(n->f64, 5.0);
    EXPECT_TRUE(std::isinf(n->f32) && n->f32 > 0);

    // Numbers too small for the type read as zero instead of failing: -1e-400 lies below the
    // smallest double, about 5e-324, and gives -0.0. Since -0.0 == 0.0 holds, its sign needs a
    // check of its own.
    auto tiny = json::read_record<Numbers>(R"({"f64":-1e-400,"f32":-1e-50})");
    ASSERT_TRUE(tiny) << tiny.error();
    EXPECT_EQ(tiny->f64, 0.0);
    EXPECT_TRUE(std::signbit(tiny->f64));
    EXPECT_EQ(tiny->f32, 0.0f);

    auto e = json::read_record<Embedding>(R"({"embedding":[1,-2,0.5,-1e40]})");
    ASSERT_TRUE(e) << e.error();
    ASSERT_EQ(e->embedding.size(), 4u);
    EXPECT_EQ(e->embedding[1], -2.0f);
    EXPECT_TRUE(std::isinf(e->embedding[3]) && e->embedding[3] < 0);
}

TEST(ReadText, StringEscapesDecode) {
    auto s = json::read_record<Settings>(
        R"({"dataDir":"\"\\\/\b\f\n\r\t\u00e9\ud83d\ude00","d\u0061taDir":1})");
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error(), "duplicate field `dataDir` at line 1 column 62");

    auto ok = json::read_record<Settings>(R"({"dataDir":"\"\\\/\b\f\n\r\t\u00e9\ud83d\ude00"})");
    ASSERT_TRUE(ok) << ok.error();
    // The surrogate pair joins into one code point, U+1F600, stored as the four bytes F0 9F 98 80,
    // and `\/` gives a plain slash.
    EXPECT_EQ(ok->data_dir, "\"\\/\b\f\n\r\t\xC3\xA9\xF0\x9F\x98\x80");
}

TEST(ReadText, EnumsReadTheirTextsAndTheLongForm) {
    auto j = json::read_record<Job>(R"({"id":"j","status":"running","role":"assistant"})");
    ASSERT_TRUE(j) << j.error();
    EXPECT_EQ(j->status, JobStatus::running);
    EXPECT_EQ(j->role, Role::assistant);

    // The long form is an object with the variant as its one key and null as its value;
    // `{"done":1}` fails in the table. A status that opens with neither a quote nor a brace, such
    // as 5, is refused as `expected value`.
    auto l = json::read_record<Job>(R"({"id":"j","status":{ "done" : null },"role":null})");
    ASSERT_TRUE(l) << l.error();
    EXPECT_EQ(l->status, JobStatus::done);
}

TEST(ReadText, ValidatorRunsAfterARead) {
    EXPECT_TRUE(json::read_record<Range>(R"({"low":1,"high":2})"));
    // The text is well formed, but low is above high, so the validator's message becomes the
    // error. Its position is the closing brace, column 18, and not the blank at 19: the check runs
    // as soon as the record ends.
    auto bad = json::read_record<Range>(R"({"low":3,"high":2} )");
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error(), "borne basse au-dessus de la borne haute at line 1 column 18");
    // A structural fault is reported before the check runs.
    EXPECT_EQ(json::read_record<Range>(R"({"low":3})").error(),
              "missing field `high` at line 1 column 9");
}

struct Empty {};
// Describes a record by its name alone, without fields. The name is what a type error prints, as
// in `expected struct Empty`.
inline auto json_record(json::Tag<Empty>) { return json::record<Empty>("Empty"); }

TEST(ReadText, RecordWithoutFields) {
    EXPECT_TRUE(json::read_record<Empty>(R"({"a":[1,{"b":2}]})"));
    EXPECT_TRUE(json::read_record<Empty>("[]"));
    // The array form of this record must close at once, so the 1 at column 2 is already one
    // element too many.
    EXPECT_EQ(json::read_record<Empty>("[1]").error(), "trailing characters at line 1 column 2");
    EXPECT_EQ(json::read_record<Empty>("1").error(),
              "invalid type: integer `1`, expected struct Empty at line 1 column 1");
    EXPECT_EQ(json::write_record(Empty{}), "{}");
    EXPECT_EQ(json::write_record_pretty(Empty{}), "{}");
}

TEST(ReadText, TopLevelListsAndTexts) {
    // A list takes its elements in either form: the first is an object, the second an array whose
    // fourth element, 7, lands in completed.
    auto list = json::read_record<std::vector<PullLine>>(R"([{"status":"a"},["b",null,null,7]])");
    ASSERT_TRUE(list) << list.error();
    ASSERT_EQ(list->size(), 2u);
    EXPECT_EQ((*list)[1].completed, 7u);
    EXPECT_EQ(json::read_record<std::string>(R"("\u00e9")").value(), "\xC3\xA9");
    // Plain runs of every length around a word, with sequences and escapes between them.
    for (std::size_t n = 0; n < 20; ++n) {
        const std::string run(n, 'a');
        const std::string text = run + "\xC3\xA9" + run + "\xF0\x9F\x98\x80" + run + "\x7F";
        const auto read = json::read_record<std::string>("\"" + text + "\\n" + run + "\"");
        ASSERT_TRUE(read) << read.error();
        EXPECT_EQ(*read, text + "\n" + run);
    }
}

// A skipped member is held to the same rules as a read one: the record
// readers refuse exactly what the generic reader refuses, with its text.
TEST(ReadText, SkippedMembersAreCheckedLikeReadOnes) {
    // These are faults of content, not of structure: the quotes match and the numbers are well
    // formed, so a walk that looked just for the end of the value would pass them.
    const std::string bad_values[] = {
        "\"\xFF\"",           // not UTF-8
        "\"\xC0\xAF\"",       // overlong form
        R"("\ud800")",        // lone surrogate
        R"("a\ud83dx")",      // high surrogate without its pair
        "1e400",              // out of range
        "-1e400",
    };
    for (const auto& bad : bad_values) {
        // Each bad value stands once directly under an unknown key, once deeper inside one, and
        // once as a key there. For a number the third text gets an empty string in that place and
        // begins `{"x":{:1}`.
        const std::string texts[] = {
            R"({"type":"a","payload":1,"requestId":null,"x":)" + bad + "}",
            R"({"type":"a","payload":1,"x":{"deep":[)" + bad + "]}}",
            R"({"x":{)" + bad.substr(0, bad.front() == '"' ? bad.size() : 0) + R"(:1},"type":"a","payload":1})",
        };
        for (const auto& text : texts) {
            // A quoted key would stand between the brace and the colon, so finding them side by
            // side singles out the third text of a number.
            if (text.find("{:") != std::string::npos) continue;  // numbers are no keys
            auto generic = json::read_record<nlohmann::json>(text);
            ASSERT_FALSE(generic) << text;
            EXPECT_EQ(envelope(text), generic.error()) << text;
            EXPECT_EQ(settings(text), generic.error()) << text;
        }
    }
    // What the generic reader accepts, a skipped member accepts too.
    const std::string good = R"({"x":["\u00e9\ud83d\ude00",1e300,-0,18446744073709551616],"type":"a","payload":1})";
    ASSERT_TRUE(json::read_record<nlohmann::json>(good));
    EXPECT_EQ(envelope(good), "<read>");
    EXPECT_EQ(settings(good), "<read>");
}

}  // namespace

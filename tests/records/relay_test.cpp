/*
 * Pins down the exact text and errors of the relay's JSON records: the message envelope, the token
 * answer and the pairing answer. Envelopes are read from text or from a parsed value and written
 * back with keys in a fixed order, so most tests compare whole strings, positions in error
 * messages included. The last test runs the envelope reader and the general record reader side by
 * side and expects the same outcome from both, so a change to either one must keep them in step.
 */
#include "records/relay.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/json/record.hpp"
#include "base/json/writer.hpp"
#include "base/nlohmann_json.hpp"

namespace tolvaranix::records {
namespace {

using Json = nlohmann::json;
using namespace std::string_literals;

// A missing id is written back as an explicit null instead of being left out, so the output is
// longer than the frame that was read.
TEST(WsEnvelope, FrameWithoutRequestIdReadsAsNoneAndWritesNullBack) {
    auto env = read_ws_envelope(R"({"type":"history.get","payload":{"threadId":"t1"}})");
    ASSERT_TRUE(env) << env.error();
    EXPECT_EQ(env->type, "history.get");
    EXPECT_EQ(env->payload, Json({{"threadId", "t1"}}));
    EXPECT_FALSE(env->request_id);
    EXPECT_EQ(write_ws_envelope(*env),
              R"({"type":"history.get","payload":{"threadId":"t1"},"requestId":null})");
}

TEST(WsEnvelope, APayloadWrittenOnceGivesTheSameFrameAsTheEnvelope) {
    // One overload takes a payload that is already serialized, the other the whole envelope, and
    // their bytes must agree. The cases put quotes, a newline, control bytes and non-ASCII text
    // into the type and the id, which both have to escape alike. An empty id must come out as ""
    // and not as null.
    const std::vector<WsEnvelope> cases = {
        {"playbook.list", Json{{"playbooks", Json::array({Json{{"id", "p\"1"}, {"name", "Revue é"}}})}}, "r-1"},
        {"a", Json::object(), std::nullopt},
        {"t\n\"q", Json::array({1, nullptr, 2.5}), std::string("id \\ \x01 ü")},
        {"a", nullptr, std::string()},
        {"a b~{}", Json::object(), std::string("x!#{}[]:,'`")},
        {"del\x7f", Json::object(), std::string("q")},
        {"a", Json::object(), std::string("del\x7f")},
    };
    for (const auto& e : cases)
        EXPECT_EQ(write_ws_envelope(e.type, json::write_value(e.payload), e.request_id), write_ws_envelope(e))
            << e.type;
}

TEST(WsEnvelope, AcceptsAnyPayloadAndKeepsIt) {
    struct Case {
        std::string frame;
        Json payload;
    };
    // A null payload counts as present and is kept as a value, unlike a payload key that is
    // absent. White space around the frame and the order of its keys make no difference.
    const std::vector<Case> cases = {
        {R"({"type":"a","payload":null,"requestId":"r"})", nullptr},
        {R"({"type":"a","payload":[1,"x",null],"requestId":"r"})", Json::array({1, "x", nullptr})},
        {R"({"type":"a","payload":-2.5,"requestId":"r"})", -2.5},
        {R"( 	
{"payload":"p","requestId":"r","type":"a"}
 )",
         "p"},
        // Array form: the values in declared order.
        {R"(["a",{"k":1},"r"])", Json({{"k", 1}})},
    };
    for (const auto& c : cases) {
        auto env = read_ws_envelope(c.frame);
        ASSERT_TRUE(env) << c.frame << ": " << env.error();
        EXPECT_EQ(env->type, "a");
        EXPECT_EQ(env->payload, c.payload) << c.frame;
        EXPECT_EQ(env->request_id, "r") << c.frame;
    }
}

TEST(WsEnvelope, UnknownAndMiscasedKeysAreSkipped) {
    // Keys match by exact case, so neither "RequestId" nor "requestid" sets the id. Unknown keys
    // are skipped with their nested values and are lost when the envelope is written again.
    auto env = read_ws_envelope(
        R"({"type":"a","extra":{"deep":[1,{"x":null}]},"payload":1,"RequestId":"shadow","requestid":"x"})");
    ASSERT_TRUE(env) << env.error();
    EXPECT_FALSE(env->request_id);
    EXPECT_EQ(write_ws_envelope(*env), R"({"type":"a","payload":1,"requestId":null})");
}

TEST(WsEnvelope, BadFramesFailWithTheReaderTexts) {
    struct Case {
        std::string frame;
        std::string error;
    };
    // Columns count from 1 and show where reading stopped. In the first frame, 36 characters
    // precede the 5, hence column 37. A missing field is known only at the closing brace, column
    // 28 in the second frame, while a duplicate is reported at the end of the repeated key, before
    // its value is read. A byte order mark is not skipped, so that frame fails at column 1.
    const std::vector<Case> cases = {
        {R"({"type":"a","payload":1,"requestId":5})",
         "invalid type: integer `5`, expected a string at line 1 column 37"},
        {R"({"type":"a","requestId":"r"})", "missing field `payload` at line 1 column 28"},
        {R"({"payload":1,"requestId":"r"})", "missing field `type` at line 1 column 29"},
        {R"({"type":"a","payload":1,"type":"b"})", "duplicate field `type` at line 1 column 30"},
        {R"({"type":"a","payload":1} {})", "trailing characters at line 1 column 26"},
        {R"({"type":7,"payload":1})",
         "invalid type: integer `7`, expected a string at line 1 column 9"},
        {R"("a")", "invalid type: string \"a\", expected struct WsEnvelope at line 1 column 3"},
        {R"(["a",1])",
         "invalid length 2, expected struct WsEnvelope with 3 elements at line 1 column 7"},
        {"\xEF\xBB\xBF{\"type\":\"a\",\"payload\":1}", "expected value at line 1 column 1"},
    };
    for (const auto& c : cases) {
        auto env = read_ws_envelope(c.frame);
        ASSERT_FALSE(env) << c.frame;
        EXPECT_EQ(env.error(), c.error) << c.frame;
    }
}

TEST(WsEnvelope, ReadsFromAValueWithTheSameTextsWithoutPosition) {
    // A parsed value has no source text, so the messages match those for frames but end without a
    // line and column. An explicit null id reads as no id.
    auto ok = json::read_record<WsEnvelope>(
        Json{{"type", "t"}, {"payload", nullptr}, {"requestId", nullptr}});
    ASSERT_TRUE(ok) << ok.error();
    EXPECT_TRUE(ok->payload.is_null());
    EXPECT_FALSE(ok->request_id);

    auto bad = json::read_record<WsEnvelope>(Json{{"type", "t"}, {"payload", 1}, {"requestId", 5}});
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error(), "invalid type: integer `5`, expected a string");
    auto missing = json::read_record<WsEnvelope>(Json{{"payload", 1}});
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), "missing field `type`");
    auto scalar = json::read_record<WsEnvelope>(Json(true));
    ASSERT_FALSE(scalar);
    EXPECT_EQ(scalar.error(), "invalid type: boolean `true`, expected struct WsEnvelope");
}

TEST(WsEnvelope, PayloadKeysAreWrittenInByteOrderAtEveryDepth) {
    Json payload;
    payload["jobId"] = "j1";
    payload["status"] = "running";
    payload["message"] = "Indexation…";
    payload["progress"] = 0.5;
    // nlohmann builds an object from a braced list when each entry is a pair that starts with a
    // string. The inner array is spelled out with Json::array so that it stays an array.
    payload["nested"] = {
        {"zeta", 1.0}, {"Alpha", true}, {"alpha", Json::array({Json{{"b", 1}, {"a", 2}}})}};
    const WsEnvelope env{"job.progress", payload, "req-1"};
    // Only the payload is sorted; the envelope keeps type, payload, requestId. Capitals come first
    // in byte order, so "Alpha" precedes "alpha", and the object inside the array is sorted too.
    // 1.0 keeps its decimal part and so stays a floating-point number.
    EXPECT_EQ(
        write_ws_envelope(env),
        R"({"type":"job.progress","payload":{"jobId":"j1","message":"Indexation…","nested":)"
        R"({"Alpha":true,"alpha":[{"a":2,"b":1}],"zeta":1.0},"progress":0.5,"status":"running"},)"
        R"("requestId":"req-1"})");
}

TEST(WsEnvelope, WrittenFrameReadsBackUnchanged) {
    const WsEnvelope env{"host.status", Json{{"status", "online"}, {"queueDepth", 2}},
                         std::nullopt};
    const std::string text = write_ws_envelope(env);
    EXPECT_EQ(
        text,
        R"({"type":"host.status","payload":{"queueDepth":2,"status":"online"},"requestId":null})");
    auto back = read_ws_envelope(text);
    ASSERT_TRUE(back) << back.error();
    EXPECT_EQ(back->type, env.type);
    EXPECT_EQ(back->payload, env.payload);
    EXPECT_EQ(back->request_id, env.request_id);
}

TEST(AccountAnswers, ReadTheirSnakeCaseKeysAndSkipOthers) {
    // "Token" differs in case from "token", so it is skipped like expires_in: it neither replaces
    // the value nor counts as a duplicate.
    auto token = read_relay_token_response(
        R"({"expires_in":300,"token":"tok","relay_url":"https://relay.example/ws","Token":"other"})");
    ASSERT_TRUE(token) << token.error();
    EXPECT_EQ(token->token, "tok");
    EXPECT_EQ(token->relay_url, "https://relay.example/ws");

    // In array form the position decides the field, so swapping the two fields in the record's
    // declared order would swap their values here.
    auto pairing = read_pairing_response(R"(["host-1","s3cr3t"])");
    ASSERT_TRUE(pairing) << pairing.error();
    EXPECT_EQ(pairing->host_id, "host-1");
    EXPECT_EQ(pairing->device_secret, "s3cr3t");
}

TEST(AccountAnswers, FailWithTheirRecordNames) {
    struct Case {
        // The two readers return different records, so the lambdas below reduce each to a Result
        // of one string. They capture nothing and therefore convert to this plain function
        // pointer, which lets one table drive both.
        Result<std::string> (*read)(std::string_view);
        std::string body;
        std::string error;
    };
    const auto token = [](std::string_view b) -> Result<std::string> {
        auto r = read_relay_token_response(b);
        if (!r) return fail(r.error());
        return r->token;
    };
    const auto pairing = [](std::string_view b) -> Result<std::string> {
        auto r = read_pairing_response(b);
        if (!r) return fail(r.error());
        return r->host_id;
    };
    // For a value of the wrong type the column is that of its last character: a bare null ends at
    // 4, and the null for device_secret at 35.
    const std::vector<Case> cases = {
        {token, R"({"token":"t"})", "missing field `relay_url` at line 1 column 13"},
        {token, R"(["t"])",
         "invalid length 1, expected struct RelayTokenResponse with 2 elements at line 1 column 5"},
        {token, "null",
         "invalid type: null, expected struct RelayTokenResponse at line 1 column 4"},
        {token, R"({"token":"a","token":"b","relay_url":"u"})",
         "duplicate field `token` at line 1 column 20"},
        {pairing, R"({"host_id":"h"})", "missing field `device_secret` at line 1 column 15"},
        {pairing, R"({"host_id":"h","device_secret":null})",
         "invalid type: null, expected a string at line 1 column 35"},
        {pairing, "[]",
         "invalid length 0, expected struct PairingResponse with 2 elements at line 1 column 2"},
        {pairing, R"({"host_id":"h","device_secret":"s"}x)",
         "trailing characters at line 1 column 36"},
    };
    for (const auto& c : cases) {
        auto r = c.read(c.body);
        ASSERT_FALSE(r) << c.body;
        EXPECT_EQ(r.error(), c.error) << c.body;
    }
}

// The common compact shape is read in one pass; on every input, that shape
// and its near misses alike, the envelope (or the error) is the general
// reader's.
TEST(WsEnvelope, ReadsEveryFrameAsTheGeneralReaderDoes) {
    // Most frames change one detail of the compact shape, which is type, an empty object as
    // payload, then requestId, without spaces. The s suffix on the frame with a zero byte keeps
    // the full length; a plain literal would be cut at that byte when turned into a string.
    const std::vector<std::string> frames = {
        R"({"type":"playbook.list","payload":{},"requestId":"q1"})",
        R"({"type":"playbook.list","payload":{},"requestId":null})",
        R"({"type":"","payload":{},"requestId":""})",
        R"({"type":"a b~","payload":{},"requestId":"x y!#$%&'()*+,-./:;<=>?@[]^_`{|}"})",
        // Escapes, unicode, control bytes, invalid UTF-8.
        R"({"type":"playbook\u002elist","payload":{},"requestId":"q"})",
        R"({"type":"play\"book","payload":{},"requestId":"q"})",
        R"({"type":"playbook.list","payload":{},"requestId":"q\\"})",
        R"({"type":"playbook.list","payload":{},"requestId":"q\/"})",
        "{\"type\":\"liste é\",\"payload\":{},\"requestId\":\"q\"}",
        "{\"type\":\"t\",\"payload\":{},\"requestId\":\"\xc3\"}",
        "{\"type\":\"t\",\"payload\":{},\"requestId\":\"\xed\xa0\x80\"}",
        "{\"type\":\"t\tx\",\"payload\":{},\"requestId\":\"q\"}",
        "{\"type\":\"t\",\"payload\":{},\"requestId\":\"a\0b\"}"s,
        "{\"type\":\"t\x7f\",\"payload\":{},\"requestId\":\"q\"}",
        // Duplicate keys, key order, unknown keys, missing fields.
        R"({"type":"a","type":"b","payload":{},"requestId":"q"})",
        R"({"type":"a","payload":{},"requestId":"q","requestId":"r"})",
        R"({"type":"a","payload":{},"payload":{},"requestId":"q"})",
        R"({"payload":{},"type":"a","requestId":"q"})",
        R"({"requestId":"q","type":"a","payload":{}})",
        R"({"type":"a","payload":{},"requestId":"q","extra":1})",
        R"({"type":"a","payload":{}})",
        R"({"type":"a","requestId":"q"})",
        R"({"payload":{},"requestId":"q"})",
        R"({"type":null,"payload":{},"requestId":"q"})",
        R"({"type":1,"payload":{},"requestId":"q"})",
        R"({"type":"a","payload":{},"requestId":1})",
        R"({"type":"a","payload":{},"requestId":nul})",
        // Whitespace, around and inside.
        R"( {"type":"a","payload":{},"requestId":"q"})",
        "{\"type\":\"a\",\"payload\":{},\"requestId\":\"q\"} \n",
        R"({"type" :"a","payload":{},"requestId":"q"})",
        R"({"type":"a","payload":{ },"requestId":"q"})",
        "\xef\xbb\xbf{\"type\":\"a\",\"payload\":{},\"requestId\":\"q\"}",
        // Payloads that are not an empty object.
        R"({"type":"a","payload":{"id":"x"},"requestId":"q"})",
        R"({"type":"a","payload":[],"requestId":"q"})",
        R"({"type":"a","payload":null,"requestId":"q"})",
        R"({"type":"a","payload":"{}","requestId":"q"})",
        R"({"type":"a","payload":{}},"requestId":"q"})",
        // Cut short, or more behind.
        R"({"type":"a","payload":{},"requestId":"q")",
        R"({"type":"a","payload":{},"requestId":"q)",
        R"({"type":"a","payload":{},"requestId":"q"}})",
        R"({"type":"a","payload":{},"requestId":"q"}x)",
        R"({"type":"a","payload":{},"requestId":null}null)",
        R"({"type":"a)",
        "",
        R"(["a",{},"q"])",
    };
    for (const auto& frame : frames) {
        const auto fast = read_ws_envelope(frame);
        const auto general = json::read_record<WsEnvelope>(frame);
        // This has to be fatal: the lines below take the error or the value from both results,
        // which is valid only when they agree.
        ASSERT_EQ(fast.has_value(), general.has_value()) << frame;
        if (!general) {
            EXPECT_EQ(fast.error(), general.error()) << frame;
            continue;
        }
        EXPECT_EQ(fast->type, general->type) << frame;
        EXPECT_EQ(fast->payload, general->payload) << frame;
        // nlohmann compares numbers by value across types, so 1 equals 1.0; the type is checked
        // separately to catch such a difference.
        EXPECT_EQ(fast->payload.type(), general->payload.type()) << frame;
        EXPECT_EQ(fast->request_id, general->request_id) << frame;
    }
}

}  // namespace
}  // namespace tolvaranix::records

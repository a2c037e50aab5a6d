/*
 * Checks reading and writing of the host settings record against exact text. The same documents
 * are read both from raw text and from an already parsed nlohmann::json value, and the two routes
 * must give equal records. Expected output is compared byte for byte, so key order, indentation
 * and the leaving out of unset optionals are all part of what is pinned. Folder defaults depend on
 * XDG_DATA_HOME, so the tests that use whole settings records run on a fixture that sets it first.
 */
#include "lib/settings.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>
#include "base/nlohmann_json.hpp"

#include "lib/settings_env.hpp"
#include "lib/settings_json.hpp"

namespace tolvaranix::lib {
namespace {

using testing::EnvGuard;

// Settings records whose folder defaults come from a fixed app root.
class SettingsRecord : public ::testing::Test {
  protected:
    // Runs before each test body, so the /xdg paths in default_file hold whatever the machine's
    // own environment says.
    void SetUp() override { env_.set("XDG_DATA_HOME", "/xdg"); }
    // GoogleTest builds a new fixture object for each test, so each one starts with its own guard.
    EnvGuard env_;
};

// Pretty form of the defaults: two-space indent, empty lists and objects kept on one line, no
// newline at the end. thinkingModel, activeProjectId, visionModel and fallbackModel have no value
// by default and so have no key here.
const char* const default_file = R"({
  "dataDir": "/xdg/Tolvaranix",
  "modelsDir": "/xdg/Tolvaranix/models",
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

// Every key away from its default, every optional present.
const char* const full_file = R"({
  "dataDir": "/srv/Données\\Équipe",
  "modelsDir": "/srv/Données\\Équipe/models",
  "selectedModels": [
    "llama3.2:3b",
    "mistral:7b"
  ],
  "defaultModel": "mistral:7b",
  "modelRouting": {
    "writingModel": "qwen3:8b"
  },
  "contextLimits": {
    "maxBases": 12,
    "maxDocsPerBase": 60,
    "maxFileMb": 20,
    "maxScanFiles": 800,
    "maxScanDepth": 4,
    "syncDebounceMs": 5000000000,
    "defaultAllowedExtensions": []
  },
  "ragTopK": 4294967295,
  "ragChunkTokens": 300,
  "thinkingModel": "",
  "scheduledSync": {
    "enabled": true,
    "cron": "30 2 * * 1"
  },
  "activeProjectId": "0b7c1f7e-3c1a-4a8e-9a49-1a3e2e6c5d10",
  "cloudProviders": {
    "openai": {
      "enabled": true
    },
    "anthropic": {
      "enabled": false
    }
  },
  "userMemoryEnabled": true,
  "desktopNotifications": false,
  "mcpServers": [
    {
      "id": "fs",
      "name": "Fichiers \"locaux\"",
      "command": "npx",
      "args": [
        "-y",
        "@modelcontextprotocol/server-filesystem"
      ],
      "env": {
        "A": "1",
        "B": "tab\tnl\n"
      },
      "enabled": true,
      "builtin": false
    },
    {
      "id": "builtin",
      "name": "Intégré",
      "command": "",
      "args": [],
      "env": {},
      "enabled": false,
      "builtin": true
    }
  ],
  "visionModel": "llava:7b",
  "fallbackModel": "phi3:mini",
  "airGapped": true,
  "chatTokenThreshold": 8000,
  "chatRecentMessages": 0
})";

HostSettings full_record() {
    HostSettings s;
    s.data_dir = "/srv/Données\\Équipe";
    s.models_dir = "/srv/Données\\Équipe/models";
    s.selected_models = {"llama3.2:3b", "mistral:7b"};
    s.default_model = "mistral:7b";
    s.model_routing.writing_model = "qwen3:8b";
    // Values go in by member order. 5000000000 is above the 32-bit maximum of 4294967295, so the
    // debounce must be held in 64 bits. The final {} gives an empty extension list in place of the
    // default seven.
    s.context_limits = {12, 60, 20, 800, 4, 5000000000ull, {}};
    // The largest value a u32 can hold; one more is the first error case in
    // TextReadErrorsCarryTheirPosition.
    s.rag_top_k = 4294967295u;
    s.rag_chunk_tokens = 300;
    // An empty string is a set value, unlike an unset optional, so the key must still appear in
    // the written text.
    s.thinking_model = "";
    s.scheduled_sync = {true, "30 2 * * 1"};
    s.active_project_id = "0b7c1f7e-3c1a-4a8e-9a49-1a3e2e6c5d10";
    s.cloud_providers.openai.enabled = true;
    s.user_memory_enabled = true;
    s.desktop_notifications = false;
    // B is listed before A in env on purpose: the expected text has A first, so the order of
    // insertion must not reach the output.
    s.mcp_servers = {
        {"fs",
         "Fichiers \"locaux\"",
         "npx",
         {"-y", "@modelcontextprotocol/server-filesystem"},
         {{"B", "tab\tnl\n"}, {"A", "1"}},
         true,
         false},
        {"builtin", "Intégré", "", {}, {}, false, true},
    };
    s.vision_model = "llava:7b";
    s.fallback_model = "phi3:mini";
    s.air_gapped = true;
    s.chat_token_threshold = 8000;
    s.chat_recent_messages = 0;
    return s;
}

TEST_F(SettingsRecord, DefaultsWrittenWithSixteenKeys) {
    // A whole-string comparison, so a reordered key or a changed indent fails just as a wrong
    // value does.
    EXPECT_EQ(write_settings_json(default_host_settings()), default_file);
    EXPECT_EQ(
        write_host_settings_reply(default_host_settings()),
        R"({"dataDir":"/xdg/Tolvaranix","modelsDir":"/xdg/Tolvaranix/models",)"
        R"("selectedModels":["llama3.2:3b"],"defaultModel":"llama3.2:3b","modelRouting":{},)"
        R"("contextLimits":{"maxBases":10,"maxDocsPerBase":50,"maxFileMb":10,"maxScanFiles":500,)"
        R"("maxScanDepth":8,"syncDebounceMs":3000,"defaultAllowedExtensions":["txt","md","pdf",)"
        R"("docx","png","jpg","jpeg"]},"ragTopK":5,"ragChunkTokens":400,)"
        R"("scheduledSync":{"enabled":false,"cron":"0 3 * * *"},)"
        R"("cloudProviders":{"openai":{"enabled":false},"anthropic":{"enabled":false}},)"
        R"("userMemoryEnabled":false,"desktopNotifications":true,"mcpServers":[],)"
        R"("airGapped":false,"chatTokenThreshold":6000,"chatRecentMessages":12})");
}

// A record whose fields all have defaults may be empty in either form, object or array, with
// whitespace before, inside or after it.
TEST_F(SettingsRecord, EmptyObjectOrArrayGivesEveryDefault) {
    for (const char* text : {"{}", "[]", " \t\r\n{ }\n", "[\n]  "}) {
        // The explicit string_view selects the reader for text. A plain char pointer also converts
        // to nlohmann::json, where it would be a JSON string and not a document to parse.
        auto got = visit_host_settings(std::string_view(text));
        ASSERT_TRUE(got.has_value()) << text << ": " << got.error();
        EXPECT_EQ(*got, default_host_settings()) << text;
    }
    EXPECT_EQ(visit_host_settings(nlohmann::json::object()).value(), default_host_settings());
    EXPECT_EQ(visit_host_settings(nlohmann::json::array()).value(), default_host_settings());
}

TEST_F(SettingsRecord, FolderDefaultsFollowTheAppRoot) {
    // Replaces the /xdg set by SetUp before anything is read. A root cached while an earlier test
    // ran would fail here.
    env_.set("XDG_DATA_HOME", "/home/ana/.local/share");
    auto got = visit_host_settings(std::string_view("{}")).value();
    EXPECT_EQ(got.data_dir, "/home/ana/.local/share/Tolvaranix");
    EXPECT_EQ(got.models_dir, "/home/ana/.local/share/Tolvaranix/models");
}

TEST_F(SettingsRecord, FullFileRoundTripsByteForByte) {
    auto got = visit_host_settings(std::string_view(full_file));
    ASSERT_TRUE(got.has_value()) << got.error();
    EXPECT_EQ(*got, full_record());
    // Text to record to the same text: this holds only if accented letters are written as they
    // are, while quotes, backslashes, tabs and newlines are escaped again.
    EXPECT_EQ(write_settings_json(*got), full_file);
    // The parsed argument gives the same record.
    EXPECT_EQ(visit_host_settings(nlohmann::json::parse(full_file)).value(), full_record());
    // And the compact reply reads back to it too.
    EXPECT_EQ(visit_host_settings(std::string_view(write_host_settings_reply(*got))).value(),
              full_record());
}

// One accepted document and the checks on its record. The lambdas capture nothing, which lets them
// convert to a plain function pointer.
struct ReadOk {
    const char* text;
    void (*expect)(const HostSettings&);
};

TEST_F(SettingsRecord, ReadsWithoutJudgingValues) {
    // Keys match by exact case, so RagTopK counts as unknown and ragTopK keeps its default of 5.
    // Unknown keys are skipped along with any nested value.
    const ReadOk cases[] = {
        {R"({"defaultModel": "mistral:7b"})",
         [](const HostSettings& s) {
             EXPECT_EQ(s.default_model, "mistral:7b");
             // The default model need not be among the selected ones: the list keeps its own
             // default and the mismatch is accepted.
             EXPECT_EQ(s.selected_models, std::vector<std::string>{"llama3.2:3b"});
         }},
        {R"({"thinkingModel": null, "visionModel": null})",
         [](const HostSettings& s) {
             // For an optional field, null reads the same as a missing key. A required type such
             // as dataDir rejects null instead.
             EXPECT_FALSE(s.thinking_model);
             EXPECT_FALSE(s.vision_model);
         }},
        {R"({"thinkingModel": ""})",
         [](const HostSettings& s) { EXPECT_EQ(s.thinking_model, ""); }},
        {R"({"RagTopK": 9, "extra": {"deep": [1, {"x": null}]}})",
         [](const HostSettings& s) { EXPECT_EQ(s.rag_top_k, 5u); }},
        {R"({"ragTopK": 0, "dataDir": "", "selectedModels": []})",
         [](const HostSettings& s) {
             // Zero, an empty string and an empty list count as given, so defaults do not replace
             // them.
             EXPECT_EQ(s.rag_top_k, 0u);
             EXPECT_EQ(s.data_dir, "");
             EXPECT_TRUE(s.selected_models.empty());
         }},
        {R"(["/d/Data", "/d/Data/models"])",
         [](const HostSettings& s) {
             // An array fills the fields in declaration order; with two elements, the fields after
             // modelsDir take their defaults.
             EXPECT_EQ(s.data_dir, "/d/Data");
             EXPECT_EQ(s.models_dir, "/d/Data/models");
             EXPECT_EQ(s.rag_top_k, 5u);
         }},
        {R"({"modelRouting": {"summaryModel": null, "writingModel": null}})",
         [](const HostSettings& s) { EXPECT_EQ(s.model_routing, ModelTaskRouting{}); }},
        {R"({"modelRouting": {"summaryModel": ""}})",
         [](const HostSettings& s) { EXPECT_EQ(s.model_routing.summary_model, ""); }},
        {R"({"contextLimits": {}, "scheduledSync": {"enabled": true}})",
         [](const HostSettings& s) {
             EXPECT_EQ(s.context_limits, ContextLimitsSettings{});
             // Defaults apply per field inside a nested record too: giving enabled alone leaves
             // cron at its default.
             EXPECT_EQ(s.scheduled_sync, (ScheduledSyncSettings{true, "0 3 * * *"}));
         }},
        {R"({"contextLimits": [], "scheduledSync": {"cron": ""}})",
         [](const HostSettings& s) {
             EXPECT_EQ(s.context_limits, ContextLimitsSettings{});
             EXPECT_EQ(s.scheduled_sync.cron, "");
         }},
        {R"({"contextLimits": {"MaxBases": 1, "syncDebounceMs": 18446744073709551615}})",
         [](const HostSettings& s) {
             EXPECT_EQ(s.context_limits.max_bases, 10u);
             // 18446744073709551615 is the 64-bit unsigned maximum. Passing through a signed
             // integer or a double would change it.
             EXPECT_EQ(s.context_limits.sync_debounce_ms, 18446744073709551615ull);
         }},
        {R"({"cloudProviders": {"openai": {"enabled": true}, "mistral": {"enabled": true}}})",
         [](const HostSettings& s) {
             EXPECT_TRUE(s.cloud_providers.openai.enabled);
             EXPECT_FALSE(s.cloud_providers.anthropic.enabled);
         }},
        {R"({"mcpServers": [{"id": "a", "name": "A", "command": "c", "kind": "external"},
                            ["b", "B", "d"],
                            {"id": "e", "name": "E", "command": "f", "env": {"K": "1", "K": "2"}}]})",
         [](const HostSettings& s) {
             // ASSERT_EQ returns from this lambda when the size is wrong, so the indexing below
             // does not run on a shorter list.
             ASSERT_EQ(s.mcp_servers.size(), 3u);
             EXPECT_EQ(s.mcp_servers[0], (McpServerConfig{"a", "A", "c", {}, {}, false, false}));
             // Three positional elements are enough for a server: id, name and command are
             // required, while args, env and both flags have defaults.
             EXPECT_EQ(s.mcp_servers[1], (McpServerConfig{"b", "B", "d", {}, {}, false, false}));
             // In a free-form map the last duplicate key wins. A repeated record field is an error
             // instead, as the duplicate field cases show.
             EXPECT_EQ(s.mcp_servers[2].env.at("K"), "2");
         }},
    };
    for (const auto& c : cases) {
        auto got = visit_host_settings(std::string_view(c.text));
        // Stops before *got is used on a failed read, and prints the document at fault.
        ASSERT_TRUE(got.has_value()) << c.text << ": " << got.error();
        c.expect(*got);
        // The same document as a parsed value reads the same.
        EXPECT_EQ(visit_host_settings(nlohmann::json::parse(c.text)).value(), *got) << c.text;
    }
}

TEST_F(SettingsRecord, AbsentOptionalsAndUnknownKeysAreLeftOutOnWrite) {
    auto got = visit_host_settings(
                   std::string_view(R"({"RagTopK": 9, "thinkingModel": null, "modelRouting": )"
                                    R"({"summaryModel": null, "writingModel": "w"}})"))
                   .value();
    const std::string written = write_settings_json(got);
    EXPECT_EQ(written.find("RagTopK"), std::string::npos);
    EXPECT_EQ(written.find("thinkingModel"), std::string::npos);
    // No null may appear anywhere, which also covers the unset summaryModel inside the nested
    // record.
    EXPECT_EQ(written.find("null"), std::string::npos);
    EXPECT_NE(written.find("  \"modelRouting\": {\n    \"writingModel\": \"w\"\n  },"),
              std::string::npos);
    // The text ends at the closing brace, with no newline after it.
    EXPECT_EQ(written.back(), '}');
}

// A rejected document and its complete message, compared as a whole, position included.
struct ReadErr {
    const char* text;
    std::string error;
};

// The column is that of the last character consumed, counted from 1. In the first case the number
// fills columns 13 to 22, so 22 is reported. A duplicate is reported at the end of the repeated
// key, before its value is read. A map where a list is expected is reported one column before its
// brace, and a missing field at the brace closing the object, naming the first one absent in field
// order.
TEST_F(SettingsRecord, TextReadErrorsCarryTheirPosition) {
    const ReadErr cases[] = {
        {R"({"ragTopK": 4294967296})",
         "invalid value: integer `4294967296`, expected u32 at line 1 column 22"},
        {R"({"ragTopK": -1})", "invalid value: integer `-1`, expected u32 at line 1 column 14"},
        {R"({"ragTopK": 5.0})",
         "invalid type: floating point `5.0`, expected u32 at line 1 column 15"},
        {R"({"ragTopK": "5"})", "invalid type: string \"5\", expected u32 at line 1 column 15"},
        {R"({"dataDir": null})", "invalid type: null, expected a string at line 1 column 16"},
        {R"({"selectedModels": ["mistral:7b", 1]})",
         "invalid type: integer `1`, expected a string at line 1 column 35"},
        {R"({"ragTopK": 5, "ragTopK": 6})", "duplicate field `ragTopK` at line 1 column 24"},
        {"\"abc\"",
         "invalid type: string \"abc\", expected struct HostSettings at line 1 column 5"},
        {"{\n  \"airGapped\": 1\n}",
         "invalid type: integer `1`, expected a boolean at line 2 column 16"},
        {R"({"contextLimits": null})",
         "invalid type: null, expected struct ContextLimitsSettings at line 1 column 22"},
        {R"({"contextLimits": {"maxBases": 10.5}})",
         "invalid type: floating point `10.5`, expected u32 at line 1 column 35"},
        {R"({"contextLimits": {"defaultAllowedExtensions": null}})",
         "invalid type: null, expected a sequence at line 1 column 51"},
        {R"({"cloudProviders": {"openai": true}})",
         "invalid type: boolean `true`, expected struct CloudProviderToggle at line 1 column 34"},
        {R"({"cloudProviders": {"openai": {"enabled": true, "enabled": false}}})",
         "duplicate field `enabled` at line 1 column 57"},
        {R"({"mcpServers": {}})", "invalid type: map, expected a sequence at line 1 column 15"},
        {R"({"mcpServers": [{"id": "a", "name": "b"}]})",
         "missing field `command` at line 1 column 40"},
        {R"({"mcpServers": [{"command": "c"}]})", "missing field `id` at line 1 column 32"},
        {R"({"mcpServers": [["a", "b"]]})",
         "invalid length 2, expected struct McpServerConfig with 7 elements at line 1 column 26"},
    };
    for (const auto& c : cases) {
        auto got = visit_host_settings(std::string_view(c.text));
        ASSERT_FALSE(got.has_value()) << c.text;
        EXPECT_EQ(got.error(), c.error) << c.text;
    }
}

TEST_F(SettingsRecord, MalformedTextFails) {
    // The twenty values in order, then one too many.
    const std::string twenty_one =
        R"(["a", "b", ["m"], "m", {}, {}, 5, 400, null, {}, null, {}, false, true, [], null, null,)"
        R"( false, 6000, 12, 1])";
    ASSERT_TRUE(
        visit_host_settings(std::string_view(twenty_one.substr(0, twenty_one.size() - 4) + "]"))
            .has_value());
    // Covers truncated and empty input, a byte order mark, content after the document, and valid
    // JSON of the wrong kind. The key a is unknown, yet its missing value still fails: skipped
    // values must be well formed.
    const std::string cases[] = {
        "{", "", "\xEF\xBB\xBF{}", "{} x", "{}{}", R"({"a": })", twenty_one, "true", "null", "12",
    };
    for (const auto& text : cases) {
        auto got = visit_host_settings(std::string_view(text));
        ASSERT_FALSE(got.has_value()) << text;
        EXPECT_NE(got.error().find(" at line "), std::string::npos) << got.error();
    }
    EXPECT_EQ(visit_host_settings(std::string_view("null")).error(),
              "invalid type: null, expected struct HostSettings at line 1 column 4");
    EXPECT_EQ(
        visit_host_settings(std::string_view(twenty_one)).error().rfind("trailing characters", 0),
        0u)
        << visit_host_settings(std::string_view(twenty_one)).error();
}

// No fixture is needed, as none of these parts has a folder default.
TEST(SettingsParts, EachPartReadsAndWritesOnItsOwn) {
    EXPECT_EQ(
        json::write_record(McpServerConfig{"a", "A", "c", {}, {}, false, false}),
        R"({"id":"a","name":"A","command":"c","args":[],"env":{},"enabled":false,"builtin":false})");
    // With both optionals unset the object stays empty, but modelRouting itself is still written
    // in the full record.
    EXPECT_EQ(json::write_record(ModelTaskRouting{}), "{}");
    EXPECT_EQ(json::write_record(ModelTaskRouting{std::nullopt, "w"}), R"({"writingModel":"w"})");
    EXPECT_EQ(json::read_record<ScheduledSyncSettings>(std::string_view(R"([true])")).value(),
              (ScheduledSyncSettings{true, "0 3 * * *"}));
    EXPECT_EQ(json::read_record<CloudProviderToggle>(std::string_view("[true, 1]"))
                  .error()
                  .rfind("trailing characters", 0),
              0u);
    // An overlong array fails on both routes with different messages: text stops at the unexpected
    // element, while a parsed array has a known length to report and no position.
    EXPECT_EQ(json::read_record<CloudProviderToggle>(nlohmann::json::parse("[true, 1]")).error(),
              "invalid length 2, expected fewer elements in array");
    // Unlike the settings record, a server cannot be read from an empty array, because its first
    // three fields have no defaults.
    EXPECT_EQ(json::read_record<McpServerConfig>(nlohmann::json::parse("[]")).error(),
              "invalid length 0, expected struct McpServerConfig with 7 elements");
}

}  // namespace
}  // namespace tolvaranix::lib

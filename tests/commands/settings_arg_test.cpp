/*
 * Runs settings_arg on a table of bad arguments and compares each whole error message, then checks
 * that a record with a single member is read as the default settings with that member changed.
 */
#include "commands/args.hpp"

#include <string>

#include <gtest/gtest.h>
#include "base/nlohmann_json.hpp"

#include "lib/settings_env.hpp"

namespace tolvaranix::commands {
namespace {

// The save_host_settings argument: the record's reader errors reach the window
// wrapped in the command's own text, and missing members take their defaults.
TEST(SettingsArg, ReaderErrorsAreWrappedAndMissingMembersTakeDefaults) {
    tolvaranix::testing::EnvGuard env;
    // Set before anything is parsed, so settings_arg and default_host_settings() see the same data
    // home in the last comparison.
    env.set("XDG_DATA_HOME", "/xdg");
    const std::string prefix = R"(invalid args `settings` for command `"save_host_settings"`: )";
    // Holds 21 values given by position instead of by name. The row that uses it quotes that
    // number, so adding or dropping a value here means changing the row as well.
    const nlohmann::json long_array = nlohmann::json::parse(
        R"(["a", "b", ["m"], "m", {}, {}, 5, 400, null, {}, null, {}, false, true, [], null, null,)"
        R"( false, 6000, 12, 1])");
    struct Case {
        nlohmann::json args;
        std::string error;
    };
    // The second row shows that the key is matched by exact case: "Settings" counts as missing,
    // just like an empty object.
    const Case cases[] = {
        {nlohmann::json::object(), R"(command "save_host_settings" missing required key settings)"},
        {nlohmann::json{{"Settings", nlohmann::json::object()}},
         R"(command "save_host_settings" missing required key settings)"},
        {nlohmann::json{{"settings", {{"ragTopK", -1}}}}, "invalid value: integer `-1`, expected u32"},
        {nlohmann::json{{"settings", "x"}}, "invalid type: string \"x\", expected struct HostSettings"},
        {nlohmann::json{{"settings", nullptr}}, "invalid type: null, expected struct HostSettings"},
        {nlohmann::json{{"settings", long_array}}, "invalid length 21, expected fewer elements in array"},
        {nlohmann::json{{"settings", {{"mcpServers", nlohmann::json::array({nlohmann::json::array({"a", "b"})})}}}},
         "invalid length 2, expected struct McpServerConfig with 7 elements"},
        // Members of a parsed value come in key order: "airGapped" is met first.
        {nlohmann::json{{"settings", {{"selectedModels", 1}, {"airGapped", "x"}}}},
         "invalid type: string \"x\", expected a boolean"},
    };
    for (const auto& c : cases) {
        auto got = settings_arg(platform::Invocation{"save_host_settings", c.args}, "settings");
        ASSERT_FALSE(got.has_value()) << c.args.dump();
        // The whole text is compared, so the "missing required key" rows prove that this error
        // carries the prefix too.
        EXPECT_EQ(got.error(), prefix + c.error) << c.args.dump();
    }

    auto only_default = settings_arg(
        platform::Invocation{"save_host_settings", nlohmann::json{{"settings", {{"defaultModel", "m"}}}}}, "settings");
    ASSERT_TRUE(only_default.has_value()) << only_default.error();
    // Built from the defaults instead of spelled out, so a changed default does not break the
    // test.
    lib::HostSettings expected = lib::default_host_settings();
    expected.default_model = "m";
    EXPECT_EQ(*only_default, expected);
}

}  // namespace
}  // namespace tolvaranix::commands

#include "records/tools.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/nlohmann_json.hpp"

#include "base/json/writer.hpp"

namespace tolvaranix::records {
namespace {

using Json = nlohmann::json;

// Stand-ins with the members the conversions touch; the real types live higher up.
struct ServerConfig {
    std::string id;
    bool enabled = false;
    bool builtin = false;
};
struct Link {
    std::string path;
    bool enabled = false;
};
struct Call {
    std::string name;
    Json arguments;
};

Json definition(Json name, Json description, Json parameters) {
    Json fn = Json::object();
    if (!name.is_discarded()) fn["name"] = std::move(name);
    if (!description.is_discarded()) fn["description"] = std::move(description);
    if (!parameters.is_discarded()) fn["parameters"] = std::move(parameters);
    return {{"type", "function"}, {"function", fn}};
}
const Json missing = Json(Json::value_t::discarded);

TEST(McpToolName, SplitsAtTheFirstSlashAfterThePrefix) {
    struct Case {
        std::string name;
        std::optional<McpToolName> parts;
    };
    const std::vector<Case> cases = {
        {"mcp/builtin-fs/read_file", McpToolName{"builtin-fs", "read_file"}},
        {"mcp/git/tools/log", McpToolName{"git", "tools/log"}},
        {"mcp//read_file", McpToolName{"", "read_file"}},
        {"mcp/srv/", McpToolName{"srv", ""}},
        {"mcp/ a / b ", McpToolName{" a ", " b "}},
        {"mcp/", std::nullopt},
        {"mcp/builtin-fs", std::nullopt},
        {"MCP/builtin-fs/read_file", std::nullopt},
        {"read_file", std::nullopt},
        {"mcp", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(parse_mcp_tool_name(c.name), c.parts) << c.name;

    EXPECT_EQ(qualify_tool_name(builtin_server_id, "read_file"), "mcp/builtin-fs/read_file");
    // A server id holding "/" does not parse back to itself.
    EXPECT_EQ(parse_mcp_tool_name(qualify_tool_name("team/x", "t")), (McpToolName{"team", "x/t"}));
}

TEST(McpListing, RecordsAreWrittenWithSortedKeysAndNulls) {
    const McpServerInfo builtin{std::string(builtin_server_id),
                                std::string(builtin_server_name),
                                McpServerKind::builtin,
                                true,
                                std::nullopt,
                                {},
                                4};
    EXPECT_EQ(json::write_value(write_mcp_server_info(builtin)),
              R"j({"args":[],"command":null,"enabled":true,"id":"builtin-fs","kind":"builtin",)j"
              R"j("name":"Fichiers locaux (sandbox)","toolCount":4})j");
    const McpServerInfo external{
        "git", "Git", McpServerKind::external, false, "npx", {"-y", "server-git"}, 0};
    EXPECT_EQ(
        json::write_value(write_mcp_server_info(external)),
        R"({"args":["-y","server-git"],"command":"npx","enabled":false,"id":"git","kind":"external",)"
        R"("name":"Git","toolCount":0})");

    const McpToolInfo tool{"git",         "Git",        "log",
                           "mcp/git/log", std::nullopt, Json{{"type", "object"}}};
    EXPECT_EQ(json::write_value(write_mcp_tool_info(tool)),
              R"({"description":null,"inputSchema":{"type":"object"},"name":"log",)"
              R"("qualifiedName":"mcp/git/log","serverId":"git","serverName":"Git"})");
    // Written straight to text the declared order holds.
    EXPECT_EQ(json::write_record(tool),
              R"({"serverId":"git","serverName":"Git","name":"log","qualifiedName":"mcp/git/log",)"
              R"("description":null,"inputSchema":{"type":"object"}})");
}

TEST(BuiltinToolInfos, CopyWhatTheDefinitionsHold) {
    std::vector<Json> defs = {
        definition("read_file", "Lit un fichier", Json{{"type", "object"}}),
        definition(missing, 42, missing),
        definition(7, missing, Json::array()),
        Json("not a definition"),
    };
    const auto objects = collect_builtin_tool_infos_json(defs);
    ASSERT_EQ(objects.size(), 4u);
    EXPECT_EQ(objects[0], (Json{{"name", "read_file"},
                                {"description", "Lit un fichier"},
                                {"inputSchema", {{"type", "object"}}},
                                {"serverId", "builtin-fs"},
                                {"qualifiedName", "mcp/builtin-fs/read_file"}}));
    EXPECT_EQ(objects[1]["name"], "");
    EXPECT_EQ(objects[1]["qualifiedName"], "mcp/builtin-fs/");
    EXPECT_EQ(objects[1]["description"], 42);
    EXPECT_TRUE(objects[1]["inputSchema"].is_null());
    EXPECT_EQ(objects[2]["name"], "");
    EXPECT_TRUE(objects[2]["description"].is_null());
    EXPECT_EQ(objects[2]["inputSchema"], Json::array());
    EXPECT_EQ(objects[3]["qualifiedName"], "mcp/builtin-fs/");

    const auto infos = collect_builtin_tool_infos(objects);
    ASSERT_EQ(infos.size(), 4u);
    EXPECT_EQ(infos[0].server_id, "builtin-fs");
    EXPECT_EQ(infos[0].server_name, "Fichiers locaux (sandbox)");
    EXPECT_EQ(infos[0].name, "read_file");
    EXPECT_EQ(infos[0].qualified_name, "mcp/builtin-fs/read_file");
    EXPECT_EQ(infos[0].description, "Lit un fichier");
    EXPECT_EQ(infos[0].input_schema, (Json{{"type", "object"}}));
    // A description that is not a text is listed as null.
    EXPECT_FALSE(infos[1].description);
    EXPECT_TRUE(infos[1].input_schema.is_null());

    // Server and names are fixed or taken only when they are texts.
    const auto odd =
        collect_builtin_tool_infos({Json{{"name", 1}, {"serverId", "other"}}, Json(3)});
    ASSERT_EQ(odd.size(), 2u);
    EXPECT_EQ(odd[0].server_id, "builtin-fs");
    EXPECT_EQ(odd[0].name, "");
    EXPECT_EQ(odd[0].qualified_name, "");
    EXPECT_TRUE(odd[1].input_schema.is_null());
}

TEST(QualifyMcpToolDefs, RenamesAndSuffixesOnlyTexts) {
    const std::vector<Json> defs = {
        definition("read_file", "Lit un fichier", Json{{"type", "object"}}),
        definition("stat", Json::array(), missing),
        definition(missing, "Sans nom", missing),
        definition(5, "Nom numérique", missing),
    };
    auto out = qualify_mcp_tool_defs(defs);
    ASSERT_EQ(out.size(), 4u);
    EXPECT_EQ(out[0], (Json{{"type", "function"},
                            {"function",
                             {{"name", "mcp/builtin-fs/read_file"},
                              {"description", "Lit un fichier (MCP Fichiers locaux (sandbox))"},
                              {"parameters", {{"type", "object"}}}}}}));
    EXPECT_EQ(out[1]["function"]["name"], "mcp/builtin-fs/stat");
    EXPECT_EQ(out[1]["function"]["description"], Json::array());
    // Without a text name the definition is offered unchanged, description included.
    EXPECT_EQ(out[2], defs[2]);
    EXPECT_EQ(out[3], defs[3]);
}

TEST(EnabledSelections, KeepOrderAndOnlyEnabledEntries) {
    const auto servers = filter_enabled_mcp_servers(std::vector<ServerConfig>{
        {"a", true, false}, {"b", false, true}, {"c", true, true}, {"d", false, false}});
    ASSERT_EQ(servers.size(), 2u);
    EXPECT_EQ(servers[0].id, "a");
    EXPECT_EQ(servers[1].id, "c");

    const auto roots = collect_enabled_link_roots(std::vector<Link>{{"/home/u/z-last", true},
                                                                    {"/home/u/off", false},
                                                                    {"relative/../dir/", true},
                                                                    {"/home/u/a", true}});
    EXPECT_EQ(roots, (std::vector<std::filesystem::path>{"/home/u/z-last", "relative/../dir/",
                                                         "/home/u/a"}));
    EXPECT_TRUE(collect_enabled_link_roots(std::vector<Link>{{"/x", false}}).empty());
}

TEST(ToolCallsJson, NumbersCallsByStepAndPosition) {
    const std::vector<Call> calls = {{"mcp/builtin-fs/read_file", Json{{"path", "a.txt"}}},
                                     {"list_dir", Json::object()}};
    const auto out = build_tool_calls_json(3, calls);
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(json::write_value(out[0]),
              R"({"function":{"arguments":{"path":"a.txt"},"name":"mcp/builtin-fs/read_file"},)"
              R"("id":"call_3_0","type":"function"})");
    EXPECT_EQ(out[1]["id"], "call_3_1");
    EXPECT_TRUE(build_tool_calls_json(1, std::vector<Call>{}).empty());
    EXPECT_EQ(tool_call_id(10, 12), "call_10_12");
    EXPECT_EQ(tool_call_id(4294967295u, 0), "call_4294967295_0");
}

TEST(ChunkResultsJson, IndexesFromOneInRankOrder) {
    const auto out = build_chunk_results_json({"premier", "deuxième", ""});
    ASSERT_EQ(out.size(), 3u);
    EXPECT_EQ(
        json::write_value(Json(out)),
        R"([{"content":"premier","index":1},{"content":"deuxième","index":2},{"content":"","index":3}])");
    EXPECT_TRUE(build_chunk_results_json({}).empty());
}

}  // namespace
}  // namespace tolvaranix::records

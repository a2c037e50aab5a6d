/*
 * Checks how the built-in file server and the configured MCP servers are merged into one
 * catalogue, and how a qualified tool name is routed to its server. The tests change settings,
 * build a context and call the listing functions, build_agent_tools or call_tool on it. Listing
 * works around faulty servers by giving them zero tools, while calling a tool on one returns the
 * reason. The client is shared by all calls of a test, so sessions opened by one call are still
 * there for the next.
 */
#include "mcp/catalogue.hpp"
#include "mcp_fixture.hpp"

namespace tolvaranix::mcp::testing {
namespace {

using nlohmann::json;

class McpCatalogueTest : public McpFixture {
protected:
    // The null store is deliberate: listing works without it, and a built-in tool call that gets
    // as far as needing it must fail with a message.
    McpContext context() {
        return McpContext{[this]() -> Result<lib::HostSettings> {
                              if (unreadable) return fail("réglages illisibles");
                              return settings;
                          },
                          &client, nullptr};
    }

    lib::HostSettings settings = lib::default_host_settings();
    bool unreadable = false;
    McpClient client{fast};
};

TEST_F(McpCatalogueTest, WithoutServersOnlyTheBuiltinServerIsListed) {
    // Unreadable settings give the same catalogue as settings without servers, not an error.
    for (bool bad : {false, true}) {
        unreadable = bad;
        auto servers = list_mcp_servers(context());
        ASSERT_EQ(servers.size(), 1u);
        // The raw string needs the j delimiter because the server's name ends in a parenthesis
        // followed by a quote, which would close a plain one.
        const json builtin = json::parse(R"j({"id":"builtin-fs","name":"Fichiers locaux (sandbox)",
            "kind":"builtin","enabled":true,"command":null,"args":[],"toolCount":4})j");
        EXPECT_EQ(write_mcp_server_info(servers[0]), builtin);
        auto tools = list_mcp_tools(context());
        ASSERT_EQ(tools.size(), 4u);
        EXPECT_EQ(tools[0].qualified_name, "mcp/builtin-fs/list_dir");
        auto defs = build_agent_tools(context());
        ASSERT_EQ(defs.size(), 4u);
        EXPECT_EQ(defs[1]["function"]["name"], "mcp/builtin-fs/read_file");
        EXPECT_TRUE(defs[1]["function"]["description"].get<std::string>().ends_with(
            " (MCP Fichiers locaux (sandbox))"));
    }
}

TEST_F(McpCatalogueTest, DisabledRefusedAndFailingServersContributeNothing) {
    // Three entries on purpose: a complete tool, one without a name whose description is a number,
    // and one whose schema is null. None of them is dropped, so the server counts 3.
    auto on = server("on", json::parse(R"j({"methods": {"tools/list": [{"answer": {"result": {"tools": [
        {"name": "a", "description": "Outil A", "inputSchema": {"type": "object", "required": ["x"]}},
        {"description": 3},
        {"name": "c", "inputSchema": null}]}}}]}})j"));
    auto off = server("off");
    off.enabled = false;
    auto refused = server("refused");
    refused.command = "bash";
    auto broken = server("broken", json::parse(R"j({"methods": {"tools/list": [{"answer": {"error": {"message": "non"}}}]}})j"));
    settings.mcp_servers = {on, off, refused, broken};

    auto servers = list_mcp_servers(context());
    ASSERT_EQ(servers.size(), 5u);
    std::vector<std::pair<std::string, std::uint32_t>> counts;
    for (const auto& s : servers) counts.emplace_back(s.id, s.tool_count);
    // The built-in server leads and the others follow in the order of the settings. Disabled,
    // refused and failing servers stay in the list with a count of 0.
    EXPECT_EQ(counts, (std::vector<std::pair<std::string, std::uint32_t>>{
                          {"builtin-fs", 4}, {"on", 3}, {"off", 0}, {"refused", 0}, {"broken", 0}}));
    EXPECT_FALSE(servers[2].enabled);
    EXPECT_TRUE(server_ended("off"));

    auto tools = list_mcp_tools(context());
    ASSERT_EQ(tools.size(), 7u);
    const json first = json::parse(R"j({"serverId":"on","serverName":"Serveur on","name":"a",
        "qualifiedName":"mcp/on/a","description":"Outil A","inputSchema":{"type":"object","required":["x"]}})j");
    EXPECT_EQ(write_mcp_tool_info(tools[4]), first);
    // A missing name becomes an empty one, which leaves the qualified name ending in a slash. A
    // description that is not text is treated as absent, and a missing schema gets the plain
    // object schema.
    EXPECT_EQ(tools[5].qualified_name, "mcp/on/");
    EXPECT_EQ(tools[5].description, std::nullopt);
    EXPECT_EQ(tools[5].input_schema, json({{"type", "object"}}));
    // A schema that is present but null is passed on as null; the default applies only when the
    // key is missing.
    EXPECT_TRUE(tools[6].input_schema.is_null());

    auto defs = build_agent_tools(context());
    ASSERT_EQ(defs.size(), 7u);
    const json def = json::parse(R"j({"type":"function","function":{"name":"mcp/on/a",
        "description":"Outil A (MCP Serveur on)","parameters":{"type":"object","required":["x"]}}})j");
    EXPECT_EQ(defs[4], def);
    // With no description to put the server's name after, the text is made from the name alone.
    EXPECT_EQ(defs[5]["function"]["description"], "Outil MCP Serveur on");
    EXPECT_TRUE(defs[6]["function"]["parameters"].is_null());

    auto called = call_tool(context(), "mcp/refused/x", json::object(), {});
    ASSERT_FALSE(called.has_value());
    EXPECT_TRUE(called.error().starts_with("Commande MCP non autorisée : bash")) << called.error();
}

TEST_F(McpCatalogueTest, QualifiedNamesAndRefusals) {
    // The tool's own name holds a slash: only the first slash after the server id separates, so
    // "mcp/echo/a/b" means tool "a/b" on server "echo".
    auto echo = server("echo", json::parse(R"j({"calls": {"a/b": [{"answer": {"result": "slash"}}]}})j"));
    auto off = server("off");
    off.enabled = false;
    auto shadow = server("builtin-fs");  // never reached: the built-in server wins
    settings.mcp_servers = {echo, off, shadow};
    struct Case {
        std::string name;
        std::string error;  // empty: succeeds
    };
    const std::vector<Case> cases = {
        {"mcp/echo/echo", ""},
        {"mcp/echo/a/b", ""},
        {"mcp/", "Nom d'outil MCP invalide : mcp/"},
        {"mcp/echo", "Nom d'outil MCP invalide : mcp/echo"},
        {"MCP/echo/echo", "Nom d'outil MCP invalide : MCP/echo/echo"},
        {"read_file", "Nom d'outil MCP invalide : read_file"},
        {"mcp/nobody/x", "Serveur MCP inconnu : nobody"},
        {"mcp/off/echo", "Serveur MCP désactivé : Serveur off"},
        {"mcp/builtin-fs/write_file", "Outil builtin inconnu : write_file"},
        {"mcp/builtin-fs/read_file", "Base de contexte indisponible pour les outils intégrés"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The prefix is matched with its case and needs both a server and a tool part. For the
        // built-in server an unknown tool is reported before the missing store is.
        auto got = call_tool(context(), c.name, json{{"v", 1}}, {});
        EXPECT_EQ(got ? std::string() : got.error().text(), c.error);
    }
    EXPECT_EQ(*call_tool(context(), "mcp/echo/a/b", json::object(), {}), json("slash"));
    EXPECT_TRUE(server_ended("builtin-fs"));
}

TEST_F(McpCatalogueTest, ServersDroppedFromTheSettingsAreStopped) {
    auto a = server("a");
    settings.mcp_servers = {a};
    // Four built-in tools plus the single one this server offers by default.
    ASSERT_EQ(list_mcp_tools(context()).size(), 5u);
    const int pid = server_pid("a");
    ASSERT_GT(pid, 0);
    settings.mcp_servers[0].enabled = false;
    // Listing is also what stops servers that are no longer enabled, so the old process must be
    // gone once the call returns.
    EXPECT_EQ(list_mcp_tools(context()).size(), 4u);
    EXPECT_TRUE(process_gone(pid));
}

}  // namespace
}  // namespace tolvaranix::mcp::testing

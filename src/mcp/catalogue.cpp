#include "mcp/catalogue.hpp"

#include <fmt/format.h>

#include "agent/file_tools.hpp"
#include "context/store/links.hpp"
#include "lib/settings_store.hpp"

namespace tolvaranix::mcp {

namespace {

constexpr std::string_view builtin_tool_names[] = {"stat", "list_dir", "read_file", "search_chunks"};

// The configured servers, or none when the settings cannot be read. Running
// servers that are no longer configured and enabled are stopped here.
std::optional<std::vector<lib::McpServerConfig>> configured_servers(const McpContext& ctx) {
    auto settings = ctx.load_settings();
    if (!settings) return std::nullopt;
    std::vector<std::string> keep;
    for (const auto& s : settings->mcp_servers) {
        if (s.enabled) keep.push_back(s.id);
    }
    ctx.client->retain_only(keep);
    return std::move(settings->mcp_servers);
}

std::string text_member(const nlohmann::json& tool, const char* key) {
    if (!tool.is_object()) return {};
    auto it = tool.find(key);
    return it != tool.end() && it->is_string() ? it->get<std::string>() : std::string();
}

std::optional<std::string> optional_text_member(const nlohmann::json& tool, const char* key) {
    if (!tool.is_object()) return std::nullopt;
    auto it = tool.find(key);
    if (it == tool.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

nlohmann::json input_schema(const nlohmann::json& tool) {
    if (tool.is_object()) {
        if (auto it = tool.find("inputSchema"); it != tool.end()) return *it;
    }
    return {{"type", "object"}};
}

// Calls `each` with every enabled server and every element of its tool list,
// in order; a server whose start or listing fails is left out silently.
void for_each_listed_tool(
    const McpContext& ctx,
    const std::function<void(const lib::McpServerConfig&, const nlohmann::json&)>& each) {
    auto servers = configured_servers(ctx);
    if (!servers) return;
    for (const auto& s : records::filter_enabled_mcp_servers(std::move(*servers))) {
        auto tools = ctx.client->list_tools(s);
        if (!tools) continue;
        for (const auto& t : *tools) each(s, t);
    }
}

}  // namespace

McpContext default_mcp_context(store::ContextStore* store) {
    return McpContext{[] { return lib::load_host_settings(); }, &default_mcp_client(), store};
}

std::vector<records::McpServerInfo> list_mcp_servers(const McpContext& ctx) {
    std::vector<records::McpServerInfo> out;
    out.push_back({std::string(records::builtin_server_id), std::string(records::builtin_server_name),
                   records::McpServerKind::builtin, true, std::nullopt, {},
                   static_cast<std::uint32_t>(agent::builtin_tool_definitions().size())});
    auto servers = configured_servers(ctx);
    if (!servers) return out;
    for (const auto& s : *servers) {
        std::uint32_t count = 0;
        if (s.enabled) {
            if (auto tools = ctx.client->list_tools(s)) count = static_cast<std::uint32_t>(tools->size());
        }
        out.push_back({s.id, s.name, records::McpServerKind::external, s.enabled,
                       s.command.empty() ? std::nullopt : std::optional<std::string>(s.command),
                       s.args, count});
    }
    return out;
}

std::vector<records::McpToolInfo> list_mcp_tools(const McpContext& ctx) {
    std::vector<records::McpToolInfo> out = records::collect_builtin_tool_infos(
        records::collect_builtin_tool_infos_json(agent::builtin_tool_definitions()));
    for_each_listed_tool(ctx, [&](const lib::McpServerConfig& s, const nlohmann::json& t) {
        std::string name = text_member(t, "name");
        out.push_back({s.id, s.name, name, records::qualify_tool_name(s.id, name),
                       optional_text_member(t, "description"), input_schema(t)});
    });
    return out;
}

std::vector<nlohmann::json> build_agent_tools(const McpContext& ctx) {
    std::vector<nlohmann::json> out = records::qualify_mcp_tool_defs(agent::builtin_tool_definitions());
    for_each_listed_tool(ctx, [&](const lib::McpServerConfig& s, const nlohmann::json& t) {
        auto description = optional_text_member(t, "description");
        out.push_back({{"type", "function"},
                       {"function",
                        {{"name", records::qualify_tool_name(s.id, text_member(t, "name"))},
                         {"description", description ? fmt::format("{} (MCP {})", *description, s.name)
                                                     : fmt::format("Outil MCP {}", s.name)},
                         {"parameters", input_schema(t)}}}});
    });
    return out;
}

std::optional<lib::McpServerConfig> find_mcp_server(const McpContext& ctx, std::string_view id) {
    if (id == records::builtin_server_id) {
        lib::McpServerConfig builtin;
        builtin.id = std::string(records::builtin_server_id);
        builtin.name = std::string(records::builtin_server_name);
        builtin.enabled = true;
        builtin.builtin = true;
        return builtin;
    }
    auto servers = configured_servers(ctx);
    if (!servers) return std::nullopt;
    for (auto& s : *servers) {
        if (s.id == id) return std::move(s);
    }
    return std::nullopt;
}

Result<nlohmann::json> call_tool(const McpContext& ctx, std::string_view qualified_name,
                                 const nlohmann::json& arguments,
                                 std::span<const std::string> context_ids) {
    auto parsed = records::parse_mcp_tool_name(qualified_name);
    if (!parsed) return fail(fmt::format("Nom d'outil MCP invalide : {}", qualified_name));
    auto server = find_mcp_server(ctx, parsed->server_id);
    if (!server) return fail(fmt::format("Serveur MCP inconnu : {}", parsed->server_id));
    if (!server->enabled) return fail(fmt::format("Serveur MCP désactivé : {}", server->name));
    if (parsed->server_id != records::builtin_server_id) {
        return ctx.client->call_tool(*server, parsed->tool_name, arguments);
    }
    bool known = false;
    for (auto name : builtin_tool_names) known = known || name == parsed->tool_name;
    if (!known) return fail(fmt::format("Outil builtin inconnu : {}", parsed->tool_name));
    if (!ctx.store) return fail("Base de contexte indisponible pour les outils intégrés");
    auto links = store::list_all_context_links(*ctx.store);
    auto roots = records::collect_enabled_link_roots(links ? std::move(*links)
                                                           : std::vector<records::ContextLink>{});
    return agent::run_builtin_tool(*ctx.store, parsed->tool_name, arguments, roots, context_ids);
}

}  // namespace tolvaranix::mcp

// The tool servers the host knows and their tools: the built-in server of
// sandboxed file tools ("builtin-fs", always first, run in this process) and
// the external MCP servers of the settings, in settings order. Every tool is
// reached by its qualified name "mcp/<server id>/<tool name>".
//
// Nothing is cached: each call reads the settings again and asks every
// enabled server for its tools again; only the server processes are reused
// (McpClient). Servers that are running but no longer configured and enabled
// are stopped when a call sees the settings. Listings never fail: a server
// whose start or listing fails is counted with 0 tools or left out.
#pragma once

#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/nlohmann_json.hpp"

#include "base/result.hpp"
#include "context/store/context_store.hpp"
#include "lib/settings.hpp"
#include "mcp/client.hpp"
#include "records/tools.hpp"

namespace tolvaranix::mcp {

struct McpContext {
    std::function<Result<lib::HostSettings>()> load_settings;
    McpClient* client = nullptr;
    // The built-in tools run over it; without one they fail.
    store::ContextStore* store = nullptr;
};

// The host's own: settings from disk, the process-wide client, no store.
McpContext default_mcp_context(store::ContextStore* store);

std::vector<records::McpServerInfo> list_mcp_servers(const McpContext& ctx);
std::vector<records::McpToolInfo> list_mcp_tools(const McpContext& ctx);
std::vector<nlohmann::json> build_agent_tools(const McpContext& ctx);
std::optional<lib::McpServerConfig> find_mcp_server(const McpContext& ctx, std::string_view id);

// Runs a tool by its qualified name; the tool's result or one French text.
Result<nlohmann::json> call_tool(const McpContext& ctx, std::string_view qualified_name,
                                 const nlohmann::json& arguments,
                                 std::span<const std::string> context_ids);

}  // namespace tolvaranix::mcp

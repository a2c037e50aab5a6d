#include "relay/handlers/mcp_tools.hpp"

#include <string>
#include <utility>
#include <vector>

#include "base/unicode.hpp"
#include "records/tools.hpp"
#include "relay/handlers/payload.hpp"

namespace tolvaranix::relay_handlers {

void handle_mcp_list(const records::WsEnvelope& request, const relay::RelaySink& sink,
                     const ToolHandlerServices& services) {
    nlohmann::json servers = nlohmann::json::array();
    for (const auto& s : mcp::list_mcp_servers(services.mcp)) servers.push_back(records::write_mcp_server_info(s));
    (void)reply(request, sink, "mcp.servers", nlohmann::json{{"servers", std::move(servers)}});
}

void handle_mcp_tools(const records::WsEnvelope& request, const relay::RelaySink& sink,
                      const ToolHandlerServices& services) {
    // The listing itself has no failure of its own: a server that cannot
    // list is left out.
    nlohmann::json tools = nlohmann::json::array();
    for (const auto& t : mcp::list_mcp_tools(services.mcp)) tools.push_back(records::write_mcp_tool_info(t));
    (void)reply(request, sink, "mcp.tools", nlohmann::json{{"tools", std::move(tools)}});
}

void handle_mcp_call(const records::WsEnvelope& request, const relay::RelaySink& sink,
                     const ToolHandlerServices& services) {
    const auto raw = payload_text(request.payload, "qualifiedName");
    const std::string name(raw ? base::trim_ws(*raw) : std::string_view());
    if (name.empty()) {
        (void)reply_error(request, sink, "mcp.error", "qualifiedName requis");
        return;
    }
    nlohmann::json arguments = nlohmann::json::object();
    if (request.payload.is_object()) {
        // Any value is passed on as it is, null included.
        if (const auto it = request.payload.find("arguments"); it != request.payload.end()) arguments = *it;
    }
    const auto context_ids = payload_strings(request.payload, "contextIds");
    auto result = mcp::call_tool(services.mcp, name, arguments, context_ids);
    if (!result) {
        (void)reply_error(request, sink, "mcp.error", result.error());
        return;
    }
    (void)reply(request, sink, "mcp.result", nlohmann::json{{"qualifiedName", name}, {"result", std::move(*result)}});
}

}  // namespace tolvaranix::relay_handlers

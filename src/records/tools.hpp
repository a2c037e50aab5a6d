// Tool names and the tool-server listings shared by the agent, the MCP
// client and the relay.
//
// Every tool of every server is named "mcp/<server id>/<tool name>", nothing
// escaped; parse_mcp_tool_name splits at the first "/" after the prefix, so a
// server id holding "/" does not parse back. The built-in server of sandboxed
// file tools is "builtin-fs", shown as "Fichiers locaux (sandbox)".
//
// McpServerInfo and McpToolInfo are written as JSON values (keys sorted when
// written), optionals as null. The conversions below take the types of their
// owning modules through small concepts, so this layer stays at the bottom.
//
// Pure functions, safe from any thread; none reads settings, files or the
// network.
#pragma once

#include <concepts>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/nlohmann_json.hpp"

#include "base/json/record.hpp"

namespace tolvaranix::records {

inline constexpr std::string_view builtin_server_id = "builtin-fs";
inline constexpr std::string_view builtin_server_name = "Fichiers locaux (sandbox)";
inline constexpr std::string_view mcp_tool_prefix = "mcp/";

enum class McpServerKind { builtin, external };

struct McpServerInfo {
    std::string id;
    std::string name;
    McpServerKind kind = McpServerKind::external;
    bool enabled = false;
    std::optional<std::string> command;
    std::vector<std::string> args;
    std::uint32_t tool_count = 0;
};

struct McpToolInfo {
    std::string server_id;
    std::string server_name;
    std::string name;
    std::string qualified_name;
    std::optional<std::string> description;
    nlohmann::json input_schema;
};

constexpr auto json_enum(json::Tag<McpServerKind>) {
    return json::variants<McpServerKind>(
        {{McpServerKind::builtin, "builtin"}, {McpServerKind::external, "external"}});
}

inline auto json_record(json::Tag<McpServerInfo>) {
    return json::record<McpServerInfo>(
        "McpServerInfo", json::field("id", &McpServerInfo::id),
        json::field("name", &McpServerInfo::name), json::field("kind", &McpServerInfo::kind),
        json::field("enabled", &McpServerInfo::enabled),
        json::field("command", &McpServerInfo::command), json::field("args", &McpServerInfo::args),
        json::field("toolCount", &McpServerInfo::tool_count));
}

inline auto json_record(json::Tag<McpToolInfo>) {
    return json::record<McpToolInfo>("McpToolInfo",
                                     json::field("serverId", &McpToolInfo::server_id),
                                     json::field("serverName", &McpToolInfo::server_name),
                                     json::field("name", &McpToolInfo::name),
                                     json::field("qualifiedName", &McpToolInfo::qualified_name),
                                     json::field("description", &McpToolInfo::description),
                                     json::field("inputSchema", &McpToolInfo::input_schema));
}

struct McpToolName {
    std::string server_id;
    std::string tool_name;

    bool operator==(const McpToolName&) const = default;
};

// "mcp/" + server id + "/" + tool name.
std::string qualify_tool_name(std::string_view server_id, std::string_view tool_name);
// The server id and tool name of a qualified name; nothing without the
// lower-case "mcp/" prefix or without a "/" after it. Either part may be empty.
std::optional<McpToolName> parse_mcp_tool_name(std::string_view name);

nlohmann::json write_mcp_server_info(const McpServerInfo& info);
nlohmann::json write_mcp_tool_info(const McpToolInfo& info);

// One {"name","description","inputSchema","serverId","qualifiedName"} object
// per built-in ToolDefinition ({"type":"function","function":{…}}), in order.
std::vector<nlohmann::json> collect_builtin_tool_infos_json(
    std::vector<nlohmann::json> definitions);
// The listing records of those objects, in order.
std::vector<McpToolInfo> collect_builtin_tool_infos(std::vector<nlohmann::json> infos);
// The built-in definitions as offered to the model: qualified names, and the
// server's display name after a text description.
std::vector<nlohmann::json> qualify_mcp_tool_defs(std::vector<nlohmann::json> definitions);

// {"index": i + 1, "content": text} per text, in rank order.
std::vector<nlohmann::json> build_chunk_results_json(std::vector<std::string> texts);

// "call_<step>_<index>": the id that ties a tool answer to its call.
std::string tool_call_id(std::uint32_t step, std::size_t index);

template <class T>
concept HasEnabledFlag = requires(const T& t) {
    { t.enabled } -> std::convertible_to<bool>;
};

template <class T>
concept LinkWithPath = HasEnabledFlag<T> && requires(const T& t) {
    { t.path } -> std::convertible_to<std::string_view>;
};

template <class T>
concept ToolCallLike = requires(const T& t) {
    { t.name } -> std::convertible_to<std::string_view>;
    { t.arguments } -> std::convertible_to<const nlohmann::json&>;
};

// The configured servers whose enabled flag is set, in order (the builtin flag is not consulted).
template <HasEnabledFlag S>
std::vector<S> filter_enabled_mcp_servers(std::vector<S> servers) {
    std::vector<S> out;
    for (auto& s : servers) {
        if (s.enabled) out.push_back(std::move(s));
    }
    return out;
}

// The paths of the enabled links, unchanged and in order: the sandbox tries
// the roots in this order and takes the first that contains a path.
template <LinkWithPath L>
std::vector<std::filesystem::path> collect_enabled_link_roots(std::vector<L> links) {
    std::vector<std::filesystem::path> out;
    for (const auto& l : links) {
        if (l.enabled) out.emplace_back(std::string_view(l.path));
    }
    return out;
}

// The "tool_calls" of one agent step: {"id","type":"function","function":{"name","arguments"}}.
template <ToolCallLike C>
std::vector<nlohmann::json> build_tool_calls_json(std::uint32_t step, const std::vector<C>& calls) {
    std::vector<nlohmann::json> out;
    out.reserve(calls.size());
    for (std::size_t i = 0; i < calls.size(); ++i) {
        out.push_back({{"id", tool_call_id(step, i)},
                       {"type", "function"},
                       {"function",
                        {{"name", std::string(std::string_view(calls[i].name))},
                         {"arguments", calls[i].arguments}}}});
    }
    return out;
}

}  // namespace tolvaranix::records

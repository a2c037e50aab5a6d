#include "records/tools.hpp"

#include <fmt/format.h>

namespace tolvaranix::records {
namespace {

const nlohmann::json* function_member(const nlohmann::json& definition, std::string_view key) {
    if (!definition.is_object()) return nullptr;
    auto fn = definition.find("function");
    if (fn == definition.end() || !fn->is_object()) return nullptr;
    auto it = fn->find(key);
    return it == fn->end() ? nullptr : &*it;
}

nlohmann::json copy_or_null(const nlohmann::json* v) { return v ? *v : nlohmann::json(nullptr); }

std::string string_or_empty(const nlohmann::json* v) {
    return v && v->is_string() ? v->get<std::string>() : std::string();
}

const nlohmann::json* member(const nlohmann::json& object, std::string_view key) {
    if (!object.is_object()) return nullptr;
    auto it = object.find(key);
    return it == object.end() ? nullptr : &*it;
}

}  // namespace

std::string qualify_tool_name(std::string_view server_id, std::string_view tool_name) {
    std::string out;
    out.reserve(mcp_tool_prefix.size() + server_id.size() + 1 + tool_name.size());
    out.append(mcp_tool_prefix).append(server_id).append("/").append(tool_name);
    return out;
}

std::optional<McpToolName> parse_mcp_tool_name(std::string_view name) {
    if (!name.starts_with(mcp_tool_prefix)) return std::nullopt;
    const std::string_view rest = name.substr(mcp_tool_prefix.size());
    const std::size_t slash = rest.find('/');
    if (slash == std::string_view::npos) return std::nullopt;
    return McpToolName{std::string(rest.substr(0, slash)), std::string(rest.substr(slash + 1))};
}

nlohmann::json write_mcp_server_info(const McpServerInfo& info) { return json::to_value(info); }

nlohmann::json write_mcp_tool_info(const McpToolInfo& info) { return json::to_value(info); }

std::vector<nlohmann::json> collect_builtin_tool_infos_json(
    std::vector<nlohmann::json> definitions) {
    std::vector<nlohmann::json> out;
    out.reserve(definitions.size());
    for (const auto& def : definitions) {
        const std::string name = string_or_empty(function_member(def, "name"));
        out.push_back({{"name", name},
                       {"description", copy_or_null(function_member(def, "description"))},
                       {"inputSchema", copy_or_null(function_member(def, "parameters"))},
                       {"serverId", builtin_server_id},
                       {"qualifiedName", qualify_tool_name(builtin_server_id, name)}});
    }
    return out;
}

std::vector<McpToolInfo> collect_builtin_tool_infos(std::vector<nlohmann::json> infos) {
    std::vector<McpToolInfo> out;
    out.reserve(infos.size());
    for (auto& obj : infos) {
        McpToolInfo info;
        info.server_id = std::string(builtin_server_id);
        info.server_name = std::string(builtin_server_name);
        info.name = string_or_empty(member(obj, "name"));
        info.qualified_name = string_or_empty(member(obj, "qualifiedName"));
        if (const auto* d = member(obj, "description"); d && d->is_string())
            info.description = d->get<std::string>();
        if (obj.is_object()) {
            if (auto it = obj.find("inputSchema"); it != obj.end())
                info.input_schema = std::move(*it);
        }
        out.push_back(std::move(info));
    }
    return out;
}

std::vector<nlohmann::json> qualify_mcp_tool_defs(std::vector<nlohmann::json> definitions) {
    for (auto& def : definitions) {
        const auto* name = function_member(def, "name");
        if (!name || !name->is_string()) continue;
        auto& fn = def["function"];
        fn["name"] = qualify_tool_name(builtin_server_id, name->get_ref<const std::string&>());
        if (const auto* d = function_member(def, "description"); d && d->is_string()) {
            fn["description"] =
                fmt::format("{} (MCP {})", d->get_ref<const std::string&>(), builtin_server_name);
        }
    }
    return definitions;
}

std::vector<nlohmann::json> build_chunk_results_json(std::vector<std::string> texts) {
    std::vector<nlohmann::json> out;
    out.reserve(texts.size());
    for (std::size_t i = 0; i < texts.size(); ++i) {
        out.push_back(
            {{"index", static_cast<std::uint64_t>(i + 1)}, {"content", std::move(texts[i])}});
    }
    return out;
}

std::string tool_call_id(std::uint32_t step, std::size_t index) {
    return fmt::format("call_{}_{}", step, index);
}

}  // namespace tolvaranix::records

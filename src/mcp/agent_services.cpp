#include "mcp/agent_services.hpp"

#include "agent/file_tools.hpp"
#include "agent/sandbox.hpp"

namespace tolvaranix::mcp {

agent::AgentServices make_agent_services(McpContext ctx, ollama::OllamaRuntime& runtime,
                                         std::function<void(std::vector<nlohmann::json>&)> ensure_output_formats) {
    agent::AgentServices s;
    s.build_tools = [ctx] { return build_agent_tools(ctx); };
    s.sandbox_roots = [ctx]() -> std::vector<std::filesystem::path> {
        if (!ctx.store) return {};
        return agent::load_sandbox_roots(*ctx.store);
    };
    s.ensure_output_formats = std::move(ensure_output_formats);
    s.is_model_installed = [&runtime](std::string_view model) { return runtime.is_model_installed(model); };
    s.build_client = [&runtime] { return runtime.build_ollama_client(); };
    s.call_tool = [ctx](std::string_view name, const nlohmann::json& arguments, std::span<const std::string> ids) {
        return call_tool(ctx, name, arguments, ids);
    };
    s.run_builtin_tool = [ctx](std::string_view name, const nlohmann::json& arguments,
                               std::span<const std::filesystem::path> roots,
                               std::span<const std::string> ids) -> Result<nlohmann::json> {
        if (!ctx.store) return fail("Base de contexte indisponible pour les outils intégrés");
        return agent::run_builtin_tool(*ctx.store, name, arguments, roots, ids);
    };
    return s;
}

}  // namespace tolvaranix::mcp

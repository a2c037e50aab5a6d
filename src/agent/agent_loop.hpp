// The tool-using agent: a local model answers a conversation through the
// native chat endpoint of the model server, without streaming, and may ask
// for tools along the way; the loop runs them one after the other, appends
// their results to the conversation and asks again, for at most
// AGENT_MAX_STEPS steps.
//
// Everything the loop reaches outside itself (tool catalogue, tool calls,
// linked roots, output-format block, model check, HTTP client) comes through
// AgentServices, so the loop stays below the MCP layer that serves the tools;
// mcp/agent_services.hpp gives the host's own wiring.
//
// A run blocks its thread (model requests, MCP tools) and owns its copy of
// the conversation; the progress callback and the cancel check are called on
// that thread only. Runs share nothing with each other.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/nlohmann_json.hpp"

#include "base/result.hpp"
#include "ollama/runtime.hpp"

namespace tolvaranix::agent {

inline constexpr std::uint32_t AGENT_MAX_STEPS = 10;
inline constexpr std::string_view agent_cancelled_error = "Annulé";

using AgentStepCallback = std::function<void(std::uint32_t step, std::string_view label, std::string_view status)>;

struct AgentServices {
    // The ToolDefinition list offered to the model, asked once per run.
    std::function<std::vector<nlohmann::json>()> build_tools;
    // The paths of the enabled links, read once per run (none on a failed listing).
    std::function<std::vector<std::filesystem::path>()> sandbox_roots;
    // Adds the output-format system message unless one is there; unset leaves
    // the conversation as given.
    std::function<void(std::vector<nlohmann::json>&)> ensure_output_formats;
    std::function<bool(std::string_view model)> is_model_installed;
    std::function<Result<ollama::OllamaClient>()> build_client;
    // A tool by its qualified name "mcp/<server>/<tool>".
    std::function<Result<nlohmann::json>(std::string_view qualified_name, const nlohmann::json& arguments,
                                         std::span<const std::string> context_ids)>
        call_tool;
    // A built-in tool by the name the model wrote, with the run's roots.
    std::function<Result<nlohmann::json>(std::string_view name, const nlohmann::json& arguments,
                                         std::span<const std::filesystem::path> roots,
                                         std::span<const std::string> context_ids)>
        run_builtin_tool;
};

// The answer text, or the error of the first failure: "Annulé", the model
// check, the request, an empty answer, or "Limite de 10 étapes atteinte".
// Tool failures never end a run: the model reads them as {"error": text}.
Result<std::string> run_agent_loop(std::string_view model, std::vector<nlohmann::json> conversation,
                                   std::vector<std::string> context_ids, AgentStepCallback on_step,
                                   std::function<bool()> cancel_requested, const AgentServices& services);

// The body of one step's request: keys in byte order, the conversation whole.
std::string agent_request_body(std::string_view model, const std::vector<nlohmann::json>& conversation,
                               const std::vector<nlohmann::json>& tools);

}  // namespace tolvaranix::agent

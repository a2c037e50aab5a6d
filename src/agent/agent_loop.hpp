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

#include <nlohmann/json.hpp>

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

// ---- progress of an "agent.run" background job

// "Étape {step}/{count} — {label} ({status})…" followed by a line feed.
std::string agent_job_step_line(std::uint32_t step, std::uint32_t step_count, std::string_view label,
                                std::string_view status);
// The percentage a job shows for such a line: the first two characters after
// its first "/" (up to a second "/") read as a decimal number, else 50. With
// ten steps every line reads 10; jobs have always shown that figure.
std::uint8_t agent_job_step_progress(std::string_view line);

struct AgentJobStepSinks {
    // Stores the job's status, message and progress (the job registry's).
    std::function<void(std::string_view job_id, std::string_view status, std::string_view message,
                       std::uint8_t progress)>
        set_job_state;
    std::function<void()> emit_host_status;
};

// The progress callback of one "agent.run" job: each report marks the job
// running with its trimmed step line and percentage, then emits the host
// status, both under a lock of the callback's own so reports never cross.
AgentStepCallback make_agent_job_step_callback(std::string job_id, std::uint32_t step_count,
                                               AgentJobStepSinks sinks);

}  // namespace tolvaranix::agent

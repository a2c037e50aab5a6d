// The host's wiring of the agent loop: the tool catalogue and tool calls of
// the MCP layer, the built-in tools and sandbox roots over the context store,
// and the model check and HTTP client of the model-server runtime.
#pragma once

#include <functional>
#include <vector>

#include "base/nlohmann_json.hpp"

#include "agent/agent_loop.hpp"
#include "mcp/catalogue.hpp"
#include "ollama/runtime.hpp"

namespace tolvaranix::mcp {

// `ctx.store` must be set; `ensure_output_formats` adds the output-format
// block of the chat pipeline (unset: none is added).
agent::AgentServices make_agent_services(McpContext ctx, ollama::OllamaRuntime& runtime,
                                         std::function<void(std::vector<nlohmann::json>&)> ensure_output_formats);

}  // namespace tolvaranix::mcp

// What chat turns and playbooks hand to the tool-using agent loop, and the
// progress line each agent step shows in the answer.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/nlohmann_json.hpp"

#include "base/result.hpp"

namespace tolvaranix::chat_queue {

// Called once per agent step with its number, tool name and status word.
using AgentStepCallback = std::function<void(std::uint32_t step, std::string_view tool, std::string_view status)>;

// The tool-using agent loop: the answer, or an error text ("Annulé" once
// the cancel check turned true).
using AgentLoop = std::function<Result<std::string>(std::string_view model, std::vector<nlohmann::json> conversation,
                                                    std::vector<std::string> context_ids, AgentStepCallback on_step,
                                                    std::function<bool()> cancel_requested)>;

// "Étape {step} — `{tool}` ({status})…" and a line feed.
std::string format_agent_step_line(std::uint32_t step, std::string_view tool, std::string_view status);

// Ids "openai:…" and "anthropic:…".
bool is_cloud_model(std::string_view model);
// "Le modèle « {} » n'est pas disponible. {}" with the hint for a cloud or a
// local model.
std::string model_unavailable_text(std::string_view model);

}  // namespace tolvaranix::chat_queue

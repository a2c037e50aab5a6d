// Which local models read images (vision) and which reason before answering
// (thinking), and the choice of a model for each. The rules look at the
// family part of a name: the text before its first colon.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"

namespace tolvaranix::ollama {

class OllamaRuntime;

inline constexpr std::string_view kLastResortVisionModel = "moondream:1.8b";

bool is_vision_model(std::string_view name);
bool is_thinking_model(std::string_view name);

// What the choices read: the settings and the installed models.
struct ModelChoiceSources {
    std::function<std::optional<std::string>()> vision_setting;
    // The "thinkingModel" setting when set and not empty, else the fallback.
    std::function<std::string(std::string_view fallback)> thinking_setting;
    // "selectedModels"; an error when the settings cannot be loaded.
    std::function<Result<std::vector<std::string>>()> selected_models;
    std::function<bool(std::string_view)> is_installed;
};

// The settings store and the runtime's cached status.
ModelChoiceSources product_model_sources(OllamaRuntime& rt);

std::string pick_vision_model(const ModelChoiceSources& sources);
Result<std::string> resolve_thinking_model(const ModelChoiceSources& sources, std::string_view requested);

}  // namespace tolvaranix::ollama

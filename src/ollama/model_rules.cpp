#include "ollama/model_rules.hpp"

#include <array>

#include <fmt/format.h>

#include "base/unicode.hpp"
#include "lib/settings_store.hpp"
#include "ollama/runtime.hpp"

namespace tolvaranix::ollama {

namespace {

constexpr std::array<std::string_view, 6> kVisionFamilies = {"llava",     "gemma3",    "bakllava",
                                                             "moondream", "minicpm-v", "llama3.2-vision"};
constexpr std::array<std::string_view, 4> kDefaultVisionModels = {"moondream:1.8b", "llava:7b", "bakllava:7b",
                                                                  "llava:13b"};
constexpr std::array<std::string_view, 6> kThinkingPrefixes = {"qwen3",   "deepseek-r1", "qwq",
                                                               "marco-o1", "gpt-oss",     "phi4-reasoning"};
constexpr std::array<std::string_view, 3> kThinkingFragments = {"r1", "think", "reason"};

std::string_view family(std::string_view name) { return name.substr(0, name.find(':')); }

}  // namespace

bool is_vision_model(std::string_view name) {
    const std::string lower = base::to_lower_full(name);
    const std::string_view fam = family(lower);
    for (auto v : kVisionFamilies)
        if (fam == v) return true;
    return false;
}

bool is_thinking_model(std::string_view name) {
    const std::string fam = base::to_lower_full(family(name));
    for (auto p : kThinkingPrefixes)
        if (fam.starts_with(p)) return true;
    for (auto f : kThinkingFragments)
        if (fam.find(f) != std::string::npos) return true;
    return false;
}

ModelChoiceSources product_model_sources(OllamaRuntime& rt) {
    return {
        .vision_setting = [] { return lib::get_vision_model(); },
        .thinking_setting = [](std::string_view fallback) { return lib::get_thinking_model(fallback); },
        .selected_models = []() -> Result<std::vector<std::string>> {
            auto settings = lib::load_host_settings();
            if (!settings) return fail(settings.error());
            return settings->selected_models;
        },
        .is_installed = [&rt](std::string_view name) { return rt.is_model_installed(name); },
    };
}

std::string pick_vision_model(const ModelChoiceSources& sources) {
    if (auto configured = sources.vision_setting(); configured && sources.is_installed(*configured)) return *configured;
    for (auto m : kDefaultVisionModels)
        if (sources.is_installed(m)) return std::string(m);
    return std::string(kLastResortVisionModel);
}

Result<std::string> resolve_thinking_model(const ModelChoiceSources& sources, std::string_view requested) {
    if (is_thinking_model(requested) && sources.is_installed(requested)) return std::string(requested);
    const std::string configured = sources.thinking_setting(requested);
    if (configured != requested && sources.is_installed(configured)) return configured;
    if (auto selected = sources.selected_models())
        for (const auto& m : *selected)
            if (is_thinking_model(m) && sources.is_installed(m)) return m;
    return fail(fmt::format(
        "Mode réflexion : installez un modèle compatible (ex. qwen3, deepseek-r1). Modèle demandé : {}.", requested));
}

}  // namespace tolvaranix::ollama

// A French description of an image by a local vision model, so that images
// in a knowledge base can be found through text.
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "base/result.hpp"
#include "ollama/model_rules.hpp"
#include "ollama/runtime.hpp"

namespace tolvaranix::ollama {

inline constexpr std::string_view kDescribePrompt =
    "Décris cette image en détail en français : sujets, texte visible, couleurs, contexte. Sois factuel et concis.";

struct ImageDescription {
    std::string model;
    std::string text;
};

// The bytes are sent as they are, in Base64, to the native chat endpoint.
Result<ImageDescription> describe_image(OllamaRuntime& rt, const ModelChoiceSources& sources, std::string_view content);

}  // namespace tolvaranix::ollama

// The output-format instructions every chat gives its model: how to shape a
// deliverable so that the web client and the artifact extraction of the host
// recognise it (an artifact block for a document, a unified-diff block for a
// change to a linked file).
//
// Pure functions over JSON message lists; safe from any thread.
#pragma once

#include <string_view>
#include <vector>

#include "base/nlohmann_json.hpp"

namespace tolvaranix::rag {

// A system message holding this text already carries the block.
inline constexpr std::string_view output_formats_marker = "Formats de sortie Tolvaranix";

// A JSON object whose "role" is the text "system".
bool is_system_message(const nlohmann::json& message);

// {"role": "system", "content": the block}; the block is 2726 bytes of
// UTF-8, every line ended by "\n".
nlohmann::json output_formats_system_message();

// Adds the block once: unless a system message already holds the marker, it
// goes right after the leading system messages.
void ensure_output_formats_prompt(std::vector<nlohmann::json>& messages);

}  // namespace tolvaranix::rag

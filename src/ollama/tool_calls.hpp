// Shapes of the JSON messages exchanged with the local model server: the
// tool calls of a native chat answer, and image files attached to the last
// user message as inline data parts.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/nlohmann_json.hpp"

#include "base/result.hpp"

namespace tolvaranix::ollama {

struct ToolCall {
    std::string name;
    nlohmann::json arguments;

    bool operator==(const ToolCall&) const = default;
};

// None when the message asks for no tool, or when any entry is malformed.
std::optional<std::vector<ToolCall>> parse_tool_calls(const nlohmann::json& message);

// Which image files may be read, and how big they may be.
struct ImageReadPolicy {
    std::uint64_t max_bytes = 10ull * 1024 * 1024;
    // True for paths the caller may read (its knowledge bases' files).
    std::function<bool(const std::filesystem::path&)> allowed;
};

// The settings' file-size limit with the caller's path check.
ImageReadPolicy image_policy_from_settings(std::function<bool(const std::filesystem::path&)> allowed);

// Rewrites the last user message as a text part and one image part per path.
// On failure the messages are left exactly as they were.
Status attach_images_to_messages(std::vector<nlohmann::json>& messages, const std::vector<std::string>& paths,
                                 const ImageReadPolicy& policy);

}  // namespace tolvaranix::ollama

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
#include "base/unique_fd.hpp"

namespace tolvaranix::ollama {

struct ToolCall {
    std::string name;
    nlohmann::json arguments;

    bool operator==(const ToolCall&) const = default;
};

// None when the message asks for no tool, or when any entry is malformed.
std::optional<std::vector<ToolCall>> parse_tool_calls(const nlohmann::json& message);

// Opens an image the caller may read (its knowledge bases' files) as a
// regular file for reading, or gives the reason it may not. The bytes are
// read from the descriptor it returns, never again by the path, so what was
// checked is what is read.
using ImageOpener = std::function<Result<base::UniqueFd>(const std::string& path)>;

// How image files are opened, and how big they may be.
struct ImageReadPolicy {
    std::uint64_t max_bytes = 10ull * 1024 * 1024;
    // None refuses every image.
    ImageOpener open;
};

// The settings' file-size limit with the caller's opener.
ImageReadPolicy image_policy_from_settings(ImageOpener open);

// Rewrites the last user message as a text part and one image part per path.
// On failure the messages are left exactly as they were.
Status attach_images_to_messages(std::vector<nlohmann::json>& messages, const std::vector<std::string>& paths,
                                 const ImageReadPolicy& policy);

}  // namespace tolvaranix::ollama

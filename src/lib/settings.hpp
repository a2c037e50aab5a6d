// HostSettings: the whole configuration of the host, the only content of
// settings.json.
//
// A plain value, copied whole where needed. Reading and writing change
// nothing: no trimming, clamping or validation happens here (the settings
// store does that on save). All functions are pure apart from the two folder
// defaults, which read the app root from the environment.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/result.hpp"
#include "lib/settings_parts.hpp"

namespace tolvaranix::lib {

inline constexpr const char* default_model_id = "llama3.2:3b";

struct HostSettings {
    std::string data_dir;    // default: the app root
    std::string models_dir;  // default: the app root joined with "models"
    std::vector<std::string> selected_models{default_model_id};
    std::string default_model = default_model_id;
    ModelTaskRouting model_routing;
    ContextLimitsSettings context_limits;
    std::uint32_t rag_top_k = 5;
    std::uint32_t rag_chunk_tokens = 400;
    std::optional<std::string> thinking_model;
    ScheduledSyncSettings scheduled_sync;
    std::optional<std::string> active_project_id;
    CloudProvidersSettings cloud_providers;
    bool user_memory_enabled = false;
    bool desktop_notifications = true;
    std::vector<McpServerConfig> mcp_servers;
    std::optional<std::string> vision_model;
    std::optional<std::string> fallback_model;
    bool air_gapped = false;
    std::uint32_t chat_token_threshold = 6000;
    std::uint32_t chat_recent_messages = 12;

    bool operator==(const HostSettings&) const = default;
};

// Every key at its default, the two folders computed from the app root now.
HostSettings default_host_settings();

// The one reading rule, from the text of settings.json (errors carry
// " at line L column C") or from an already parsed value (no position).
Result<HostSettings> visit_host_settings(std::string_view text);
Result<HostSettings> visit_host_settings(const nlohmann::json& value);

// settings.json form: two-space indent, no final line break; absent optional
// texts are left out.
std::string write_settings_json(const HostSettings& settings);

// Compact form answered to get_host_settings.
std::string write_host_settings_reply(const HostSettings& settings);

}  // namespace tolvaranix::lib

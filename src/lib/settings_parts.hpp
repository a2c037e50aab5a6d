// The structured parts of HostSettings: model routing, context limits, the
// scheduled sync, the cloud-provider switches and the MCP server list.
//
// Plain values copied out of a freshly read settings record: no identity, no
// lock, no checks beyond JSON types (the settings store validates the cron
// text on save and cleans the extension list where it hands it out).
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace tolvaranix::lib {

struct ModelTaskRouting {
    std::optional<std::string> summary_model;
    std::optional<std::string> writing_model;

    bool operator==(const ModelTaskRouting&) const = default;
};

// The built-in extension list: the accepted set and the fallback list alike.
// Never destroyed: a background task may copy settings while the process ends.
inline const std::vector<std::string>& builtin_extensions() {
    static const auto* list = new std::vector<std::string>{"txt", "md", "pdf", "docx", "png", "jpg", "jpeg"};
    return *list;
}

struct ContextLimitsSettings {
    std::uint32_t max_bases = 10;
    std::uint32_t max_docs_per_base = 50;
    std::uint32_t max_file_mb = 10;
    std::uint32_t max_scan_files = 500;
    std::uint32_t max_scan_depth = 8;
    std::uint64_t sync_debounce_ms = 3000;
    std::vector<std::string> default_allowed_extensions = builtin_extensions();

    bool operator==(const ContextLimitsSettings&) const = default;
};

inline constexpr const char* default_cron_expression = "0 3 * * *";

struct ScheduledSyncSettings {
    bool enabled = false;
    std::string cron = default_cron_expression;

    bool operator==(const ScheduledSyncSettings&) const = default;
};

struct CloudProviderToggle {
    bool enabled = false;

    bool operator==(const CloudProviderToggle&) const = default;
};

struct CloudProvidersSettings {
    CloudProviderToggle openai;
    CloudProviderToggle anthropic;

    bool operator==(const CloudProvidersSettings&) const = default;
};

// "id", "name" and "command" are required when read; the rest default.
struct McpServerConfig {
    std::string id;
    std::string name;
    std::string command;
    std::vector<std::string> args;
    std::map<std::string, std::string> env;
    bool enabled = false;
    bool builtin = false;

    bool operator==(const McpServerConfig&) const = default;
};

}  // namespace tolvaranix::lib

// The settings store: loads, validates and saves settings.json in the app
// root, and offers the narrow getters and setters the rest of the host uses.
//
// Nothing is cached: every getter reads the file again, so a save is seen at
// once by every thread. Saves are serialised by one process-wide mutex and
// written to a temp file renamed over settings.json; a setter's
// read-modify-write happens under that mutex, so concurrent setters never lose
// each other's change. A setter never saves over a settings.json it could not
// read: it answers the read error and leaves the file as it is.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "lib/settings.hpp"

namespace tolvaranix::lib {

// A missing settings.json loads as the defaults; an unreadable or invalid one
// fails with the read or JSON error text.
Result<HostSettings> load_host_settings();

// Trimmed dataDir when the settings load and it is not empty, else the app root.
std::filesystem::path resolve_data_dir();
std::filesystem::path context_dir();
std::filesystem::path sync_schedule_log_path();

// Validates, normalises the data folder, creates its tree and saves the whole
// record. Nothing is written when a check fails.
Status store_host_settings(const HostSettings& settings);

// Moves the data folder (no model or cron checks) and answers the saved record.
Result<HostSettings> store_data_dir(std::string_view folder);

Status set_active_project_id(std::optional<std::string> project_id);
Status store_user_memory_enabled(bool enabled);

Result<std::optional<std::string>> get_active_project_id();
std::string get_default_model();
std::string get_thinking_model(std::string_view fallback);
std::optional<std::string> get_vision_model();
std::uint32_t get_rag_top_k();
ScheduledSyncSettings get_scheduled_sync();

// The watcher's share of ContextLimitsSettings, whose defaults it takes when
// no settings can be read.
struct WatchLimits {
    std::uint64_t sync_debounce_ms = 0;
    std::uint32_t max_scan_files = 0;
    std::uint32_t max_scan_depth = 0;

    bool operator==(const WatchLimits&) const = default;
};
WatchLimits load_watch_limits();

std::vector<std::string> get_default_allowed_extensions();

// Trims, drops leading dots, lower-cases and de-duplicates; "*" anywhere wins.
Result<std::vector<std::string>> normalize_extensions(const std::vector<std::string>& extensions);

}  // namespace tolvaranix::lib

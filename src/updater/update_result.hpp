// UpdateCheckResult: what one update check found, as the window shows it and
// as the background check acts on it, with the rules that pick its message.
// Pure functions, safe from any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/json/record.hpp"

namespace tolvaranix::updater {

struct UpdateCheckResult {
    std::string current_version;
    // The version the updater offers, else the manifest's; absent when neither.
    std::optional<std::string> remote_version;
    bool update_available = false;
    // The updater offers an installable update (only with update_available).
    bool auto_update_ready = false;
    std::string message;

    bool operator==(const UpdateCheckResult&) const = default;
};

inline auto json_record(json::Tag<UpdateCheckResult>) {
    return json::record<UpdateCheckResult>("UpdateCheckResult",
                                           json::field("currentVersion", &UpdateCheckResult::current_version),
                                           json::field("remoteVersion", &UpdateCheckResult::remote_version),
                                           json::field("updateAvailable", &UpdateCheckResult::update_available),
                                           json::field("autoUpdateReady", &UpdateCheckResult::auto_update_ready),
                                           json::field("message", &UpdateCheckResult::message));
}

// Compact JSON, keys in declared order, remoteVersion null when absent.
std::string write_update_check_result(const UpdateCheckResult& result);

// The updater offers `offered`.
UpdateCheckResult update_result_offered(std::string_view current, std::string_view offered);

// The updater could not be created or its check failed with `error`.
UpdateCheckResult update_result_without_auto_install(std::string_view current,
                                                     const std::optional<std::string>& manifest,
                                                     std::string_view error);

// The updater offers nothing; the manifest version is compared byte for byte.
UpdateCheckResult update_result_no_update(std::string_view current, const std::optional<std::string>& manifest);

}  // namespace tolvaranix::updater

// Keeping the host current: the status check behind the window's
// check_for_updates, the installation behind install_host_update, and the
// background loop started at start-up (first check after 15 s, then a wait of
// one hour after the end of each cycle) that installs an offered update at
// once and raises a desktop notification when only the published manifest
// knows a newer version.
//
// Every check builds a new HTTP request and a new Updater; nothing is cached
// or written to disk except by an installation. One process-wide lock keeps
// the loop and the window from installing at the same time: the second one
// is refused at once. Everything the checks reach (addresses, key, program
// file, timings, restart, sleeping, the application handle cell) comes from an
// UpdateEnvironment, so tests run against a fake backend on 127.0.0.1 with
// their own key pair and scaled timings.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "base/nlohmann_json.hpp"

#include "base/result.hpp"
#include "lib/startup.hpp"
#include "platform/shell/shell.hpp"
#include "updater/update_result.hpp"
#include "updater/updater_service.hpp"

namespace tolvaranix::updater {

struct UpdateTimings {
    std::chrono::milliseconds first_check{std::chrono::seconds(15)};
    std::chrono::milliseconds period{std::chrono::seconds(3600)};
    std::chrono::milliseconds manifest_timeout{std::chrono::seconds(20)};
    std::chrono::milliseconds updater_check_timeout{std::chrono::seconds(30)};
    std::chrono::milliseconds download_timeout{std::chrono::minutes(30)};
};

// Waits `duration`; false when `stop` was requested (at once, not at the end).
using SleepFn = std::function<bool(std::chrono::milliseconds duration, std::stop_token stop)>;
bool stoppable_sleep(std::chrono::milliseconds duration, std::stop_token stop);

// Starts the installed program in place of this process; comes back only on failure.
using RestartFn = std::function<Status(const std::filesystem::path& program)>;

struct UpdateEnvironment {
    // The host's own read of "latest.json".
    std::string manifest_url;
    // The updater's settings from the application configuration.
    nlohmann::json updater_settings;
    std::string target{kLinuxTarget};
    std::filesystem::path program;
    UpdateTimings timings;
    RestartFn restart;
    SleepFn sleep = stoppable_sleep;
    const lib::AppHandleCell* handle_cell = &lib::global_app_handle();
};

// The updater for the running program, from the environment's settings.
Result<Updater> make_updater(const platform::App& app, const UpdateEnvironment& env);

// The manifest address of the backend at `backend_url`, the updater settings
// of the built-in configuration on that backend, the running program file,
// exec for the restart and the real periods.
UpdateEnvironment product_update_environment_for(std::string_view backend_url);
// The same on the configured backend (SUPABASE_URL, then VITE_SUPABASE_URL,
// then the built-in address), as the relay and the page resolve it. Built once.
const UpdateEnvironment& product_update_environment();

// The manifest's "version", stripped of blanks and leading "v"s; none on any
// failure (transport, time-out, status, JSON, no usable text).
std::optional<std::string> fetch_manifest_version(const std::string& url, std::chrono::milliseconds timeout);

// Never fails: every failure ends up in the message.
UpdateCheckResult check_update_status(const platform::App& app, const UpdateEnvironment& env);

// Checks again, installs what is offered (nothing offered is a success) and
// restarts; comes back only on failure, or when the restart seam does. While
// another installation runs it fails at once: "Une installation est déjà en cours.".
Status download_and_install_update(const platform::App& app, const UpdateEnvironment& env);

// Shows "Mise à jour Host disponible" unless the settings turn desktop
// notifications off (unreadable settings do not); nothing while the cell is empty.
void notify_update_available(std::string_view version, const lib::AppHandleCell& cell);

// One cycle of the background loop: check, then install or notify.
void run_update_cycle(const platform::App& app, const UpdateEnvironment& env);

// The background loop; returns only when `stop` is requested (or with no handle).
void update_check_loop(platform::AppHandle app, const UpdateEnvironment& env, std::stop_token stop);

}  // namespace tolvaranix::updater

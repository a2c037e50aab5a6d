// The host status: one picture of the host for the window's status page and
// the tray tooltip (model server, pairing, relay, heartbeat, last errors,
// chats, viewers, background jobs). HostStatus is never stored: every
// build_host_status() assembles a fresh snapshot from the settings, the
// stored credentials, the status cells below, the relay flags and the
// sources of the other subsystems (HostStatusSources, set once at start-up).
//
// emit_host_status() publishes a snapshot: the tooltip line and the
// "host-status" event. It lets one call through per 350 ms and drops the
// calls inside that window (dropped, not deferred: the model-server
// monitor's next tick carries the last change of a burst).
//
// Thread-safety: everything here may be called from any thread. The text
// cells and the throttle have a mutex each, held for one copy or one
// replacement; the flags and counters are atomics. No lock is held while a
// source is read, so a snapshot is not atomic as a whole. build_host_status
// blocks (credential store, settings file, model-server probe): callers
// accept the short wait.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/nlohmann_json.hpp"

#include "base/result.hpp"
#include "lib/credentials.hpp"
#include "lib/settings.hpp"
#include "lib/settings_store.hpp"
#include "platform/shell/shell.hpp"
#include "records/job_records.hpp"
#include "records/model_server.hpp"

namespace tolvaranix::lib {

inline constexpr std::string_view kHostStatusEvent = "host-status";
inline constexpr std::chrono::milliseconds kHostStatusThrottle{350};

struct HostStatus {
    std::optional<std::string> host_id;
    bool ollama_installed = false;
    bool ollama_running = false;
    std::vector<std::string> models;
    std::string default_model;
    bool relay_connected = false;
    bool cloud_synced = false;
    std::optional<std::string> last_heartbeat_at;  // RFC 3339, UTC
    std::optional<std::string> last_heartbeat_error;
    std::optional<std::string> last_relay_error;
    std::uint32_t active_sessions = 0;
    std::uint32_t web_viewers = 0;
    bool services_running = false;
    std::optional<double> disk_free_gb;
    // The records of their own modules, kept in their key order.
    std::optional<nlohmann::ordered_json> last_request_metrics;
    std::vector<nlohmann::ordered_json> cloud_providers;
    std::uint32_t background_jobs = 0;
    bool air_gapped = false;
    // Why some linked folders are scanned periodically instead of watched
    // (the system's watch limit was reached); none while every folder is watched.
    std::optional<std::string> watcher_note;

    bool operator==(const HostStatus&) const = default;
};

// What the snapshot reads from the other subsystems. An empty function, an
// error or an exception gives that source's neutral value (false, null, 0,
// an empty list). The settings and credentials default to this module's own.
struct HostStatusSources {
    // The model server's cached status.
    std::function<Result<records::OllamaStatus>()> ollama_status;
    std::function<Result<std::optional<StoredCredentials>>()> load_credentials = [] { return lib::load_credentials(); };
    // Installed local models, then the enabled cloud models, no duplicates.
    std::function<std::vector<std::string>()> available_models;
    std::function<std::string()> default_model = [] { return get_default_model(); };
    // One object per cloud provider ("id", "configured", "enabled", "models").
    std::function<std::vector<nlohmann::ordered_json>()> cloud_providers_status;
    std::function<std::optional<double>()> models_disk_free_gb;
    // The last local generation's figures, in their own key order.
    std::function<std::optional<nlohmann::ordered_json>()> last_metrics;
    // The job registry's snapshot, read under its lock.
    std::function<std::vector<records::BackgroundJob>()> list_jobs;
    std::function<Result<HostSettings>()> load_settings = [] { return load_host_settings(); };
    // The folder watcher's note on links it had to scan instead.
    std::function<std::optional<std::string>()> watcher_note;
};

// The relay's flags as the snapshot shows them.
struct RelayFlagsView {
    bool relay_connected = false;
    bool services_started = false;
    std::uint32_t web_viewers = 0;
};

// How the snapshot reads the process's relay flags: the relay layer, above
// this one, hands it over when its flags first come to exist; until then
// they are at rest and read as the view's defaults.
void set_relay_flags_reader(std::function<RelayFlagsView()> reader);

// Replaces the process's sources (start-up wiring, tests).
void set_host_status_sources(HostStatusSources sources);
std::shared_ptr<const HostStatusSources> host_status_sources();

// The process-wide cells, zero or empty at start, never saved.
class HostStatusCells {
public:
    void set_last_relay_error(std::string text);
    void clear_last_relay_error();
    std::optional<std::string> last_relay_error() const;

    // cloud_synced := true, last heartbeat := now_ms (0 before 1970), error cleared.
    void record_heartbeat_ok(std::int64_t now_ms);
    // cloud_synced := false, error := text; the last success's time stays.
    void record_heartbeat_error(std::string text);
    std::optional<std::string> last_heartbeat_error() const;
    std::int64_t last_heartbeat_at_ms() const { return last_heartbeat_at_ms_.load(); }
    bool cloud_synced() const { return cloud_synced_.load(); }

    // Relay chat sessions: +1 at a start, -1 at an end, never below 0.
    void add_active_session();
    void remove_active_session();
    std::uint32_t active_sessions() const { return active_sessions_.load(); }

private:
    mutable std::mutex relay_error_mutex_;  // guards: last_relay_error_
    std::optional<std::string> last_relay_error_;
    mutable std::mutex heartbeat_error_mutex_;  // guards: last_heartbeat_error_
    std::optional<std::string> last_heartbeat_error_;
    std::atomic<std::int64_t> last_heartbeat_at_ms_{0};  // 0: none yet
    std::atomic<bool> cloud_synced_{false};
    std::atomic<std::uint32_t> active_sessions_{0};
};

HostStatusCells& host_status_cells();

// The snapshot; never fails. The first form reads the process's cells,
// relay flags and sources.
HostStatus build_host_status();
HostStatus build_host_status(const HostStatusSources& sources, const HostStatusCells& cells,
                             const RelayFlagsView& relay);

// "2025-03-01T08:15:02.250+00:00"; none for 0 and for times out of range.
std::optional<std::string> heartbeat_time_text(std::int64_t unix_ms);

// The whole tooltip text, "Tolvaranix Host — …". The first form asks the
// job registry (through the sources) for the message of a running job.
std::string host_status_line(const HostStatus& status);
std::string host_status_line(const HostStatus& status, const std::optional<std::string>& running_job_message);

// The message of one job whose status is "running", if any.
std::optional<std::string> running_job_message(const HostStatusSources& sources);

// Compact JSON, keys in their fixed order, every key present.
std::string host_status_to_json(HostStatus status);

// The throttle and the publication of one snapshot.
class HostStatusEmitter {
public:
    struct Parts {
        std::function<std::chrono::steady_clock::time_point()> now;
        std::function<HostStatus()> build;
        // The application handle; null until the setup hook filled it.
        std::function<platform::AppHandle()> app;
        std::function<std::string(const HostStatus&)> line;
    };
    explicit HostStatusEmitter(Parts parts);

    // False when the throttle dropped the call. An accepted call with no
    // application handle sends nothing but still counts for the throttle.
    bool emit();

    // Puts in new parts and forgets the last emission (tests).
    void reset(Parts parts);

private:
    bool accept();

    std::mutex parts_mutex_;  // guards: parts_
    std::shared_ptr<const Parts> parts_;
    std::mutex throttle_mutex_;  // guards: last_
    std::optional<std::chrono::steady_clock::time_point> last_;
};

// The process's emitter parts: the steady clock, build_host_status(),
// global_app_handle(), host_status_line().
HostStatusEmitter::Parts product_emitter_parts();
HostStatusEmitter& host_status_emitter();

void emit_host_status();

// The setters of the status cells, each followed by emit_host_status().
void set_last_relay_error(std::string text);
void record_heartbeat_ok();
void record_heartbeat_error(std::string text);

}  // namespace tolvaranix::lib

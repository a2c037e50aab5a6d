#include "lib/host_status.hpp"

#include <fmt/format.h>

#include "base/json/writer.hpp"
#include "base/time.hpp"
#include "lib/startup.hpp"
#include "lib/tray.hpp"

namespace tolvaranix::lib {
namespace {

// A source's value, or `neutral` when it is not wired or throws: the
// snapshot never fails because one of its sources did.
template <class T, class F>
T read_source(const F& source, T neutral) {
    if (!source) return neutral;
    try {
        return source();
    } catch (...) {
        return neutral;
    }
}

std::mutex sources_mutex;  // guards: current_sources
std::shared_ptr<const HostStatusSources> current_sources = std::make_shared<const HostStatusSources>();

}  // namespace

void set_host_status_sources(HostStatusSources sources) {
    auto next = std::make_shared<const HostStatusSources>(std::move(sources));
    std::lock_guard lock(sources_mutex);
    current_sources = std::move(next);
}

std::shared_ptr<const HostStatusSources> host_status_sources() {
    std::lock_guard lock(sources_mutex);
    return current_sources;
}

// ---- cells ----

void HostStatusCells::set_last_relay_error(std::string text) {
    std::lock_guard lock(relay_error_mutex_);
    last_relay_error_ = std::move(text);
}

void HostStatusCells::clear_last_relay_error() {
    std::lock_guard lock(relay_error_mutex_);
    last_relay_error_.reset();
}

std::optional<std::string> HostStatusCells::last_relay_error() const {
    std::lock_guard lock(relay_error_mutex_);
    return last_relay_error_;
}

void HostStatusCells::record_heartbeat_ok(std::int64_t now_ms) {
    cloud_synced_.store(true);
    last_heartbeat_at_ms_.store(now_ms < 0 ? 0 : now_ms);
    std::lock_guard lock(heartbeat_error_mutex_);
    last_heartbeat_error_.reset();
}

void HostStatusCells::record_heartbeat_error(std::string text) {
    cloud_synced_.store(false);
    std::lock_guard lock(heartbeat_error_mutex_);
    last_heartbeat_error_ = std::move(text);
}

std::optional<std::string> HostStatusCells::last_heartbeat_error() const {
    std::lock_guard lock(heartbeat_error_mutex_);
    return last_heartbeat_error_;
}

void HostStatusCells::add_active_session() { active_sessions_.fetch_add(1); }

void HostStatusCells::remove_active_session() {
    std::uint32_t n = active_sessions_.load();
    while (n != 0 && !active_sessions_.compare_exchange_weak(n, n - 1)) {
    }
}

HostStatusCells& host_status_cells() {
    // Made at first use, empty; the services that change a cell write it as they run.
    static HostStatusCells cells;
    return cells;
}

// ---- snapshot ----

std::optional<std::string> heartbeat_time_text(std::int64_t unix_ms) {
    if (unix_ms == 0) return std::nullopt;
    using std::chrono::system_clock;
    // The clock counts finer than milliseconds: a time it cannot hold has no text.
    constexpr auto limit = std::chrono::duration_cast<std::chrono::milliseconds>(system_clock::duration::max());
    if (unix_ms > limit.count() || unix_ms < -limit.count()) return std::nullopt;
    return base::format_rfc3339(system_clock::time_point{std::chrono::milliseconds(unix_ms)});
}

HostStatus build_host_status(const HostStatusSources& sources, const HostStatusCells& cells,
                             const RelayFlagsView& relay) {
    HostStatus s;
    const auto ollama = read_source(sources.ollama_status, Result<records::OllamaStatus>(fail("")));
    if (ollama) {
        s.ollama_installed = ollama->installed;
        s.ollama_running = ollama->running;
    }
    const auto credentials =
        read_source(sources.load_credentials, Result<std::optional<StoredCredentials>>(std::nullopt));
    if (credentials && *credentials) s.host_id = (*credentials)->host_id;
    s.last_heartbeat_at = heartbeat_time_text(cells.last_heartbeat_at_ms());
    s.last_heartbeat_error = cells.last_heartbeat_error();
    s.last_relay_error = cells.last_relay_error();
    s.models = read_source(sources.available_models, std::vector<std::string>{});
    s.default_model = read_source(sources.default_model, std::string(default_model_id));
    s.cloud_providers = read_source(sources.cloud_providers_status, std::vector<nlohmann::ordered_json>{});
    s.relay_connected = relay.relay_connected;
    s.cloud_synced = cells.cloud_synced();
    s.active_sessions = cells.active_sessions();
    s.web_viewers = relay.web_viewers;
    s.services_running = relay.services_started;
    s.disk_free_gb = read_source(sources.models_disk_free_gb, std::optional<double>{});
    s.last_request_metrics = read_source(sources.last_metrics, std::optional<nlohmann::ordered_json>{});
    for (const auto& job : read_source(sources.list_jobs, std::vector<records::BackgroundJob>{}))
        if (job.status == "queued" || job.status == "running") ++s.background_jobs;
    const auto settings = read_source(sources.load_settings, Result<HostSettings>(fail("")));
    s.air_gapped = settings && settings->air_gapped;
    s.watcher_note = read_source(sources.watcher_note, std::optional<std::string>{});
    return s;
}

namespace {

std::mutex relay_reader_mutex;  // guards: relay_reader
std::shared_ptr<const std::function<RelayFlagsView()>> relay_reader;

RelayFlagsView read_relay_flags() {
    std::shared_ptr<const std::function<RelayFlagsView()>> reader;
    {
        std::lock_guard lock(relay_reader_mutex);
        reader = relay_reader;
    }
    return reader && *reader ? (*reader)() : RelayFlagsView{};
}

}  // namespace

void set_relay_flags_reader(std::function<RelayFlagsView()> reader) {
    auto shared = std::make_shared<const std::function<RelayFlagsView()>>(std::move(reader));
    std::lock_guard lock(relay_reader_mutex);
    relay_reader = std::move(shared);
}

HostStatus build_host_status() {
    return build_host_status(*host_status_sources(), host_status_cells(), read_relay_flags());
}

// ---- line and JSON ----

std::optional<std::string> running_job_message(const HostStatusSources& sources) {
    for (const auto& job : read_source(sources.list_jobs, std::vector<records::BackgroundJob>{}))
        if (job.status == "running") return job.message;
    return std::nullopt;
}

std::string host_status_line(const HostStatus& s, const std::optional<std::string>& running_message) {
    std::string line;
    if (s.active_sessions != 0) line = fmt::format("En ligne · {} chat(s)", s.active_sessions);
    else if (running_message) line = fmt::format("Tâche · {}", *running_message);
    else if (s.background_jobs != 0) line = fmt::format("Tâche en cours ({})", s.background_jobs);
    else if (s.web_viewers != 0) line = fmt::format("En ligne · {} navigateur(s)", s.web_viewers);
    else if (s.ollama_running && s.relay_connected && s.cloud_synced) line = "En ligne · en attente";
    else if (s.services_running) line = "Connexion en cours…";
    else line = "Configuration";
    return fmt::format("Tolvaranix Host — {}", line);
}

std::string host_status_line(const HostStatus& s) {
    // Rule 2 reads the live registry, not the snapshot; only when needed.
    std::optional<std::string> running;
    if (s.active_sessions == 0) running = running_job_message(*host_status_sources());
    return host_status_line(s, running);
}

std::string host_status_to_json(HostStatus s) {
    const auto text_or_null = [](std::optional<std::string>& v) {
        return v ? nlohmann::ordered_json(std::move(*v)) : nlohmann::ordered_json(nullptr);
    };
    nlohmann::ordered_json j;
    j["hostId"] = text_or_null(s.host_id);
    j["ollamaInstalled"] = s.ollama_installed;
    j["ollamaRunning"] = s.ollama_running;
    j["models"] = std::move(s.models);
    j["defaultModel"] = std::move(s.default_model);
    j["relayConnected"] = s.relay_connected;
    j["cloudSynced"] = s.cloud_synced;
    j["lastHeartbeatAt"] = text_or_null(s.last_heartbeat_at);
    j["lastHeartbeatError"] = text_or_null(s.last_heartbeat_error);
    j["lastRelayError"] = text_or_null(s.last_relay_error);
    j["activeSessions"] = s.active_sessions;
    j["webViewers"] = s.web_viewers;
    j["servicesRunning"] = s.services_running;
    // The writer puts null for a value that is not finite.
    j["diskFreeGb"] = s.disk_free_gb ? nlohmann::ordered_json(*s.disk_free_gb) : nlohmann::ordered_json(nullptr);
    j["lastRequestMetrics"] =
        s.last_request_metrics ? std::move(*s.last_request_metrics) : nlohmann::ordered_json(nullptr);
    j["cloudProviders"] = nlohmann::ordered_json::array();
    for (auto& p : s.cloud_providers) j["cloudProviders"].push_back(std::move(p));
    j["backgroundJobs"] = s.background_jobs;
    j["airGapped"] = s.air_gapped;
    j["watcherNote"] = s.watcher_note ? nlohmann::ordered_json(*s.watcher_note) : nlohmann::ordered_json(nullptr);
    return json::write_value(j);
}

// ---- emission ----

HostStatusEmitter::HostStatusEmitter(Parts parts) : parts_(std::make_shared<const Parts>(std::move(parts))) {}

void HostStatusEmitter::reset(Parts parts) {
    auto next = std::make_shared<const Parts>(std::move(parts));
    {
        std::lock_guard lock(parts_mutex_);
        parts_ = std::move(next);
    }
    std::lock_guard lock(throttle_mutex_);
    last_.reset();
}

bool HostStatusEmitter::accept() {
    std::shared_ptr<const Parts> parts;
    {
        std::lock_guard lock(parts_mutex_);
        parts = parts_;
    }
    const auto now = parts->now();
    // One decision and one update under one lock: two callers inside the
    // window cannot both pass.
    std::lock_guard lock(throttle_mutex_);
    if (last_ && now - *last_ < kHostStatusThrottle) return false;
    last_ = now;
    return true;
}

bool HostStatusEmitter::emit() {
    if (!accept()) return false;
    std::shared_ptr<const Parts> parts;
    {
        std::lock_guard lock(parts_mutex_);
        parts = parts_;
    }
    try {
        // Without a handle nothing could show the snapshot: it is not built.
        auto app = parts->app ? parts->app() : nullptr;
        if (!app) return true;
        auto status = parts->build();
        set_tray_tooltip(*app, parts->line(status));
        app->emit(kHostStatusEvent, host_status_to_json(std::move(status)));
    } catch (...) {
        // Publishing is a side effect of whoever changed a cell: it never
        // reaches that caller.
    }
    return true;
}

HostStatusEmitter::Parts product_emitter_parts() {
    return {
        .now = [] { return std::chrono::steady_clock::now(); },
        .build = [] { return build_host_status(); },
        .app = [] { return global_app_handle().get(); },
        .line = [](const HostStatus& s) { return host_status_line(s); },
    };
}

HostStatusEmitter& host_status_emitter() {
    static HostStatusEmitter emitter(product_emitter_parts());
    return emitter;
}

void emit_host_status() { host_status_emitter().emit(); }

// ---- setters ----

void set_last_relay_error(std::string text) {
    host_status_cells().set_last_relay_error(std::move(text));
    emit_host_status();
}

void record_heartbeat_ok() {
    host_status_cells().record_heartbeat_ok(base::now_unix_ms());
    emit_host_status();
}

void record_heartbeat_error(std::string text) {
    host_status_cells().record_heartbeat_error(std::move(text));
    emit_host_status();
}

}  // namespace tolvaranix::lib

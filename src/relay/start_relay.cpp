#include "relay/start_relay.hpp"

#include <memory>
#include <mutex>

#include "lib/host_status.hpp"

namespace tolvaranix::relay {
namespace {

std::mutex services_mutex;  // guards: current_services
std::shared_ptr<const RelayStartServices> current_services = std::make_shared<const RelayStartServices>();

std::shared_ptr<const RelayStartServices> services_now() {
    std::lock_guard lock(services_mutex);
    return current_services;
}

void heartbeat_then_emit(const RelayStartServices& services, const lib::StoredCredentials& credentials,
                         const std::string& base_url) {
    if (services.send_heartbeat) {
        // Its outcome goes into the host status; it never fails the start.
        if (auto sent = services.send_heartbeat(credentials, base_url)) lib::record_heartbeat_ok();
        else lib::record_heartbeat_error(sent.error());
    }
    lib::emit_host_status();
}

}  // namespace

void set_relay_start_services(RelayStartServices services) {
    auto next = std::make_shared<const RelayStartServices>(std::move(services));
    std::lock_guard lock(services_mutex);
    current_services = std::move(next);
}

Status start_relay(std::optional<lib::StoredCredentials> credentials, FirstHeartbeat first) {
    return start_relay(std::move(credentials), *services_now(), state(), first);
}

Status start_relay(std::optional<lib::StoredCredentials> credentials, const RelayStartServices& services,
                   RelayState& flags, FirstHeartbeat first) {
    flags.stop_requested.store(false);
    const std::uint64_t mark = relay_start_mark(flags);
    if (services.ensure_context_db) (void)services.ensure_context_db();
    if (services.ensure_history_db) (void)services.ensure_history_db();
    if (services.start_sync_services) services.start_sync_services();
    if (services.spawn_autostart_ollama) services.spawn_autostart_ollama();

    // A settings file that exists but does not read may hold "airGapped":
    // nothing goes out to the backend until it reads again.
    auto settings = services.load_settings();
    if (!settings) {
        lib::set_last_relay_error(settings.error());
        return fail(settings.error());
    }
    if (settings->air_gapped) {
        if (!flags.services_started.exchange(true)) lib::emit_host_status();
        return {};
    }

    if (!credentials) {
        auto stored = services.load_credentials();
        if (!stored) return fail(stored.error());
        if (!*stored) return fail(std::string(kNoCredentials));
        credentials = std::move(**stored);
    }
    const std::string base_url = lib::resolve_backend_url(*credentials);

    const bool already_started = flags.services_started.exchange(true);
    if (first == FirstHeartbeat::awaited) heartbeat_then_emit(services, *credentials, base_url);
    else lib::emit_host_status();
    // A start asks for the relay now: a session loop in its back-off tries at once.
    if (already_started) note_cloud_back(flags);
    if (!already_started && services.spawn_relay_loops) services.spawn_relay_loops(*credentials, base_url, mark);
    return {};
}

}  // namespace tolvaranix::relay

// get_host_status, start_background_services, restart_background_services,
// check_for_updates and install_host_update: thin adapters over the host
// status, the relay start and stop request, and the updater.
#include <chrono>
#include <exception>
#include <thread>

#include <fmt/format.h>

#include "commands/args.hpp"
#include "commands/host_service_commands.hpp"
#include "lib/host_status.hpp"
#include "lib/startup.hpp"
#include "relay/start_relay.hpp"
#include "relay_outbound/state.hpp"
#include "updater/update_check.hpp"

namespace tolvaranix::commands {
namespace {

// Between a restart's stop request and its new start.
constexpr std::chrono::milliseconds kRestartPause{300};

const updater::UpdateEnvironment& update_environment(const CommandServices& services) {
    return services.updates ? services.updates() : updater::product_update_environment();
}

// The updater needs the application: the call's, else the one the setup
// hook published.
platform::AppHandle application_of(const platform::Invocation& call) {
    return call.app ? call.app : lib::global_app_handle().get();
}

constexpr std::string_view kNoApplication = "Mise à jour impossible : l'application n'est pas encore prête";

}  // namespace

void get_host_status_body(const CommandServices&, const platform::Invocation&, platform::Responder& responder) {
    // Built here, on the command pool, so that a busy shared blocking pool
    // never holds the window's status page.
    try {
        responder.resolve_json(lib::host_status_to_json(lib::build_host_status()));
    } catch (const std::exception& e) {
        responder.reject(fmt::format("L'état de l'hôte n'a pas pu être lu : {}", e.what()));
    }
}

void start_background_services_body(const CommandServices&, const platform::Invocation&,
                                    platform::Responder& responder) {
    answer(responder, relay::start_relay());
}

void restart_background_services_body(const CommandServices&, const platform::Invocation&,
                                      platform::Responder& responder) {
    // The loops and session of the earlier start end on this stop, also
    // when they look at it only after the new start has cleared the request.
    relay::request_relay_stop();
    std::this_thread::sleep_for(kRestartPause);
    answer(responder, relay::start_relay());
}

void check_for_updates_body(const CommandServices& services, const platform::Invocation& call,
                            platform::Responder& responder) {
    const platform::AppHandle app = application_of(call);
    if (!app) return responder.reject(std::string(kNoApplication));
    responder.resolve_json(
        updater::write_update_check_result(updater::check_update_status(*app, update_environment(services))));
}

void install_host_update_body(const CommandServices& services, const platform::Invocation& call,
                              platform::Responder& responder) {
    const platform::AppHandle app = application_of(call);
    if (!app) return responder.reject(std::string(kNoApplication));
    // With an update the program is replaced and restarted: no answer comes.
    answer(responder, updater::download_and_install_update(*app, update_environment(services)));
}

}  // namespace tolvaranix::commands

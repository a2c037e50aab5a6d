// The asynchronous service, pairing, status and update commands, run on the
// dispatcher's pool. Their bodies live in pairing_commands.cpp and
// service_commands.cpp; the other asynchronous commands have files of their own.
#include "commands/host_service_commands.hpp"
#include "commands/routines.hpp"

namespace tolvaranix::commands::routines {

void unpair_host(const CommandServices& services, const platform::Invocation& call,
                 platform::Responder& responder) {
    unpair_host_body(services, call, responder);
}

void get_host_status(const CommandServices& services, const platform::Invocation& call,
                     platform::Responder& responder) {
    get_host_status_body(services, call, responder);
}

void complete_pairing(const CommandServices& services, const platform::Invocation& call,
                      platform::Responder& responder) {
    complete_pairing_body(services, call, responder);
}

void check_for_updates(const CommandServices& services, const platform::Invocation& call,
                       platform::Responder& responder) {
    check_for_updates_body(services, call, responder);
}

void install_host_update(const CommandServices& services, const platform::Invocation& call,
                         platform::Responder& responder) {
    install_host_update_body(services, call, responder);
}

void start_background_services(const CommandServices& services, const platform::Invocation& call,
                               platform::Responder& responder) {
    start_background_services_body(services, call, responder);
}

void restart_background_services(const CommandServices& services, const platform::Invocation& call,
                                 platform::Responder& responder) {
    restart_background_services_body(services, call, responder);
}

}  // namespace tolvaranix::commands::routines

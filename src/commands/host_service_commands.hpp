// The window commands that bind the host to the cloud account and drive the
// host as a whole: pairing and unpairing (pairing_commands.cpp), the host
// status, the start and restart of the background services, and the update
// check and installation (service_commands.cpp).
//
// Each body runs on the dispatcher's pool for asynchronous commands, never
// on the runtime's shared blocking pool: it reads its arguments, does its
// work (network, credential store, the relay start) on that thread and
// answers the responder once.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "commands/command_services.hpp"
#include "lib/credentials.hpp"
#include "platform/shell/shell.hpp"

namespace tolvaranix::commands {

inline constexpr std::string_view kPairingPath = "/functions/v1/complete-pairing";
// The platform name the backend is told at pairing.
inline constexpr std::string_view kPairingPlatform = "linux";
// Bytes of a refusal's body kept as the error text.
inline constexpr std::size_t kPairingErrorLimit = 64 * 1024;

// The compact pairing body: "code" (White_Space trimmed), "default_model",
// "name" (as typed), "platform", keys in that order.
std::string pairing_request_body(std::string_view code, std::string_view default_model, std::string_view name);

// The backend address as kept with the credentials: every trailing "/" removed.
std::string pairing_base_url(std::string_view supabase_url);

// Exchanges the code for the host's identity: POST of the body to the base
// address's pairing path with only "Content-Type: application/json". A 2xx
// answer reads as {host_id, device_secret}, neither of them blank; any other
// status answers its body (at most kPairingErrorLimit bytes of it) as the
// error, unchanged, or its status when the body says nothing.
Result<lib::StoredCredentials> request_pairing(std::string_view code, std::string_view name,
                                               std::string_view supabase_url, const CommandServices& services);

void complete_pairing_body(const CommandServices& services, const platform::Invocation& call,
                           platform::Responder& responder);
void unpair_host_body(const CommandServices& services, const platform::Invocation& call,
                      platform::Responder& responder);

void get_host_status_body(const CommandServices& services, const platform::Invocation& call,
                          platform::Responder& responder);
void start_background_services_body(const CommandServices& services, const platform::Invocation& call,
                                    platform::Responder& responder);
void restart_background_services_body(const CommandServices& services, const platform::Invocation& call,
                                      platform::Responder& responder);
void check_for_updates_body(const CommandServices& services, const platform::Invocation& call,
                            platform::Responder& responder);
void install_host_update_body(const CommandServices& services, const platform::Invocation& call,
                              platform::Responder& responder);

}  // namespace tolvaranix::commands

// The start of the relay services: the one entry that the start-up task, the
// window's service and pairing commands call.
//
// This is the part of the start that sets the relay flags and the host
// status; the work it starts (stores, sync services, the model server, the
// heartbeat and the two relay loops) comes in through RelayStartServices,
// whose empty members do nothing.
//
// Thread-safety: may run from several threads at once; services_started is
// swapped, so only one call takes the first-start path. It blocks for the
// first heartbeat (unless told to leave it to the loop): run it on the
// blocking pool.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "lib/credentials.hpp"
#include "lib/settings.hpp"
#include "lib/settings_store.hpp"
#include "relay_outbound/state.hpp"

namespace tolvaranix::relay {

inline constexpr std::string_view kNoCredentials = "Pas de credentials — pairing requis";

struct RelayStartServices {
    // Each error is dropped: the stores report it again when used.
    std::function<Status()> ensure_context_db;
    std::function<Status()> ensure_history_db;
    // Only its first call in the process starts anything.
    std::function<void()> start_sync_services;
    // Starts the local model server in the background, then emits the status.
    std::function<void()> spawn_autostart_ollama;
    std::function<Result<lib::HostSettings>()> load_settings = [] { return lib::load_host_settings(); };
    std::function<Result<std::optional<lib::StoredCredentials>>()> load_credentials = [] {
        return lib::load_credentials();
    };
    // One heartbeat; none wired yet means none is sent.
    std::function<Status(const lib::StoredCredentials&, const std::string& base_url)> send_heartbeat;
    // The relay session loop and the heartbeat loop, with the mark of this start.
    std::function<void(lib::StoredCredentials, std::string base_url, std::uint64_t start_mark)> spawn_relay_loops;
};

// Whether a start waits for its own heartbeat before it answers (the launch
// and the restart, whose answer the status follows), or leaves the first
// heartbeat to the heartbeat loop's first round (the pairing, which answers
// once the credentials are stored, however long the cloud takes).
enum class FirstHeartbeat { awaited, left_to_the_loop };

// Replaces the process's services (start-up wiring, tests).
void set_relay_start_services(RelayStartServices services);

// Without credentials, the stored ones are loaded. Fails with the settings
// read error (nothing started; the text also shown as the last relay
// error), the credential read error, or kNoCredentials.
Status start_relay(std::optional<lib::StoredCredentials> credentials = std::nullopt,
                   FirstHeartbeat first = FirstHeartbeat::awaited);
Status start_relay(std::optional<lib::StoredCredentials> credentials, const RelayStartServices& services,
                   RelayState& flags = state(), FirstHeartbeat first = FirstHeartbeat::awaited);

}  // namespace tolvaranix::relay

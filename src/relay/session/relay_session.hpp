// One relay session: the relay token from the backend, one WebSocket to the
// relay address it names, "host.status" at connect and on an 8-second grid,
// every request frame handed to the dispatch, and the reset of the relay
// state when the connection ends.
//
// The whole session runs on the thread that calls run_relay_session (the
// relay loop's own thread): the token request there, then the connection on
// an Asio event loop of its own. Writers on other threads (handlers, job
// updates) hand their frames to that loop through the session's RelaySink
// and go on while little waits to be written; past that they wait for their
// write, never longer than the write deadline: a peer that stops reading
// fails the connection. Reads have an idle deadline with our
// own pings, so a half-open connection is noticed. A stop request wakes the
// session at once, also in the middle of a read.
//
// The device secret and the relay token go only over https/wss (plain only
// to this machine); TLS is verified against the system's roots with the
// host name checked and SNI set. No error text carries the token.
//
// Thread-safety: run_relay_session may run on several threads at once (each
// session owns its connection); the helpers are pure.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/nlohmann_json.hpp"

#include "base/result.hpp"
#include "lib/credentials.hpp"
#include "lib/settings.hpp"
#include "lib/settings_store.hpp"
#include "records/relay.hpp"
#include "relay_outbound/outbound.hpp"
#include "relay_outbound/state.hpp"

namespace tolvaranix::relay {

// The periods and deadlines of the relay services; tests scale them down.
struct RelayTimings {
    // Pause before the next session, after a normal end and the first failures.
    std::chrono::milliseconds reconnect{5000};
    // Consecutive failures from which the pause doubles, and its ceiling.
    unsigned backoff_after_failures = 3;
    std::chrono::milliseconds reconnect_max{std::chrono::minutes(5)};
    // Pause after each heartbeat round.
    std::chrono::milliseconds heartbeat_period{15000};
    // Grid of the "host.status" ticks of a connected session.
    std::chrono::milliseconds status_period{8000};
    // Token request, each heartbeat, the TCP/TLS connect and the upgrade.
    std::chrono::milliseconds request_timeout{30000};
    // One frame's write, from the moment it was handed to the session.
    std::chrono::milliseconds write_timeout{30000};
    // Nothing received for this long ends the connection; our ping goes out
    // at half of it.
    std::chrono::milliseconds idle_timeout{60000};
    // How long a stopping session waits for the relay's close answer.
    std::chrono::milliseconds close_grace{500};
};

// The network side shared by the token request, the heartbeat and the
// WebSocket: how long to wait, and which roots TLS trusts.
struct BackendTransport {
    RelayTimings timings{};
    // PEM roots that replace the system's (tests' own CA); empty: the
    // system's roots. Verification itself is never turned off.
    std::string tls_roots_pem;
};

struct RelaySessionServices {
    BackendTransport transport{};
    // Every parsed request frame, with the session's sink (handed over); must
    // return at once.
    std::function<void(records::WsEnvelope&&, RelaySink&&)> dispatch = [](records::WsEnvelope, RelaySink) {};
    // {"queueDepth", "status"} of "host.status", read when it is sent.
    std::function<nlohmann::json()> host_status_payload = [] {
        return nlohmann::json{{"queueDepth", 0u}, {"status", "online"}};
    };
    // Read at connect (the message cap) and at every tick (the air-gap).
    std::function<Result<lib::HostSettings>()> load_settings = [] { return lib::load_host_settings(); };
    RelayState* flags = &state();
};

// How a session ended; `connected` tells whether the WebSocket had opened.
// A close from the relay with a code other than 1000 or 1001 is a failure
// whose text is the close's reason (or its code when it gave none).
struct RelaySessionEnd {
    Status status;
    bool connected = false;
};

// One whole session. `start_mark` is the stop mark of the start that runs
// it: a stop since then ends the session (success).
RelaySessionEnd run_relay_session(const lib::StoredCredentials& credentials, const std::string& base_url,
                                  const RelaySessionServices& services, std::uint64_t start_mark);

// The pieces, for tests and the heartbeat.
// Every trailing "/" removed, then `path` appended.
std::string backend_endpoint(std::string_view base_url, std::string_view path);
// "https://" → "wss://", then "http://" → "ws://", everywhere in the text.
std::string relay_ws_base(std::string_view relay_url);
// Bytes A–Z a–z 0–9 - . _ ~ kept, every other byte as %XX (upper case).
std::string percent_encode_token(std::string_view token);
// The converted address, "?token=" and the encoded token.
std::string relay_ws_url(const records::RelayTokenResponse& answer);
// Masks the token (raw and encoded) and every "token=" query value.
std::string scrub_relay_secret(std::string_view text, std::string_view token);
// Largest relay message read whole: 4/3 of the upload limit (a base64
// upload) plus room for its envelope, within a hard ceiling.
std::uint64_t relay_message_cap(std::uint32_t max_file_mb);

// The token request: POST with the two headers, no body; the 2xx answer's
// body read up to 64 KiB. Errors as the session returns them.
Result<records::RelayTokenResponse> request_relay_token(const lib::StoredCredentials& credentials,
                                                        const std::string& base_url,
                                                        const BackendTransport& transport,
                                                        const std::atomic<bool>* cancel);

}  // namespace tolvaranix::relay

// Relay frames and the two account answers of the cloud backend.
//
// Every relay message, in both directions, is one WsEnvelope carried as one
// WebSocket text frame of compact JSON. Its own keys keep the order "type",
// "payload", "requestId"; the payload is a nlohmann::json, so every object in
// it is written with its keys in byte order, at any depth. "requestId" is
// always written, null when absent.
//
// RelayTokenResponse and PairingResponse are the bodies of 2xx answers of the
// relay-token and pairing endpoints (snake_case keys, as the backend sends
// them). The token and the device secret are credentials: nothing here
// prints them, and a read error never quotes them (a text field does not
// fail on a string).
//
// Pure functions, safe from any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/nlohmann_json.hpp"

#include "base/json/record.hpp"
#include "base/result.hpp"

namespace tolvaranix::records {

struct WsEnvelope {
    std::string type;
    nlohmann::json payload;
    std::optional<std::string> request_id;
};

struct RelayTokenResponse {
    std::string token;
    std::string relay_url;
};

struct PairingResponse {
    std::string host_id;
    std::string device_secret;
};

inline auto json_record(json::Tag<WsEnvelope>) {
    return json::record<WsEnvelope>("WsEnvelope", json::field("type", &WsEnvelope::type),
                                    json::field("payload", &WsEnvelope::payload),
                                    json::field("requestId", &WsEnvelope::request_id));
}

inline auto json_record(json::Tag<RelayTokenResponse>) {
    return json::record<RelayTokenResponse>(
        "RelayTokenResponse", json::field("token", &RelayTokenResponse::token),
        json::field("relay_url", &RelayTokenResponse::relay_url));
}

inline auto json_record(json::Tag<PairingResponse>) {
    return json::record<PairingResponse>(
        "PairingResponse", json::field("host_id", &PairingResponse::host_id),
        json::field("device_secret", &PairingResponse::device_secret));
}

// One incoming text frame.
Result<WsEnvelope> read_ws_envelope(std::string_view frame);
// Compact text of one outgoing frame; cannot fail.
std::string write_ws_envelope(const WsEnvelope& envelope);
// The same text for a payload written once by json::write_value, so that a
// reply whose payload never changes is not built and written again.
std::string write_ws_envelope(std::string_view type, std::string_view payload_text,
                              const std::optional<std::string>& request_id);

// Bodies of successful answers; callers check the HTTP status first.
Result<RelayTokenResponse> read_relay_token_response(std::string_view body);
Result<PairingResponse> read_pairing_response(std::string_view body);

}  // namespace tolvaranix::records

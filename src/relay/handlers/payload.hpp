// Payload reading and replies shared by the relay handlers.
//
// A key counts only when its value has the expected JSON type: a string for
// a text, a boolean for a flag. Null, any other type, and every key of a
// payload that is not an object count as missing; nothing is converted.
// Replies carry the request's requestId unchanged; their payloads are values,
// so their keys come out sorted by byte.
//
// Pure functions and sends on the caller's thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/nlohmann_json.hpp"

#include "base/result.hpp"
#include "records/relay.hpp"
#include "relay_outbound/outbound.hpp"

namespace tolvaranix::relay_handlers {

// The text under `key`, or none; a view into the payload.
std::optional<std::string_view> payload_text(const nlohmann::json& payload, std::string_view key);
std::optional<bool> payload_flag(const nlohmann::json& payload, std::string_view key);
// A count: a JSON integer from 0 to 2^32-1 written without sign, fraction or
// exponent; anything else (20.0, 1e2, -1, 2^32, "20") is none.
std::optional<std::uint32_t> payload_count(const nlohmann::json& payload, std::string_view key);
// The string items of the list under `key`, in order; none for a non-list.
std::vector<std::string> payload_strings(const nlohmann::json& payload, std::string_view key);

// One reply of the request.
Status reply(const records::WsEnvelope& request, const relay::RelaySink& sink, std::string_view type,
             nlohmann::json payload);
// {"message": text} under the family's error type.
Status reply_error(const records::WsEnvelope& request, const relay::RelaySink& sink, std::string_view type,
                   std::string_view message);

// A store error that the reply does not carry: one stderr line.
void note_store_error(std::string_view what, std::string_view error);

}  // namespace tolvaranix::relay_handlers

#include "relay/handlers/payload.hpp"

#include <utility>

#include <fmt/format.h>

#include "base/json/record.hpp"
#include "records/messages.hpp"

namespace tolvaranix::relay_handlers {

namespace {

const nlohmann::json* payload_key(const nlohmann::json& payload, std::string_view key) {
    if (!payload.is_object()) return nullptr;
    const auto it = payload.find(key);
    return it == payload.end() ? nullptr : &*it;
}

}  // namespace

std::optional<std::string_view> payload_text(const nlohmann::json& payload, std::string_view key) {
    const auto* v = payload_key(payload, key);
    if (!v || !v->is_string()) return std::nullopt;
    return std::string_view(v->get_ref<const std::string&>());
}

std::optional<bool> payload_flag(const nlohmann::json& payload, std::string_view key) {
    const auto* v = payload_key(payload, key);
    if (!v || !v->is_boolean()) return std::nullopt;
    return v->get<bool>();
}

std::optional<std::uint32_t> payload_count(const nlohmann::json& payload, std::string_view key) {
    const auto* v = payload_key(payload, key);
    if (!v) return std::nullopt;
    // The record reader's u32: integers only, in range, never converted.
    auto n = json::read_record<std::uint32_t>(*v);
    if (!n) return std::nullopt;
    return *n;
}

std::vector<std::string> payload_strings(const nlohmann::json& payload, std::string_view key) {
    const auto* v = payload_key(payload, key);
    if (!v) return {};
    return records::collect_json_strings(*v);
}

Status reply(const records::WsEnvelope& request, const relay::RelaySink& sink, std::string_view type,
             nlohmann::json payload) {
    return relay::send_relay_envelope(sink, type, std::move(payload), request.request_id);
}

Status reply_error(const records::WsEnvelope& request, const relay::RelaySink& sink, std::string_view type,
                   std::string_view message) {
    return reply(request, sink, type, nlohmann::json{{"message", std::string(message)}});
}

void note_store_error(std::string_view what, std::string_view error) {
    fmt::print(stderr, "Relais {} : {}\n", what, error);
}

}  // namespace tolvaranix::relay_handlers

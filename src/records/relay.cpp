#include "records/relay.hpp"

namespace tolvaranix::records {

Result<WsEnvelope> read_ws_envelope(std::string_view frame) {
    return json::read_record<WsEnvelope>(frame);
}

std::string write_ws_envelope(const WsEnvelope& envelope) { return json::write_record(envelope); }

std::string write_ws_envelope(std::string_view type, std::string_view payload_text,
                              const std::optional<std::string>& request_id) {
    json::detail::Writer w(false);
    // The keys, quotes and separators take 37 bytes; the margin covers short escapes.
    w.reserve(64 + type.size() + payload_text.size() + (request_id ? request_id->size() : 0));
    w.begin_object();
    w.key("type");
    w.string(type);
    w.key("payload");
    w.written(payload_text);
    w.key("requestId");
    if (request_id) w.string(*request_id);
    else w.null();
    w.end_object();
    return w.take();
}

Result<RelayTokenResponse> read_relay_token_response(std::string_view body) {
    return json::read_record<RelayTokenResponse>(body);
}

Result<PairingResponse> read_pairing_response(std::string_view body) {
    return json::read_record<PairingResponse>(body);
}

}  // namespace tolvaranix::records

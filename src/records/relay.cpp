#include "records/relay.hpp"

namespace tolvaranix::records {

Result<WsEnvelope> read_ws_envelope(std::string_view frame) {
    return json::read_record<WsEnvelope>(frame);
}

std::string write_ws_envelope(const WsEnvelope& envelope) { return json::write_record(envelope); }

Result<RelayTokenResponse> read_relay_token_response(std::string_view body) {
    return json::read_record<RelayTokenResponse>(body);
}

Result<PairingResponse> read_pairing_response(std::string_view body) {
    return json::read_record<PairingResponse>(body);
}

}  // namespace tolvaranix::records

// The text of an answer the cloud backend refused (a status outside 200 to
// 299) for the pairing, the relay token and the heartbeat.
//
// Thread-safety: pure.
#pragma once

#include <string>
#include <string_view>

namespace tolvaranix::lib {

// The backend's own words, unchanged; a body with nothing but white space in
// it gives "Le cloud a refusé la demande (401)", so a refusal is never told
// as nothing.
std::string cloud_refusal_text(long status, std::string_view body);

}  // namespace tolvaranix::lib

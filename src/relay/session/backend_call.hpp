// One POST to the cloud backend (relay token, heartbeat): the address
// checked first (https, or plain http only to this machine), a fresh HTTP
// client, the request deadline, the caller's cancel flag and a bound on the
// answer body that is kept.
#pragma once

#include <atomic>
#include <cstddef>
#include <string>
#include <vector>

#include "base/http/client.hpp"
#include "base/result.hpp"
#include "relay/session/relay_session.hpp"

namespace tolvaranix::relay {

struct BackendCall {
    std::string url;
    std::vector<http::Header> headers;
    std::string body;
    // Bytes of the answer body kept.
    std::size_t body_limit = 4096;
    // A longer body fails the call instead of being cut.
    bool fail_over_limit = false;
};

struct BackendAnswer {
    bool ok = false;  // status 200 to 299
    long status = 0;
    std::string body;
};

Result<BackendAnswer> send_backend_call(const BackendCall& call, const BackendTransport& transport,
                                        const std::atomic<bool>* cancel);

}  // namespace tolvaranix::relay

#include "relay/session/backend_call.hpp"

#include <fmt/format.h>

#include "lib/credentials.hpp"

namespace tolvaranix::relay {

Result<BackendAnswer> send_backend_call(const BackendCall& call, const BackendTransport& transport,
                                        const std::atomic<bool>* cancel) {
    if (auto secure = lib::require_secure_backend_url(call.url); !secure) return fail(secure.error());
    http::Request request = http::post(call.url, call.body, call.headers);
    request.connect_timeout = transport.timings.request_timeout;
    request.timeout = transport.timings.request_timeout;
    request.cancel = cancel;
    request.tls_roots_pem = transport.tls_roots_pem;

    BackendAnswer answer;
    long status = 0;
    bool over_limit = false;
    const auto sink = [&](long code, std::string_view bytes) {
        status = code;
        const std::size_t room = call.body_limit - std::min(call.body_limit, answer.body.size());
        if (bytes.size() > room) {
            answer.body.append(bytes.substr(0, room));
            over_limit = true;
            return false;
        }
        answer.body.append(bytes);
        return true;
    };
    auto sent = http::send_streaming(request, sink);
    if (!sent) {
        if (!over_limit) return fail(http::scrub_token(sent.error()));
        if (call.fail_over_limit)
            return fail(fmt::format("Réponse trop longue du backend (plus de {} octets) : POST {}", call.body_limit,
                                    http::scrub_token(call.url)));
    } else {
        status = sent->status;
    }
    answer.status = status;
    answer.ok = status >= 200 && status <= 299;
    return answer;
}

}  // namespace tolvaranix::relay

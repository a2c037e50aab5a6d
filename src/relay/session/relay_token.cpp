// The token request and the address of the relay WebSocket.
#include <algorithm>
#include <atomic>

#include <fmt/format.h>

#include "base/http/client.hpp"
#include "lib/cloud_refusal.hpp"
#include "relay/session/backend_call.hpp"
#include "relay/session/relay_session.hpp"

namespace tolvaranix::relay {
namespace {

constexpr std::size_t kTokenBodyLimit = 64 * 1024;

void replace_all(std::string& text, std::string_view from, std::string_view to) {
    if (from.empty()) return;
    for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
}

}  // namespace

std::string backend_endpoint(std::string_view base_url, std::string_view path) {
    while (base_url.ends_with('/')) base_url.remove_suffix(1);
    return fmt::format("{}{}", base_url, path);
}

std::string relay_ws_base(std::string_view relay_url) {
    std::string out(relay_url);
    replace_all(out, "https://", "wss://");
    replace_all(out, "http://", "ws://");
    return out;
}

std::string percent_encode_token(std::string_view token) {
    static constexpr char hex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(token.size() * 3);
    for (char c : token) {
        const auto u = static_cast<unsigned char>(c);
        const bool kept = (u >= 'A' && u <= 'Z') || (u >= 'a' && u <= 'z') || (u >= '0' && u <= '9') || c == '-' ||
                          c == '.' || c == '_' || c == '~';
        if (kept) {
            out.push_back(c);
        } else {
            out.push_back('%');
            out.push_back(hex[u >> 4]);
            out.push_back(hex[u & 0xF]);
        }
    }
    return out;
}

std::string relay_ws_url(const records::RelayTokenResponse& answer) {
    return fmt::format("{}?token={}", relay_ws_base(answer.relay_url), percent_encode_token(answer.token));
}

std::string scrub_relay_secret(std::string_view text, std::string_view token) {
    std::string out(text);
    if (!token.empty()) {
        replace_all(out, percent_encode_token(token), "***");
        replace_all(out, token, "***");
    }
    return http::scrub_token(out);
}

std::uint64_t relay_message_cap(std::uint32_t max_file_mb) {
    constexpr std::uint64_t mib = 1024 * 1024;
    constexpr std::uint64_t slack = 4 * mib;
    constexpr std::uint64_t ceiling = 1024 * mib;
    const std::uint64_t upload = std::uint64_t{max_file_mb} * mib;
    return std::min<std::uint64_t>(upload / 3 * 4 + 4 + slack, ceiling);
}

Result<records::RelayTokenResponse> request_relay_token(const lib::StoredCredentials& credentials,
                                                        const std::string& base_url,
                                                        const BackendTransport& transport,
                                                        const std::atomic<bool>* cancel) {
    const std::string url = backend_endpoint(base_url, "/functions/v1/runner-mint-relay-token");
    BackendCall call;
    call.url = url;
    call.headers = {{"X-Device-Secret", credentials.device_secret}, {"X-Host-Id", credentials.host_id}};
    call.body_limit = kTokenBodyLimit;
    call.fail_over_limit = true;
    auto answer = send_backend_call(call, transport, cancel);
    if (!answer) return fail(answer.error());
    if (!answer->ok) return fail(lib::cloud_refusal_text(answer->status, answer->body));
    auto token = records::read_relay_token_response(answer->body);
    // The reader's texts quote no value of a text field, but the token is
    // masked anyway should a later reader start quoting.
    if (!token) return fail(lib::scrub_json_error(token.error()));
    return token;
}

}  // namespace tolvaranix::relay

// complete_pairing and unpair_host: the exchange of the code typed in the
// window for the host's identity, kept as the host's credentials and handed
// straight to the relay services; and the stop of those services before the
// credentials are forgotten.
#include <fmt/format.h>

#include "base/http/client.hpp"
#include "base/json/writer.hpp"
#include "base/unicode.hpp"
#include "commands/args.hpp"
#include "commands/credentials_answer.hpp"
#include "commands/host_service_commands.hpp"
#include "lib/cloud_refusal.hpp"
#include "lib/settings_store.hpp"
#include "records/relay.hpp"
#include "relay/start_relay.hpp"
#include "relay_outbound/state.hpp"

namespace tolvaranix::commands {
namespace {

// Bytes of an answer's body read: a few past the limit, so that a cut can
// tell where the last whole character ends.
constexpr std::size_t kPairingBodyKept = kPairingErrorLimit + 4;

// The answer's body up to `limit` bytes; a longer one is abandoned there.
struct BoundedBody {
    long status = 0;
    std::string text;
    bool cut = false;
};

}  // namespace

std::string pairing_request_body(std::string_view code, std::string_view default_model, std::string_view name) {
    // A value, so the keys go out in byte order.
    const nlohmann::json body{{"code", std::string(base::trim_ws(code))},
                              {"default_model", std::string(default_model)},
                              {"name", std::string(name)},
                              {"platform", std::string(kPairingPlatform)}};
    return json::write_value(body);
}

std::string pairing_base_url(std::string_view supabase_url) {
    while (supabase_url.ends_with('/')) supabase_url.remove_suffix(1);
    return std::string(supabase_url);
}

Result<lib::StoredCredentials> request_pairing(std::string_view code, std::string_view name,
                                               std::string_view supabase_url, const CommandServices& services) {
    const std::string base_url = pairing_base_url(supabase_url);
    const std::string url = base_url + std::string(kPairingPath);
    // The device secret comes back over this request: https, or plain http
    // only to this machine.
    if (auto secure = lib::require_secure_backend_url(url); !secure) return fail(secure.error());

    http::Request request = http::post(url, pairing_request_body(code, lib::get_default_model(), name),
                                       {{"Content-Type", "application/json"}});
    request.connect_timeout = services.pairing_timeout;
    request.timeout = services.pairing_timeout;
    request.tls_roots_pem = services.pairing_tls_roots_pem;

    BoundedBody answer;
    const auto sink = [&answer](long status, std::string_view bytes) {
        answer.status = status;
        const std::size_t room = kPairingBodyKept - std::min(kPairingBodyKept, answer.text.size());
        if (bytes.size() > room) {
            answer.text.append(bytes.substr(0, room));
            answer.cut = true;
            return false;
        }
        answer.text.append(bytes);
        return true;
    };
    auto sent = http::send_streaming(request, sink);
    if (!sent && !answer.cut) return fail(sent.error());
    if (sent) answer.status = sent->status;

    if (answer.status < 200 || answer.status > 299) {
        // The backend's own words, unchanged (a cut never splits a character),
        // or the status when it said nothing.
        return fail(lib::cloud_refusal_text(answer.status, base::cut_at_char_boundary(answer.text, kPairingErrorLimit)));
    }
    if (answer.cut) return fail(fmt::format("Réponse de pairing illisible : plus de {} octets", kPairingErrorLimit));
    auto identity = records::read_pairing_response(answer.text);
    // The reader's texts may quote a value, and a value here may be the secret.
    if (!identity)
        return fail(fmt::format("Réponse de pairing illisible : {}", lib::scrub_json_error(identity.error())));
    // An identity with nothing in it pairs the host to no one.
    if (base::trim_ws(identity->host_id).empty()) return fail("Réponse de pairing illisible : « host_id » vide");
    if (base::trim_ws(identity->device_secret).empty())
        return fail("Réponse de pairing illisible : « device_secret » vide");
    return lib::StoredCredentials{std::move(identity->host_id), std::move(identity->device_secret), base_url};
}

void complete_pairing_body(const CommandServices& services, const platform::Invocation& call,
                           platform::Responder& responder) {
    auto code = arg<std::string>(call, "code");
    if (!code) return responder.reject(code.error());
    auto name = arg<std::string>(call, "name");
    if (!name) return responder.reject(name.error());
    auto supabase_url = arg<std::string>(call, "supabaseUrl");
    if (!supabase_url) return responder.reject(supabase_url.error());

    auto credentials = request_pairing(*code, *name, *supabase_url, services);
    if (!credentials) return responder.reject(credentials.error());
    if (auto stored = lib::store_credentials(services.secrets(), *credentials); !stored)
        return responder.reject(stored.error());
    // A session of an earlier pairing holds that account's credentials: the
    // services stop first, so that only those of the new account run.
    relay::request_relay_stop();
    // A failed start keeps the credentials: the next start uses them. The
    // answer comes once they are stored: a cloud slow to take the first
    // heartbeat holds nothing here (the heartbeat loop sends it at once).
    if (auto started = relay::start_relay(*credentials, relay::FirstHeartbeat::left_to_the_loop); !started)
        return responder.reject(started.error());
    responder.resolve_json(write_masked_credentials(*credentials));
}

void unpair_host_body(const CommandServices& services, const platform::Invocation&, platform::Responder& responder) {
    // The status emitted by the stop still names the host; the next one no longer does.
    relay::request_relay_stop();
    answer(responder, lib::delete_credentials(services.secrets()));
}

}  // namespace tolvaranix::commands

// The asynchronous window commands, run on the dispatcher's pool: each reads
// its arguments with the same readers and texts as the synchronous ones, then
// does its work and answers whenever it ends.
//
// The bodies whose work has not landed yet read their arguments and answer
// that the command is not available yet.
#include <fmt/format.h>

#include "commands/args.hpp"
#include "commands/routines.hpp"
#include "records/diff_review.hpp"

namespace tolvaranix::commands::routines {
namespace {

void not_yet(const platform::Invocation& call, platform::Responder& responder) {
    responder.reject(fmt::format("La commande {} n'est pas encore disponible sur cet hôte", call.command));
}

// Reads each argument in order and stops at the first that fails.
template <class... T, class... K>
bool read_all(const platform::Invocation& call, platform::Responder& responder, K... keys) {
    bool ok = true;
    auto one = [&]<class V>(std::string_view key) {
        if (!ok) return;
        auto value = arg<V>(call, key);
        if (!value) {
            responder.reject(value.error());
            ok = false;
        }
    };
    (one.template operator()<T>(keys), ...);
    return ok;
}

using Text = std::string;
using Texts = std::vector<std::string>;

}  // namespace

void unpair_host(const CommandServices&, const platform::Invocation& call, platform::Responder& responder) {
    not_yet(call, responder);
}

void get_host_status(const CommandServices&, const platform::Invocation& call, platform::Responder& responder) {
    not_yet(call, responder);
}

void complete_pairing(const CommandServices&, const platform::Invocation& call, platform::Responder& responder) {
    if (read_all<Text, Text, Text>(call, responder, "code", "name", "supabaseUrl")) not_yet(call, responder);
}

void check_for_updates(const CommandServices&, const platform::Invocation& call, platform::Responder& responder) {
    not_yet(call, responder);
}

void install_host_update(const CommandServices&, const platform::Invocation& call, platform::Responder& responder) {
    not_yet(call, responder);
}

void start_background_services(const CommandServices&, const platform::Invocation& call,
                               platform::Responder& responder) {
    not_yet(call, responder);
}

void restart_background_services(const CommandServices&, const platform::Invocation& call,
                                 platform::Responder& responder) {
    not_yet(call, responder);
}

}  // namespace tolvaranix::commands::routines

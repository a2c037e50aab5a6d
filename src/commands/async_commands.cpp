// The asynchronous window commands, run on the dispatcher's pool: each reads
// its arguments with the same readers and texts as the synchronous ones, then
// does its work and answers whenever it ends.
//
// The bodies whose work has not landed yet read their arguments and answer
// that the command is not available yet.
#include <fmt/format.h>

#include "commands/args.hpp"
#include "commands/host_service_commands.hpp"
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

void pull_model(const CommandServices&, const platform::Invocation& call, platform::Responder& responder) {
    if (read_all<Text>(call, responder, "model")) not_yet(call, responder);
}

void local_chat(const CommandServices&, const platform::Invocation& call, platform::Responder& responder) {
    if (read_all<Text, std::vector<nlohmann::json>, Texts>(call, responder, "model", "messages", "contextIds"))
        not_yet(call, responder);
}

void pull_models(const CommandServices&, const platform::Invocation& call, platform::Responder& responder) {
    if (read_all<Texts>(call, responder, "models")) not_yet(call, responder);
}

void unpair_host(const CommandServices& services, const platform::Invocation& call,
                 platform::Responder& responder) {
    unpair_host_body(services, call, responder);
}

void check_ollama(const CommandServices&, const platform::Invocation& call, platform::Responder& responder) {
    not_yet(call, responder);
}

void get_host_status(const CommandServices& services, const platform::Invocation& call,
                     platform::Responder& responder) {
    get_host_status_body(services, call, responder);
}

void review_git_diff(const CommandServices&, const platform::Invocation& call, platform::Responder& responder) {
    if (read_all<records::PrReviewInput>(call, responder, "input")) not_yet(call, responder);
}

void complete_pairing(const CommandServices& services, const platform::Invocation& call,
                      platform::Responder& responder) {
    complete_pairing_body(services, call, responder);
}

void link_context_file(const CommandServices&, const platform::Invocation& call, platform::Responder& responder) {
    if (read_all<Text, Texts>(call, responder, "kbId", "paths")) not_yet(call, responder);
}

void link_context_repo(const CommandServices&, const platform::Invocation& call, platform::Responder& responder) {
    if (read_all<Text, Text>(call, responder, "kbId", "path")) not_yet(call, responder);
}

void sync_context_link(const CommandServices&, const platform::Invocation& call, platform::Responder& responder) {
    if (read_all<Text>(call, responder, "linkId")) not_yet(call, responder);
}

void check_for_updates(const CommandServices& services, const platform::Invocation& call,
                       platform::Responder& responder) {
    check_for_updates_body(services, call, responder);
}

void link_context_drive(const CommandServices&, const platform::Invocation& call, platform::Responder& responder) {
    if (read_all<Text, Text>(call, responder, "kbId", "drivePath")) not_yet(call, responder);
}

void link_context_folder(const CommandServices&, const platform::Invocation& call, platform::Responder& responder) {
    if (read_all<Text, Text, bool>(call, responder, "kbId", "path", "recursive")) not_yet(call, responder);
}

void install_host_update(const CommandServices& services, const platform::Invocation& call,
                         platform::Responder& responder) {
    install_host_update_body(services, call, responder);
}

void ensure_ollama_running(const CommandServices&, const platform::Invocation& call,
                           platform::Responder& responder) {
    not_yet(call, responder);
}

void import_knowledge_base(const CommandServices&, const platform::Invocation& call,
                           platform::Responder& responder) {
    if (read_all<Text>(call, responder, "zipPath")) not_yet(call, responder);
}

void ensure_embedding_model(const CommandServices&, const platform::Invocation& call,
                            platform::Responder& responder) {
    not_yet(call, responder);
}

void sync_all_context_links(const CommandServices&, const platform::Invocation& call,
                            platform::Responder& responder) {
    not_yet(call, responder);
}

void start_background_services(const CommandServices& services, const platform::Invocation& call,
                               platform::Responder& responder) {
    start_background_services_body(services, call, responder);
}

void set_context_link_extensions(const CommandServices&, const platform::Invocation& call,
                                 platform::Responder& responder) {
    if (read_all<Text, Texts>(call, responder, "linkId", "allowedExtensions")) not_yet(call, responder);
}

void restart_background_services(const CommandServices& services, const platform::Invocation& call,
                                 platform::Responder& responder) {
    restart_background_services_body(services, call, responder);
}

}  // namespace tolvaranix::commands::routines

// The commands the dispatcher carries out itself: thin adapters over the
// settings, credentials, model server, hardware, catalogue and store.
#include "commands/args.hpp"
#include "commands/credentials_answer.hpp"
#include "commands/routines.hpp"
#include "context/store/context_store.hpp"
#include "context/store/knowledge_bases.hpp"
#include "context/store/links.hpp"
#include "lib/settings_store.hpp"
#include "ollama/runtime.hpp"
#include "projects/projects.hpp"

namespace tolvaranix::commands::routines {
namespace {

// The active project, or none when the settings cannot say.
std::optional<std::string> active_project_or_none() {
    // Two layers: the outer result tells whether the settings could be read, the inner optional
    // whether a project is active. A failed read and no active project both come out as nullopt,
    // so the callers carry on instead of rejecting the call.
    auto active = lib::get_active_project_id();
    return active ? *active : std::nullopt;
}

}  // namespace

void list_projects(const CommandServices& services, const platform::Invocation&, platform::Responder& responder) {
    store::ContextStore& store = services.store();
    // The database has to be ready before the records are read; when it is not, its error is the
    // answer and the query never runs.
    if (auto ready = store.ensure_context_db(); !ready) return responder.reject(ready.error());
    answer(responder, projects::list_project_records(store, active_project_or_none()));
}

// Reads every argument before it touches the store, so one bad argument rejects the call with no
// field of the project changed.
void update_project(const CommandServices& services, const platform::Invocation& call,
                    platform::Responder& responder) {
    auto id = arg<std::string>(call, "id");
    if (!id) return responder.reject(id.error());
    projects::ProjectChanges changes;
    // The test below is on the reading of the argument, not on its content: a read that succeeds
    // with no value passes and goes into `changes` as it is.
    auto name = arg_or_none<std::string>(call, "name");
    if (!name) return responder.reject(name.error());
    auto description = arg_or_none<std::string>(call, "description");
    if (!description) return responder.reject(description.error());
    auto instruction = arg_or_none<std::string>(call, "systemInstruction");
    if (!instruction) return responder.reject(instruction.error());
    auto bases = arg_or_none<std::vector<std::string>>(call, "knowledgeBaseIds");
    if (!bases) return responder.reject(bases.error());
    // Moved only once the last argument has been accepted; the four results are not read again
    // after this.
    changes.name = std::move(*name);
    changes.description = std::move(*description);
    changes.system_instruction = std::move(*instruction);
    changes.knowledge_base_ids = std::move(*bases);

    store::ContextStore& store = services.store();
    if (auto ready = store.ensure_context_db(); !ready) return responder.reject(ready.error());
    answer(responder, projects::update_project_fields(store, *id, changes, active_project_or_none()));
}

void get_credentials(const CommandServices& services, const platform::Invocation&, platform::Responder& responder) {
    // The page asks on its start and on the user's "Réessayer": the keyring
    // is asked at once, even one silent a moment ago, and an unlock the user
    // refused earlier may be asked for again.
    const lib::SecretStorage& secrets = services.secrets();
    // Both resets must come before load_credentials, which asks through the same `secrets`; done
    // after it, they would only help the page's next request. Either pointer may be null, and that
    // step is then skipped.
    if (secrets.store) secrets.store->unlock_on_next_ask();
    if (secrets.silence) secrets.silence->ask_again();
    auto stored = lib::load_credentials(secrets);
    if (!stored) return responder.reject(stored.error());
    // Holding no credentials is a normal state and not an error: the page gets null, while a
    // failed read was rejected just above.
    if (!*stored) return responder.resolve_null();
    // The first dereference opens the result, the second the optional, both checked above. The
    // record includes the device secret obtained at pairing, so the page is sent the output of the
    // masking writer and not the record itself.
    responder.resolve_json(write_masked_credentials(**stored));
}

void get_host_settings(const CommandServices&, const platform::Invocation&, platform::Responder& responder) {
    auto settings = lib::load_host_settings();
    if (!settings) return responder.reject(settings.error());
    responder.resolve_json(lib::write_host_settings_reply(*settings));
}

void save_host_settings(const CommandServices&, const platform::Invocation& call, platform::Responder& responder) {
    auto settings = settings_arg(call, "settings");
    // Settings that cannot be read from the call stop here, before anything is stored, so the
    // saved ones stay as they were.
    if (!settings) return responder.reject(settings.error());
    answer(responder, lib::store_host_settings(*settings));
}

void delete_ollama_model(const CommandServices& services, const platform::Invocation& call,
                         platform::Responder& responder) {
    auto model = arg<std::string>(call, "model");
    if (!model) return responder.reject(model.error());
    answer(responder, services.ollama().remove_ollama_model(*model));
}

void get_default_data_dir(const CommandServices&, const platform::Invocation&, platform::Responder& responder) {
    responder.resolve_json(answer_json(lib::path_text(lib::app_root_dir())));
}

void get_default_models_dir(const CommandServices&, const platform::Invocation&, platform::Responder& responder) {
    responder.resolve_json(answer_json(lib::path_text(lib::default_models_dir())));
}

void get_quantization_advice(const CommandServices& services, const platform::Invocation& call,
                             platform::Responder& responder) {
    auto model = arg<std::string>(call, "model");
    if (!model) return responder.reject(model.error());
    // May be empty when the free space is unknown. That does not reject the call: the empty value
    // is handed on, and the advice is worked out from it together with the memory.
    std::optional<double> free_gb = services.ollama().get_models_disk_free_gb();
    // Total memory, not what is free at the moment, so the advice does not shift with the programs
    // currently running.
    double ram_gb = hardware::probe_memory(services.hardware).total_gb;
    responder.resolve_json(answer_json(hardware::advise_quantization(*model, free_gb, ram_gb)));
}

// Changes the link's flag and starts no sync from here, unlike set_context_link_extensions, which
// syncs the link before it answers.
void set_context_link_enabled(const CommandServices& services, const platform::Invocation& call,
                              platform::Responder& responder) {
    auto link_id = arg<std::string>(call, "linkId");
    if (!link_id) return responder.reject(link_id.error());
    auto enabled = arg<bool>(call, "enabled");
    // Tests whether the argument was read, not its value. When the page sends false, `enabled`
    // holds a value, the check passes and `*enabled` hands false to the store; testing `*enabled`
    // here would make a link impossible to disable.
    if (!enabled) return responder.reject(enabled.error());
    answer(responder, store::update_context_link_enabled(services.store(), *link_id, *enabled));
}

void get_cloud_providers_status(const CommandServices& services, const platform::Invocation&,
                                platform::Responder& responder) {
    // Built anew from the catalogue sources at each call, with nothing kept here between two
    // requests.
    responder.resolve_json(
        providers::write_cloud_providers_status(providers::build_cloud_providers_status(services.catalogue())));
}

void set_knowledge_base_system_instruction(const CommandServices& services, const platform::Invocation& call,
                                           platform::Responder& responder) {
    auto base_id = arg<std::string>(call, "kbId");
    if (!base_id) return responder.reject(base_id.error());
    // Required here, whereas update_project reads its own systemInstruction with arg_or_none: a
    // failed read rejects the call before the store is opened.
    auto instruction = arg<std::string>(call, "systemInstruction");
    if (!instruction) return responder.reject(instruction.error());
    store::ContextStore& store = services.store();
    if (auto ready = store.ensure_context_db(); !ready) return responder.reject(ready.error());
    answer(responder, store::update_kb_system_instruction(store, *base_id, *instruction));
}

}  // namespace tolvaranix::commands::routines

// The synchronous window commands: each reads its arguments, calls one or a
// few services and answers, on the command thread.
#include <fmt/format.h>

#include "agent/git_diff.hpp"
#include "archives/kb_archive.hpp"
#include "base/unicode.hpp"
#include "commands/args.hpp"
#include "commands/routines.hpp"
#include "context/store/audit_log.hpp"
#include "context/store/context_store.hpp"
#include "context/store/documents.hpp"
#include "context/store/knowledge_bases.hpp"
#include "context/store/links.hpp"
#include "context/sync/link_sync.hpp"
#include "jobs/job_registry.hpp"
#include "jobs/job_request.hpp"
#include "lib/provider_keys.hpp"
#include "lib/settings_store.hpp"
#include "local_chat/local_chat.hpp"
#include "ollama/runtime.hpp"
#include "platform/shell/plugins.hpp"
#include "projects/projects.hpp"
#include "records/context_records.hpp"
#include "user_memory/user_memory.hpp"

namespace tolvaranix::commands::routines {
namespace {

constexpr std::uint32_t kDefaultAuditLimit = 100;

// Runs `work` on the store once it is prepared; the preparation's failure is
// the answer otherwise.
template <class F>
void on_prepared_store(const CommandServices& services, platform::Responder& responder, F&& work) {
    store::ContextStore& store = services.store();
    if (auto ready = store.ensure_context_db(); !ready) return responder.reject(ready.error());
    answer(responder, work(store));
}

Result<lib::CloudProviderKind> provider_of(std::string_view id) {
    auto kind = lib::cloud_provider_from_id(id);
    if (!kind) return fail(fmt::format("Fournisseur inconnu : {}", id));
    return *kind;
}

}  // namespace

// ---- models and hardware ----

void list_installed_models(const CommandServices& services, const platform::Invocation&,
                           platform::Responder& responder) {
    responder.resolve_json(answer_json(providers::list_available_models(services.catalogue())));
}

void get_hardware_info(const CommandServices& services, const platform::Invocation&, platform::Responder& responder) {
    responder.resolve_json(answer_json(hardware::detect_hardware(services.hardware)));
}

void get_disk_free_gb(const CommandServices& services, const platform::Invocation&, platform::Responder& responder) {
    responder.resolve_json(answer_json(services.ollama().get_models_disk_free_gb()));
}

// ---- data folder ----

void save_host_data_dir(const CommandServices&, const platform::Invocation& call, platform::Responder& responder) {
    auto folder = arg<std::string>(call, "dataDir");
    if (!folder) return responder.reject(folder.error());
    auto saved = lib::store_data_dir(*folder);
    if (!saved) return responder.reject(saved.error());
    responder.resolve_json(lib::write_host_settings_reply(*saved));
}

void get_host_data_layout(const CommandServices& services, const platform::Invocation&,
                          platform::Responder& responder) {
    responder.resolve_json(lib::write_host_data_layout(lib::build_data_layout(services.data_dir())));
}

// ---- cloud-provider keys ----

void save_cloud_provider_key(const CommandServices& services, const platform::Invocation& call,
                             platform::Responder& responder) {
    auto provider_id = arg<std::string>(call, "providerId");
    if (!provider_id) return responder.reject(provider_id.error());
    auto key = arg<std::string>(call, "apiKey");
    if (!key) return responder.reject(key.error());
    auto kind = provider_of(*provider_id);
    if (!kind) return responder.reject(kind.error());
    answer(responder, lib::store_cloud_provider_key(services.secrets(), *kind, *key));
}

void delete_cloud_provider_key(const CommandServices& services, const platform::Invocation& call,
                               platform::Responder& responder) {
    auto provider_id = arg<std::string>(call, "providerId");
    if (!provider_id) return responder.reject(provider_id.error());
    auto kind = provider_of(*provider_id);
    if (!kind) return responder.reject(kind.error());
    answer(responder, lib::remove_cloud_provider_key(services.secrets(), *kind));
}

// ---- knowledge bases and documents ----

void list_knowledge_bases(const CommandServices& services, const platform::Invocation&,
                          platform::Responder& responder) {
    on_prepared_store(services, responder, [](store::ContextStore& s) { return store::load_knowledge_bases(s); });
}

void create_knowledge_base(const CommandServices& services, const platform::Invocation& call,
                           platform::Responder& responder) {
    auto name = arg<std::string>(call, "name");
    if (!name) return responder.reject(name.error());
    auto description = arg<std::string>(call, "description");
    if (!description) return responder.reject(description.error());
    on_prepared_store(services, responder, [&](store::ContextStore& s) {
        // Settings that cannot be read leave the default limits.
        auto settings = lib::load_host_settings();
        lib::ContextLimitsSettings limits = settings ? settings->context_limits : lib::ContextLimitsSettings{};
        return store::insert_knowledge_base(s, *name, *description, limits);
    });
}

void delete_knowledge_base(const CommandServices& services, const platform::Invocation& call,
                           platform::Responder& responder) {
    auto id = arg<std::string>(call, "id");
    if (!id) return responder.reject(id.error());
    answer(responder, store::remove_knowledge_base(services.store(), services.data_dir(), *id));
}

void list_context_documents(const CommandServices& services, const platform::Invocation& call,
                            platform::Responder& responder) {
    auto base_id = arg<std::string>(call, "kbId");
    if (!base_id) return responder.reject(base_id.error());
    answer(responder, store::list_documents(services.store(), *base_id));
}

void export_knowledge_base(const CommandServices& services, const platform::Invocation& call,
                           platform::Responder& responder) {
    auto base_id = arg<std::string>(call, "kbId");
    if (!base_id) return responder.reject(base_id.error());
    auto dest = arg<std::string>(call, "destPath");
    if (!dest) return responder.reject(dest.error());
    answer(responder, archives::export_knowledge_base_archive(services.store(), services.data_dir(), *base_id,
                                                             std::filesystem::path(*dest)));
}

// ---- linked sources and drives ----

// A link left "syncing" by an earlier run of the host (a crash) is not being
// synced: it is answered as the recovery at the next start records it, and
// nothing is written. A sync of this process holds its link while the link
// reads "syncing"; one that ended between the read and the check is read again.
Result<std::vector<records::ContextLink>> links_as_they_run(store::ContextStore& s, const std::string& base_id) {
    auto links = store::list_knowledge_base_links(s, base_id);
    if (!links) return links;
    for (records::ContextLink& link : *links) {
        if (link.last_sync_status != "syncing" || sync::link_sync_running(link.id)) continue;
        if (auto now = store::get_context_link(s, link.id); now && now->last_sync_status != "syncing") {
            link = std::move(*now);
            continue;
        }
        if (sync::link_sync_running(link.id)) continue;
        link.last_sync_status = "error";
        link.last_sync_error = std::string(sync::kSyncInterrupted);
    }
    return links;
}

void list_context_links(const CommandServices& services, const platform::Invocation& call,
                        platform::Responder& responder) {
    auto base_id = arg<std::string>(call, "kbId");
    if (!base_id) return responder.reject(base_id.error());
    store::ContextStore& store = services.store();
    if (auto ready = store.ensure_context_db(); !ready) return responder.reject(ready.error());
    auto links = links_as_they_run(store, *base_id);
    if (!links) return responder.reject(links.error());
    // Files the last sync refused a document row are told with their link.
    auto out = nlohmann::ordered_json::parse(answer_json(*links));
    for (std::size_t i = 0; i < links->size(); ++i) {
        auto refused = sync::refused_files_of((*links)[i].id);
        if (refused.empty()) continue;
        auto list = nlohmann::ordered_json::array();
        for (const sync::RefusedFile& f : refused)
            list.push_back({{"relativePath", f.relative_path}, {"error", f.reason}});
        out[i]["refusedFiles"] = std::move(list);
    }
    responder.resolve_json(out.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace));
}

void unlink_context_link(const CommandServices& services, const platform::Invocation& call,
                         platform::Responder& responder) {
    auto link_id = arg<std::string>(call, "linkId");
    if (!link_id) return responder.reject(link_id.error());
    const Status removed = store::delete_context_link(services.store(), *link_id);
    if (removed) sync::forget_refused_files(*link_id);
    answer(responder, removed);
}

void list_windows_drives(const CommandServices& services, const platform::Invocation&,
                         platform::Responder& responder) {
    responder.resolve_json(lib::write_windows_drives(services.drives()));
}

// ---- git and the GitHub command line ----

void list_git_repos(const CommandServices& services, const platform::Invocation&, platform::Responder& responder) {
    on_prepared_store(services, responder, [](store::ContextStore& s) { return agent::find_linked_git_repos(s); });
}

void is_gh_available(const CommandServices&, const platform::Invocation&, platform::Responder& responder) {
    responder.resolve_json(answer_json(agent::probe_gh_cli()));
}

void collect_git_diff(const CommandServices&, const platform::Invocation& call, platform::Responder& responder) {
    auto repo = arg<std::string>(call, "repoPath");
    if (!repo) return responder.reject(repo.error());
    auto mode = arg<std::string>(call, "mode");
    if (!mode) return responder.reject(mode.error());
    answer(responder, agent::run_git_diff(*repo, *mode));
}

void collect_gh_pr_diff(const CommandServices&, const platform::Invocation& call, platform::Responder& responder) {
    auto repo = arg<std::string>(call, "repoPath");
    if (!repo) return responder.reject(repo.error());
    auto number = arg<std::uint32_t>(call, "prNumber");
    if (!number) return responder.reject(number.error());
    answer(responder, agent::run_gh_pr_diff(*repo, *number));
}

// ---- projects ----

void create_project(const CommandServices& services, const platform::Invocation& call,
                    platform::Responder& responder) {
    auto name = arg<std::string>(call, "name");
    if (!name) return responder.reject(name.error());
    auto description = arg<std::string>(call, "description");
    if (!description) return responder.reject(description.error());
    auto bases = arg<std::vector<std::string>>(call, "knowledgeBaseIds");
    if (!bases) return responder.reject(bases.error());
    on_prepared_store(services, responder,
                      [&](store::ContextStore& s) { return projects::insert_project(s, *name, *description, *bases); });
}

void open_project(const CommandServices& services, const platform::Invocation& call, platform::Responder& responder) {
    auto id = arg<std::string>(call, "id");
    if (!id) return responder.reject(id.error());
    on_prepared_store(services, responder, [&](store::ContextStore& s) -> Result<records::Project> {
        auto opened = projects::set_active_project(s, *id);
        if (!opened) return fail(opened.error());
        return std::move(opened->first);
    });
}

void delete_project(const CommandServices& services, const platform::Invocation& call,
                    platform::Responder& responder) {
    auto id = arg<std::string>(call, "id");
    if (!id) return responder.reject(id.error());
    on_prepared_store(services, responder, [&](store::ContextStore& s) {
        // Cleared before the removal, and never a reason to stop it.
        if (auto active = lib::get_active_project_id(); active && *active == *id)
            (void)lib::set_active_project_id(std::nullopt);
        return projects::remove_project(s, *id);
    });
}

// ---- audit log ----

void list_audit_log(const CommandServices& services, const platform::Invocation& call,
                    platform::Responder& responder) {
    auto limit = arg_or_none<std::uint32_t>(call, "limit");
    if (!limit) return responder.reject(limit.error());
    auto filter = arg_or_none<std::string>(call, "actionFilter");
    if (!filter) return responder.reject(filter.error());
    on_prepared_store(services, responder, [&](store::ContextStore& s) {
        return store::list_audit_entries(s, limit->value_or(kDefaultAuditLimit), *filter);
    });
}

// ---- user memory ----

void get_user_memory(const CommandServices& services, const platform::Invocation&, platform::Responder& responder) {
    on_prepared_store(services, responder, [](store::ContextStore& s) -> Result<records::UserMemoryState> {
        auto settings = lib::load_host_settings();
        records::UserMemoryState state;
        state.enabled = settings && settings->user_memory_enabled;
        auto facts = user_memory::list_memory_facts(s);
        if (!facts) return fail(facts.error());
        state.facts = std::move(*facts);
        return state;
    });
}

void add_user_memory_fact(const CommandServices& services, const platform::Invocation& call,
                          platform::Responder& responder) {
    auto content = arg<std::string>(call, "content");
    if (!content) return responder.reject(content.error());
    on_prepared_store(services, responder,
                      [&](store::ContextStore& s) { return user_memory::remember_user_fact(s, *content); });
}

void delete_user_memory_fact(const CommandServices& services, const platform::Invocation& call,
                             platform::Responder& responder) {
    auto id = arg<std::string>(call, "id");
    if (!id) return responder.reject(id.error());
    on_prepared_store(services, responder,
                      [&](store::ContextStore& s) { return user_memory::remove_memory_fact(s, *id); });
}

void set_user_memory_enabled(const CommandServices&, const platform::Invocation& call,
                             platform::Responder& responder) {
    auto enabled = arg<bool>(call, "enabled");
    if (!enabled) return responder.reject(enabled.error());
    answer(responder, lib::store_user_memory_enabled(*enabled));
}

// ---- background jobs ----

// The active jobs, then the latest ended ones with their outcome: a page
// that lost a job's end events reads how it ended here.
void list_background_jobs(const CommandServices& services, const platform::Invocation&,
                          platform::Responder& responder) {
    responder.resolve_json(answer_json(services.jobs().list_jobs_and_ended()));
}

void cancel_background_job(const CommandServices& services, const platform::Invocation& call,
                           platform::Responder& responder) {
    auto job_id = arg<std::string>(call, "jobId");
    if (!job_id) return responder.reject(job_id.error());
    if (!services.jobs().cancel_job(*job_id)) return responder.reject("Tâche introuvable ou déjà terminée");
    responder.resolve_null();
}

void start_agent_job(const CommandServices& services, const platform::Invocation& call,
                     platform::Responder& responder) {
    auto prompt = arg<std::string>(call, "prompt");
    if (!prompt) return responder.reject(prompt.error());
    if (base::trim_ws(*prompt).empty()) return responder.reject("Prompt requis");
    records::JobRequest request;
    request.kind = records::JobKind::agent_run;
    request.prompt = std::move(*prompt);
    answer(responder, services.jobs().start_job(std::move(request)));
}

// ---- opening a URL, cancelling the local chat ----

void open_url(const CommandServices& services, const platform::Invocation& call, platform::Responder& responder) {
    auto url = arg<std::string>(call, "url");
    if (!url) return responder.reject(url.error());
    if (auto allowed = platform::check_external_url(*url); !allowed) return responder.reject(allowed.error());
    answer(responder, services.open_url(call, *url));
}

void cancel_local_chat(const CommandServices&, const platform::Invocation&, platform::Responder& responder) {
    local_chat::cancel_local_chat();
    responder.resolve_null();
}

}  // namespace tolvaranix::commands::routines

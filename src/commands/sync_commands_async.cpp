// The window's sync and import commands. A sync is queued as a background
// job and answered with its id at once (the runner works on its own, the
// embedding model's download included); an
// import writes the archive's files into a new base and indexes them one
// after the other before it answers, on the asynchronous command pool.
#include "archives/kb_archive.hpp"
#include "commands/args.hpp"
#include "commands/prepare_steps.hpp"
#include "commands/routines.hpp"
#include "context/indexing/upload_indexing.hpp"
#include "context/store/documents.hpp"
#include "context/sync/link_sync.hpp"
#include "jobs/job_registry.hpp"
#include "lib/settings_store.hpp"

namespace tolvaranix::commands::routines {
namespace {

// The store first; then the job, or the id of the same active sync (one per
// link, one for all links), answered at once. The job itself downloads the
// embedding model when it is missing, so the answer never waits on a
// download, nor on the long lane's slots.
void queue_sync_job(const CommandServices& services, platform::Responder& responder, records::JobRequest request) {
    if (auto ready = services.store().ensure_context_db(); !ready) return responder.reject(ready.error());
    answer(responder, services.jobs().start_job(std::move(request)));
}

}  // namespace

void sync_context_link(const CommandServices& services, const platform::Invocation& call,
                       platform::Responder& responder) {
    auto link_id = arg<std::string>(call, "linkId");
    if (!link_id) return responder.reject(link_id.error());
    // Not looked up: a job for an unknown link ends "error" in the runner.
    // The user's own re-index of the link: a folder it finds empty was emptied.
    sync::confirm_link_emptying(*link_id);
    records::JobRequest request;
    request.kind = records::JobKind::context_sync;
    request.link_id = std::move(*link_id);
    queue_sync_job(services, responder, std::move(request));
}

void sync_all_context_links(const CommandServices& services, const platform::Invocation&,
                            platform::Responder& responder) {
    records::JobRequest request;
    request.kind = records::JobKind::context_sync_all;
    queue_sync_job(services, responder, std::move(request));
}

void import_knowledge_base(const CommandServices& services, const platform::Invocation& call,
                           platform::Responder& responder) {
    auto zip_path = arg<std::string>(call, "zipPath");
    if (!zip_path) return responder.reject(zip_path.error());
    auto sync = link_sync_services(services);
    if (!sync) return responder.reject(sync.error());
    store::ContextStore& store = services.store();
    if (auto ready = store.ensure_context_db(); !ready) return responder.reject(ready.error());

    // Settings that cannot be read leave the default limits.
    auto settings = lib::load_host_settings();
    const lib::ContextLimitsSettings limits = settings ? settings->context_limits : lib::ContextLimitsSettings{};
    auto base = archives::import_knowledge_base_archive(store, services.data_dir(), *zip_path, limits);
    if (!base) return responder.reject(base.error());

    // From here on nothing fails the command: each document records the
    // outcome of its own indexing, and the base is answered as imported.
    (void)ensure_embed_model(services, call, kIndexingInstall);
    if (auto documents = store::list_documents(store, base->id)) {
        for (const records::ContextDocument& document : *documents) {
            if (document.source_type != "upload") continue;
            // One whose indexing failed for a cause outside it waits for the next start.
            (void)indexing::reindex_upload(store, (*sync)->index, document.id);
        }
    }
    responder.resolve_json(answer_json(*base));
}

}  // namespace tolvaranix::commands::routines

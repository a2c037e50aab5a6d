// The window's linking commands: a file, a folder, a drive or a Git
// repository attached to a knowledge base and indexed before the answer, and
// the extensions a linked source indexes. Each runs on the asynchronous
// command pool for the whole sync (minutes on a drive); the sync keeps the
// data folder, ~/.ssh, ~/.gnupg and the pseudo file systems out whatever the
// link. A link stays whatever fails after its insert.
#include <chrono>
#include <filesystem>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "agent/git_diff.hpp"
#include "commands/args.hpp"
#include "commands/prepare_steps.hpp"
#include "commands/routines.hpp"
#include "context/store/links.hpp"
#include "context/sync/link_sync.hpp"
#include "jobs/job_registry.hpp"
#include "jobs/job_request.hpp"
#include "jobs/link_sync_progress.hpp"
#include "lib/data_dir.hpp"

namespace tolvaranix::commands::routines {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kNotARepository =
    "Ce dossier n'est pas un dépôt Git (.git introuvable). Choisissez la racine du repo.";
constexpr auto kSyncWatchPeriod = std::chrono::milliseconds(250);

bool path_exists(const std::string& path) {
    std::error_code ec;
    return fs::exists(fs::path(path), ec) && !ec;
}

// Whether a "context.sync" job of the link is queued or running.
bool link_job_active(jobs::JobRegistry& registry, std::string_view link_id) {
    for (const records::BackgroundJob& job : registry.list_jobs()) {
        if (job.kind == records::job_kind_text(records::JobKind::context_sync) && job.link_id == link_id &&
            (job.status == "queued" || job.status == "running"))
            return true;
    }
    return false;
}

// A sync of the link was running when its extensions changed, so it indexed
// with the old list: one more sync, as a job, once that one and any job of
// the link have ended (an active job would answer for it and sync nothing new).
void queue_sync_when_idle(const CommandServices& services, std::string link_id) {
    records::JobRequest request;
    request.kind = records::JobKind::context_sync;
    request.link_id = link_id;
    auto registry = services.jobs;
    auto wait_then_queue = [registry, link_id = std::move(link_id), request = std::move(request)]() mutable {
        while (sync::link_sync_running(link_id) || link_job_active(registry(), link_id))
            std::this_thread::sleep_for(kSyncWatchPeriod);
        (void)registry().start_job(std::move(request));
    };
    if (services.spawn) services.spawn(std::move(wait_then_queue));
    else wait_then_queue();
}

// The window hears the first sync of a link as it hears a job's: the same
// updates with the link's id and "Indexation : n / m".
jobs::LinkSyncProgress window_progress(const platform::Invocation& call) {
    if (!call.app) return jobs::LinkSyncProgress(jobs::LinkSyncProgress::Emit{});
    return jobs::LinkSyncProgress([app = call.app](std::string_view event, const records::BackgroundJob& job) {
        app->emit(event, json::write_record(job));
    });
}

// The command's sync services with their progress told through `progress`.
sync::SyncServices reporting(const sync::SyncServices& sync, jobs::LinkSyncProgress& progress) {
    sync::SyncServices out = sync;
    out.on_progress = [&progress](std::uint32_t done, std::uint32_t total) { progress.report(done, total); };
    return out;
}

// Links `path` and syncs it with its progress told to the window.
Result<records::ContextLink> link_path_reporting(const CommandServices& services, const platform::Invocation& call,
                                                 const sync::SyncServices& sync, const std::string& path,
                                                 const std::string& base_id, std::string_view link_type,
                                                 bool recursive) {
    jobs::LinkSyncProgress progress = window_progress(call);
    const sync::SyncServices with_progress = reporting(sync, progress);
    auto linked = sync::link_and_sync_path(services.store(), path, base_id, link_type, recursive, with_progress,
                                           [&progress](const records::ContextLink& link) { progress.started(link.id); });
    progress.ended(linked ? Status{} : Status(fail(linked.error())));
    return linked;
}

// The first steps of every linking command, after its arguments: the sync
// services, the store, the embedding model. Null once it answered.
const sync::SyncServices* prepare_linking(const CommandServices& services, const platform::Invocation& call,
                                          platform::Responder& responder) {
    auto sync = link_sync_services(services);
    if (!sync) {
        responder.reject(sync.error());
        return nullptr;
    }
    if (auto ready = prepare_store_and_embed_model(services, call); !ready) {
        responder.reject(ready.error());
        return nullptr;
    }
    return *sync;
}

}  // namespace

void link_context_file(const CommandServices& services, const platform::Invocation& call,
                       platform::Responder& responder) {
    auto base_id = arg<std::string>(call, "kbId");
    if (!base_id) return responder.reject(base_id.error());
    auto paths = arg<std::vector<std::string>>(call, "paths");
    if (!paths) return responder.reject(paths.error());
    const sync::SyncServices* sync = prepare_linking(services, call, responder);
    if (!sync) return;

    store::ContextStore& store = services.store();
    jobs::LinkSyncProgress progress = window_progress(call);
    const sync::SyncServices with_progress = reporting(*sync, progress);
    std::vector<records::ContextLink> linked;
    linked.reserve(paths->size());
    // One path at a time, as given. A path that does not exist still becomes
    // a link: its sync records why it holds nothing.
    for (const std::string& path : *paths) {
        auto link = store::insert_context_link(store, *base_id, "file", path, false, std::nullopt);
        if (!link) return responder.reject(link.error());
        progress.started(link->id);
        progress.ended(sync::sync_link(store, link->id, with_progress));
        auto reread = store::get_context_link(store, link->id);
        if (!reread) return responder.reject(reread.error());
        linked.push_back(std::move(*reread));
    }
    responder.resolve_json(answer_json(linked));
}

void link_context_folder(const CommandServices& services, const platform::Invocation& call,
                         platform::Responder& responder) {
    auto base_id = arg<std::string>(call, "kbId");
    if (!base_id) return responder.reject(base_id.error());
    auto path = arg<std::string>(call, "path");
    if (!path) return responder.reject(path.error());
    auto recursive = arg<bool>(call, "recursive");
    if (!recursive) return responder.reject(recursive.error());
    const sync::SyncServices* sync = prepare_linking(services, call, responder);
    if (!sync) return;
    answer(responder, link_path_reporting(services, call, *sync, *path, *base_id, "folder", *recursive));
}

void link_context_drive(const CommandServices& services, const platform::Invocation& call,
                        platform::Responder& responder) {
    auto base_id = arg<std::string>(call, "kbId");
    if (!base_id) return responder.reject(base_id.error());
    auto drive_path = arg<std::string>(call, "drivePath");
    if (!drive_path) return responder.reject(drive_path.error());
    const sync::SyncServices* sync = prepare_linking(services, call, responder);
    if (!sync) return;
    // A drive is a mount point of the drive list; "/mnt/d//" is stored as "/mnt/d".
    const std::vector<lib::WindowsDrive> drives = services.drives ? services.drives() : std::vector<lib::WindowsDrive>{};
    const std::string root = lib::normalize_drive_root(*drive_path, drives);
    answer(responder, link_path_reporting(services, call, *sync, root, *base_id, "drive", true));
}

void link_context_repo(const CommandServices& services, const platform::Invocation& call,
                       platform::Responder& responder) {
    auto base_id = arg<std::string>(call, "kbId");
    if (!base_id) return responder.reject(base_id.error());
    auto path = arg<std::string>(call, "path");
    if (!path) return responder.reject(path.error());
    const sync::SyncServices* sync = prepare_linking(services, call, responder);
    if (!sync) return;
    if (!path_exists(*path)) return responder.reject(fmt::format("Chemin introuvable : {}", *path));
    if (!agent::has_git_dir(*path)) return responder.reject(std::string(kNotARepository));
    answer(responder, link_path_reporting(services, call, *sync, *path, *base_id, "repo", true));
}

void set_context_link_extensions(const CommandServices& services, const platform::Invocation& call,
                                 platform::Responder& responder) {
    auto link_id = arg<std::string>(call, "linkId");
    if (!link_id) return responder.reject(link_id.error());
    auto extensions = arg<std::vector<std::string>>(call, "allowedExtensions");
    if (!extensions) return responder.reject(extensions.error());
    const sync::SyncServices* sync = prepare_linking(services, call, responder);
    if (!sync) return;

    store::ContextStore& store = services.store();
    if (auto updated = store::update_link_allowed_extensions(store, *link_id, *extensions); !updated)
        return responder.reject(updated.error());
    auto synced = sync::run_link_sync(store, *link_id, *sync);
    if (!synced) return responder.reject(synced.error());
    // The link as it stands, also while another sync of it runs.
    answer(responder, store::get_context_link(store, *link_id));
    if (synced->run == sync::SyncRun::already_running) queue_sync_when_idle(services, *link_id);
}

}  // namespace tolvaranix::commands::routines

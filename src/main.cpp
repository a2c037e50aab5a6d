// The host's entry: everything happens in run(), which ends the process.
#include <sys/prctl.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <mutex>

#include <fmt/format.h>

#include "base/deadline.hpp"
#include "base/malloc_tuning.hpp"
#include "base/runtime/runtime.hpp"
#include "chat_queue/chat_queue.hpp"
#include "chat_turn/relay_chat_turn.hpp"
#include "commands/quit_signals.hpp"
#include "commands/window_host.hpp"
#include "context/indexing/upload_indexing.hpp"
#include "context/pdf_ocr/ocr_mode.hpp"
#include "context/store/host_store.hpp"
#include "context/store/heartbeat_summary.hpp"
#include "context/sync/interrupted_work.hpp"
#include "context/sync/link_sync.hpp"
#include "context/watcher/folder_watcher.hpp"
#include "context/watcher/sync_services.hpp"
#include "history/history_store.hpp"
#include "jobs/jobs.hpp"
#include "lib/host_status.hpp"
#include "lib/single_instance.hpp"
#include "lib/startup.hpp"
#include "local_metrics/local_metrics.hpp"
#include "ollama/progress.hpp"
#include "ollama/runtime.hpp"
#include "playbooks/playbooks.hpp"
#include "providers/cloud_catalogue.hpp"
#include "relay_outbound/chat_messages.hpp"
#include "relay/dispatch.hpp"
#include "relay/handlers/install.hpp"
#include "relay/session/relay_loops.hpp"
#include "relay/start_relay.hpp"
#include "updater/update_check.hpp"
#include "updater/updater_plugin.hpp"

// libcurl's rtmp and LDAP libraries bring GnuTLS into the host, and GnuTLS
// sets itself up (its ciphers, its system settings) in its library constructor
// unless the program defines this hook. The host speaks only http and https,
// through OpenSSL, and reads no document itself (its reader is a program of
// its own), so GnuTLS stays idle; a library that does use it (GIO's TLS
// module) calls gnutls_global_init itself. The link exports the hook, where
// GnuTLS looks for it.
extern "C" int _gnutls_global_init_skip(void) { return 1; }

namespace {

using namespace tolvaranix;

// What the host status reads of the model server and the generation metrics.
void wire_host_status() {
    lib::HostStatusSources sources;
    sources.ollama_status = [] { return Result<records::OllamaStatus>(ollama::runtime().get_ollama_status_cached()); };
    sources.models_disk_free_gb = [] { return ollama::runtime().get_models_disk_free_gb(); };
    sources.last_metrics = []() -> std::optional<nlohmann::ordered_json> {
        auto m = local_metrics::metrics().get_last_metrics();
        if (!m) return std::nullopt;
        return local_metrics::local_metrics_value(*m);
    };
    sources.available_models = [] { return providers::list_available_models(); };
    sources.cloud_providers_status = [] {
        std::vector<nlohmann::ordered_json> out;
        for (auto& p : nlohmann::ordered_json::parse(
                 providers::write_cloud_providers_status(providers::build_cloud_providers_status())))
            out.push_back(std::move(p));
        return out;
    };
    sources.list_jobs = [] { return jobs::list_jobs(); };
    sources.watcher_note = [] { return watcher::watch_fallback_note(); };
    lib::set_host_status_sources(std::move(sources));
}

// One linked source's sync on the host's store, model server and data folder.
const sync::SyncServices& host_sync_services() {
    static const sync::SyncServices services = [] {
        auto s = sync::SyncServices::for_host();
        s.on_progress = jobs::report_link_sync_progress;
        return s;
    }();
    return services;
}

// A job's sync comes after a change: one already running may have passed it.
Status sync_link_for_job(std::string_view link_id) {
    return sync::sync_link(store::host_context_store(), link_id, host_sync_services(), sync::IfRunning::wait);
}

// Work an ended process left half done, set back once per start, paired or
// not; the start-up and the sync services' start share the one run, so
// neither the watcher nor the relay starts before it has ended.
void recover_interrupted_work_once() {
    static std::once_flag once;
    std::call_once(once, [] {
        if (auto s = sync::recover_interrupted_work(store::host_context_store(), lib::resolve_data_dir()); !s)
            fmt::print(stderr, "Reprise des travaux interrompus : {}\n", s.error());
        // Uploads whose indexing failed for a cause outside them, once the
        // model server answers; never in the way of the start, and on a
        // thread of its own: it may wait on the server for long.
        runtime::host_runtime().spawn_thread([](std::stop_token stop) {
            auto services = indexing::IndexServices::for_host();
            services.stopped = [stop] { return stop.stop_requested(); };
            const auto start_server = [] { (void)ollama::start_unattended(ollama::runtime()); };
            if (auto s = indexing::index_waiting_uploads(store::host_context_store(), services, start_server); !s)
                fmt::print(stderr, "Indexation des fichiers envoyés en attente : {}\n", s.error());
        });
    });
}

ollama::WindowEvents host_window_events() { return ollama::window_events(lib::global_app_handle().get()); }

// Background jobs and the sync services (scheduled sync, folder watcher).
void wire_background_work() {
    jobs::JobServices services = jobs::default_job_services();
    services.sync_link = sync_link_for_job;
    services.run_agent_loop = playbooks::host_agent_loop();
    services.emit_host_status = [] { lib::emit_host_status(); };
    services.is_model_installed = [](std::string_view model) { return ollama::runtime().is_model_installed(model); };
    // Jobs run unattended: they start an installed server, never install one.
    services.pull_model = [](std::string_view model) {
        if (auto pulled = ollama::pull_unattended(ollama::runtime(), model, host_window_events()); !pulled)
            fmt::print(stderr, "Téléchargement du modèle {} : {}\n", model, pulled.error());
    };
    services.start_model_server = [] {
        if (auto started = ollama::start_unattended(ollama::runtime(), host_window_events()); !started)
            fmt::print(stderr, "Démarrage d'Ollama : {}\n", started.error());
    };
    jobs::install_job_services(std::move(services));
    // A scheduled sync runs in no job: its count reaches the link's row as a
    // window command's sync does.
    auto parts = commands::host_sync_parts(host_sync_services(), [](std::optional<std::string> link_id) {
        // The job's id is not needed: the registry de-duplicates what is queued.
        if (link_id) (void)jobs::start_job({.kind = records::JobKind::context_sync, .link_id = std::move(*link_id)});
        else (void)jobs::start_job({.kind = records::JobKind::context_sync_all});
    });
    parts.recover_interrupted_work = recover_interrupted_work_once;
    watcher::install_sync_service_parts(std::move(parts));
}

void wire_relay_start() {
    relay::RelayStartServices services;
    services.ensure_context_db = [] { return store::host_context_store().ensure_context_db(); };
    services.ensure_history_db = [] { return history::ensure_history_db(lib::resolve_data_dir()); };
    services.start_sync_services = [] { watcher::start_sync_services(); };
    services.spawn_autostart_ollama = [] {
        runtime::host_runtime().spawn_blocking([](std::stop_token) {
            if (auto started = ollama::start_unattended(ollama::runtime()); !started)
                fmt::print(stderr, "Ollama auto-start au lancement : {}\n", started.error());
            lib::emit_host_status();
        });
    };
    // The session, its loops and the heartbeat, on threads of their own.
    relay_handlers::set_host_relay_start_services(std::move(services), relay_handlers::host_relay_service_deps());
}

// The quit woke the relay's loops: the process ends once their sessions have
// sent the relay their close, or at the exit's deadline.
void end_relay_sessions(std::chrono::steady_clock::time_point deadline) {
    if (!relay::wait_relay_loops_ended(base::time_left(deadline)))
        fmt::print(stderr, "Arrêt : la session du relais n'a pas fini de se fermer\n");
}

}  // namespace

int main() {
    // Decrypted database pages live in this process: a crash must not write
    // them to a core file, nor may another process of the user read them.
    ::prctl(PR_SET_DUMPABLE, 0);
    tolvaranix::base::tune_malloc_for_large_messages();  // before any thread
    tolvaranix::pdf_ocr::init_ocr_environment();  // before any thread: it sets environment variables
    // Kept until the process ends: the lock is what makes this start the host.
    static std::unique_ptr<lib::InstanceLock> instance = lib::claim_host_or_exit();
    // Only the host quits on a signal: a later start that waits for it ends as the signal says.
    if (auto installed = commands::install_quit_signals(); !installed)
        fmt::print(stderr, "Signaux d'arrêt : {}\n", installed.error());
    wire_host_status();
    wire_background_work();
    chat_turn::install_host_chat_bodies();
    wire_relay_start();
    relay_handlers::install_host_relay_handlers();
    lib::StartupTasks tasks;
    tasks.recover_interrupted_work = recover_interrupted_work_once;
    tasks.monitor_ollama_loop = [](std::stop_token stop) { ollama::runtime().monitor_ollama_loop(stop); };
    tasks.autostart_relay = [] { lib::autostart_relay({.start_relay = [] { return relay::start_relay(); }}); };
    tasks.update_check_loop = [](platform::AppHandle app, std::stop_token stop) {
        updater::update_check_loop(std::move(app), updater::product_update_environment(), stop);
    };
    auto parts = commands::host_run_parts(std::move(tasks), updater::updater_plugin_commands(runtime::host_runtime()));
    parts.stop_work = [stop_commands_work = std::move(parts.stop_work)] {
        if (stop_commands_work) stop_commands_work();
        watcher::stop_sync_services();
    };
    parts.before_exit = [end_commands_work = std::move(parts.before_exit)](std::chrono::milliseconds left) {
        const auto deadline = std::chrono::steady_clock::now() + left;
        if (end_commands_work) end_commands_work(left);
        end_relay_sessions(deadline);
    };
    lib::run(std::move(parts));
}

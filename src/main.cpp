// The host's entry: everything happens in run(), which ends the process.
#include <sys/prctl.h>

#include <fmt/format.h>

#include "base/runtime/runtime.hpp"
#include "chat_turn/relay_chat_turn.hpp"
#include "commands/window_host.hpp"
#include "context/pdf_ocr/ocr_mode.hpp"
#include "context/store/host_store.hpp"
#include "context/sync/link_sync.hpp"
#include "context/watcher/folder_watcher.hpp"
#include "context/watcher/sync_services.hpp"
#include "history/history_store.hpp"
#include "jobs/jobs.hpp"
#include "lib/host_status.hpp"
#include "lib/startup.hpp"
#include "local_metrics/local_metrics.hpp"
#include "ollama/progress.hpp"
#include "ollama/runtime.hpp"
#include "playbooks/playbooks.hpp"
#include "providers/cloud_catalogue.hpp"
#include "relay/handlers/install.hpp"
#include "relay/start_relay.hpp"
#include "updater/update_check.hpp"
#include "updater/updater_plugin.hpp"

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
Status sync_link_on_host(std::string_view link_id) {
    static const sync::SyncServices services = sync::SyncServices::for_host();
    return sync::sync_link(store::host_context_store(), link_id, services);
}

ollama::WindowEvents host_window_events() { return ollama::window_events(lib::global_app_handle().get()); }

// Background jobs and the sync services (scheduled sync, folder watcher).
void wire_background_work() {
    jobs::JobServices services = jobs::default_job_services();
    services.sync_link = sync_link_on_host;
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
    watcher::install_sync_service_parts(watcher::host_sync_service_parts(sync_link_on_host, [] { lib::emit_host_status(); }));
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
    relay::set_relay_start_services(std::move(services));
}

}  // namespace

int main() {
    // Decrypted database pages live in this process: a crash must not write
    // them to a core file, nor may another process of the user read them.
    ::prctl(PR_SET_DUMPABLE, 0);
    tolvaranix::pdf_ocr::init_ocr_environment();  // before any thread: it sets environment variables
    wire_host_status();
    wire_background_work();
    chat_turn::install_host_chat_bodies();
    wire_relay_start();
    relay_handlers::install_host_relay_handlers();
    lib::StartupTasks tasks;
    tasks.monitor_ollama_loop = [](std::stop_token stop) { ollama::runtime().monitor_ollama_loop(stop); };
    tasks.autostart_relay = [] { lib::autostart_relay({.start_relay = [] { return relay::start_relay(); }}); };
    tasks.update_check_loop = [](platform::AppHandle app, std::stop_token stop) {
        updater::update_check_loop(std::move(app), updater::product_update_environment(), stop);
    };
    lib::run(commands::host_run_parts(std::move(tasks), updater::updater_plugin_commands(runtime::host_runtime())));
}

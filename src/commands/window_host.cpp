#include "commands/window_host.hpp"

#include <cstdint>
#include <memory>
#include <string>

#include <fmt/format.h>

#include "commands/dispatcher.hpp"
#include "commands/quit_signals.hpp"
#include "context/store/host_store.hpp"
#include "context/sync/link_sync.hpp"
#include "jobs/jobs.hpp"
#include "jobs/link_sync_progress.hpp"
#include "lib/host_status.hpp"
#include "lib/page_addresses.hpp"
#include "platform/shell/gtk_shell.hpp"
#include "platform/shell/plugins.hpp"
#include "relay_outbound/state.hpp"

namespace tolvaranix::commands {
namespace {

nlohmann::json settings_of(const platform::ShellContext& context, const std::string& plugin) {
    auto it = context.plugin_settings.find(plugin);
    return it == context.plugin_settings.end() ? nlohmann::json(nullptr) : it->second;
}

}  // namespace

platform::ShellContext shell_context_of(app::AppContext context) {
    auto owned = std::make_shared<const app::AppContext>(std::move(context));
    const app::AppConfig& config = owned->config;

    platform::ShellContext out;
    out.info = {config.product_name, config.version, config.identifier};
    for (const app::WindowConfig& w : config.windows) {
        // The shell is given the settings it honours; the rest stay with the configuration.
        if (w.label == "main") out.main_window = static_cast<const platform::WindowConfig&>(w);
    }
    const app::IconImage& icon = owned->default_window_icon;
    if (!icon.rgba.empty()) out.default_window_icon = platform::Icon{icon.width, icon.height, icon.rgba};
    out.assets = [owned](std::string_view path) -> Result<platform::AssetReply> {
        auto asset = app::resolve_asset_request(owned->assets, path);
        if (!asset) return fail(asset.error());
        return platform::AssetReply{std::move(asset->body), std::move(asset->mime_type)};
    };
    // The page's addresses and its one outside connection, the model registry.
    const lib::PageAddresses addresses = lib::page_addresses();
    out.page_config = lib::page_config_json(addresses);
    out.content_security_policy = lib::page_policy(config.security.csp.value_or(""), addresses.model_registry_url);
    out.access = [owned](std::string_view key, const platform::CallOrigin& origin) -> std::optional<std::string> {
        app::CallSite site{origin.window_label, origin.webview_label, origin.local, origin.url};
        auto admitted = app::check_access(owned->access.main_window, key, site);
        if (admitted) return std::nullopt;
        return admitted.error();
    };
    out.plugin_settings = config.plugins;
    out.keep_alive = owned;
    return out;
}

std::vector<platform::Plugin> host_plugins(const platform::ShellContext& context,
                                          platform::UpdaterCommands updater) {
    return {
        platform::shell_plugin(settings_of(context, "shell")),
        platform::dialog_plugin(),
        platform::updater_plugin(settings_of(context, "updater"), std::move(updater)),
        platform::notification_plugin(),
        platform::window_plugin(),
    };
}

lib::RunParts host_run_parts(lib::StartupTasks tasks, platform::UpdaterCommands updater) {
    lib::RunParts parts;
    parts.shell = platform::make_gtk_shell();
    parts.create_context = []() -> Result<platform::ShellContext> {
        auto context = app::create_app_context();
        if (!context) return fail(context.error());
        return shell_context_of(std::move(*context));
    };
    parts.dispatch = dispatch_command;
    parts.plugins = [updater = std::move(updater)](const platform::ShellContext& context) {
        return host_plugins(context, updater);
    };
    parts.setup.tasks = std::move(tasks);
    watch_host_quit_signals();
    parts.stop_work = begin_host_quit;
    parts.before_exit = [](std::chrono::milliseconds left) {
        end_host_work(program_dispatcher_for_exit(), store::host_context_store(), left);
    };
    return parts;
}

void watch_host_quit_signals() {
    watch_quit_signals([] {
        auto app = lib::global_app_handle().get();
        if (!app) return false;
        app->exit(0);
        return true;
    });
}

void begin_host_quit() {
    // Past the quit's deadline, any further signal ends the process at once.
    end_at_once_after(std::chrono::steady_clock::now() + lib::kShutdownDeadline);
    // The relay's sessions tell the relay they are going away, its loops end.
    relay::wake_relay_waiters();
    sync::request_link_syncs_stop();
    jobs::stop_jobs();
}

void end_host_work(Dispatcher& dispatcher, store::ContextStore& store, std::chrono::milliseconds left) {
    // A running sync ends at its next file; the next start takes its link up.
    sync::request_link_syncs_stop();
    const std::vector<std::string> running = dispatcher.stop(left);
    if (!running.empty()) {
        std::string names;
        for (const std::string& n : running) names += (names.empty() ? "" : ", ") + n;
        // Their later store cycles fail: the closed store takes no more writes.
        fmt::print(stderr, "Arrêt : commande(s) encore en cours à la sortie : {}\n", names);
    }
    if (auto closed = store.close(); !closed)
        fmt::print(stderr, "Arrêt : fermeture de context.db : {}\n", closed.error());
}

Status sync_link_told_to_window(store::ContextStore& store, std::string_view link_id,
                                const sync::SyncServices& services) {
    jobs::LinkSyncProgress progress(jobs::emit_job_event_to_window);
    sync::SyncServices told = services;
    told.on_progress = [&progress](std::uint32_t done, std::uint32_t total) { progress.report(done, total); };
    progress.started(std::string(link_id));
    Status synced = sync::sync_link(store, link_id, told);
    progress.ended(synced);
    return synced;
}

watcher::SyncServiceParts host_sync_parts(const sync::SyncServices& services, watcher::QueueSyncJob queue_sync_job) {
    return watcher::host_sync_service_parts(
        [services](std::string_view link_id) {
            return sync_link_told_to_window(store::host_context_store(), link_id, services);
        },
        [] { lib::emit_host_status(); }, std::move(queue_sync_job));
}

}  // namespace tolvaranix::commands

#include "updater/update_check.hpp"

#include <mutex>

#include <fmt/format.h>

#include "app/config.hpp"
#include "base/http/client.hpp"
#include "base/runtime/runtime.hpp"
#include "base/json/record.hpp"
#include "lib/credentials.hpp"
#include "lib/settings_store.hpp"
#include "updater/restart.hpp"
#include "updater/version.hpp"

namespace tolvaranix::updater {
namespace {

// One installation at a time in the whole process: held from the check that
// finds the update until the restart, so the loop and the window never swap
// the program file over each other.
std::mutex& install_mutex() {
    static std::mutex m;
    return m;
}

}  // namespace

Result<Updater> make_updater(const platform::App& app, const UpdateEnvironment& env) {
    UpdaterOptions options;
    options.current_version = app.info().version;
    options.target = env.target;
    options.program = env.program;
    options.check_timeout = env.timings.updater_check_timeout;
    options.download_timeout = env.timings.download_timeout;
    return Updater::create(env.updater_settings, std::move(options));
}

bool stoppable_sleep(std::chrono::milliseconds duration, std::stop_token stop) {
    return runtime::sleep_for(duration, stop);
}

UpdateEnvironment product_update_environment_for(std::string_view backend_url) {
    UpdateEnvironment e;
    std::string base(backend_url);
    while (!base.empty() && base.back() == '/') base.pop_back();
    e.manifest_url = base + std::string(app::kReleaseManifestPath);
    // Without a configuration the updater cannot be made, and every check says so.
    if (auto config = app::build_app_config("", base)) {
        if (auto it = config->plugins.find("updater"); it != config->plugins.end()) e.updater_settings = it->second;
    }
    e.program = running_program();
    e.restart = exec_program;
    return e;
}

const UpdateEnvironment& product_update_environment() {
    // The backend the host and its page use: SUPABASE_URL, then
    // VITE_SUPABASE_URL, then the built-in address.
    static const UpdateEnvironment env = product_update_environment_for(lib::resolve_backend_url({}));
    return env;
}

std::optional<std::string> fetch_manifest_version(const std::string& url, std::chrono::milliseconds timeout) {
    http::Request request = http::get(url);
    request.timeout = timeout;
    request.follow_redirects = true;
    auto response = http::send(request);
    if (!response || !response->ok()) return std::nullopt;
    auto value = json::read_record<nlohmann::json>(response->body);
    if (!value || !value->is_object()) return std::nullopt;
    auto it = value->find("version");
    if (it == value->end() || !it->is_string()) return std::nullopt;
    std::string_view version = strip_version_prefix(it->get_ref<const std::string&>());
    if (version.empty()) return std::nullopt;
    return std::string(version);
}

UpdateCheckResult check_update_status(const platform::App& app, const UpdateEnvironment& env) {
    const std::string current = app.info().version;
    const auto manifest = fetch_manifest_version(env.manifest_url, env.timings.manifest_timeout);
    auto updater = make_updater(app, env);
    if (!updater) return update_result_without_auto_install(current, manifest, updater.error());
    auto offered = updater->check();
    if (!offered) return update_result_without_auto_install(current, manifest, offered.error());
    if (!*offered) return update_result_no_update(current, manifest);
    return update_result_offered(current, (*offered)->version);
}

Status download_and_install_update(const platform::App& app, const UpdateEnvironment& env) {
    // A second caller is told at once rather than kept waiting for a download
    // that may take up to half an hour.
    std::unique_lock lock(install_mutex(), std::try_to_lock);
    if (!lock.owns_lock()) return fail("Une installation est déjà en cours.");
    auto updater = make_updater(app, env);
    if (!updater) return fail(updater.error());
    auto offered = updater->check();
    if (!offered) return fail(offered.error());
    if (!*offered) return {};
    const AvailableUpdate& update = **offered;
    fmt::print(stderr, "[updater] Mise à jour {} → installation…\n", update.version);
    if (auto installed = updater->download_and_install(update); !installed) return installed;
    if (!env.restart) return fail("Redémarrage impossible : aucun moyen de relancer le programme");
    return env.restart(env.program);
}

void notify_update_available(std::string_view version, const lib::AppHandleCell& cell) {
    // Unreadable settings do not silence the notice; only an explicit "off" does.
    if (auto settings = lib::load_host_settings(); settings && !settings->desktop_notifications) return;
    auto app = cell.get();
    if (!app) return;
    app->notify({"Mise à jour Host disponible",
                 fmt::format("Version {} — ouvrez la page Télécharger pour installer.", version)});
}

void run_update_cycle(const platform::App& app, const UpdateEnvironment& env) {
    const UpdateCheckResult result = check_update_status(app, env);
    if (!result.update_available) return;
    if (result.auto_update_ready) {
        if (auto installed = download_and_install_update(app, env); !installed)
            fmt::print(stderr, "[updater] {}\n", installed.error());
    } else if (result.remote_version && env.handle_cell) {
        notify_update_available(*result.remote_version, *env.handle_cell);
    }
}

void update_check_loop(platform::AppHandle app, const UpdateEnvironment& env, std::stop_token stop) {
    if (!app) return;
    if (!env.sleep(env.timings.first_check, stop)) return;
    while (!stop.stop_requested()) {
        run_update_cycle(*app, env);
        // The hour counts from the end of the cycle, however long the cycle took.
        if (!env.sleep(env.timings.period, stop)) return;
    }
}

}  // namespace tolvaranix::updater

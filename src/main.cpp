// The host's entry: everything happens in run(), which ends the process.
#include <sys/prctl.h>

#include <fmt/format.h>

#include "base/runtime/runtime.hpp"
#include "commands/window_host.hpp"
#include "context/pdf_ocr/ocr_mode.hpp"
#include "lib/host_status.hpp"
#include "lib/startup.hpp"
#include "local_metrics/local_metrics.hpp"
#include "ollama/runtime.hpp"
#include "relay/start_relay.hpp"
#include "updater/updater_plugin.hpp"
#include "updater/update_check.hpp"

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
    lib::set_host_status_sources(std::move(sources));
}

void wire_relay_start() {
    relay::RelayStartServices services;
    services.spawn_autostart_ollama = [] {
        runtime::host_runtime().spawn_blocking([](std::stop_token) {
            if (auto started = ollama::runtime().start_ollama({}); !started)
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
    wire_relay_start();
    lib::StartupTasks tasks;
    tasks.monitor_ollama_loop = [](std::stop_token stop) { ollama::runtime().monitor_ollama_loop(stop); };
    tasks.autostart_relay = [] { lib::autostart_relay({.start_relay = [] { return relay::start_relay(); }}); };
    tasks.update_check_loop = [](platform::AppHandle app, std::stop_token stop) {
        updater::update_check_loop(std::move(app), updater::product_update_environment(), stop);
    };
    lib::run(commands::host_run_parts(std::move(tasks), updater::updater_plugin_commands(runtime::host_runtime())));
}

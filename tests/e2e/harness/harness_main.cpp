// The host core behind the loopback bridge, for the browser suite: the
// built-in context, the program's dispatcher and plugins. Prints
// "URL <address>" once it listens; each stdin line "emit <event> <json>"
// sends an event, "dialog <json>" queues the next picker's answer (null, a
// path or a list of paths); end of input ends the program. The page's
// addresses come from the environment, as in the product.
#include <cstdio>
#include <iostream>
#include <string>

#include "app/context.hpp"
#include "commands/dispatcher.hpp"
#include "commands/window_host.hpp"
#include "context/store/host_store.hpp"
#include "context/sync/link_sync.hpp"
#include "e2e/harness/bridge_harness.hpp"
#include "jobs/jobs.hpp"
#include "lib/host_status.hpp"
#include "lib/startup.hpp"
#include "ollama/runtime.hpp"
#include "providers/cloud_catalogue.hpp"

namespace {

using namespace tolvaranix;

// The part of the program's start-up wiring the window's views rely on: the
// status's model list and link syncs run as background jobs.
void wire_host_parts() {
    lib::HostStatusSources sources;
    sources.ollama_status = [] { return Result<records::OllamaStatus>(ollama::runtime().get_ollama_status_cached()); };
    sources.models_disk_free_gb = [] { return ollama::runtime().get_models_disk_free_gb(); };
    sources.available_models = [] { return providers::list_available_models(); };
    sources.list_jobs = [] { return jobs::list_jobs(); };
    lib::set_host_status_sources(std::move(sources));

    jobs::JobServices services = jobs::default_job_services();
    services.sync_link = [](std::string_view link_id) {
        static const sync::SyncServices sync_services = sync::SyncServices::for_host();
        return sync::sync_link(store::host_context_store(), link_id, sync_services, sync::IfRunning::wait);
    };
    services.emit_host_status = [] { lib::emit_host_status(); };
    services.is_model_installed = [](std::string_view model) { return ollama::runtime().is_model_installed(model); };
    jobs::install_job_services(std::move(services));
}

}  // namespace

int main() {
    wire_host_parts();
    auto context = app::create_app_context();
    if (!context) {
        std::fprintf(stderr, "%s\n", context.error().c_str());
        return 101;
    }
    auto shell = commands::shell_context_of(std::move(*context));
    auto plugins = commands::host_plugins(shell);
    auto harness = testing::BridgeHarness::start({std::move(shell), commands::dispatch_command, std::move(plugins)});
    if (!harness) {
        std::fprintf(stderr, "%s\n", harness.error().c_str());
        return 1;
    }
    // The host's own emitters (jobs, status) reach the page as in the window.
    lib::global_app_handle().set((*harness)->app());
    std::cout << "URL " << (*harness)->page_url() << std::endl;
    std::string line;
    while (std::getline(std::cin, line)) {
        if (line.rfind("dialog ", 0) == 0) {
            const auto answer = nlohmann::json::parse(line.substr(7), nullptr, false);
            std::vector<std::string> paths;
            if (answer.is_string()) paths.push_back(answer.get<std::string>());
            if (answer.is_array())
                for (const auto& p : answer)
                    if (p.is_string()) paths.push_back(p.get<std::string>());
            (*harness)->queue_dialog_answer(std::move(paths));
            std::cout << "QUEUED" << std::endl;
            continue;
        }
        if (line.rfind("emit ", 0) != 0) continue;
        auto space = line.find(' ', 5);
        if (space == std::string::npos) continue;
        (*harness)->emit(line.substr(5, space - 5), line.substr(space + 1));
        std::cout << "EMITTED" << std::endl;
    }
    return 0;
}

/*
 * Fills the table of callables through which the command routines reach the running host: store,
 * secrets, model runtime, catalogue, jobs, sync and updates. Filling it opens none of them, since
 * each lambda looks up its object when a routine calls it.
 */
#include "commands/command_services.hpp"

#include <thread>

#include <fmt/format.h>

#include "context/store/host_store.hpp"
#include "context/sync/link_sync.hpp"
#include "jobs/jobs.hpp"
#include "lib/settings_store.hpp"
#include "ollama/runtime.hpp"
#include "updater/update_check.hpp"

namespace tolvaranix::commands {

CommandServices CommandServices::for_host() {
    CommandServices s;
    s.store = []() -> store::ContextStore& { return store::host_context_store(); };
    s.data_dir = [] { return lib::resolve_data_dir(); };
    s.secrets = []() -> const lib::SecretStorage& { return lib::product_secret_storage(); };
    s.ollama = []() -> ollama::OllamaRuntime& { return ollama::runtime(); };
    s.catalogue = []() -> const providers::CatalogueSources& { return providers::product_catalogue_sources(); };
    s.jobs = []() -> jobs::JobRegistry& { return jobs::registry(); };
    s.drives = [] { return lib::collect_windows_drives(); };
    s.open_url = [](const platform::Invocation& call, std::string_view url) -> Status {
        // Without an app there is nothing to open the address with, so the caller gets an error
        // text and the pointer is not followed.
        if (!call.app) return fail("Ouverture indisponible");
        return call.app->open_url(url);
    };
    s.sync = []() -> const sync::SyncServices& {
        // Built at the first call and kept for the process; the language runs this initialisation
        // once even when several lanes arrive together, and the returned reference stays valid
        // between calls.
        static const sync::SyncServices services = sync::SyncServices::for_host();
        return services;
    };
    s.spawn = [](std::function<void()> work) {
        // The thread is detached and nobody joins it, so `work` must own whatever it uses. An
        // exception leaving the thread function would end the whole process, hence the catch
        // inside it.
        std::thread([work = std::move(work)] {
            try {
                work();
            } catch (const std::exception& e) {
                fmt::print(stderr, "Tâche de fond : {}\n", e.what());
            }
        }).detach();
    };
    s.updates = []() -> const updater::UpdateEnvironment& { return updater::product_update_environment(); };
    return s;
}

}  // namespace tolvaranix::commands

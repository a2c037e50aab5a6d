// The host's desktop application as the run entry starts it: the shell's view
// of the built-in application context (window, icon, assets, policy and the
// access check of the window "main"), the shell's four plugins, and the
// dispatcher behind the page's calls.
#pragma once

#include <chrono>
#include <string_view>
#include <vector>

#include "app/context.hpp"
#include "base/result.hpp"
#include "commands/dispatcher.hpp"
#include "context/store/context_store.hpp"
#include "context/watcher/sync_services.hpp"
#include "lib/startup.hpp"
#include "platform/shell/plugins.hpp"
#include "platform/shell/shell.hpp"

namespace tolvaranix::sync {
struct SyncServices;
}

namespace tolvaranix::commands {

// Takes the context over; the shell context keeps it alive.
platform::ShellContext shell_context_of(app::AppContext context);

// The shell, dialog, updater and notification plugins with their settings,
// then the shell's window module.
std::vector<platform::Plugin> host_plugins(const platform::ShellContext& context,
                                          platform::UpdaterCommands updater = {});

// Everything run() needs for the real program.
lib::RunParts host_run_parts(lib::StartupTasks tasks = {}, platform::UpdaterCommands updater = {});

// A signal (once install_quit_signals() has run) quits as "Quitter" does:
// the application's exit, from the event loop.
void watch_host_quit_signals();

// The quit's first step, as the event loop has ended: a further signal past
// the quit's deadline ends the process at once, the relay's sessions close as going away (1001) and
// its loops end, running link syncs stop at their next file, and the
// background jobs stop as a cancel would. host_run_parts() gives it as the
// work to stop.
void begin_host_quit();

// The program's exit, once its runtime has stopped: the window commands'
// lanes end within `left` (a running link sync is asked to stop first),
// then the store is closed (checkpointed, its log truncated). What still
// runs is named on stderr. host_run_parts() gives it the host's own
// dispatcher and store.
void end_host_work(Dispatcher& dispatcher, store::ContextStore& store, std::chrono::milliseconds left);

// A sync of one link that no job runs and no command answers (the scheduled
// sync's), told to the window as a job's sync is: the link's row shows
// "Indexation : n / m" while it runs and reads the lists again at its end.
Status sync_link_told_to_window(store::ContextStore& store, std::string_view link_id,
                                const sync::SyncServices& services);

// The host's sync services as the program installs them: the start-up sync
// and the watcher's syncs through `queue_sync_job`, the scheduled sync's
// links synced with `services` by sync_link_told_to_window on the host's
// store (so their count shows under their link), the host status emitted.
watcher::SyncServiceParts host_sync_parts(const sync::SyncServices& services, watcher::QueueSyncJob queue_sync_job);

}  // namespace tolvaranix::commands

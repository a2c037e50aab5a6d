// Start-up: the process-wide application handle, the setup hook and the run
// entry that puts the desktop application together.
//
// run() takes every part it starts from RunParts, so the entry (main.cpp)
// wires the real shell, context and dispatcher, and tests wire their own.
// The four start-up tasks are callbacks too. The first tooltip has its body
// here; the two loops belong to the subsystems that own them and default to
// doing nothing, and so does the relay autostart until the entry gives it
// the relay's start. The two loops, which last as long as the host, each run
// on a thread of their own; the two one-off tasks on the host runtime's
// blocking pool (each waits on files, the credential store or the network).
// All get the runtime's stop token; "Quitter" stops them all before the
// process ends.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "base/result.hpp"
#include "base/runtime/runtime.hpp"
#include "lib/credentials.hpp"
#include "platform/shell/shell.hpp"

namespace tolvaranix::lib {

// A set-once cell holding an application handle. The first value wins and
// stays for the life of the cell; readers get a copy, or nullptr while it is
// empty. Safe from any thread; once filled, reads take no lock.
class AppHandleCell {
public:
    // Answers whether this call filled the cell; a null handle never does.
    bool set(platform::AppHandle handle);
    platform::AppHandle get() const;

private:
    std::once_flag once_;
    std::atomic<bool> ready_{false};
    platform::AppHandle value_;
};

// The handle every window-event, notification and status emitter reads;
// filled by the setup hook before any start-up task is spawned.
AppHandleCell& global_app_handle();

// The first tooltip: one host status snapshot, its line on the tray, and no
// "host-status" event. A snapshot that cannot be built leaves the tooltip.
void init_tray_status(platform::AppHandle app);

struct RelayAutostart {
    std::function<Result<std::optional<StoredCredentials>>()> load_credentials = [] { return lib::load_credentials(); };
    // The relay's start, which loads the credentials itself.
    std::function<Status()> start_relay;
};

// Starts the relay services only when stored credentials exist; a read
// error, no credentials and the start's own failure end it without a word.
void autostart_relay(const RelayAutostart& parts);

struct StartupTasks {
    // Work an ended process left half done, set back before the relay's
    // autostart (in the same task), paired or not.
    std::function<void()> recover_interrupted_work = [] {};
    // Loops: they return once the token is stopped.
    std::function<void(std::stop_token)> monitor_ollama_loop = [](std::stop_token) {};
    std::function<void(platform::AppHandle)> init_tray_status = [](platform::AppHandle app) {
        lib::init_tray_status(std::move(app));
    };
    std::function<void()> autostart_relay = [] {};
    std::function<void(platform::AppHandle, std::stop_token)> update_check_loop = [](platform::AppHandle,
                                                                                      std::stop_token) {};
};

// Where a task of the runtime runs: its worker pool, its blocking pool, or a
// thread of its own (a loop that lasts as long as the host).
enum class TaskPool { async, blocking, own_thread };
using TaskSpawner = std::function<void(TaskPool, runtime::Runtime::Task)>;
TaskSpawner runtime_spawner(runtime::Runtime& runtime);

struct SetupParts {
    StartupTasks tasks;
    TaskSpawner spawn = runtime_spawner(runtime::host_runtime());
    AppHandleCell* handle_cell = &global_app_handle();
};

// The setup hook: light theme on "main", the handle published, the tray
// built (its error ends the hook before any task starts), then the four
// tasks spawned in order: model-server monitor, first tooltip, recovery of
// interrupted work followed by the relay autostart, update loop.
Status setup_app(platform::App& app, const SetupParts& parts);

struct RunParts {
    std::unique_ptr<platform::Shell> shell;
    // Builds the application context (on a large-stack thread of its own).
    std::function<Result<platform::ShellContext>()> create_context;
    platform::CommandHandler dispatch;
    // The shell, dialog, updater and notification plugins, in that order.
    std::function<std::vector<platform::Plugin>(const platform::ShellContext&)> plugins;
    SetupParts setup;
    // Stopped once the event loop has ended, before the process exits.
    runtime::Runtime* runtime = &runtime::host_runtime();
    // Asks the work that has no stop token of the runtime to end, as the
    // runtime is stopped (its tasks may be running that work).
    std::function<void()> stop_work;
    // Runs once the runtime is stopped, with what is left of the exit's
    // deadline: ends the work the runtime does not own and closes the stores.
    std::function<void(std::chrono::milliseconds left)> before_exit;
};

// How long the exit waits for the runtime's tasks to see their stop.
inline constexpr std::chrono::milliseconds kShutdownDeadline{800};

// The exit code that every failure to create the context or to build, start
// or run the application ends with.
inline constexpr int kStartupFailureCode = 101;

// Builds the context, then runs the application until an exit is requested;
// then stops the runtime (its tasks end, its threads are joined) and the
// process ends with the requested code, or with 101 and one line on stderr
// when start-up fails. The display's loss runs the same quit with 0, from
// inside the shell's handler of it. The quit's last line on stderr,
// "Arrêt du host : <n> ms (horloge monotone : <start> à <end> ms)", gives its
// length and its ends in milliseconds of the monotonic clock.
[[noreturn]] void run(RunParts parts);

}  // namespace tolvaranix::lib

// Start-up: the process-wide application handle, the setup hook and the run
// entry that puts the desktop application together.
//
// run() takes every part it starts from RunParts, so the entry (main.cpp)
// wires the real shell, context and dispatcher, and tests wire their own.
// The four start-up tasks are callbacks too: their bodies belong to the
// subsystems that own them, and each defaults to doing nothing.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>
#include <vector>

#include "base/result.hpp"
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

// Each task gets the host's stop token and ends once a stop is requested.
struct StartupTasks {
    std::function<void(std::stop_token)> monitor_ollama_loop = [](std::stop_token) {};
    std::function<void(platform::AppHandle, std::stop_token)> init_tray_status =
        [](platform::AppHandle, std::stop_token) {};
    std::function<void(std::stop_token)> autostart_relay = [](std::stop_token) {};
    std::function<void(platform::AppHandle, std::stop_token)> update_check_loop =
        [](platform::AppHandle, std::stop_token) {};
};

// Starts a detached task; the default runs it on a thread of its own.
using TaskSpawner = std::function<void(std::function<void()>)>;
TaskSpawner detached_thread_spawner();

struct SetupParts {
    StartupTasks tasks;
    TaskSpawner spawn = detached_thread_spawner();
    AppHandleCell* handle_cell = &global_app_handle();
    // The host's stop token, handed to every task; run() supplies one of its
    // own when none is given, and requests it once the application ends.
    std::stop_token stop;
};

// The setup hook: light theme on "main", the handle published, the tray
// built (its error ends the hook before any task starts), then the four
// tasks spawned in order.
Status setup_app(platform::App& app, const SetupParts& parts);

struct RunParts {
    std::unique_ptr<platform::Shell> shell;
    // Builds the application context (on a large-stack thread of its own).
    std::function<Result<platform::ShellContext>()> create_context;
    platform::CommandHandler dispatch;
    // The shell, dialog, updater and notification plugins, in that order.
    std::function<std::vector<platform::Plugin>(const platform::ShellContext&)> plugins;
    SetupParts setup;
};

// The exit code that every failure to create the context or to build, start
// or run the application ends with.
inline constexpr int kStartupFailureCode = 101;

// Builds the context, then runs the application until an exit is requested;
// the process ends with the requested code, or with 101 and one line on
// stderr when start-up fails. The tasks' stop is requested when the
// application ends; tasks still running then are abandoned: nothing of the
// program runs at exit.
[[noreturn]] void run(RunParts parts);

}  // namespace tolvaranix::lib

#include "lib/startup.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include <fmt/format.h>

#include "base/deadline.hpp"
#include "lib/host_status.hpp"
#include "lib/tray.hpp"

namespace tolvaranix::lib {
namespace {

[[noreturn]] void end_process(int code) {
    std::fflush(nullptr);
    // Static destructors are skipped: a task that missed its deadline may
    // still be using what they would free.
    std::_Exit(code);
}

std::string one_line(std::string text) {
    for (char& c : text)
        if (c == '\n' || c == '\r') c = ' ';
    return text;
}

}  // namespace

bool AppHandleCell::set(platform::AppHandle handle) {
    if (!handle) return false;
    bool filled = false;
    std::call_once(once_, [&] {
        value_ = std::move(handle);
        filled = true;
        ready_.store(true, std::memory_order_release);
    });
    return filled;
}

platform::AppHandle AppHandleCell::get() const {
    if (!ready_.load(std::memory_order_acquire)) return nullptr;
    return value_;
}

AppHandleCell& global_app_handle() {
    // Set by run() once the shell has made the window; empty (a null handle) before.
    static AppHandleCell cell;
    return cell;
}

void init_tray_status(platform::AppHandle app) {
    if (!app) return;
    std::string line;
    try {
        line = host_status_line(build_host_status());
    } catch (...) {
        return;
    }
    set_tray_tooltip(*app, line);
}

void autostart_relay(const RelayAutostart& parts) {
    if (!parts.load_credentials || !parts.start_relay) return;
    auto stored = parts.load_credentials();
    if (!stored || !*stored) return;
    // The start loads them again itself; its outcome shows in the host status.
    (void)parts.start_relay();
}

TaskSpawner runtime_spawner(runtime::Runtime& rt) {
    return [&rt](TaskPool pool, runtime::Runtime::Task task) {
        switch (pool) {
            case TaskPool::async: rt.spawn(std::move(task)); break;
            case TaskPool::blocking: rt.spawn_blocking(std::move(task)); break;
            case TaskPool::own_thread: rt.spawn_thread(std::move(task)); break;
        }
    };
}

Status setup_app(platform::App& app, const SetupParts& parts) {
    if (auto window = app.window(kMainWindow)) window->set_theme(platform::Theme::light);
    if (parts.handle_cell) parts.handle_cell->set(app.handle());

    if (auto built = build_tray(app); !built) return built;

    const StartupTasks& t = parts.tasks;
    parts.spawn(TaskPool::own_thread, [task = t.monitor_ollama_loop](std::stop_token stop) { task(stop); });
    parts.spawn(TaskPool::blocking,
                [task = t.init_tray_status, handle = app.handle()](std::stop_token) { task(handle); });
    parts.spawn(TaskPool::blocking, [recover = t.recover_interrupted_work, task = t.autostart_relay](std::stop_token) {
        recover();
        task();
    });
    parts.spawn(TaskPool::own_thread,
                [task = t.update_check_loop, handle = app.handle()](std::stop_token stop) { task(handle, stop); });
    return {};
}

namespace {

// The quit, from the event loop's end or the display's loss to the exit. Its
// last line gives its own length and its two ends on the monotonic clock,
// what its deadline is about: the process's own end comes after.
[[noreturn]] void quit(RunParts& parts, const Result<int>& code) {
    const auto began = std::chrono::steady_clock::now();
    const auto deadline = began + kShutdownDeadline;
    if (parts.stop_work) parts.stop_work();
    if (parts.runtime && !parts.runtime->shutdown(kShutdownDeadline))
        fmt::print(stderr, "Arrêt : {} tâche(s) encore en cours à la sortie\n", parts.runtime->running());
    if (parts.before_exit) {
        parts.before_exit(base::time_left(deadline));
    }
    if (!code) fmt::print(stderr, "Échec de l'exécution de l'application : {}\n", one_line(code.error()));
    const auto ms = [](std::chrono::steady_clock::time_point t) {
        return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
    };
    const auto ended = std::chrono::steady_clock::now();
    fmt::print(stderr, "Arrêt du host : {} ms (horloge monotone : {} à {} ms)\n", ms(ended) - ms(began), ms(began),
               ms(ended));
    end_process(code ? *code : kStartupFailureCode);
}

}  // namespace

void run(RunParts parts) {
    if (!parts.shell || !parts.create_context) {
        fmt::print(stderr, "Démarrage impossible : application incomplète\n");
        end_process(kStartupFailureCode);
    }
    auto context = parts.create_context();
    if (!context) {
        fmt::print(stderr, "Le contexte d'application a échoué lors de sa création : {}\n", one_line(context.error()));
        end_process(kStartupFailureCode);
    }

    platform::AppDefinition definition;
    if (parts.plugins) definition.plugins = parts.plugins(*context);
    definition.commands = std::move(parts.dispatch);
    definition.setup = [setup = std::move(parts.setup)](platform::App& app) { return setup_app(app, setup); };
    // The same quit as "Quitter" on what is left, run from inside the
    // toolkit's handler of the loss: the window and tray are never touched
    // again, and the run below never returns.
    definition.display_lost = [&parts] {
        fmt::print(stderr, "Affichage perdu : arrêt du host\n");
        quit(parts, 0);
    };

    const auto code = parts.shell->run(std::move(definition), std::move(*context));
    quit(parts, code);
}

}  // namespace tolvaranix::lib

#include "lib/startup.hpp"

#include <cstdio>
#include <cstdlib>
#include <thread>

#include <fmt/format.h>

#include "lib/tray.hpp"

namespace tolvaranix::lib {
namespace {

[[noreturn]] void end_process(int code) {
    std::fflush(nullptr);
    // Detached tasks may still be running: skip static destructors under them.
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
    static AppHandleCell cell;
    return cell;
}

TaskSpawner detached_thread_spawner() {
    return [](std::function<void()> task) { std::thread(std::move(task)).detach(); };
}

Status setup_app(platform::App& app, const SetupParts& parts) {
    if (auto window = app.window(kMainWindow)) window->set_theme(platform::Theme::light);
    if (parts.handle_cell) parts.handle_cell->set(app.handle());

    if (auto built = build_tray(app); !built) return built;

    const StartupTasks& t = parts.tasks;
    const std::stop_token stop = parts.stop;
    parts.spawn([task = t.monitor_ollama_loop, stop] { task(stop); });
    parts.spawn([task = t.init_tray_status, handle = app.handle(), stop] { task(handle, stop); });
    parts.spawn([task = t.autostart_relay, stop] { task(stop); });
    parts.spawn([task = t.update_check_loop, handle = app.handle(), stop] { task(handle, stop); });
    return {};
}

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

    std::stop_source host_stop;
    if (!parts.setup.stop.stop_possible()) parts.setup.stop = host_stop.get_token();

    platform::AppDefinition definition;
    if (parts.plugins) definition.plugins = parts.plugins(*context);
    definition.commands = std::move(parts.dispatch);
    definition.setup = [setup = std::move(parts.setup)](platform::App& app) { return setup_app(app, setup); };

    auto code = parts.shell->run(std::move(definition), std::move(*context));
    host_stop.request_stop();
    if (!code) {
        fmt::print(stderr, "Échec de l'exécution de l'application : {}\n", one_line(code.error()));
        end_process(kStartupFailureCode);
    }
    end_process(*code);
}

}  // namespace tolvaranix::lib

// The host's entry: everything happens in run(), which ends the process.
#include "commands/window_host.hpp"
#include "lib/startup.hpp"
#include "ollama/runtime.hpp"
#include "updater/update_check.hpp"

int main() {
    tolvaranix::lib::StartupTasks tasks;
    tasks.monitor_ollama_loop = [] { tolvaranix::ollama::runtime().monitor_ollama_loop(std::stop_token{}); };
    tasks.update_check_loop = [](tolvaranix::platform::AppHandle app) {
        tolvaranix::updater::update_check_loop(std::move(app));
    };
    tolvaranix::lib::run(tolvaranix::commands::host_run_parts(std::move(tasks)));
}

// The host's entry: everything happens in run(), which ends the process.
#include "commands/window_host.hpp"
#include "lib/startup.hpp"
#include "updater/update_check.hpp"

int main() {
    tolvaranix::lib::StartupTasks tasks;
    tasks.update_check_loop = [](tolvaranix::platform::AppHandle app, std::stop_token stop) {
        tolvaranix::updater::update_check_loop(std::move(app), std::move(stop));
    };
    tolvaranix::lib::run(tolvaranix::commands::host_run_parts(std::move(tasks)));
}

// The host's entry: everything happens in run(), which ends the process.
#include <sys/prctl.h>

#include "commands/window_host.hpp"
#include "lib/startup.hpp"
#include "updater/update_check.hpp"

int main() {
    // Decrypted database pages live in this process: a crash must not write
    // them to a core file, nor may another process of the user read them.
    ::prctl(PR_SET_DUMPABLE, 0);
    tolvaranix::lib::StartupTasks tasks;
    tasks.update_check_loop = [](tolvaranix::platform::AppHandle app) {
        tolvaranix::updater::update_check_loop(std::move(app));
    };
    tolvaranix::lib::run(tolvaranix::commands::host_run_parts(std::move(tasks)));
}

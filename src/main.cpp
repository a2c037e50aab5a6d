// The host's entry: everything happens in run(), which ends the process.
#include "commands/window_host.hpp"
#include "context/pdf_ocr/ocr_mode.hpp"
#include "lib/startup.hpp"
#include "updater/update_check.hpp"

int main() {
    tolvaranix::pdf_ocr::init_ocr_environment();  // before any thread: it sets environment variables
    tolvaranix::lib::StartupTasks tasks;
    tasks.update_check_loop = [](tolvaranix::platform::AppHandle app) {
        tolvaranix::updater::update_check_loop(std::move(app));
    };
    tolvaranix::lib::run(tolvaranix::commands::host_run_parts(std::move(tasks)));
}

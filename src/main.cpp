// The host's entry: everything happens in run(), which ends the process.
#include <sys/prctl.h>

#include "base/runtime/runtime.hpp"
#include "commands/window_host.hpp"
#include "context/pdf_ocr/ocr_mode.hpp"
#include "lib/startup.hpp"
#include "ollama/runtime.hpp"
#include "updater/updater_plugin.hpp"
#include "updater/update_check.hpp"

int main() {
    // Decrypted database pages live in this process: a crash must not write
    // them to a core file, nor may another process of the user read them.
    ::prctl(PR_SET_DUMPABLE, 0);
    tolvaranix::pdf_ocr::init_ocr_environment();  // before any thread: it sets environment variables
    using namespace tolvaranix;
    lib::StartupTasks tasks;
    tasks.monitor_ollama_loop = [](std::stop_token stop) { ollama::runtime().monitor_ollama_loop(stop); };
    tasks.update_check_loop = [](platform::AppHandle app, std::stop_token stop) {
        updater::update_check_loop(std::move(app), updater::product_update_environment(), stop);
    };
    lib::run(commands::host_run_parts(std::move(tasks), updater::updater_plugin_commands(runtime::host_runtime())));
}

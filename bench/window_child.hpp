// A benchmark's window in a child process of its own, on a fresh data folder:
// the application ends its process when it stops, so the figures come back
// through a file.
#pragma once

#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "base/nlohmann_json.hpp"
#include "commands/window_driver.hpp"
#include "lib/startup.hpp"

namespace tolvaranix::bench {

// `wire` completes the window's run in the child; `measure` runs there once
// the window's start-up tasks do, and gives the figures. Not an object when
// the child gave none.
inline nlohmann::json measure_in_window_child(std::string_view label,
                                              std::function<nlohmann::json(platform::AppHandle)> measure,
                                              const std::function<void(testing::WindowRun&)>& wire = {}) {
    namespace fs = std::filesystem;
    const fs::path root = fs::temp_directory_path() / fmt::format("tlx-bench-{}-{}", label, ::getpid());
    fs::create_directories(root);
    const fs::path out = root / "figures.json";
    const pid_t child = ::fork();
    if (child == 0) {
        ::setenv("XDG_DATA_HOME", (root / "share").c_str(), 1);
        lib::StartupTasks tasks;
        tasks.init_tray_status = [out, measure = std::move(measure)](platform::AppHandle app) {
            std::ofstream(out) << measure(app).dump();
            app->exit(0);
        };
        testing::WindowRun run{.tasks = std::move(tasks)};
        if (wire) wire(run);
        lib::run(testing::window_parts(std::move(run)));
        std::_Exit(1);
    }
    int status = 0;
    if (child > 0) ::waitpid(child, &status, 0);
    std::ifstream in(out);
    std::stringstream text;
    text << in.rdbuf();
    fs::remove_all(root);
    return nlohmann::json::parse(text.str(), nullptr, false);
}

}  // namespace tolvaranix::bench

// The host status in the running window under a display: the real shell,
// setup hook and start-up tasks, the model-server monitor on a short period
// against the fake model server, and the tray's tooltip as GTK shows it.
// The relay is shown connected with a good heartbeat, so the line moves from
// "Connexion en cours…" to "En ligne · en attente" once the server answers.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <sys/stat.h>

#include <filesystem>

#include <fmt/format.h>

#include "base/time.hpp"
#include "commands/window_driver.hpp"
#include "lib/host_status.hpp"
#include "lib/settings_env.hpp"
#include "ollama/runtime.hpp"
#include "relay_outbound/state.hpp"
#include "support/fake_model_server.hpp"
#include "support/rerun_in_child.hpp"
#include "support/temp_dir.hpp"

namespace tolvaranix {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using platform::AppHandle;
namespace fs = std::filesystem;

TEST(HostStatusWindow, TooltipShowsTheStatusLineAndFollowsTheModelServer) {
    if (!testing::have_display()) GTEST_SKIP() << "pas d'affichage (lancer sous scripts/test-env)";
    if (!testing::in_child()) {
        auto run = testing::rerun_in_child({});
        EXPECT_EQ(run.exit_code, 0) << run.output;
        EXPECT_THAT(run.output, HasSubstr("PILOTE OK")) << run.output;
        return;
    }

    static testing::TempDir tmp;
    static testing::EnvGuard env;
    env.set("XDG_DATA_HOME", (tmp / "xdg").string());
    env.set("HOME", (tmp / "home").string());
    // The server program only has to be there: the fake server answers for it.
    const fs::path program = tmp / "bin" / "ollama";
    testing::write_text(program, "#!/bin/sh\n");
    ::chmod(program.c_str(), 0755);

    static testing::FakeModelServer server;
    server.set_models({"llama3.2:3b"});
    server.set_behaviour("/api/tags", {.status = 503});

    ollama::Environment oenv;
    oenv.base_url = server.url();
    oenv.data_dir = [d = tmp / "data"] { return d; };
    oenv.candidates = [program] { return std::vector<fs::path>{program}; };
    oenv.path_program = "tlx-absent-program";
    oenv.is_paired = [] { return false; };
    oenv.emit_host_status = [] { lib::emit_host_status(); };
    oenv.timings.monitor_period = 400ms;
    oenv.timings.status_fresh = 0s;
    static ollama::OllamaRuntime models(oenv);

    lib::HostStatusSources sources;
    sources.ollama_status = [] { return Result<records::OllamaStatus>(models.get_ollama_status_cached()); };
    sources.models_disk_free_gb = [] { return models.get_models_disk_free_gb(); };
    lib::set_host_status_sources(std::move(sources));
    relay::state().services_started = true;
    relay::state().relay_connected = true;
    lib::host_status_cells().record_heartbeat_ok(base::now_unix_ms());

    testing::WindowRun run;
    run.options.tray.embed_grace = 60000ms;  // the status icon stays, tray host or not
    run.tasks.monitor_ollama_loop = [](std::stop_token stop) { models.monitor_ollama_loop(stop); };
    // The update loop's place drives the test; the first tooltip keeps its real body.
    run.tasks.update_check_loop = [](AppHandle app, std::stop_token) {
        std::vector<std::string> failures;
        std::string seen;
        const auto reaches = [&](const std::string& line) {
            return testing::wait_until([&] { return (seen = testing::tray_tooltip_shown(app)) == line; }, 20s);
        };
        if (!reaches("Tolvaranix Host — Connexion en cours…")) failures.push_back("avant le serveur : " + seen);
        server.clear_behaviour("/api/tags");
        if (!reaches("Tolvaranix Host — En ligne · en attente")) failures.push_back("après le serveur : " + seen);
        for (const auto& f : failures) fmt::print("ÉCHEC: {}\n", f);
        if (!failures.empty()) {
            std::fflush(stdout);
            return app->exit(3);
        }
        fmt::print("PILOTE OK\n");
        std::fflush(stdout);
        testing::tray_menu(app, "Quitter");
    };
    lib::run(testing::window_parts(std::move(run)));
}

}  // namespace
}  // namespace tolvaranix

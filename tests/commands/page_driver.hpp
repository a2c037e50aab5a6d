// A window test driven from the page's side: the checks run on a driving
// thread inside the child that owns the window, failures are collected, and
// the child ends with 3 on any, else prints "PILOTE OK" and quits through the
// tray. The parent reads that outcome with expect_driver_ok.
#pragma once

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <optional>
#include <map>
#include <filesystem>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "commands/window_driver.hpp"
#include "support/closed_ports.hpp"
#include "support/rerun_in_child.hpp"
#include "support/temp_dir.hpp"

namespace tolvaranix::testing {

class Driver {
public:
    explicit Driver(platform::AppHandle app) : app_(std::move(app)) {}
    void check(bool ok, std::string what) {
        if (!ok) failures_.push_back(std::move(what));
    }
    std::string page(const std::string& body) { return page_text(app_, body); }
    void finish() {
        for (const auto& f : failures_) fmt::print("ÉCHEC: {}\n", f);
        std::fflush(stdout);
        if (!failures_.empty()) return app_->exit(3);
        fmt::print("PILOTE OK\n");
        std::fflush(stdout);
        tray_menu(app_, "Quitter");
    }
    const platform::AppHandle& app() const { return app_; }

private:
    platform::AppHandle app_;
    std::vector<std::string> failures_;
};

// A window run whose body drives the loaded page.
inline WindowRun driven(std::function<void(Driver&)> body) {
    WindowRun run;
    run.tasks.init_tray_status = [body = std::move(body)](platform::AppHandle app) {
        Driver d(app);
        d.check(wait_for_page(app), "la page ne s'est pas chargée");
        body(d);
        d.finish();
    };
    return run;
}

inline void expect_driver_ok(const ChildRun& run) {
    EXPECT_EQ(run.exit_code, 0) << run.output;
    EXPECT_THAT(run.output, ::testing::HasSubstr("PILOTE OK")) << run.output;
}

// For a window test's dispatch: answers here the two calls that would leave
// this machine, the update check (the product's backend) and the background
// services (the relay); false for any other call, left to the caller.
inline bool answered_offline(const platform::Invocation& call, platform::Responder& responder) {
    if (call.command == "check_for_updates") {
        responder.reject("Vérification hors ligne (banc de test)");
        return true;
    }
    if (call.command == "start_background_services") {
        responder.resolve(nlohmann::json(nullptr));
        return true;
    }
    return false;
}

// The program's dispatcher but for those two calls.
inline void dispatch_offline(platform::Invocation call, platform::Responder responder) {
    if (answered_offline(call, responder)) return;
    commands::dispatch_command(std::move(call), std::move(responder));
}

// A window test's child on a host of its own below `home`, not paired: a
// runtime folder, no session bus (an address where none listens: without one,
// GLib would start a bus of its own for the display, left running after the
// test), and the site, backend and model registry on a closed port.
// `extra` adds or replaces variables (std::nullopt removes one).
inline ChildRun rerun_on_own_host(const TempDir& home,
                                  const std::map<std::string, std::optional<std::string>>& extra = {}) {
    std::filesystem::create_directories(home / "run");
    std::filesystem::permissions(home / "run", std::filesystem::perms::owner_all);
    std::map<std::string, std::optional<std::string>> env = {{"HOME", home.path().string()},
                                                             {"XDG_DATA_HOME", (home / ".local/share").string()},
                                                             {"XDG_CONFIG_HOME", (home / ".config").string()},
                                                             {"XDG_RUNTIME_DIR", (home / "run").string()},
                                                             {"DBUS_SESSION_BUS_ADDRESS",
                                                              "unix:path=" + (home / "no-bus").string()},
                                                             {"VITE_SUPABASE_URL", std::nullopt}};
    for (const auto& [name, value] : closed_port_addresses()) env.emplace(name, value);
    for (const auto& [name, value] : extra) env[name] = value;
    return rerun_in_child(env);
}

// The same on a paired host: stored credentials of host `host_label` ("host-<label>").
inline ChildRun rerun_paired(const TempDir& home, const std::string& host_label,
                             const std::map<std::string, std::optional<std::string>>& extra = {}) {
    write_text(home / ".local/share/Tolvaranix/credentials.json",
               fmt::format(R"({{"host_id":"host-{0}","device_secret":"secret-{0}","supabase_url":"http://127.0.0.1:9"}})",
                           host_label));
    return rerun_on_own_host(home, extra);
}

}  // namespace tolvaranix::testing

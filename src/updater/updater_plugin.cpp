/*
 * Answers the page's updater commands by running the blocking check or installation on the
 * runtime's pool and passing the outcome to the responder. The check builds a fresh updater and
 * turns its offer into JSON; the installation goes through download_and_install_update and so
 * shares its process-wide lock.
 */
#include "updater/updater_plugin.hpp"

#include <memory>

namespace tolvaranix::updater {

Result<nlohmann::json> plugin_check(const platform::App& app, const UpdateEnvironment& env) {
    auto updater = make_updater(app, env);
    if (!updater) return fail(updater.error());
    auto offered = updater->check();
    if (!offered) return fail(offered.error());
    if (!*offered) return nlohmann::json(nullptr);
    const AvailableUpdate& u = **offered;
    auto text = [](const std::optional<std::string>& v) { return v ? nlohmann::json(*v) : nlohmann::json(nullptr); };
    return nlohmann::json{{"body", text(u.notes)},
                          {"currentVersion", app.info().version},
                          {"date", text(u.pub_date)},
                          {"version", u.version}};
}

// The commands keep references to runtime and env, and so do the tasks they start. Both must
// outlive them; a temporary environment passed here would dangle. The default argument refers to a
// static object.
platform::UpdaterCommands updater_plugin_commands(runtime::Runtime& runtime, const UpdateEnvironment& env) {
    platform::UpdaterCommands commands;
    // The handle keeps the application alive while the blocking pool works.
    commands.check = [&runtime, &env](const platform::App& app, platform::Responder responder) {
        // shared_from_this on a const App yields a pointer to const, hence the cast. The App must
        // already be owned by a shared_ptr.
        auto handle = std::const_pointer_cast<platform::App>(app.shared_from_this());
        runtime.spawn_blocking([handle, &env, responder](std::stop_token) mutable {
            auto found = plugin_check(*handle, env);
            if (!found) return responder.reject(found.error());
            responder.resolve(*found);
        });
    };
    commands.download_and_install = [&runtime, &env](const platform::App& app, platform::Responder responder) {
        auto handle = std::const_pointer_cast<platform::App>(app.shared_from_this());
        runtime.spawn_blocking([handle, &env, responder](std::stop_token) mutable {
            auto installed = download_and_install_update(*handle, env);
            if (!installed) return responder.reject(installed.error());
            // Reached when nothing was offered or when env.restart returned success; a successful
            // exec never gets this far.
            responder.resolve_null();
        });
    };
    return commands;
}

}  // namespace tolvaranix::updater

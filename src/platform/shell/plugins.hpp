// The shell's plugins as the page reaches them under "plugin:<name>|…": the
// file dialogs and message boxes, the shell's opener, the window module,
// desktop notifications and the updater. Each works through the application
// handle of the call, so any App implementation (the GTK shell, a test's)
// serves them. A command a plugin does not offer on this system is answered
// with not_offered(key), never silently.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "base/nlohmann_json.hpp"

#include "base/result.hpp"
#include "platform/shell/shell.hpp"

namespace tolvaranix::platform {

// The one answer of a granted command that this system does not offer.
std::string not_offered(std::string_view key);

// "open" and "save", each with one argument "options" (title, defaultPath,
// filters, multiple, directory). "open" answers null, a path, or a list of
// paths when "multiple" is true; "save" null or a path. "message" (also what
// ask and confirm use) takes "message", "title", "kind" ("info", "warning",
// "error"), "buttons" ("Ok", "OkCancel", "YesNo"), "okButtonLabel" and
// "cancelButtonLabel"; it answers true for Ok/Yes, false otherwise.
Plugin dialog_plugin();

// "open" with the argument "path": an http, https or mailto address.
Plugin shell_plugin(nlohmann::json settings);

// Desktop notifications need no permission here: the permission queries
// answer granted; "notify" and "show" send {"options": {"title", "body"}}.
Plugin notification_plugin();

// The updater's commands, supplied by the updater itself; each answers
// through the responder and must not hold up the caller's thread.
struct UpdaterCommands {
    // Answers null, or {"version", "currentVersion", "date", "body"} of the offered update.
    std::function<void(const App&, Responder)> check;
    // Installs what is offered and restarts; answers only on failure or when nothing is offered.
    std::function<void(const App&, Responder)> download_and_install;
};
Plugin updater_plugin(nlohmann::json settings, UpdaterCommands commands = {});

// The window module: queries of a window (by "label", the caller's window
// when absent) and the actions show, hide, set_focus, set_title ("value"),
// minimize, unminimize and close.
Plugin window_plugin();

// The options object of a dialog call, read as the page sends it.
Result<FileDialogRequest> read_dialog_options(const nlohmann::json& options, FileDialogRequest::Mode mode);

// The answer of a dialog call for the chosen paths.
nlohmann::json dialog_answer(const FileDialogRequest& request, const std::vector<std::string>& paths);

// Admits only http and https addresses with a host, and mailto addresses.
Status check_external_url(std::string_view url);

}  // namespace tolvaranix::platform

// The shell's plugins as the page reaches them under "plugin:<name>|…": the
// file dialogs, the shell's opener, and the names of the notification and
// updater plugins. Each works through the application handle of the call, so
// any App implementation (the GTK shell, a test's) serves them.
#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/result.hpp"
#include "platform/shell/shell.hpp"

namespace tolvaranix::platform {

// "open" and "save", each with one argument "options" (title, defaultPath,
// filters, multiple, directory). "open" answers null, a path, or a list of
// paths when "multiple" is true; "save" null or a path.
Plugin dialog_plugin();

// "open" with the argument "path": an http, https or mailto address.
Plugin shell_plugin(nlohmann::json settings);

// The desktop notifications of the host go through App::notify; the page
// calls none of the plugin's own commands.
Plugin notification_plugin();

// Registered under its name; its commands come with the updater.
Plugin updater_plugin(nlohmann::json settings);

// The options object of a dialog call, read as the page sends it.
Result<FileDialogRequest> read_dialog_options(const nlohmann::json& options, FileDialogRequest::Mode mode);

// The answer of a dialog call for the chosen paths.
nlohmann::json dialog_answer(const FileDialogRequest& request, const std::vector<std::string>& paths);

// Admits only http and https addresses with a host, and mailto addresses.
Status check_external_url(std::string_view url);

}  // namespace tolvaranix::platform

// The updater plugin's "check" and "download_and_install" as the page calls
// them, answered by this program's updater. Both run on the runtime's
// blocking pool, never on the caller's thread.
#pragma once

#include "base/nlohmann_json.hpp"

#include "base/runtime/runtime.hpp"
#include "platform/shell/plugins.hpp"
#include "updater/update_check.hpp"

namespace tolvaranix::updater {

// null when nothing newer is offered, else
// {"body", "currentVersion", "date", "version"} (absent texts as null).
Result<nlohmann::json> plugin_check(const platform::App& app, const UpdateEnvironment& env);

platform::UpdaterCommands updater_plugin_commands(runtime::Runtime& runtime,
                                                  const UpdateEnvironment& env = product_update_environment());

}  // namespace tolvaranix::updater

// The application context: everything the desktop shell is started with.
//
// Built exactly once per process, before the shell and any window exist, on a
// thread of its own with an 8 MiB stack; afterwards the shell owns it and
// nothing in it changes, so it may be read from any thread.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "app/access.hpp"
#include "app/assets.hpp"
#include "app/config.hpp"
#include "app/window_icon.hpp"
#include "base/result.hpp"

namespace tolvaranix::app {

enum class Pattern { plain };

struct AppContext {
    AppConfig config;
    PackageInfo package_info;
    std::optional<IconImage> app_icon;
    IconImage default_window_icon;
    std::optional<IconImage> tray_icon;
    AccessTables access;
    AssetProvider assets;
    std::vector<std::string> global_script_files;
    Pattern pattern = Pattern::plain;
};

inline constexpr std::size_t kContextThreadStack = 8u * 1024u * 1024u;

// Takes over the asset parts and builds the configuration, package information
// and access tables around them. Every failure is the error value.
Result<AppContext> build_app_context(AssetParts parts);

using ContextBuilder = std::function<Result<AppContext>()>;

// Runs `builder` on a dedicated thread with an 8 MiB stack and waits for it.
// Fails with "unable to create thread with 8MiB stack: <system error>" when the
// thread cannot be made. When the builder fails (or throws), prints one line on
// stderr and ends the process with exit code 101: no window may come up
// without a context.
Result<AppContext> create_app_context(ContextBuilder builder);

// The program's context from the embedded asset table.
Result<AppContext> create_app_context();

}  // namespace tolvaranix::app

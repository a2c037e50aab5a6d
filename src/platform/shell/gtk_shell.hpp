// The desktop shell on GTK 3 and WebKitGTK 4.1.
//
// One window per configured window (the program has "main"): a GtkWindow
// holding a WebKitWebView that loads its page from the asset source over the
// "tolvaranix" URI scheme (registered secure and CORS-enabled; every answer
// carries the Content-Security-Policy). The page's script talks to the host
// through a script message handler with replies; events reach it through
// evaluate_javascript on the event loop's thread. Tray, notifications and file
// dialogs: gtk_tray.hpp, notify.hpp, gtk_dialogs.hpp.
//
// Developer tools stay off unless TOLVARANIX_DEVTOOLS is set to a value other
// than "0" or empty.
#pragma once

#include <memory>

#include "platform/shell/gtk_tray.hpp"
#include "platform/shell/shell.hpp"

namespace tolvaranix::platform {

inline constexpr std::string_view kAssetScheme = "tolvaranix";
inline constexpr std::string_view kAssetOrigin = "tolvaranix://localhost";

struct GtkShellOptions {
    TrayTimings tray;
    // Keep the web view's storage in memory only (tests); the product keeps
    // it under the user's data folder.
    bool ephemeral_web_data = false;
};

std::unique_ptr<Shell> make_gtk_shell(GtkShellOptions options = {});

// True when `uri` is a page the shell serves from the asset source.
bool is_local_page(std::string_view uri);

}  // namespace tolvaranix::platform

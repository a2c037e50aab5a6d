// The desktop shell on GTK 3 and WebKitGTK 4.1.
//
// One window per configured window (the program has "main"): a GtkWindow
// holding a WebKitWebView that loads its page from the asset source over the
// "tolvaranix" URI scheme (registered secure and CORS-enabled; every answer
// carries the Content-Security-Policy). The page's script talks to the host
// over the same scheme: each call is a POST answered with its reply, events
// come on one streamed response per document, so no script value is ever
// made in the program's own process. Tray, notifications and file dialogs:
// gtk_tray.hpp, notify.hpp, gtk_dialogs.hpp.
//
// Navigation: the view only ever shows the program's own pages. An http,
// https or mailto address the page tries to open goes to the user's default
// handler instead; any other address, every new window and every dropped
// file is refused. The bridge exists in the program's own top-level pages
// only, and each call carries the address of the document that made it.
//
// The page's confirm() and alert() show as a modal GtkMessageDialog of the
// program's own (title "Tolvaranix", buttons "Annuler" / "Confirmer" with
// "Annuler" the default, or "OK" for a notice), widget name kScriptDialogName.
//
// Developer tools stay off unless TOLVARANIX_DEVTOOLS is set to a value other
// than "0" or empty.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string_view>

#include "platform/shell/gtk_tray.hpp"
#include "platform/shell/shell.hpp"

namespace tolvaranix::platform {

inline constexpr std::string_view kAssetScheme = "tolvaranix";
inline constexpr std::string_view kAssetOrigin = "tolvaranix://localhost";
inline constexpr const char* kScriptDialogName = "tolvaranix-script-dialog";

struct GtkShellOptions {
    TrayTimings tray;
    // Keep the web view's storage in memory only (tests); the product keeps
    // it under the user's data folder.
    bool ephemeral_web_data = false;
    // Where outside addresses go; the user's default handler when empty.
    std::function<Status(std::string_view url)> open_external;
    // A visible window shows once its page has loaded and laid out, or after
    // this wait when the page never gets there.
    std::chrono::milliseconds reveal_wait{3000};
};

enum class NavigationVerdict { show, open_outside, refuse };

// What the view does with a navigation to `uri`.
NavigationVerdict navigation_verdict(std::string_view uri);

std::unique_ptr<Shell> make_gtk_shell(GtkShellOptions options = {});

// True when `uri` is a page the shell serves from the asset source.
bool is_local_page(std::string_view uri);

// Where a call of window `label` comes from, given its request's Referer
// (empty when it has none) and the address the window's view shows.
CallOrigin call_origin(std::string_view label, std::string_view referer, std::string_view shown);

}  // namespace tolvaranix::platform

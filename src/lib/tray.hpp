// The tray icon and the main window: the menu that shows, hides and quits the
// host, the left click that brings the window back, the close button that
// only hides it (or, with no tray host to bring it back, iconifies it: the
// host never quits from the close button), and the tooltip that the host
// status keeps current.
//
// build_tray and the three handlers run on the event loop's thread;
// show_main_window, hide_main_window and set_tray_tooltip may be called from
// any thread and ignore every failure.
#pragma once

#include <string_view>

#include "base/result.hpp"
#include "platform/shell/shell.hpp"

namespace tolvaranix::lib {

inline constexpr std::string_view kTrayId = "tolvaranix-host-tray";
inline constexpr std::string_view kTrayTooltip = "Tolvaranix Host";
inline constexpr std::string_view kMainWindow = "main";

inline constexpr std::string_view kTrayShow = "tray_show";
inline constexpr std::string_view kTrayHide = "tray_hide";
inline constexpr std::string_view kTrayQuit = "tray_quit";
inline constexpr std::string_view kTrayShowLabel = "Afficher le host";
inline constexpr std::string_view kTrayHideLabel = "Masquer la fenêtre";
inline constexpr std::string_view kTrayQuitLabel = "Quitter";

// The tray's image: the application's default window icon, or the error
// "icone tray introuvable".
Result<platform::Icon> tray_icon_image(const platform::App& app);

// Builds the tray icon with its menu and puts the close handler on "main".
Status build_tray(platform::App& app);

void on_tray_menu_event(platform::App& app, std::string_view item_id);
void on_tray_icon_event(platform::App& app, const platform::TrayIconEvent& event);
void on_main_window_event(platform::App& app, platform::Window& window, platform::WindowEvent& event);

void show_main_window(platform::App& app);
void hide_main_window(platform::App& app);
void set_tray_tooltip(platform::App& app, std::string_view text);

}  // namespace tolvaranix::lib

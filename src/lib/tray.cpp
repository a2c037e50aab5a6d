/*
 * Builds the tray icon with its menu and turns menu choices, left clicks and the main window's
 * close request into showing, hiding, minimizing or exiting. build_tray hands the shell small
 * callbacks that forward to the handlers below. These look up the window and the tray by name at
 * each call and keep no state here, so a lookup that finds nothing makes the action a no-op or, on
 * close, a minimize.
 */
#include "lib/tray.hpp"

namespace tolvaranix::lib {

using platform::App;
using platform::MenuEntry;

Result<platform::Icon> tray_icon_image(const App& app) {
    auto icon = app.default_window_icon();
    if (!icon) return fail("icone tray introuvable");
    return *icon;
}

Status build_tray(App& app) {
    std::vector<MenuEntry> menu{
        MenuEntry::item(std::string(kTrayShow), std::string(kTrayShowLabel)),
        MenuEntry::item(std::string(kTrayHide), std::string(kTrayHideLabel)),
        MenuEntry::make_separator(),
        MenuEntry::item(std::string(kTrayQuit), std::string(kTrayQuitLabel)),
    };
    auto icon = tray_icon_image(app);
    if (!icon) return fail(icon.error());

    platform::TrayDefinition definition;
    definition.id = std::string(kTrayId);
    definition.icon = *icon;
    definition.menu = std::move(menu);
    definition.tooltip = std::string(kTrayTooltip);
    definition.menu_on_left_click = false;
    definition.on_menu = [](App& a, std::string_view id) { on_tray_menu_event(a, id); };
    definition.on_icon = [](App& a, const platform::TrayIconEvent& e) { on_tray_icon_event(a, e); };
    // The close handler goes on only once the tray exists: a failed build returns first and leaves
    // the window's closing as it was.
    if (auto built = app.build_tray(std::move(definition)); !built) return built;

    if (auto window = app.window(kMainWindow)) {
        // The handler gets the window from the shell; holding the app by
        // reference keeps the shell and its window from owning each other.
        window->on_window_event(
            [&app](platform::Window& w, platform::WindowEvent& e) { on_main_window_event(app, w, e); });
    }
    return {};
}

void on_tray_menu_event(App& app, std::string_view item_id) {
    if (item_id == kTrayShow) show_main_window(app);
    else if (item_id == kTrayHide) hide_main_window(app);
    else if (item_id == kTrayQuit) app.exit(0);
}

void on_tray_icon_event(App& app, const platform::TrayIconEvent& event) {
    // Only the release counts, so a click reported as down and then up shows the window once.
    if (event.kind == platform::TrayIconEvent::Kind::click && event.button == platform::MouseButton::left &&
        event.state == platform::ButtonState::up)
        show_main_window(app);
}

void on_main_window_event(App& app, platform::Window& window, platform::WindowEvent& event) {
    if (event.kind() != platform::WindowEvent::Kind::close_requested) return;
    // Refused before the tray is looked up, so both endings below keep the window alive.
    event.prevent_close();
    auto tray = app.tray_by_id(kTrayId);
    if (!tray || !tray->shown()) {
        // Nothing shows the tray, so a hidden window could never come back:
        // the window goes to the task bar instead and the host keeps serving.
        window.minimize();
        return;
    }
    window.hide();
}

void show_main_window(App& app) {
    auto window = app.window(kMainWindow);
    if (!window) return;
    // The window may have been hidden from the menu or minimized on close, so both are undone
    // before it gets the focus.
    window->show();
    window->unminimize();
    window->set_focus();
}

void hide_main_window(App& app) {
    if (auto window = app.window(kMainWindow)) window->hide();
}

void set_tray_tooltip(App& app, std::string_view text) {
    if (auto tray = app.tray_by_id(kTrayId)) tray->set_tooltip(std::string(text));
}

}  // namespace tolvaranix::lib

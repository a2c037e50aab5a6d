// The window settings the shell honours on Linux, one record for the
// application's configuration (which adds those it keeps but the shell
// ignores, app/config.hpp) and for the shell that opens the window.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace tolvaranix::platform {

// The defaults are the shell's own.
struct WindowConfig {
    std::string label = "main";
    std::string title;
    std::string page = "index.html";  // a path of the asset source
    double width = 800;               // inner size, logical pixels
    double height = 600;
    std::uint8_t background[4] = {255, 255, 255, 255};
    bool visible = true;
    bool devtools = false;

    bool resizable = true;
    bool maximizable = true;  // a window that cannot be resized cannot be maximized either
    bool minimizable = true;
    bool closable = true;
    bool decorations = true;
    bool focus = true;      // takes the focus when shown
    bool focusable = true;  // accepts the focus at all
    // On: the shell takes file drops and hands nothing to the page. Off: the
    // page's own drop handling, and a dropped file still never replaces it.
    bool drag_drop = true;
    bool center = false;
    std::optional<double> x, y;
    std::optional<double> min_width, min_height, max_width, max_height;
    bool fullscreen = false;
    bool maximized = false;
    bool transparent = false;
    bool always_on_top = false;
    bool always_on_bottom = false;
    bool visible_on_all_workspaces = false;
    bool skip_taskbar = false;
    bool zoom_hotkeys = false;  // Ctrl + "+", "-" and "0" zoom the page
    bool javascript = true;
    bool incognito = false;  // web storage kept in memory only
    std::optional<std::string> user_agent;
};

}  // namespace tolvaranix::platform

/*
 * Remembers in one flag, set by a GDK event filter and never cleared, that a request for the
 * iconic state came by.
 */
#include "commands/iconify_watch.hpp"

#include <gdk/gdkx.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <atomic>

namespace tolvaranix::testing {
namespace {

std::atomic<bool> g_requested{false};

GdkFilterReturn on_event(GdkXEvent* xevent, GdkEvent*, gpointer) {
    auto* e = static_cast<XEvent*>(xevent);
    if (e->type == ClientMessage && e->xclient.message_type == gdk_x11_get_xatom_by_name("WM_CHANGE_STATE") &&
        e->xclient.data.l[0] == IconicState)
        g_requested = true;
    return GDK_FILTER_CONTINUE;
}

}  // namespace

void watch_iconify_requests() {
    GdkWindow* root = gdk_get_default_root_window();
    // The root window is where X11 clients send this message, so its events must be selected; the
    // mask already set there is kept.
    gdk_window_set_events(root, GdkEventMask(gdk_window_get_events(root) | GDK_SUBSTRUCTURE_MASK));
    gdk_window_add_filter(nullptr, on_event, nullptr);
}

bool iconify_requested() { return g_requested.load(); }

}  // namespace tolvaranix::testing

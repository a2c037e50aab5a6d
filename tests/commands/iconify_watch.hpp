// Sees what a window manager would receive when a window of this process asks
// to be iconified (the X11 WM_CHANGE_STATE message), so tests can check the
// request on a display that has no window manager to act on it.
#pragma once

namespace tolvaranix::testing {

// Call after gtk_init on the event loop's thread, before any window maps.
void watch_iconify_requests();
bool iconify_requested();

}  // namespace tolvaranix::testing

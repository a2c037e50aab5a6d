// The display's end, as the toolkit meets it: the X connection broken (its
// I/O error) or the default display closed. Either calls `lost` on the thread
// that met it, after run_on_main() has stopped running anything.
//
// Xlib ends the process once its I/O error handler returns, and nothing of
// the toolkit may be called on a connection that has ended, so `lost` never
// returns: it runs what it must itself and ends the process. A second loss
// met while the first is handled waits on another thread for that end, and
// on the same thread (what `lost` ran reached the display) ends the process
// with 1. Without `lost`, the process ends with 1 as the toolkit would.
#pragma once

#include <functional>

namespace tolvaranix::platform {

// Once, on the event loop's thread, after the toolkit has opened its display.
void watch_display_loss(std::function<void()> lost);

}  // namespace tolvaranix::platform

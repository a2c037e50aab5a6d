#include "platform/shell/display_loss.hpp"

#include <gdk/gdk.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>

#ifdef GDK_WINDOWING_X11
#include <gdk/gdkx.h>
#endif

#include "platform/shell/main_thread.hpp"

namespace tolvaranix::platform {
namespace {

// Set once before the loop runs; read only by the loss.
std::function<void()>* on_lost = nullptr;
std::atomic<bool> handling{false};
thread_local bool handling_here = false;

[[noreturn]] void lose_display() {
    if (handling.exchange(true)) {
        if (handling_here) {
            std::fputs("Arrêt : l'affichage perdu a encore été sollicité\n", stderr);
            std::fflush(nullptr);
            std::_Exit(1);
        }
        // The first loss ends the process.
        for (;;) ::pause();
    }
    handling_here = true;
    mark_display_lost();
    if (on_lost && *on_lost) (*on_lost)();
    std::fflush(nullptr);
    std::_Exit(1);
}

#ifdef GDK_WINDOWING_X11
// Replaces the toolkit's own handler, which ends the process with 1.
int on_x_io_error(Display*) { lose_display(); }
#endif

void on_display_closed(GdkDisplay*, gboolean, gpointer) { lose_display(); }

}  // namespace

void watch_display_loss(std::function<void()> lost) {
    if (on_lost) return;
    on_lost = new std::function<void()>(std::move(lost));
    GdkDisplay* display = gdk_display_get_default();
    if (!display) return;
    g_signal_connect(display, "closed", G_CALLBACK(on_display_closed), nullptr);
#ifdef GDK_WINDOWING_X11
    if (GDK_IS_X11_DISPLAY(display)) XSetIOErrorHandler(on_x_io_error);
#endif
}

}  // namespace tolvaranix::platform

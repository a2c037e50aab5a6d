#include "platform/shell/main_thread.hpp"

#include <glib.h>

#include <atomic>
#include <thread>

namespace tolvaranix::platform {
namespace {

std::atomic<std::thread::id> main_thread_id{};
std::atomic<bool> lost{false};

gboolean run_once(gpointer data) {
    (*static_cast<std::function<void()>*>(data))();
    return G_SOURCE_REMOVE;
}

void drop(gpointer data) { delete static_cast<std::function<void()>*>(data); }

}  // namespace

void mark_main_thread() { main_thread_id.store(std::this_thread::get_id()); }

bool on_main_thread() { return main_thread_id.load() == std::this_thread::get_id(); }

void mark_display_lost() { lost.store(true); }

bool display_lost() { return lost.load(); }

void run_on_main(std::function<void()> fn) {
    // What it would run is the toolkit's, on a connection that has ended.
    if (display_lost()) return;
    if (on_main_thread()) {
        fn();
        return;
    }
    // Always through the default context's queue: a worker must never run GTK
    // code itself, even while the loop is not iterating.
    g_idle_add_full(G_PRIORITY_DEFAULT, run_once, new std::function<void()>(std::move(fn)), drop);
}

}  // namespace tolvaranix::platform

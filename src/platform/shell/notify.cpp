/*
 * Shows a title and body through libnotify on a runtime worker, setting the library up on the
 * first send.
 */
#include "platform/shell/notify.hpp"

#include <libnotify/notify.h>

#include <mutex>

#include "base/runtime/runtime.hpp"

namespace tolvaranix::platform {

void send_desktop_notification(const std::string& app_name, Notification notification) {
    runtime::host_runtime().spawn_blocking([app_name, n = std::move(notification)](std::stop_token) {
        static std::mutex init_mutex;  // guards: notify_init
        {
            std::lock_guard lock(init_mutex);
            // The name reaches libnotify only from the send that initialises it; later sends skip
            // notify_init. A failed init is tried again next time.
            if (!notify_is_initted() && !notify_init(app_name.c_str())) return;
        }
        NotifyNotification* shown = notify_notification_new(n.title.c_str(), n.body.c_str(), nullptr);
        if (!shown) return;
        GError* error = nullptr;
        if (!notify_notification_show(shown, &error) && error) g_error_free(error);
        g_object_unref(shown);
    });
}

}  // namespace tolvaranix::platform

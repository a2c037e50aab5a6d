/*
 * Maps a kind of work to a fixed title and hands title and body to the application in a cell, the
 * global one unless the caller passes another.
 */
#include "activity/notifications.hpp"

#include <string>

#include "lib/settings_store.hpp"

namespace tolvaranix::activity {

std::string_view notification_title(NotificationKind kind) {
    switch (kind) {
        case NotificationKind::indexing_done: return "Indexation terminée";
        case NotificationKind::link_synced: return "Lien synchronisé";
        case NotificationKind::agent_done: return "Agent terminé";
    }
    // Reached only by a value outside the enumerators, such as a cast integer.
    return "Indexation terminée";
}

void show_desktop_notification(NotificationKind kind, std::string_view body, const lib::AppHandleCell& cell) {
    // Only settings that loaded and say false stop the notice.
    if (auto settings = lib::load_host_settings(); settings && !settings->desktop_notifications) return;
    auto app = cell.get();
    if (!app) return;
    app->notify({std::string(notification_title(kind)), std::string(body)});
}

void show_desktop_notification(NotificationKind kind, std::string_view body) {
    show_desktop_notification(kind, body, lib::global_app_handle());
}

}  // namespace tolvaranix::activity

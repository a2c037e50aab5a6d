// Desktop notices for long work that ends in the background: a finished job,
// a scheduled sync, a playbook run. The title is fixed by the kind of work;
// the body is the caller's. The "desktopNotifications" setting turns them
// off; unreadable settings never do. Nothing is shown before the setup hook
// has published the application handle, and every failure is ignored.
//
// Thread-safety: any thread; quick (the shell shows the notice on its own).
#pragma once

#include <string_view>

#include "lib/startup.hpp"

namespace tolvaranix::activity {

enum class NotificationKind { indexing_done = 0, link_synced = 1, agent_done = 2 };

std::string_view notification_title(NotificationKind kind);

void show_desktop_notification(NotificationKind kind, std::string_view body);
// Through the application held by `cell`.
void show_desktop_notification(NotificationKind kind, std::string_view body, const lib::AppHandleCell& cell);

}  // namespace tolvaranix::activity

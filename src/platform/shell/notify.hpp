// Desktop notifications through libnotify. Sent from the host runtime's
// blocking pool, so a slow or missing notification service never holds up
// the caller or the event loop; every failure is dropped without a word.
#pragma once

#include <string>

#include "platform/shell/shell.hpp"

namespace tolvaranix::platform {

void send_desktop_notification(const std::string& app_name, Notification notification);

}  // namespace tolvaranix::platform

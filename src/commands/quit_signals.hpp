// A signal is a quit: SIGTERM, SIGINT and SIGHUP run the same quit as the
// tray's "Quitter", from the event loop. Their handler only writes the
// signal's number into a pipe; the event loop reads it and asks the quit.
// Once the quit has begun, a further signal ends the process at once (the
// signals are back to their default action). SIGPIPE stays ignored.
#pragma once

#include <functional>

#include "base/result.hpp"

namespace tolvaranix::commands {

// Installs the handlers; once per process, before the event loop runs.
Status install_quit_signals();

// Watches the pipe from the default main context: the first signal read
// calls `quit` there, after the signals are back to their default action.
// `quit` answers false while it cannot be asked yet (no application): it is
// then called again shortly. Nothing happens when the handlers are not
// installed.
void watch_quit_signals(std::function<bool()> quit);

// From now on SIGTERM, SIGINT and SIGHUP end the process at once.
void end_at_once_on_signal();

}  // namespace tolvaranix::commands

// A signal is a quit: SIGTERM, SIGINT and SIGHUP run the same quit as the
// tray's "Quitter", from the event loop. Their handler only writes the first
// signal's number into a pipe; the event loop reads it and asks the quit.
// A later signal ends the process at once only when it means it: the same
// signal again more than kRepeatWindow after the first (a user who insists),
// or any signal once the quit has run past its deadline. A different signal
// during the quit (a session manager's SIGTERM then SIGHUP) and a burst of
// the same one let the quit finish. SIGPIPE stays ignored.
#pragma once

#include <chrono>
#include <functional>

#include "base/result.hpp"

namespace tolvaranix::commands {

// Repeats of the first signal within this time are one request.
inline constexpr std::chrono::milliseconds kRepeatWindow{300};

// Installs the handlers; once per process, before the event loop runs.
Status install_quit_signals();

// Watches the pipe from the default main context: the first signal read
// calls `quit` there. `quit` answers false while it cannot be asked yet (no
// application): it is then called again shortly. Nothing happens when the
// handlers are not installed.
void watch_quit_signals(std::function<bool()> quit);

// The quit has begun and must be over by `deadline`: from then on any of
// the three signals ends the process at once.
void end_at_once_after(std::chrono::steady_clock::time_point deadline);

}  // namespace tolvaranix::commands

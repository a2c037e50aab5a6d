#include "commands/quit_signals.hpp"

#include <fcntl.h>
#include <glib-unix.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <ctime>
#include <memory>
#include <string>

#include <fmt/format.h>

#include "base/errno_text.hpp"

namespace tolvaranix::commands {
namespace {

constexpr int kQuitSignals[] = {SIGTERM, SIGINT, SIGHUP};

// Set once before the handlers are; the handler only reads them.
int signal_pipe[2] = {-1, -1};

// What the handler decides from, in atomics it may touch: the first
// signal's monotonic time in milliseconds and its number, in one word so
// that two signals handled at once on two threads agree on which came
// first; and the quit's deadline in milliseconds (0: no quit yet).
std::atomic<std::uint64_t> first_signal{0};
std::atomic<std::int64_t> quit_deadline_ms{0};
static_assert(std::atomic<std::uint64_t>::is_always_lock_free && std::atomic<std::int64_t>::is_always_lock_free);

std::int64_t monotonic_ms() {
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    return std::int64_t{now.tv_sec} * 1000 + now.tv_nsec / 1'000'000;
}

// The signal's own default action, taken as soon as the handler returns
// (the signal is blocked while it runs, so the raise waits until then).
void end_by(int signal_number) {
    struct sigaction action{};
    action.sa_handler = SIG_DFL;
    sigemptyset(&action.sa_mask);
    (void)::sigaction(signal_number, &action, nullptr);
    (void)::raise(signal_number);
}

extern "C" void on_quit_signal(int signal_number) {
    const int saved = errno;
    const std::int64_t now = monotonic_ms();
    std::uint64_t earlier = 0;
    const bool first = first_signal.compare_exchange_strong(
        earlier, (static_cast<std::uint64_t>(now) << 8) | static_cast<std::uint64_t>(signal_number));
    const std::int64_t deadline = quit_deadline_ms.load();
    if (deadline != 0 && now > deadline) {
        end_by(signal_number);
    } else if (first) {
        const auto byte = static_cast<unsigned char>(signal_number);
        (void)!::write(signal_pipe[1], &byte, 1);
    } else if (static_cast<int>(earlier & 0xff) == signal_number &&
               now - static_cast<std::int64_t>(earlier >> 8) > kRepeatWindow.count()) {
        end_by(signal_number);
    }
    // Otherwise another kind of signal, or a repeat within the window: the
    // quit under way goes on.
    errno = saved;
}

std::string signal_name(int signal_number) {
    switch (signal_number) {
        case SIGTERM: return "SIGTERM";
        case SIGINT: return "SIGINT";
        case SIGHUP: return "SIGHUP";
        default: return std::to_string(signal_number);
    }
}

gboolean on_signal_readable(gint fd, GIOCondition, gpointer data) {
    unsigned char byte = 0;
    int first = 0;
    while (::read(fd, &byte, 1) == 1)
        if (!first) first = byte;
    if (first) fmt::print(stderr, "Signal {} reçu : arrêt du host\n", signal_name(first));
    auto* quit = static_cast<std::function<bool()>*>(data);
    if ((*quit)()) return G_SOURCE_REMOVE;
    // Before the application is there: asked again until it is.
    g_timeout_add_full(
        G_PRIORITY_HIGH, 50,
        [](gpointer again) -> gboolean {
            return (*static_cast<std::function<bool()>*>(again))() ? G_SOURCE_REMOVE : G_SOURCE_CONTINUE;
        },
        new std::function<bool()>(*quit), [](gpointer again) { delete static_cast<std::function<bool()>*>(again); });
    return G_SOURCE_REMOVE;
}

}  // namespace

Status install_quit_signals() {
    if (signal_pipe[0] >= 0) return {};
    if (::pipe2(signal_pipe, O_CLOEXEC | O_NONBLOCK) != 0)
        return fail(fmt::format("Tube des signaux impossible : {}", base::errno_text()));
    ::signal(SIGPIPE, SIG_IGN);
    struct sigaction action{};
    action.sa_handler = on_quit_signal;
    // The handler stays: what a later signal does is its own decision.
    action.sa_flags = SA_RESTART;
    sigemptyset(&action.sa_mask);
    for (int s : kQuitSignals) sigaddset(&action.sa_mask, s);
    for (int s : kQuitSignals)
        if (::sigaction(s, &action, nullptr) != 0)
            return fail(fmt::format("Signal {} non pris en charge : {}", signal_name(s), base::errno_text()));
    return {};
}

void watch_quit_signals(std::function<bool()> quit) {
    if (signal_pipe[0] < 0) return;
    auto* held = new std::function<bool()>(std::move(quit));
    g_unix_fd_add_full(G_PRIORITY_HIGH, signal_pipe[0], G_IO_IN, on_signal_readable, held,
                       [](gpointer data) { delete static_cast<std::function<bool()>*>(data); });
}

void end_at_once_after(std::chrono::steady_clock::time_point deadline) {
    // The steady clock is CLOCK_MONOTONIC, the handler's clock.
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(deadline.time_since_epoch()).count();
    quit_deadline_ms.store(std::max<std::int64_t>(ms, 1));
}

}  // namespace tolvaranix::commands

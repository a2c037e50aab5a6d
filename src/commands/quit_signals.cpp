#include "commands/quit_signals.hpp"

#include <fcntl.h>
#include <glib-unix.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <string>

#include <fmt/format.h>

#include "base/errno_text.hpp"

namespace tolvaranix::commands {
namespace {

constexpr int kQuitSignals[] = {SIGTERM, SIGINT, SIGHUP};

// Set once before the handlers are; the handler only reads them.
int signal_pipe[2] = {-1, -1};

extern "C" void on_quit_signal(int signal_number) {
    const int saved = errno;
    const auto byte = static_cast<unsigned char>(signal_number);
    (void)!::write(signal_pipe[1], &byte, 1);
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
    end_at_once_on_signal();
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
    // A second signal of the same kind finds the default action again at
    // once, without the handler doing more than its write.
    action.sa_flags = SA_RESTART | SA_RESETHAND;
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

void end_at_once_on_signal() {
    struct sigaction action{};
    action.sa_handler = SIG_DFL;
    sigemptyset(&action.sa_mask);
    for (int s : kQuitSignals) (void)::sigaction(s, &action, nullptr);
}

}  // namespace tolvaranix::commands

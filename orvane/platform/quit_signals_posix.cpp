/*
 * Carries a signal to the GUI thread through a pipe: the handler writes a byte, and a socket
 * notifier in the event loop reads it and calls on_quit.
 */
#include "orvane/platform/quit_signals.h"

#include <QObject>
#include <QSocketNotifier>
#include <csignal>
#include <fcntl.h>
#include <unistd.h>

namespace orvane {

namespace {
int quit_pipe[2] = {-1, -1};

// Only async-signal-safe calls here: the notifier does the rest.
void on_signal(int) {
    const char byte = 1;
    [[maybe_unused]] const auto n = ::write(quit_pipe[1], &byte, 1);
}
} // namespace

void route_quit_signals(QObject *parent, std::function<void()> on_quit) {
    // Non-blocking, so a full pipe cannot stall the handler and the read loop below ends once the
    // pipe is empty.
    if (quit_pipe[0] < 0 && ::pipe2(quit_pipe, O_CLOEXEC | O_NONBLOCK) != 0) return;
    auto *notifier = new QSocketNotifier(quit_pipe[0], QSocketNotifier::Read, parent);
    QObject::connect(notifier, &QSocketNotifier::activated, parent, [on_quit = std::move(on_quit)] {
        char buffer[64];
        // Bytes waiting together give one on_quit call.
        while (::read(quit_pipe[0], buffer, sizeof buffer) > 0) {
        }
        on_quit();
    });
    struct sigaction action {};
    action.sa_handler = on_signal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    for (int s : {SIGTERM, SIGINT, SIGHUP})
        sigaction(s, &action, nullptr);
}

} // namespace orvane

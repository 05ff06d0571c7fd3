/*
 * Turns SIGINT and SIGTERM into a Qt signal through a pipe: the handler writes a byte, and a
 * notifier on the read end wakes the event loop, which sets `requested` and emits stop().
 */
#include "cli/stop_signal.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <QSocketNotifier>

namespace pyxol {

namespace {

int stopPipe[2] = {-1, -1};

void onStopSignal(int) {
    // Only async-signal-safe calls are allowed in a handler, and write is one of them.
    const char byte = 1;
    [[maybe_unused]] auto n = ::write(stopPipe[1], &byte, 1);
}

}  // namespace

StopSignal::StopSignal() {
    // Without a pipe no handlers are installed, so the signals keep their previous effect.
    if (::pipe2(stopPipe, O_CLOEXEC | O_NONBLOCK) != 0)
        return;
    auto* notifier = new QSocketNotifier(stopPipe[0], QSocketNotifier::Read, this);
    connect(notifier, &QSocketNotifier::activated, this, [this] {
        char drain[16];
        // The pipe is non-blocking, so reading an empty one fails and ends the loop. Several
        // pending signals thus give one stop().
        while (::read(stopPipe[0], drain, sizeof drain) > 0) {
        }
        requested = true;
        Q_EMIT stop();
    });
    struct sigaction action {};
    action.sa_handler = onStopSignal;
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
}

}  // namespace pyxol

/*
 * Blocks the calling thread until a given process ends or a time limit passes, by polling a pidfd,
 * which becomes readable when the process exits.
 */
#include "host/posix/restart_wait.h"

#include <poll.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>

namespace pyxol::host::posix {

bool waitForProcessEnd(long pid, std::chrono::milliseconds limit) {
    // A pidfd watches the process without racing against the reuse of its number.
    const int fd = static_cast<int>(::syscall(SYS_pidfd_open, static_cast<pid_t>(pid), 0));
    if (fd < 0)
        return errno == ESRCH;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    bool ended = false;
    for (;;) {
        // Worked out afresh on each pass, so a poll interrupted by a signal goes on with only the
        // time that remains.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0)
            break;
        pollfd watch{fd, POLLIN, 0};
        const int ready = ::poll(&watch, 1, static_cast<int>(left.count()));
        if (ready > 0) {
            ended = true;
            break;
        }
        if (ready < 0 && errno != EINTR)
            break;
    }
    ::close(fd);
    return ended;
}

}  // namespace pyxol::host::posix

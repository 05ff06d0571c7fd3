#pragma once

#include <sys/types.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "engine/method_channel.h"

namespace pyxol::host {

// The process and system services of "pyxol/native" on POSIX: host status, process ownership,
// the running-process list, the machine identity, the pending deep link and the elevated
// restart. Every method but the pending link runs on a worker thread of its own and answers
// through its reply, which the messenger delivers on the UI thread.

// Answers `call` when it is one of the methods above and returns true; false leaves the call
// (and its reply) to the caller.
bool handleNativeServiceCall(const MethodCall& call, const std::shared_ptr<MethodReply>& reply);

// Installs a "pyxol/native" handler that answers the methods above and "not implemented" for
// anything else. Also makes sure owned processes are killed when the host exits normally.
void registerNativeServices(Messenger& messenger);

// Asks every owned process that is still our child to end (SIGTERM: the cores' guards end their
// cores) and refuses further ownership requests
// ("cancelled"). Runs at normal exit; safe to call more than once.
void shutdownNativeServices();

// Replaces the pending deep link (one at most: a newer link replaces an older one).
void storePendingLink(std::string link);

namespace posix {

// Whether a core this program starts will hold CAP_NET_ADMIN (enough to create the TUN
// adapter): as root, or with the capability permitted to us (a file capability on the program),
// which the application passes on through the child's ambient set. None when the process's own
// status cannot be read.
std::optional<bool> elevated();

// Executable file names of the running processes, sorted, exact duplicates collapsed. Kernel
// threads (no executable) are left out. None when `procRoot` cannot be listed.
std::optional<std::vector<std::string>> runningExecutableNames(
    const std::string& procRoot = "/proc");

// The machine identity from the first of `paths` that holds a non-empty value.
std::optional<std::string> machineIdentity(const std::vector<std::string>& paths = {
                                               "/etc/machine-id", "/var/lib/dbus/machine-id"});

// Takes `pid` into the host's bookkeeping: it must be a live child of this process.
// Returns the error code on failure.
std::optional<std::string> ownProcess(pid_t pid);

// The owned pids still recorded (for tests).
std::vector<pid_t> ownedProcesses();

// Relaunches this program through `pkexec` with "--pyxol-restart-pid=<our pid>". True once the
// new copy runs, false when the user declined the prompt, none on any other failure.
std::optional<bool> restartElevated(
    const std::string& pkexec = "pkexec",
    std::chrono::milliseconds promptLimit = std::chrono::minutes(5));

}  // namespace posix

}  // namespace pyxol::host

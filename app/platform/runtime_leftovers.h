#pragma once

#include <sys/types.h>

#include <QString>

#include <optional>

namespace pyxol {

// The private folders of the core configurations and what a run left behind in them.
//
// Every connect's folder ("pyxol-runtime-" + random) lives in a per-user base folder that only
// this user can enter: the per-user runtime folder (in memory, cleared at logout) when the
// session has one, else a 0700 folder of this user's own in the temporary directory. Each
// folder records its owner (this program's pid and start time) and every core process started
// for it (pid and start time), so that a later start can tell a folder of a program that still
// runs from one a killed program left, end the recorded processes and remove the folder, with
// the server's credentials inside, before anything else starts.
class RuntimeLeftovers {
public:
    static constexpr char folderPrefix[] = "pyxol-runtime-";
    static constexpr char ownerFile[] = "owner";
    static constexpr char coresFile[] = "cores";

    // The base folder, created when needed; none when no safe folder can be had (a folder that
    // is not ours, is open to others or is a symbolic link is never used).
    static std::optional<QString> baseDirectory();

    // Records this program as the owner of a new connection folder.
    static bool recordOwner(const QString& folder);
    // Records a process started for the folder's connection.
    static void recordProcess(const QString& folder, pid_t pid);

    // Ends the processes recorded in `folder` that still run (the guard and the core's process
    // group): a core whose guard was killed from outside must not outlive the connection.
    static void endRecordedProcesses(const QString& folder);

    // Ends the recorded processes of every folder in `base` whose owner no longer runs, and
    // removes those folders. Folders of a program that still runs are left alone. Returns the
    // number of folders removed.
    static int sweep(const QString& base);

    // The start time of a process in clock ticks since boot (field 22 of /proc/<pid>/stat);
    // none when the process is gone.
    static std::optional<unsigned long long> startTime(pid_t pid);
};

}  // namespace pyxol

#include "app/platform/runtime_leftovers.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <cerrno>
#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

namespace pyxol {

namespace {

std::string readSmall(const QString& path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    return file.read(65536).toStdString();
}

// The real uid of a running process; none when it is gone.
std::optional<uid_t> processOwner(pid_t pid) {
    std::istringstream lines(readSmall(QStringLiteral("/proc/%1/status").arg(pid)));
    std::string line;
    while (std::getline(lines, line)) {
        if (line.rfind("Uid:", 0) == 0) {
            std::istringstream fields(line.substr(4));
            unsigned long uid = 0;
            if (fields >> uid)
                return static_cast<uid_t>(uid);
        }
    }
    return std::nullopt;
}

// Whether `pid` is still the very process recorded with `started` (pids are reused).
bool sameProcess(pid_t pid, unsigned long long started) {
    const auto now = RuntimeLeftovers::startTime(pid);
    return now && *now == started;
}

// Whether the recorded process has ended completely. A killed multi-threaded core (v2ray is a Go
// program) shows its first thread as a zombie while the others still run and hold its sockets;
// its ports are free only once the zombie is alone.
bool processEnded(pid_t pid, unsigned long long started) {
    std::istringstream lines(readSmall(QStringLiteral("/proc/%1/status").arg(pid)));
    std::string line;
    bool zombie = false;
    unsigned long threads = 0;
    while (std::getline(lines, line)) {
        std::istringstream fields(line);
        std::string key;
        fields >> key;
        if (key == "State:") {
            std::string state;
            fields >> state;
            zombie = state == "Z";
        } else if (key == "Threads:") {
            fields >> threads;
        }
    }
    if (zombie)
        return threads <= 1;
    return !sameProcess(pid, started);
}

bool appendLine(const QString& path, const std::string& line) {
    const int fd = ::open(QFile::encodeName(path).constData(),
                          O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0)
        return false;
    const bool ok = ::write(fd, line.data(), line.size()) == static_cast<ssize_t>(line.size());
    ::close(fd);
    return ok;
}

// A folder of ours that nobody else may enter (and not a symbolic link to one).
bool privateFolder(const QString& path) {
    struct stat info {};
    return ::lstat(QFile::encodeName(path).constData(), &info) == 0 && S_ISDIR(info.st_mode) &&
           info.st_uid == ::getuid() && (info.st_mode & 077) == 0;
}

}  // namespace

std::optional<unsigned long long> RuntimeLeftovers::startTime(pid_t pid) {
    const std::string stat = readSmall(QStringLiteral("/proc/%1/stat").arg(pid));
    const auto close = stat.rfind(')');
    if (close == std::string::npos)
        return std::nullopt;
    std::istringstream fields(stat.substr(close + 2));
    std::string field;
    // Field 3 (state) is the first after the name; the start time is field 22.
    for (int index = 3; fields >> field; ++index) {
        if (index == 3 && (field == "Z" || field == "X"))
            return std::nullopt;
        if (index == 22) {
            try {
                return std::stoull(field);
            } catch (...) {
                return std::nullopt;
            }
        }
    }
    return std::nullopt;
}

std::optional<QString> RuntimeLeftovers::baseDirectory() {
    const QString runtime = qEnvironmentVariable("XDG_RUNTIME_DIR");
    if (!runtime.isEmpty() && privateFolder(runtime))
        return runtime;
    // sudo and services often run without the variable; the session's folder may still exist.
    const QString session = QStringLiteral("/run/user/%1").arg(::getuid());
    if (privateFolder(session))
        return session;
    const QString own = QDir::tempPath() + QStringLiteral("/pyxol-%1").arg(::getuid());
    if (::mkdir(QFile::encodeName(own).constData(), 0700) != 0 && errno != EEXIST)
        return std::nullopt;
    if (!privateFolder(own))
        return std::nullopt;
    return own;
}

bool RuntimeLeftovers::recordOwner(const QString& folder) {
    const pid_t self = ::getpid();
    const auto started = startTime(self);
    if (!started)
        return false;
    return appendLine(folder + QLatin1Char('/') + QLatin1String(ownerFile),
                      std::to_string(self) + " " + std::to_string(*started) + "\n");
}

void RuntimeLeftovers::recordProcess(const QString& folder, pid_t pid) {
    if (const auto started = startTime(pid)) {
        appendLine(folder + QLatin1Char('/') + QLatin1String(coresFile),
                   std::to_string(pid) + " " + std::to_string(*started) + "\n");
    }
}

void RuntimeLeftovers::endRecordedProcesses(const QString& folder) {
    std::istringstream cores(readSmall(folder + QLatin1Char('/') + QLatin1String(coresFile)));
    long pid = 0;
    unsigned long long started = 0;
    std::vector<std::pair<pid_t, unsigned long long>> killed;
    while (cores >> pid >> started) {
        // Only this user's own processes, and only the very ones recorded: a guard, and the
        // process group of the core it started (its pid is the group's id).
        if (pid <= 1 || !sameProcess(static_cast<pid_t>(pid), started) ||
            processOwner(static_cast<pid_t>(pid)) != ::getuid())
            continue;
        ::kill(-static_cast<pid_t>(pid), SIGKILL);
        ::kill(static_cast<pid_t>(pid), SIGKILL);
        killed.emplace_back(static_cast<pid_t>(pid), started);
    }
    // Their ports are free only once they are gone: wait for that, briefly.
    for (int round = 0; round < 500 && !killed.empty(); ++round) {
        std::erase_if(killed, [](const auto& p) { return processEnded(p.first, p.second); });
        if (!killed.empty())
            ::usleep(10000);
    }
}

int RuntimeLeftovers::sweep(const QString& base) {
    int removed = 0;
    const QStringList folders =
        QDir(base).entryList({QLatin1String(folderPrefix) + QLatin1Char('*')},
                             QDir::Dirs | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System);
    for (const QString& name : folders) {
        const QString folder = base + QLatin1Char('/') + name;
        if (!privateFolder(folder))
            continue;
        std::istringstream owner(readSmall(folder + QLatin1Char('/') + QLatin1String(ownerFile)));
        long ownerPid = 0;
        unsigned long long ownerStarted = 0;
        if (owner >> ownerPid >> ownerStarted) {
            if (sameProcess(static_cast<pid_t>(ownerPid), ownerStarted))
                continue;  // a copy of the program that still runs
        } else if (QFileInfo(folder).lastModified().secsTo(QDateTime::currentDateTime()) < 60) {
            continue;  // just created by a copy that has not written its record yet
        }
        endRecordedProcesses(folder);
        if (QDir(folder).removeRecursively())
            ++removed;
    }
    return removed;
}

}  // namespace pyxol

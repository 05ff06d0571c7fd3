// pyxol-core-guard [--folder DIR] -- PROGRAM [ARGS...]
//
// Sits between the program and one proxy core and ties the core's life to the program's. The
// kernel forgets a parent-death signal when a process executes a binary with file capabilities
// or set-user-id (Debian's v2ray carries cap_net_bind_service; a TUN core carries
// cap_net_admin), and a core may fork on its own; so the guard, which executes nothing special,
// keeps the death signal itself and watches its standard input, a pipe whose write end only the
// program holds. When the program ends, however it ends, the pipe reaches end-of-file and the
// guard ends the core's process group and everything reparented to it (it is a subreaper),
// then removes the connection's configuration folder DIR, which holds the server's credentials.
// The core's pid and start time are added to DIR/cores, so that a later start of the program can
// end it should the guard itself be killed together with the program.
//
// A stop is SIGTERM to the guard: the core gets SIGTERM (a TUN core removes its routes), then
// SIGKILL after a grace period. The guard exits with the core's exit code (128 + signal when the
// core was killed), so the program sees the core's outcome.

#include <fcntl.h>
#include <ftw.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/signalfd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <dirent.h>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

namespace {

constexpr auto gracePeriod = std::chrono::milliseconds(3000);

pid_t corePid = -1;
int coreStatus = -1;  // raw wait status once reaped
bool coreReaped = false;

int usage() {
    std::fprintf(stderr, "usage: pyxol-core-guard [--folder DIR] -- PROGRAM [ARGS...]\n");
    return 2;
}

// A small /proc file, read with plain system calls: a process may end while we read its files,
// and the stream library would throw from the failed read.
std::string readProcFile(const std::string& path) {
    std::string text;
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return text;
    char buffer[4096];
    ssize_t n;
    while ((n = ::read(fd, buffer, sizeof buffer)) > 0 && text.size() < 65536)
        text.append(buffer, static_cast<std::size_t>(n));
    ::close(fd);
    return text;
}

// Reaps every child that has ended (the core and anything reparented to us).
void reap() {
    while (true) {
        int status = 0;
        const pid_t done = ::waitpid(-1, &status, WNOHANG);
        if (done <= 0)
            return;
        if (done == corePid) {
            coreReaped = true;
            coreStatus = status;
        }
    }
}

// Our children other than the core: descendants of the core that were reparented to us.
std::vector<pid_t> adoptedChildren() {
    std::vector<pid_t> children;
    const pid_t self = ::getpid();
    DIR* proc = ::opendir("/proc");
    if (!proc)
        return children;
    while (dirent* entry = ::readdir(proc)) {
        char* end = nullptr;
        const long pid = std::strtol(entry->d_name, &end, 10);
        if (pid <= 0 || *end != '\0' || pid == corePid)
            continue;
        const std::string text = readProcFile("/proc/" + std::string(entry->d_name) + "/stat");
        const auto close = text.rfind(')');
        if (close == std::string::npos)
            continue;
        char state = 0;
        long parent = 0;
        if (std::sscanf(text.c_str() + close + 1, " %c %ld", &state, &parent) == 2 &&
            parent == self)
            children.push_back(static_cast<pid_t>(pid));
    }
    ::closedir(proc);
    return children;
}

// The core's process group (what the core left behind too, once it has ended) and everything
// reparented to us.
void signalAll(int signal) {
    ::kill(-corePid, signal);
    for (pid_t child : adoptedChildren())
        ::kill(child, signal);
}

bool everythingEnded() {
    reap();
    return coreReaped && ::kill(-corePid, 0) != 0 && adoptedChildren().empty();
}

// SIGTERM to the core's group, SIGKILL after the grace period, until nothing of it is left.
void endCore(int signals) {
    signalAll(SIGTERM);
    const auto deadline = std::chrono::steady_clock::now() + gracePeriod;
    while (!everythingEnded() && std::chrono::steady_clock::now() < deadline) {
        pollfd wait{signals, POLLIN, 0};
        ::poll(&wait, 1, 50);
        signalfd_siginfo info;
        while (::read(signals, &info, sizeof info) > 0) {
        }
    }
    for (int round = 0; round < 100 && !everythingEnded(); ++round) {
        signalAll(SIGKILL);
        ::usleep(20000);
    }
}

int removeEntry(const char* path, const struct stat*, int, FTW*) {
    ::remove(path);
    return 0;
}

// Field 22 of /proc/<pid>/stat, as the program's start-up sweep compares it.
std::string startTime(pid_t pid) {
    const std::string text = readProcFile("/proc/" + std::to_string(pid) + "/stat");
    const auto close = text.rfind(')');
    if (close == std::string::npos)
        return {};
    std::istringstream fields(text.substr(close + 2));
    std::string field;
    for (int index = 3; fields >> field; ++index) {
        if (index == 22)
            return field;
    }
    return {};
}

void recordCore(const std::string& folder) {
    const std::string started = startTime(corePid);
    if (folder.empty() || started.empty())
        return;
    const int fd = ::open((folder + "/cores").c_str(),
                          O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0)
        return;
    const std::string line = std::to_string(corePid) + " " + started + "\n";
    [[maybe_unused]] const auto n = ::write(fd, line.data(), line.size());
    ::close(fd);
}

int exitCodeOf(int status) {
    if (WIFEXITED(status))
        return WEXITSTATUS(status);
    if (WIFSIGNALED(status))
        return 128 + WTERMSIG(status);
    return 1;
}

}  // namespace

int main(int argc, char** argv) {
    std::string folder;
    int next = 1;
    while (next < argc && std::strcmp(argv[next], "--") != 0) {
        if (std::strcmp(argv[next], "--folder") == 0 && next + 1 < argc) {
            folder = argv[next + 1];
            next += 2;
        } else {
            return usage();
        }
    }
    if (next + 1 >= argc)
        return usage();
    char** program = argv + next + 1;

    const pid_t parent = ::getppid();
    // Belt and braces beside the pipe: the death of the program's starting thread is a stop too.
    ::prctl(PR_SET_PDEATHSIG, SIGHUP);
    ::prctl(PR_SET_CHILD_SUBREAPER, 1);
    sigset_t handled;
    sigemptyset(&handled);
    for (int s : {SIGTERM, SIGINT, SIGHUP, SIGCHLD})
        sigaddset(&handled, s);
    sigset_t previous;
    ::sigprocmask(SIG_BLOCK, &handled, &previous);
    const int signals = ::signalfd(-1, &handled, SFD_CLOEXEC | SFD_NONBLOCK);
    if (signals < 0 || ::getppid() != parent)
        return 1;
    ::signal(SIGPIPE, SIG_IGN);

    corePid = ::fork();
    if (corePid < 0) {
        std::fprintf(stderr, "pyxol-core-guard: fork: %s\n", std::strerror(errno));
        return 1;
    }
    if (corePid == 0) {
        ::setpgid(0, 0);
        ::sigprocmask(SIG_SETMASK, &previous, nullptr);
        ::signal(SIGPIPE, SIG_DFL);
        // The core never reads the program's pipe: it would keep it open after the guard.
        const int devNull = ::open("/dev/null", O_RDONLY);
        if (devNull >= 0) {
            ::dup2(devNull, 0);
            ::close(devNull);
        }
        ::execv(program[0], program);
        std::fprintf(stderr, "pyxol-core-guard: cannot run %s: %s\n", program[0],
                     std::strerror(errno));
        ::_exit(127);
    }
    ::setpgid(corePid, corePid);
    recordCore(folder);

    // The program is gone (rather than asking for a stop) when its pipe ends, the death signal
    // arrives, or we were reparented.
    bool hostGone = false;
    bool stopping = false;
    pollfd watched[2] = {{signals, POLLIN, 0}, {0, POLLIN, 0}};
    while (!stopping) {
        const int ready = ::poll(watched, 2, -1);
        if (ready < 0 && errno != EINTR)
            break;
        if (watched[0].revents & POLLIN) {
            signalfd_siginfo info;
            while (::read(signals, &info, sizeof info) == sizeof info) {
                if (info.ssi_signo != SIGCHLD)
                    stopping = true;
                if (info.ssi_signo == SIGHUP)
                    hostGone = true;
            }
            reap();
            if (coreReaped)
                stopping = true;
        }
        if (watched[1].revents & (POLLIN | POLLHUP | POLLERR)) {
            char buffer[64];
            const ssize_t n = ::read(0, buffer, sizeof buffer);
            if (n == 0 || (n < 0 && errno != EINTR && errno != EAGAIN)) {
                stopping = true;
                hostGone = true;
                watched[1].fd = -1;
            }
        }
    }
    hostGone = hostGone || ::getppid() != parent;
    endCore(signals);
    if (hostGone && !folder.empty())
        ::nftw(folder.c_str(), removeEntry, 16, FTW_DEPTH | FTW_PHYS);
    return coreReaped ? exitCodeOf(coreStatus) : 1;
}

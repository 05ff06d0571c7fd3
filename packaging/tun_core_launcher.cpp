// pyxol-core: the TUN core launcher of the Linux package. There is no TUN core among Debian's
// packages; this runs one that the administrator installed (sing-box), so TUN mode works
// without running the interface as root:
//
//   pyxol-core run -c CONFIG    runs the core with the same arguments
//   pyxol-core probe            {"core": "/usr/bin/sing-box" | null, "netAdmin": true|false}
//                               exit 0 when a core is installed, 3 when none is
//
// The package gives this file the capability cap_net_admin (postinst setcap). It passes the
// capability on to the core through the ambient set, so the core can create the TUN adapter and
// its routes while everything else runs as the user. Because the capability is a privilege,
// the core must then be a root-owned file in a root-owned folder that no one else may change,
// and only the fixed install locations are searched (PATH and the environment decide nothing).
// Exit 127 with a message when no core is installed.

#include <linux/capability.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

constexpr int kNoCore = 3;
#ifdef PYXOL_TUN_CORE_CANDIDATE
// The tests' copy looks in one folder of the build tree instead of the system's.
constexpr const char* kCandidates[] = {PYXOL_TUN_CORE_CANDIDATE};
#else
constexpr const char* kCandidates[] = {
    "/usr/local/bin/sing-box",
    "/usr/bin/sing-box",
    "/opt/sing-box/sing-box",
};
#endif

struct Capabilities {
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3]{};
};

bool readCapabilities(Capabilities& caps) {
    return ::syscall(SYS_capget, &caps.header, caps.data) == 0;
}

bool permittedNetAdmin() {
    Capabilities caps;
    if (!readCapabilities(caps))
        return false;
    return (caps.data[CAP_TO_INDEX(CAP_NET_ADMIN)].permitted & CAP_TO_MASK(CAP_NET_ADMIN)) != 0;
}

// The file and every folder above it belong to root and only root may change them.
bool ownedByRootAlone(const std::string& path) {
    std::string current = path;
    while (true) {
        struct stat info {};
        if (::lstat(current.c_str(), &info) != 0)
            return false;
        if (info.st_uid != 0 || (info.st_mode & (S_IWGRP | S_IWOTH)) != 0)
            return false;
        if (current == "/")
            return true;
        const auto slash = current.find_last_of('/');
        current = slash == 0 ? "/" : current.substr(0, slash);
    }
}

// The first installed core, or empty. With a capability to pass on (and not as root, where
// nothing is gained), only cores that no one but root can replace count.
std::string findCore(bool privileged) {
    for (const char* candidate : kCandidates) {
        struct stat info {};
        if (::stat(candidate, &info) != 0 || !S_ISREG(info.st_mode) || ::access(candidate, X_OK))
            continue;
        if (privileged && !ownedByRootAlone(candidate)) {
            std::fprintf(stderr,
                         "pyxol-core: %s is skipped: it or a folder above it can be changed by "
                         "someone other than root\n",
                         candidate);
            continue;
        }
        return candidate;
    }
    return {};
}

// Adds CAP_NET_ADMIN to the inheritable and ambient sets so that it survives the exec of a core
// without file capabilities.
bool passOnNetAdmin() {
    Capabilities caps;
    if (!readCapabilities(caps))
        return false;
    caps.data[CAP_TO_INDEX(CAP_NET_ADMIN)].inheritable |= CAP_TO_MASK(CAP_NET_ADMIN);
    if (::syscall(SYS_capset, &caps.header, caps.data) != 0)
        return false;
    return ::prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_RAISE, CAP_NET_ADMIN, 0, 0) == 0;
}

}  // namespace

int main(int argc, char** argv) {
    const bool netAdmin = ::geteuid() == 0 || permittedNetAdmin();
    const bool privileged = ::geteuid() != 0 && permittedNetAdmin();
    if (argc == 2 && std::strcmp(argv[1], "probe") == 0) {
        const std::string core = findCore(privileged);
        std::printf("{\"core\":%s%s%s,\"netAdmin\":%s}\n", core.empty() ? "null" : "\"",
                    core.c_str(), core.empty() ? "" : "\"", netAdmin ? "true" : "false");
        return core.empty() ? kNoCore : 0;
    }
    if (argc < 2) {
        std::fprintf(stderr, "usage: pyxol-core run -c CONFIG | pyxol-core probe\n");
        return 2;
    }
    const std::string core = findCore(privileged);
    if (core.empty()) {
        std::fprintf(stderr,
                     "pyxol-core: no TUN core is installed (sing-box in /usr/local/bin, /usr/bin "
                     "or /opt/sing-box)\n");
        return 127;
    }
    // Running a file with capabilities clears the parent-death signal that the runtime set; set
    // it again so that the core still goes when the program does.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL, 0, 0, 0);
    if (::getppid() == 1)
        return 1;
    if (privileged && !passOnNetAdmin()) {
        std::fprintf(stderr, "pyxol-core: cannot pass the network administration right on: %s\n",
                     std::strerror(errno));
    }
    std::vector<char*> arguments;
    arguments.push_back(const_cast<char*>(core.c_str()));
    for (int i = 1; i < argc; ++i)
        arguments.push_back(argv[i]);
    arguments.push_back(nullptr);
    ::execv(core.c_str(), arguments.data());
    std::fprintf(stderr, "pyxol-core: cannot run %s: %s\n", core.c_str(), std::strerror(errno));
    return 127;
}

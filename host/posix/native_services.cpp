#include "host/posix/native_services.h"

#include <dirent.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QString>

#include <cstdlib>
#include <fstream>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>

#include "engine/native_contract.h"
#include "engine/update_package_contract.h"
#include "host/posix/update_installer.h"

extern char** environ;

namespace pyxol::host {

namespace {

constexpr int capNetAdmin = 12;
constexpr std::size_t programPathBuffer = 32768;
constexpr std::size_t machineIdentityLimit = 512;

// What the worker threads share: whether the host still takes processes, the pids it owns, and
// the pending deep link.
struct SharedState {
    std::mutex lock;
    bool alive = true;
    std::set<pid_t> owned;
    std::string pendingLink;
};

SharedState& shared() {
    static SharedState* state = new SharedState;  // never destroyed: workers may outlive main()
    return *state;
}

std::optional<std::string> readSmallFile(const std::string& path, std::size_t limit) {
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return std::nullopt;
    std::string text(limit, '\0');
    in.read(text.data(), static_cast<std::streamsize>(limit));
    text.resize(static_cast<std::size_t>(in.gcount()));
    return text;
}

std::optional<std::string> readLink(const std::string& path, std::size_t limit = 4096) {
    std::string buffer(limit, '\0');
    const ssize_t n = ::readlink(path.c_str(), buffer.data(), buffer.size());
    if (n < 0 || static_cast<std::size_t>(n) >= buffer.size())
        return std::nullopt;
    buffer.resize(static_cast<std::size_t>(n));
    return buffer;
}

std::string trimmed(std::string text) {
    const auto blank = " \t\r\n";
    const auto first = text.find_first_not_of(blank);
    if (first == std::string::npos)
        return {};
    const auto last = text.find_last_not_of(blank);
    return text.substr(first, last - first + 1);
}

bool validUtf8(const std::string& text) {
    const QString decoded = QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
    return decoded.toUtf8() == QByteArray(text.data(), static_cast<qsizetype>(text.size()));
}

// Parent pid and state of `pid` from /proc; none when the process is gone.
std::optional<std::pair<pid_t, char>> parentAndState(pid_t pid) {
    auto stat = readSmallFile("/proc/" + std::to_string(pid) + "/stat", 4096);
    if (!stat)
        return std::nullopt;
    // The command name may hold blanks and parentheses; the fields resume after the last ')'.
    const auto close = stat->rfind(')');
    if (close == std::string::npos)
        return std::nullopt;
    std::istringstream fields(stat->substr(close + 1));
    char state = 0;
    long parent = 0;
    if (!(fields >> state >> parent))
        return std::nullopt;
    return std::make_pair(static_cast<pid_t>(parent), state);
}

bool isLiveChild(pid_t pid) {
    const auto info = parentAndState(pid);
    return info && info->first == ::getpid() && info->second != 'Z' && info->second != 'X';
}

void answerOnWorker(const std::shared_ptr<MethodReply>& reply, std::function<MethodResult()> work) {
    std::thread([reply, work = std::move(work)] {
        MethodResult result;
        try {
            result = work();
        } catch (...) {
            result = MethodResult::error(native::code::nativeOperationFailed,
                                         native::message::nativeOperationFailed);
        }
        reply->reply(std::move(result));
    }).detach();
}

MethodResult failure(const char* code) {
    return MethodResult::error(code, native::message::nativeOperationFailed);
}

}  // namespace

namespace posix {

std::optional<bool> elevated() {
    auto status = readSmallFile("/proc/self/status", 65536);
    if (!status)
        return std::nullopt;
    std::optional<unsigned long long> permitted, bounding;
    std::istringstream lines(*status);
    std::string line;
    while (std::getline(lines, line)) {
        const bool isPermitted = line.rfind("CapPrm:", 0) == 0;
        if (!isPermitted && line.rfind("CapBnd:", 0) != 0)
            continue;
        try {
            (isPermitted ? permitted : bounding) =
                std::stoull(trimmed(line.substr(7)), nullptr, 16);
        } catch (...) {
            return std::nullopt;
        }
    }
    if (!permitted || !bounding)
        return std::nullopt;
    // What a started core will really hold: root's children get the bounding set; an ordinary
    // user's children get CAP_NET_ADMIN only through the ambient set, which needs it permitted
    // here (the application raises it there when it starts the TUN core).
    const bool inBounding = ((*bounding >> capNetAdmin) & 1U) != 0;
    const bool inPermitted = ((*permitted >> capNetAdmin) & 1U) != 0;
    return inBounding && (::geteuid() == 0 || inPermitted);
}

std::optional<std::vector<std::string>> runningExecutableNames(const std::string& procRoot) {
    DIR* dir = ::opendir(procRoot.c_str());
    if (!dir)
        return std::nullopt;
    std::set<std::string> names;
    while (dirent* entry = ::readdir(dir)) {
        const std::string pid = entry->d_name;
        if (pid.empty() || pid.find_first_not_of("0123456789") != std::string::npos)
            continue;
        std::string name;
        if (auto exe = readLink(procRoot + "/" + pid + "/exe")) {
            // A replaced or removed executable is reported with this suffix.
            const std::string deleted = " (deleted)";
            if (exe->size() > deleted.size() &&
                exe->compare(exe->size() - deleted.size(), deleted.size(), deleted) == 0) {
                exe->resize(exe->size() - deleted.size());
            }
            name = exe->substr(exe->rfind('/') + 1);
        } else if (errno == EACCES || errno == EPERM) {
            // Another user's process: the program it was started as (the first argument) is
            // the best we may read. Its 15-character "comm" would cut longer names short.
            if (auto command = readSmallFile(procRoot + "/" + pid + "/cmdline", 4096)) {
                const std::string first = command->substr(0, command->find('\0'));
                name = first.substr(first.rfind('/') + 1);
            }
        }
        // Kernel threads have no executable and are no applications.
        if (name.empty() || !validUtf8(name))
            continue;
        names.insert(name);
    }
    ::closedir(dir);
    return std::vector<std::string>(names.begin(), names.end());
}

std::optional<std::string> machineIdentity(const std::vector<std::string>& paths) {
    for (const auto& path : paths) {
        auto text = readSmallFile(path, machineIdentityLimit);
        if (!text)
            continue;
        auto value = trimmed(*text);
        if (!value.empty() && validUtf8(value))
            return value;
    }
    return std::nullopt;
}

std::optional<std::string> ownProcess(pid_t pid) {
    auto& state = shared();
    std::lock_guard<std::mutex> guard(state.lock);
    if (!state.alive)
        return std::string(native::code::cancelled);
    // Only our own live children: at exit the host kills what it owns, so a pid it was handed
    // must never name an unrelated process (or one that reused the number of an ended child).
    if (!isLiveChild(pid))
        return std::string(native::code::processJobFailed);
    for (auto it = state.owned.begin(); it != state.owned.end();) {
        it = isLiveChild(*it) ? std::next(it) : state.owned.erase(it);
    }
    state.owned.insert(pid);
    return std::nullopt;
}

std::vector<pid_t> ownedProcesses() {
    auto& state = shared();
    std::lock_guard<std::mutex> guard(state.lock);
    return {state.owned.begin(), state.owned.end()};
}

std::optional<bool> restartElevated(const std::string& pkexec,
                                    std::chrono::milliseconds promptLimit) {
    const auto program = readLink("/proc/self/exe", programPathBuffer);
    if (!program || program->empty())
        return std::nullopt;
    std::string folder = program->substr(0, program->rfind('/'));
    while (folder.size() > 1 && folder.back() == '/')
        folder.pop_back();
    if (folder.empty())
        folder = "/";

    // pkexec clears the environment. The new copy still needs this user's display, this user's
    // data (the vault under the data home, which for root would otherwise be root's own) and
    // this user's session bus, where the key store that holds the vault key lives.
    std::vector<std::string> args{pkexec};
    std::vector<std::string> carried;
    for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY", "XAUTHORITY", "XDG_RUNTIME_DIR",
                             "DBUS_SESSION_BUS_ADDRESS"}) {
        if (const char* value = std::getenv(name))
            carried.push_back(std::string(name) + "=" + value);
    }
    std::string dataHome = std::getenv("XDG_DATA_HOME") ? std::getenv("XDG_DATA_HOME") : "";
    if (dataHome.empty() || dataHome.front() != '/') {
        const char* home = std::getenv("HOME");
        dataHome = home && home[0] == '/' ? std::string(home) + "/.local/share" : std::string();
    }
    if (!dataHome.empty())
        carried.push_back("XDG_DATA_HOME=" + dataHome);
    if (!carried.empty()) {
        args.push_back("/usr/bin/env");
        args.insert(args.end(), carried.begin(), carried.end());
    }
    args.push_back(*program);
    args.push_back("--pyxol-restart-pid=" + std::to_string(::getpid()));
    std::vector<char*> argv;
    for (auto& a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addchdir_np(&actions, folder.c_str());
    pid_t child = 0;
    const int spawned =
        ::posix_spawnp(&child, pkexec.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0)
        return std::nullopt;

    // pkexec replaces itself with the program once the user agrees, and exits 126 when the user
    // dismisses the prompt. It never exits 0 by itself, so 0 means the new copy ran and ended.
    const auto deadline = std::chrono::steady_clock::now() + promptLimit;
    const std::string childExe = "/proc/" + std::to_string(child) + "/exe";
    while (std::chrono::steady_clock::now() < deadline) {
        int status = 0;
        const pid_t done = ::waitpid(child, &status, WNOHANG);
        if (done == child) {
            if (WIFEXITED(status) && WEXITSTATUS(status) == 126)
                return false;
            if (WIFEXITED(status) && WEXITSTATUS(status) == 0)
                return true;
            return std::nullopt;
        }
        if (done < 0)
            return std::nullopt;
        if (readLink(childExe) == program)
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ::kill(child, SIGTERM);
    ::waitpid(child, nullptr, 0);
    return std::nullopt;
}

}  // namespace posix

void storePendingLink(std::string link) {
    auto& state = shared();
    std::lock_guard<std::mutex> guard(state.lock);
    state.pendingLink = std::move(link);
}

void shutdownNativeServices() {
    auto& state = shared();
    std::lock_guard<std::mutex> guard(state.lock);
    state.alive = false;
    // SIGTERM, not SIGKILL: an owned process is a core's guard, which ends its core (forcefully
    // after a grace period) when asked; killed outright it could not.
    for (pid_t pid : state.owned) {
        if (isLiveChild(pid))
            ::kill(pid, SIGTERM);
    }
    state.owned.clear();
}

bool handleNativeServiceCall(const MethodCall& call, const std::shared_ptr<MethodReply>& reply) {
    namespace m = native::method;
    namespace c = native::code;
    const std::string& name = call.method;
    if (name == m::windowsTakePendingLink) {
        auto& state = shared();
        std::string link;
        {
            std::lock_guard<std::mutex> guard(state.lock);
            link.swap(state.pendingLink);
        }
        reply->success(EncodableValue(std::move(link)));
        return true;
    }
    if (name == m::windowsHostStatus) {
        answerOnWorker(reply, [] {
            auto value = posix::elevated();
            if (!value)
                return failure(c::permissionDenied);
            return MethodResult::success(native::hostStatus(*value));
        });
        return true;
    }
    if (name == m::windowsOwnProcess) {
        const auto pid = native::readOwnedPid(native::argumentMap(call.arguments));
        answerOnWorker(reply, [pid] {
            if (!pid || *pid < 0)
                return failure(c::invalidValue);
            if (auto error = posix::ownProcess(*pid))
                return failure(error->c_str());
            return MethodResult::success();
        });
        return true;
    }
    if (name == m::windowsListProcesses) {
        answerOnWorker(reply, [] {
            auto names = posix::runningExecutableNames();
            if (!names)
                return failure(c::processListFailed);
            EncodableList list;
            for (auto& n : *names)
                list.emplace_back(std::move(n));
            return MethodResult::success(EncodableValue(std::move(list)));
        });
        return true;
    }
    if (name == m::deviceIdentity) {
        answerOnWorker(reply, [] {
            auto id = posix::machineIdentity();
            if (!id)
                return failure(c::deviceIdentityUnavailable);
            return MethodResult::success(EncodableValue(std::move(*id)));
        });
        return true;
    }
    if (name == m::installUpdatePackage) {
        const auto arguments = native::argumentMap(call.arguments);
        auto text = [&](const char* key) -> std::string {
            auto it = arguments.find(key);
            const std::string* value = it == arguments.end() ? nullptr : it->second.string();
            return value ? *value : std::string();
        };
        answerOnWorker(reply, [path = text("path"), sha256 = text("sha256")] {
            // Only an installed copy is replaced by the package manager; a build folder is not.
            if (!posix::runningFromPackage())
                return failure(c::updateInstallUnavailable);
            const auto handOff = posix::handOffUpdatePackage(path, sha256);
            switch (handOff.result) {
                case posix::UpdateHandOff::Result::ready:
                    return MethodResult::success(EncodableValue(true));
                case posix::UpdateHandOff::Result::declined:
                    return MethodResult::success(EncodableValue(false));
                case posix::UpdateHandOff::Result::failed:
                    break;
            }
            if (handOff.error == posix::helperValidationFailed)
                return MethodResult::error(c::updateHelperValidationFailed,
                                           posix::helperValidationFailed);
            if (handOff.error == posix::helperNotConfirmed)
                return MethodResult::error(c::updateHelperUnconfirmed, posix::helperNotConfirmed);
            if (handOff.error == posix::packageMissingOrChanged)
                return MethodResult::error(c::updatePackageChanged, posix::packageMissingOrChanged);
            // What the helper wrote stays out of the answer.
            return failure(c::updateInstallFailed);
        });
        return true;
    }
    if (name == m::windowsRestartElevated) {
        answerOnWorker(reply, [] {
            auto restarted = posix::restartElevated();
            if (!restarted)
                return failure(c::windowsElevationFailed);
            return MethodResult::success(EncodableValue(*restarted));
        });
        return true;
    }
    return false;
}

void registerNativeServices(Messenger& messenger) {
    static std::once_flag atExit;
    std::call_once(atExit, [] { std::atexit(shutdownNativeServices); });
    messenger.setHandler(native::channelName,
                         [](const MethodCall& call, std::shared_ptr<MethodReply> reply) {
                             if (!handleNativeServiceCall(call, reply))
                                 reply->notImplemented();
                         });
}

}  // namespace pyxol::host

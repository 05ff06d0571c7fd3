/*
 * Checks an update package and starts a helper through pkexec to install it, then waits for the
 * helper's answer. The path, folder and digest are checked before anything is started, and the
 * size found there goes to the helper along with the digest. After the spawn, a loop watches the
 * helper's standard error, a ready file beside the package and the exit of the child. Whichever
 * speaks first decides between ready, declined and failed, and a time limit bounds the polling.
 */
#include "host/posix/update_installer.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <openssl/evp.h>

#include <array>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

#include "host/posix/unique_fd.h"

extern char** environ;

namespace pyxol::host::posix {

namespace {

// Reads from the descriptor's current offset to the end of the file, in 64 KiB pieces, and gives
// 64 lowercase hex digits.
std::optional<std::string> sha256OfFd(int fd) {
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
    if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1)
        return std::nullopt;
    std::vector<char> buffer(1 << 16);
    while (true) {
        const ssize_t n = ::read(fd, buffer.data(), buffer.size());
        if (n < 0)
            return std::nullopt;
        if (n == 0)
            break;
        if (EVP_DigestUpdate(ctx.get(), buffer.data(), std::size_t(n)) != 1)
            return std::nullopt;
    }
    std::array<unsigned char, 32> digest{};
    unsigned int length = 0;
    if (EVP_DigestFinal_ex(ctx.get(), digest.data(), &length) != 1 || length != digest.size())
        return std::nullopt;
    static const char hex[] = "0123456789abcdef";
    std::string out;
    for (unsigned char byte : digest) {
        // High half first: byte 0x3f becomes "3" and then "f".
        out.push_back(hex[byte >> 4]);
        out.push_back(hex[byte & 15]);
    }
    return out;
}

// The package passes the ownership, place and checksum rules; its size in bytes when it does.
std::optional<std::int64_t> acceptedPackageSize(const std::string& package,
                                                const std::string& sha256) {
    if (package.empty() || package.front() != '/' || package.find("/../") != std::string::npos ||
        package.find("/./") != std::string::npos)
        return std::nullopt;
    // For "/tmp/pyxol-update-x1/update.deb" the folder is "/tmp/pyxol-update-x1" and its name
    // "pyxol-update-x1", which has the required prefix.
    const auto slash = package.rfind('/');
    const std::string folder = package.substr(0, slash);
    const std::string folderName = folder.substr(folder.rfind('/') + 1);
    if (package.substr(slash + 1) != "update.deb" || folderName.rfind("pyxol-update-", 0) != 0)
        return std::nullopt;
    struct stat dir {};
    // lstat does not follow a symbolic link, so a link to a folder is refused. The mask includes
    // the setuid, setgid and sticky bits: mode 02700 fails just as 0755 does.
    if (::lstat(folder.c_str(), &dir) != 0 || !S_ISDIR(dir.st_mode) || dir.st_uid != ::getuid() ||
        (dir.st_mode & 07777) != 0700) {
        return std::nullopt;
    }
    // Owner, type, size and digest are all taken from this one descriptor, so they concern the
    // same file even if the path is replaced meanwhile. O_NOFOLLOW refuses a symbolic link as the
    // last component.
    UniqueFd fd(::open(package.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    struct stat file {};
    if (!fd.valid() || ::fstat(fd.get(), &file) != 0 || !S_ISREG(file.st_mode) ||
        file.st_uid != ::getuid()) {
        return std::nullopt;
    }
    const auto digest = sha256OfFd(fd.get());
    // An exact text comparison: the expected digest must be in lowercase hex to match.
    if (!digest || *digest != sha256)
        return std::nullopt;
    return std::int64_t(file.st_size);
}

std::string selfExecutable() {
    char buffer[4096];
    const ssize_t n = ::readlink("/proc/self/exe", buffer, sizeof buffer - 1);
    // readlink adds no terminating zero, so the length comes from its result. A failure gives an
    // empty string.
    return n > 0 ? std::string(buffer, std::size_t(n)) : std::string();
}

std::string trimmed(const std::string& text) {
    const auto first = text.find_first_not_of(" \t\r\n");
    if (first == std::string::npos)
        return {};
    const auto last = text.find_last_not_of(" \t\r\n");
    return text.substr(first, last - first + 1);
}

// The ready file's verdict: true, false, or none while it is absent or says something else.
std::optional<bool> readyVerdict(const std::string& path) {
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd.valid())
        return std::nullopt;
    std::string text;
    char buffer[256];
    while (text.size() < 4096) {
        const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
        if (n <= 0)
            break;
        text.append(buffer, std::size_t(n));
    }
    text = trimmed(text);
    // Only the exact text counts, apart from blanks around it. A half-written file gives none, and
    // the caller looks again on its next pass.
    if (text == R"({"ready":true})")
        return true;
    if (text == R"({"ready":false})")
        return false;
    return std::nullopt;
}

// A display name passed on to the helper: what DISPLAY and WAYLAND_DISPLAY hold in practice.
bool plainDisplayName(const char* value) {
    // A value that fails these checks is left off the helper's command line; it does not stop the
    // update.
    if (!value || !*value || std::strlen(value) > 100)
        return false;
    for (const char* c = value; *c; ++c) {
        // Values such as ":0" and "wayland-0" pass. The cast matters because isalnum is undefined
        // for negative char values.
        if (!std::isalnum(static_cast<unsigned char>(*c)) && !std::strchr(":._-/", *c))
            return false;
    }
    return true;
}

}  // namespace

UpdateHandOff handOffUpdatePackage(const std::string& package, const std::string& sha256,
                                   const UpdateHelperOptions& options) {
    // The early error returns set only the error text and rely on the initial value of the result.
    UpdateHandOff outcome;
    const auto size = acceptedPackageSize(package, sha256);
    if (!size) {
        outcome.error = packageMissingOrChanged;
        return outcome;
    }
    const std::string self = selfExecutable();
    std::string helper = options.helper;
    if (helper.empty()) {
        const auto slash = self.rfind('/');
        if (slash == std::string::npos) {
            outcome.error = helperNotConfirmed;
            return outcome;
        }
        // From "/usr/bin/pyxol" this gives "/usr/bin/../lib/pyxol/pyxol-update-helper".
        helper = self.substr(0, slash) + "/../lib/pyxol/pyxol-update-helper";
    }
    const std::string folder = package.substr(0, package.rfind('/'));
    const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(
                            std::chrono::system_clock::now().time_since_epoch())
                            .count();
    // The time in the name keeps an answer left by an earlier attempt from being read as this
    // one's.
    const std::string readyFile = folder + "/ready-" + std::to_string(micros) + ".json";
    const std::int64_t waitPid = options.waitPid > 0 ? options.waitPid : ::getpid();

    std::vector<std::string> args{
        options.pkexec,     helper,
        "--package",        package,
        "--expected-bytes", std::to_string(*size),
        "--sha256",         sha256,
        "--wait-pid",       std::to_string(waitPid),
        "--ready-file",     readyFile,
        "--app-exe",        options.appExe.empty() ? self : options.appExe};
    // pkexec clears the environment; the helper needs the display to start the new version.
    if (const char* display = std::getenv("DISPLAY"); plainDisplayName(display)) {
        args.emplace_back("--display");
        args.emplace_back(display);
    }
    if (const char* wayland = std::getenv("WAYLAND_DISPLAY"); plainDisplayName(wayland)) {
        args.emplace_back("--wayland-display");
        args.emplace_back(wayland);
    }
    // These pointers lead into the strings of args, which must stay unchanged until the spawn. The
    // closing null marks the end of the list.
    std::vector<char*> argv;
    for (auto& a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);

    int pipeFds[2];
    if (::pipe2(pipeFds, O_CLOEXEC) != 0) {
        outcome.error = helperNotConfirmed;
        return outcome;
    }
    // The read end is made non-blocking so that draining an empty pipe returns at once and the
    // loop can go on to its other checks.
    UniqueFd errorRead(pipeFds[0]);
    UniqueFd errorWrite(pipeFds[1]);
    ::fcntl(errorRead.get(), F_SETFL, ::fcntl(errorRead.get(), F_GETFL) | O_NONBLOCK);

    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attributes;
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attributes);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    // The pipe ends are close-on-exec, but the copy made by dup2 is not, so the child keeps only
    // its standard error.
    posix_spawn_file_actions_adddup2(&actions, errorWrite.get(), 2);
    // Its own session: the helper outlives this program, which it waits for.
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSID);
    pid_t child = 0;
    const int spawned =
        ::posix_spawnp(&child, options.pkexec.c_str(), &actions, &attributes, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    // The child has its own copy by now; the parent only reads.
    errorWrite = UniqueFd();
    if (spawned != 0) {
        outcome.error = helperNotConfirmed;
        return outcome;
    }

    std::string collected;
    auto drain = [&] {
        char buffer[512];
        while (true) {
            const ssize_t n = ::read(errorRead.get(), buffer, sizeof buffer);
            if (n <= 0)
                break;
            // Text beyond the limit is still read but dropped, so a talkative helper does not
            // block on a full pipe. The last piece may overshoot: 2047 bytes held plus 512 read
            // makes 2559.
            if (collected.size() < 2048)
                collected.append(buffer, std::size_t(n));
        }
    };
    auto fail = [&](std::string error) {
        ::kill(child, SIGKILL);
        ::waitpid(child, nullptr, 0);
        outcome.result = UpdateHandOff::Result::failed;
        outcome.error = std::move(error);
        return outcome;
    };

    // The steady clock keeps the limit unaffected by changes to the system time.
    const auto deadline = std::chrono::steady_clock::now() + options.limit;
    while (true) {
        drain();
        // Checked before the ready file, so any text on standard error makes the attempt fail even
        // if that file already says true.
        if (!trimmed(collected).empty())
            return fail(trimmed(collected));
        if (const auto verdict = readyVerdict(readyFile)) {
            if (!*verdict)
                return fail(helperValidationFailed);
            // The helper goes on by itself; its standard error is no longer read.
            outcome.result = UpdateHandOff::Result::ready;
            return outcome;
        }
        int status = 0;
        const pid_t done = ::waitpid(child, &status, WNOHANG);
        // waitpid has reaped the child here, so this branch must not use fail, which would signal
        // a pid that is no longer ours.
        if (done == child) {
            // Gone without a ready answer.
            drain();
            // These exit codes count as declined only when standard error is blank; with text, the
            // same codes become a failure that carries it.
            if (WIFEXITED(status) && (WEXITSTATUS(status) == 126 || WEXITSTATUS(status) == 127) &&
                trimmed(collected).empty()) {
                outcome.result = UpdateHandOff::Result::declined;
                return outcome;
            }
            outcome.error = trimmed(collected).empty() ? helperNotConfirmed : trimmed(collected);
            return outcome;
        }
        // The limit is tested last, so even a limit of zero gets one full round of checks.
        if (std::chrono::steady_clock::now() >= deadline)
            return fail(trimmed(collected).empty() ? helperNotConfirmed : trimmed(collected));
        std::this_thread::sleep_for(options.pollInterval);
    }
}

bool runningFromPackage() {
    // The match is exact: a copy started from another place, or a link that cannot be read, counts
    // as not installed.
    return selfExecutable() == "/usr/bin/pyxol";
}

}  // namespace pyxol::host::posix

#include "host/posix/update_installer.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <openssl/evp.h>

#include <array>
#include <memory>
#include <thread>
#include <vector>

#include "host/posix/unique_fd.h"

extern char** environ;

namespace pyxol::host::posix {

namespace {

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
        out.push_back(hex[byte >> 4]);
        out.push_back(hex[byte & 15]);
    }
    return out;
}

// The package passes the ownership, place and checksum rules.
bool packageAcceptable(const std::string& package, const std::string& sha256) {
    if (package.empty() || package.front() != '/' || package.find("/../") != std::string::npos ||
        package.find("/./") != std::string::npos)
        return false;
    const auto slash = package.rfind('/');
    const std::string folder = package.substr(0, slash);
    const std::string folderName = folder.substr(folder.rfind('/') + 1);
    if (package.substr(slash + 1) != "update.deb" || folderName.rfind("pyxol-update-", 0) != 0)
        return false;
    struct stat dir {};
    if (::lstat(folder.c_str(), &dir) != 0 || !S_ISDIR(dir.st_mode) || dir.st_uid != ::getuid() ||
        (dir.st_mode & 07777) != 0700) {
        return false;
    }
    UniqueFd fd(::open(package.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    struct stat file {};
    if (!fd.valid() || ::fstat(fd.get(), &file) != 0 || !S_ISREG(file.st_mode) ||
        file.st_uid != ::getuid()) {
        return false;
    }
    const auto digest = sha256OfFd(fd.get());
    return digest && *digest == sha256;
}

}  // namespace

std::optional<bool> installUpdatePackage(const std::string& package, const std::string& sha256,
                                         const std::string& pkexec, const std::string& installer,
                                         std::chrono::milliseconds limit) {
    if (!packageAcceptable(package, sha256))
        return std::nullopt;
    std::vector<std::string> args{pkexec, installer, "install", "--yes", package};
    std::vector<char*> argv;
    for (auto& a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t child = 0;
    if (::posix_spawnp(&child, pkexec.c_str(), nullptr, nullptr, argv.data(), environ) != 0)
        return std::nullopt;

    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        int status = 0;
        const pid_t done = ::waitpid(child, &status, WNOHANG);
        if (done == child) {
            if (!WIFEXITED(status))
                return std::nullopt;
            const int code = WEXITSTATUS(status);
            if (code == 0)
                return true;
            // pkexec: 126 the user dismissed the prompt, 127 not authorised.
            if (code == 126 || code == 127)
                return false;
            return std::nullopt;
        }
        if (done < 0)
            return std::nullopt;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ::kill(child, SIGTERM);
    ::waitpid(child, nullptr, 0);
    return std::nullopt;
}

bool runningFromPackage() {
    char buffer[4096];
    const ssize_t n = ::readlink("/proc/self/exe", buffer, sizeof buffer - 1);
    return n > 0 && std::string(buffer, std::size_t(n)) == "/usr/bin/pyxol";
}

}  // namespace pyxol::host::posix

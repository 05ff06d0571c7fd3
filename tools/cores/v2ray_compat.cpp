// pyxol-v2ray-compat [-test] CONFIG: the v2ray fallback of the pyxol-xray launcher. Reads an
// Xray configuration, translates what Debian's v2ray 4.34 names differently, and runs v2ray on
// the translation without writing it anywhere (an anonymous in-memory file), keeping this
// process id. What v2ray cannot run is refused with a message and exit code 23, the code v2ray
// itself uses for a configuration it rejects, before any core starts.

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>

#include "tools/cores/v2ray_translation.h"

namespace {

constexpr std::size_t configLimit = 64u << 20;
constexpr int refusedCode = 23;

int usage() {
    std::cerr << "usage: pyxol-v2ray-compat [-test] CONFIG" << std::endl;
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    bool testOnly = false;
    int next = 1;
    if (next < argc && std::string(argv[next]) == "-test") {
        testOnly = true;
        ++next;
    }
    if (argc != next + 1)
        return usage();
    const std::string path = argv[next];

    std::ifstream in(path, std::ios::binary);
    if (!in) {
        std::cerr << "pyxol-xray: cannot read the configuration file" << std::endl;
        return refusedCode;
    }
    std::string text(configLimit + 1, '\0');
    in.read(text.data(), static_cast<std::streamsize>(text.size()));
    text.resize(static_cast<std::size_t>(in.gcount()));
    if (text.size() > configLimit) {
        std::cerr << "pyxol-xray: the configuration is too large" << std::endl;
        return refusedCode;
    }
    auto parsed = nlohmann::ordered_json::parse(text, nullptr, false);
    if (parsed.is_discarded()) {
        std::cerr << "pyxol-xray: the configuration is not valid JSON" << std::endl;
        return refusedCode;
    }
    auto translation = pyxol::cores::translateForV2ray(std::move(parsed));
    if (!translation.refusal.empty()) {
        std::cerr << "pyxol-xray: v2ray cannot run " << translation.refusal
                  << "; this server needs Xray" << std::endl;
        return refusedCode;
    }
    std::string encoded;
    try {
        encoded = translation.config.dump();
    } catch (const std::exception&) {
        std::cerr << "pyxol-xray: the configuration is not valid UTF-8" << std::endl;
        return refusedCode;
    }

    // Inherited by v2ray, which opens it through /proc; nothing is left on disk.
    const int fd = ::memfd_create("pyxol-xray-config", 0);
    if (fd < 0) {
        std::cerr << "pyxol-xray: memfd_create: " << std::strerror(errno) << std::endl;
        return 1;
    }
    std::size_t written = 0;
    while (written < encoded.size()) {
        const ssize_t n = ::write(fd, encoded.data() + written, encoded.size() - written);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            std::cerr << "pyxol-xray: cannot hold the configuration" << std::endl;
            return 1;
        }
        written += static_cast<std::size_t>(n);
    }
    ::lseek(fd, 0, SEEK_SET);
    const std::string config = "/proc/self/fd/" + std::to_string(fd);
    const int devNull = ::open("/dev/null", O_RDONLY);
    if (devNull >= 0) {
        ::dup2(devNull, 0);
        if (devNull != 0)
            ::close(devNull);
    }
    if (testOnly) {
        const char* args[] = {"v2ray", "-test", "-config", config.c_str(), nullptr};
        ::execvp("v2ray", const_cast<char**>(args));
    } else {
        const char* args[] = {"v2ray", "-config", config.c_str(), nullptr};
        ::execvp("v2ray", const_cast<char**>(args));
    }
    std::cerr << "pyxol-xray: cannot run v2ray: " << std::strerror(errno) << std::endl;
    return 127;
}

// A stand-in for the sing-box core, for tests only (no sing-box build exists for this machine).
// It reads the configuration it is given, creates the TUN device its "tun" inbound names, raises
// it, and keeps it until it is told to stop; the device disappears with the process because it
// is not persistent. It never routes anything: tests run it inside a network namespace they own.
//
// usage: fake-pyxol-core run -c CONFIG

#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>

#include <nlohmann/json.hpp>

namespace {

volatile sig_atomic_t stopRequested = 0;

void onStop(int) {
    stopRequested = 1;
}

int fail(const std::string& text) {
    std::cerr << "FATAL " << text << std::endl;
    return 1;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 4 || std::string(argv[1]) != "run" || std::string(argv[2]) != "-c") {
        std::cerr << "usage: fake-pyxol-core run -c CONFIG" << std::endl;
        return 2;
    }
    std::ifstream in(argv[3], std::ios::binary);
    if (!in)
        return fail("cannot read configuration");
    std::stringstream text;
    text << in.rdbuf();
    const auto config = nlohmann::json::parse(text.str(), nullptr, false);
    if (config.is_discarded() || !config.is_object())
        return fail("configuration is not JSON");

    std::string name;
    if (auto inbounds = config.find("inbounds"); inbounds != config.end() && inbounds->is_array()) {
        for (const auto& inbound : *inbounds) {
            if (inbound.is_object() && inbound.value("type", "") == "tun") {
                name = inbound.value("interface_name", "");
                break;
            }
        }
    }
    if (name.empty() || name.size() >= IFNAMSIZ)
        return fail("no tun inbound with an interface name");
    if (auto outbounds = config.find("outbounds");
        outbounds == config.end() || !outbounds->is_array())
        return fail("no outbounds");

    struct sigaction action {};
    action.sa_handler = onStop;
    sigaction(SIGTERM, &action, nullptr);
    sigaction(SIGINT, &action, nullptr);
    // Blocked until the wait below, so a stop that arrives early is not lost.
    sigset_t stopSignals, previous;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGTERM);
    sigaddset(&stopSignals, SIGINT);
    sigprocmask(SIG_BLOCK, &stopSignals, &previous);

    const int tun = open("/dev/net/tun", O_RDWR | O_CLOEXEC);
    if (tun < 0)
        return fail(std::string("open /dev/net/tun: ") + std::strerror(errno));
    ifreq request{};
    request.ifr_flags = IFF_TUN | IFF_NO_PI;
    std::strncpy(request.ifr_name, name.c_str(), IFNAMSIZ - 1);
    if (ioctl(tun, TUNSETIFF, &request) < 0)
        return fail(std::string("TUNSETIFF: ") + std::strerror(errno));

    const int control = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ifreq flags{};
    std::strncpy(flags.ifr_name, name.c_str(), IFNAMSIZ - 1);
    if (control < 0 || ioctl(control, SIOCGIFFLAGS, &flags) < 0)
        return fail(std::string("SIOCGIFFLAGS: ") + std::strerror(errno));
    flags.ifr_flags |= IFF_UP;
    if (ioctl(control, SIOCSIFFLAGS, &flags) < 0)
        return fail(std::string("SIOCSIFFLAGS: ") + std::strerror(errno));
    close(control);

    std::cout << "INFO inbound/tun[tun-in]: started at " << name << std::endl;
    while (!stopRequested)
        sigsuspend(&previous);
    close(tun);
    std::cout << "INFO sing-box stopped" << std::endl;
    return 0;
}

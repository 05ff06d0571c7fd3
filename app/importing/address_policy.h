#pragma once

#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace pyxol {

// True for a numeric IPv4 or IPv6 address that is routable on the public internet. Private,
// shared, loopback, link-local, documentation, benchmarking, relay and multicast ranges are not;
// IPv6 counts only inside global unicast 2000::/3. Text that is not an address is not public.
bool isPublicAddress(std::string_view address);

// Where the fetcher connects and which addresses it accepts. Production code always uses the
// default (public addresses only, the system's trust store, port 443 of the URL's own host).
// Tests inject an instance at construction to reach a fixture on loopback; resolution, pinning,
// the TLS server-name check and every limit still run as they do for a real host.
struct AddressPolicy {
    struct Target {
        std::string host;  // resolved by the fetcher like any host name
        int port = 443;
    };

    // Decides whether a resolved address may be used; empty means isPublicAddress.
    std::function<bool(const std::string& address)> allowAddress;
    // URL host (lower case) -> where to connect instead of port 443 of that host.
    std::map<std::string, Target> connectTo;
    // PEM file of extra trusted certificate authorities; empty means the system's.
    std::string caFile;
    // Host name -> its numeric addresses, answered in place of the system resolver: a name with
    // several addresses of different kinds cannot be set up on loopback otherwise.
    std::map<std::string, std::vector<std::string>> knownAddresses;

    bool allows(const std::string& address) const {
        return allowAddress ? allowAddress(address) : isPublicAddress(address);
    }
};

}  // namespace pyxol

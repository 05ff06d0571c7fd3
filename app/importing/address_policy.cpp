#include "app/importing/address_policy.h"

#include <arpa/inet.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <string>

namespace pyxol {

namespace {

struct Range {
    std::array<std::uint8_t, 16> prefix;
    int bits;
};

bool inRange(const std::uint8_t* address, const std::uint8_t* prefix, int bits) {
    int full = bits / 8;
    if (std::memcmp(address, prefix, full) != 0)
        return false;
    int rest = bits % 8;
    if (rest == 0)
        return true;
    std::uint8_t mask = static_cast<std::uint8_t>(0xff << (8 - rest));
    return (address[full] & mask) == (prefix[full] & mask);
}

bool isPublicV4(const std::uint8_t* a) {
    // Reserved, private and special-purpose blocks; everything from 224.0.0.0 up (multicast and
    // the old class E) is refused as a whole.
    static const Range blocked[] = {
        {{0, 0, 0, 0}, 8},      {{10, 0, 0, 0}, 8},     {{100, 64, 0, 0}, 10},
        {{127, 0, 0, 0}, 8},    {{169, 254, 0, 0}, 16}, {{172, 16, 0, 0}, 12},
        {{192, 0, 0, 0}, 24},   {{192, 0, 2, 0}, 24},   {{192, 88, 99, 0}, 24},
        {{192, 168, 0, 0}, 16}, {{198, 18, 0, 0}, 15},  {{198, 51, 100, 0}, 24},
        {{203, 0, 113, 0}, 24},
    };
    if (a[0] >= 224)
        return false;
    for (const auto& r : blocked) {
        if (inRange(a, r.prefix.data(), r.bits))
            return false;
    }
    return true;
}

bool isPublicV6(const std::uint8_t* a) {
    // Global unicast only; inside it the documentation, Teredo/ORCHID-style protocol blocks and
    // 6to4 (which embeds an arbitrary IPv4 address) are refused.
    if ((a[0] & 0xe0) != 0x20)
        return false;
    static const Range blocked[] = {
        {{0x3f, 0xff}, 20},       {{0x20, 0x01, 0x0d, 0xb8}, 32},
        {{0x20, 0x01, 0x00}, 24}, {{0x20, 0x01, 0x00, 0x02, 0x00, 0x00}, 48},
        {{0x20, 0x02}, 16},
    };
    for (const auto& r : blocked) {
        if (inRange(a, r.prefix.data(), r.bits))
            return false;
    }
    return true;
}

}  // namespace

bool isPublicAddress(std::string_view address) {
    std::string text(address);
    // A bracketed IPv6 literal as it appears in a URL.
    if (text.size() >= 2 && text.front() == '[' && text.back() == ']') {
        text = text.substr(1, text.size() - 2);
    }
    std::uint8_t bytes[16];
    if (text.find(':') == std::string::npos) {
        if (inet_pton(AF_INET, text.c_str(), bytes) == 1)
            return isPublicV4(bytes);
        return false;
    }
    // Zone ids (fe80::1%eth0) only exist for link-local addresses, which are not public anyway.
    if (inet_pton(AF_INET6, text.c_str(), bytes) == 1)
        return isPublicV6(bytes);
    return false;
}

}  // namespace pyxol

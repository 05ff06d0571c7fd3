#pragma once

// Writes geodata files in the cores' protocol-buffer format, for the generator and for tests and
// benchmarks that need files of their own:
//   GeoIPList   { repeated GeoIP entry = 1; }
//   GeoIP       { string code = 1; repeated CIDR cidr = 2; bool reverse_match = 3; }
//   CIDR        { bytes ip = 1; uint32 prefix = 2; }
//   GeoSiteList { repeated GeoSite entry = 1; }
//   GeoSite     { string code = 1; repeated Domain domain = 2; }
//   Domain      { Type type = 1; string value = 2; repeated Attribute attribute = 3; }
//   Attribute   { string key = 1; bool bool_value = 2; }
//   Type: Plain 0, Regex 1, Domain 2, Full 3
// The cores find an entry by scanning for its code without decoding the rest, so the code is
// always the first field of an entry, and codes are upper case.

#include <arpa/inet.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace pyxol::geodata {

using Bytes = std::string;

inline void varint(Bytes& out, std::uint64_t value) {
    while (value >= 0x80) {
        out.push_back(static_cast<char>((value & 0x7f) | 0x80));
        value >>= 7;
    }
    out.push_back(static_cast<char>(value));
}

inline void lengthField(Bytes& out, int field, const Bytes& payload) {
    varint(out, (static_cast<std::uint64_t>(field) << 3) | 2);
    varint(out, payload.size());
    out += payload;
}

inline void varintField(Bytes& out, int field, std::uint64_t value) {
    varint(out, static_cast<std::uint64_t>(field) << 3);
    varint(out, value);
}

// One CIDR item from an address in text form ("10.0.0.0", "fc00::").
inline Bytes cidr(const std::string& address, unsigned prefix) {
    unsigned char raw[16];
    Bytes ip;
    if (inet_pton(AF_INET, address.c_str(), raw) == 1) {
        ip.assign(reinterpret_cast<char*>(raw), 4);
    } else if (inet_pton(AF_INET6, address.c_str(), raw) == 1) {
        ip.assign(reinterpret_cast<char*>(raw), 16);
    }
    Bytes out;
    lengthField(out, 1, ip);
    varintField(out, 2, prefix);
    return out;
}

struct Site {
    int type;  // 0 keyword, 1 regexp, 2 domain, 3 full
    std::string value;
    std::vector<std::string> attributes = {};
};

inline Bytes domain(const Site& site) {
    Bytes out;
    if (site.type != 0) varintField(out, 1, static_cast<std::uint64_t>(site.type));
    lengthField(out, 2, site.value);
    for (const std::string& key : site.attributes) {
        Bytes attribute;
        lengthField(attribute, 1, key);
        varintField(attribute, 2, 1);
        lengthField(out, 3, attribute);
    }
    return out;
}

using SiteEntries = std::vector<std::pair<std::string, std::vector<Site>>>;
using IpEntries = std::vector<std::pair<std::string, std::vector<std::pair<std::string, unsigned>>>>;

inline Bytes geosite(const SiteEntries& entries) {
    Bytes list;
    for (const auto& [code, sites] : entries) {
        Bytes entry;
        lengthField(entry, 1, code);
        for (const Site& site : sites) lengthField(entry, 2, domain(site));
        lengthField(list, 1, entry);
    }
    return list;
}

inline Bytes geoip(const IpEntries& entries) {
    Bytes list;
    for (const auto& [code, ranges] : entries) {
        Bytes entry;
        lengthField(entry, 1, code);
        for (const auto& [address, prefix] : ranges) lengthField(entry, 2, cidr(address, prefix));
        lengthField(list, 1, entry);
    }
    return list;
}

}  // namespace pyxol::geodata

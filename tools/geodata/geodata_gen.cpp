// Writes the geodata files the Xray core loads when a routing rule names "geoip:" or
// "geosite:". The format is the cores' protocol-buffer list:
//   GeoIPList   { repeated GeoIP entry = 1; }   GeoIP   { string code = 1; repeated CIDR cidr = 2; }
//   CIDR        { bytes ip = 1; uint32 prefix = 2; }
//   GeoSiteList { repeated GeoSite entry = 1; } GeoSite { string code = 1; repeated Domain domain = 2; }
//   Domain      { Type type = 1; string value = 2; }   Type: Plain 0, Regex 1, Domain 2, Full 3
// The cores find an entry by scanning for its code without decoding the rest, so the code is
// always the first field of an entry, and codes are upper case.
//
// usage: geodata-gen OUTPUT_DIR   (writes OUTPUT_DIR/geoip.dat and OUTPUT_DIR/geosite.dat)

#include <arpa/inet.h>

#include <cstdint>
#include <fstream>
#include <iostream>
#include <string>
#include <utility>
#include <vector>

namespace {

using Bytes = std::string;

void varint(Bytes& out, std::uint64_t value) {
    while (value >= 0x80) {
        out.push_back(static_cast<char>((value & 0x7f) | 0x80));
        value >>= 7;
    }
    out.push_back(static_cast<char>(value));
}

void lengthField(Bytes& out, int field, const Bytes& payload) {
    varint(out, (static_cast<std::uint64_t>(field) << 3) | 2);
    varint(out, payload.size());
    out += payload;
}

void varintField(Bytes& out, int field, std::uint64_t value) {
    varint(out, static_cast<std::uint64_t>(field) << 3);
    varint(out, value);
}

Bytes cidr(const std::string& address, unsigned prefix) {
    unsigned char raw[16];
    Bytes ip;
    if (inet_pton(AF_INET, address.c_str(), raw) == 1) ip.assign(reinterpret_cast<char*>(raw), 4);
    else if (inet_pton(AF_INET6, address.c_str(), raw) == 1) ip.assign(reinterpret_cast<char*>(raw), 16);
    Bytes out;
    lengthField(out, 1, ip);
    varintField(out, 2, prefix);
    return out;
}

struct Site {
    int type;
    std::string value;
};

bool writeFile(const std::string& path, const Bytes& data) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(data.data(), static_cast<std::streamsize>(data.size()));
    return static_cast<bool>(out);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::cerr << "usage: geodata-gen OUTPUT_DIR" << std::endl;
        return 2;
    }
    const std::string dir = argv[1];

    // "private" is what users' rules name most; the other codes exist so that common rules load,
    // with empty lists (a valid entry that matches nothing).
    const std::vector<std::pair<std::string, std::vector<std::pair<std::string, unsigned>>>> ips = {
        {"PRIVATE",
         {{"0.0.0.0", 8}, {"10.0.0.0", 8}, {"100.64.0.0", 10}, {"127.0.0.0", 8},
          {"169.254.0.0", 16}, {"172.16.0.0", 12}, {"192.168.0.0", 16}, {"224.0.0.0", 4},
          {"::1", 128}, {"fc00::", 7}, {"fe80::", 10}}},
        {"CN", {}},
        {"RU", {}},
    };
    Bytes geoip;
    for (const auto& [code, ranges] : ips) {
        Bytes entry;
        lengthField(entry, 1, code);
        for (const auto& [address, prefix] : ranges) lengthField(entry, 2, cidr(address, prefix));
        lengthField(geoip, 1, entry);
    }

    const std::vector<std::pair<std::string, std::vector<Site>>> sites = {
        {"PRIVATE", {{3, "localhost"}, {2, "local"}, {2, "lan"}, {2, "home.arpa"}}},
        {"CN", {}},
        {"RU", {}},
        {"CATEGORY-ADS-ALL", {}},
    };
    Bytes geosite;
    for (const auto& [code, domains] : sites) {
        Bytes entry;
        lengthField(entry, 1, code);
        for (const auto& site : domains) {
            Bytes domain;
            if (site.type != 0) varintField(domain, 1, static_cast<std::uint64_t>(site.type));
            lengthField(domain, 2, site.value);
            lengthField(entry, 2, domain);
        }
        lengthField(geosite, 1, entry);
    }

    if (!writeFile(dir + "/geoip.dat", geoip) || !writeFile(dir + "/geosite.dat", geosite)) {
        std::cerr << "geodata-gen: cannot write into " << dir << std::endl;
        return 1;
    }
    return 0;
}

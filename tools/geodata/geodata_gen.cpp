// Writes the geodata files the Xray core loads when a routing rule names "geoip:" or
// "geosite:" (format and layout in geodata_writer.h).
//
// usage: geodata-gen OUTPUT_DIR   (writes OUTPUT_DIR/geoip.dat and OUTPUT_DIR/geosite.dat)

#include <fstream>
#include <iostream>
#include <string>

#include "tools/geodata/geodata_writer.h"

namespace {

bool writeFile(const std::string& path, const pyxol::geodata::Bytes& data) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(data.data(), static_cast<std::streamsize>(data.size()));
    return static_cast<bool>(out);
}

}  // namespace

int main(int argc, char** argv) {
    using namespace pyxol::geodata;
    if (argc != 2) {
        std::cerr << "usage: geodata-gen OUTPUT_DIR" << std::endl;
        return 2;
    }
    const std::string dir = argv[1];

    // "private" is what users' rules name most; the other codes exist so that common rules load,
    // with empty lists (a valid entry that matches nothing).
    const IpEntries ips = {
        {"PRIVATE",
         {{"0.0.0.0", 8},
          {"10.0.0.0", 8},
          {"100.64.0.0", 10},
          {"127.0.0.0", 8},
          {"169.254.0.0", 16},
          {"172.16.0.0", 12},
          {"192.168.0.0", 16},
          {"224.0.0.0", 4},
          {"::1", 128},
          {"fc00::", 7},
          {"fe80::", 10}}},
        {"CN", {}},
        {"RU", {}},
    };
    const SiteEntries sites = {
        {"PRIVATE", {{3, "localhost"}, {2, "local"}, {2, "lan"}, {2, "home.arpa"}}},
        {"CN", {}},
        {"RU", {}},
        {"CATEGORY-ADS-ALL", {}},
    };

    if (!writeFile(dir + "/geoip.dat", geoip(ips)) ||
        !writeFile(dir + "/geosite.dat", geosite(sites))) {
        std::cerr << "geodata-gen: cannot write into " << dir << std::endl;
        return 1;
    }
    return 0;
}

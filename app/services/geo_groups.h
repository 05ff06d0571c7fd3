#pragma once

#include <QByteArray>

#include <cstddef>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <qcoro/qcorotask.h>

namespace pyxol {

// Groups read from a V2Ray geodata file, or the code of why the file was refused.
struct GeoGroups {
    std::map<std::string, std::vector<std::string>> groups;  // wanted name → texts
    std::string error;                                       // empty on success

    bool ok() const { return error.empty(); }
};

// Reads the wanted groups of a geosite (`isSites`) or geoip file, in the cores' protocol-buffer
// format. A wanted name is a lower-case code, optionally followed by "@"-separated attribute
// conditions ("cn@ads", "cn@!ads"). Site texts are "keyword:", "regexp:", "domain:" or "full:"
// plus the value, address texts are "address/prefix". Never throws for bad input; every slice is
// checked against the buffer before it is read and at most `maxItems` items are expanded.
// Error codes: "invalid_geodata_field", "invalid_geodata_fixed", "invalid_geodata_length",
// "unsupported_geodata_wire", "invalid_geodata_varint", "unsupported_reverse_geoip",
// "geodata_expansion_limit", "invalid_geosite_domain", "invalid_geoip_cidr",
// "geodata_group_missing".
GeoGroups decodeGeoGroups(std::string_view bytes, bool isSites,
                          const std::set<std::string>& wanted);

// The same on a background worker, which keeps its own reference to the bytes.
QCoro::Task<GeoGroups> decodeGeoGroupsInBackground(QByteArray bytes, bool isSites,
                                                   std::set<std::string> wanted);

constexpr std::size_t maxGeodataItems = 500'000;

}  // namespace pyxol

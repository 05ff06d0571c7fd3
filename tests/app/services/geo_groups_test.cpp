/*
 * Checks decodeGeoGroups against geosite and geoip files built in memory with the geodata writer.
 * A file is a run of length-delimited entries, and the decoder returns the requested groups as
 * rule texts, or an error code with no groups. The first two tests use whole files from the
 * writer; the failure and limit tests also assemble bytes by hand to place a single fault or an
 * exact number of items.
 */
#include "app/services/geo_groups.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tools/geodata/geodata_writer.h"

namespace pyxol {
namespace {

using namespace pyxol::geodata;
using Texts = std::vector<std::string>;

// Wraps the code as field 1 and the encoded items as field 2 into an entry, and the entry into
// field 1 of the file. The extra bytes go in raw after the items, with no length of their own, so
// a test can plant a broken field there.
Bytes entryWith(const std::string& code, const std::vector<Bytes>& items, const Bytes& extra = {}) {
    Bytes entry;
    lengthField(entry, 1, code);
    for (const Bytes& item : items)
        lengthField(entry, 2, item);
    entry += extra;
    Bytes list;
    lengthField(list, 1, entry);
    return list;
}

TEST(DecodeGeoGroups, SitesWithAttributeConditions) {
    const Bytes file = geosite({
        {"CATEGORY-ADS-ALL", {{2, "ads.example"}}},
        {"CN",
         {{2, "baidu.com"},
          {3, "ad.qq.com", {"ads"}},
          {0, "tracker", {"ADS", "cn"}},
          {1, "^mirror\\d+\\.cn$", {"cn"}}}},
        {"RU", {{2, "yandex.ru"}}},
    });
    // Codes are stored in upper case and asked for in lower case. A condition after @ keeps items
    // with that attribute, @! drops them, and several must hold together: tracker has cn but also
    // ADS, so cn@cn@!ads leaves just the mirror rule.
    const GeoGroups result = decodeGeoGroups(file, true, {"cn", "cn@ads", "cn@!ads", "cn@cn@!ads"});
    ASSERT_TRUE(result.ok()) << result.error;
    EXPECT_EQ(result.groups.at("cn"), (Texts{"domain:baidu.com", "full:ad.qq.com",
                                             "keyword:tracker", "regexp:^mirror\\d+\\.cn$"}));
    EXPECT_EQ(result.groups.at("cn@ads"), (Texts{"full:ad.qq.com", "keyword:tracker"}));
    EXPECT_EQ(result.groups.at("cn@!ads"), (Texts{"domain:baidu.com", "regexp:^mirror\\d+\\.cn$"}));
    EXPECT_EQ(result.groups.at("cn@cn@!ads"), (Texts{"regexp:^mirror\\d+\\.cn$"}));
    EXPECT_EQ(result.groups.size(), 4u);
}

TEST(DecodeGeoGroups, AddressesInStandardNotation) {
    const Bytes file = geoip({
        {"PRIVATE", {{"10.0.0.0", 8}, {"fc00::", 7}, {"::1", 128}}},
        {"TEST",
         {{"192.0.2.0", 24},
          {"2001:db8:0:0:1:0:0:1", 128},
          {"2001:db8::", 32},
          {"::ffff:198.51.100.7", 128},
          {"0.0.0.0", 0}}},
    });
    const GeoGroups result = decodeGeoGroups(file, false, {"test", "private"});
    ASSERT_TRUE(result.ok()) << result.error;
    EXPECT_EQ(result.groups.at("private"), (Texts{"10.0.0.0/8", "fc00::/7", "::1/128"}));
    // Of two zero runs of equal length the first is shortened, so 2001:db8:0:0:1:0:0:1 becomes
    // 2001:db8::1:0:0:1. The mapped address keeps its dotted part and its prefix of 128.
    EXPECT_EQ(result.groups.at("test"),
              (Texts{"192.0.2.0/24", "2001:db8::1:0:0:1/128", "2001:db8::/32",
                     "::ffff:198.51.100.7/128", "0.0.0.0/0"}));
}

TEST(DecodeGeoGroups, MalformedFilesFailWithTheirCode) {
    const Bytes okSite = domain({2, "a.example"});
    Bytes typeSeven;
    varintField(typeSeven, 1, 7);
    lengthField(typeSeven, 2, "a.example");
    Bytes noValue;
    varintField(noValue, 1, 2);
    Bytes badUtf8;
    lengthField(badUtf8, 2, "a\xc3(.example");
    Bytes typeAsText;
    lengthField(typeAsText, 1, "2");
    lengthField(typeAsText, 2, "a.example");
    Bytes reverse;
    varintField(reverse, 3, 1);
    Bytes fiveBytes;
    // The length is given because the literal holds zero bytes, which would end it early. Five
    // bytes fit neither IPv4 nor IPv6.
    lengthField(fiveBytes, 1, Bytes("\x0a\x00\x00\x00\x01", 5));
    varintField(fiveBytes, 2, 8);

    struct Case {
        const char* what;
        Bytes file;
        bool isSites;
        const char* code;
    };
    // The first byte of these fields is the number times 8 plus the wire type: 0x11 is field 2
    // with type 1, which needs eight bytes and gets three. A tenth varint byte has room for bit 63
    // alone, so 0x02 there overflows. The literal \x0a\x05 is split from ab because those letters
    // would be read as further hex digits.
    const std::vector<Case> cases = {
        {"field number zero", Bytes("\x02\x00", 2), true, "invalid_geodata_field"},
        {"fixed64 past the end", "\x11\x01\x02\x03", true, "invalid_geodata_fixed"},
        {"fixed32 past the end", "\x15\x01", true, "invalid_geodata_fixed"},
        {"length past the end",
         "\x0a\x05"
         "ab",
         true, "invalid_geodata_length"},
        {"length of 2^63", "\x0a\x80\x80\x80\x80\x80\x80\x80\x80\x80\x01", true,
         "invalid_geodata_length"},
        {"group wire type", "\x0b", true, "unsupported_geodata_wire"},
        {"wire type 7", "\x0f", true, "unsupported_geodata_wire"},
        {"varint cut off", "\x08\x80", true, "invalid_geodata_varint"},
        {"varint over 64 bits", "\x08\xff\xff\xff\xff\xff\xff\xff\xff\xff\x02", true,
         "invalid_geodata_varint"},
        {"eleven-byte varint", "\x08\xff\xff\xff\xff\xff\xff\xff\xff\xff\x80\x01", true,
         "invalid_geodata_varint"},
        {"broken field inside a wanted entry", entryWith("CN", {okSite}, "\x1a\x09x"), true,
         "invalid_geodata_length"},
        {"reverse match", entryWith("CN", {cidr("10.0.0.0", 8)}, reverse), false,
         "unsupported_reverse_geoip"},
        {"unknown domain type", entryWith("CN", {typeSeven}), true, "invalid_geosite_domain"},
        {"domain without value", entryWith("CN", {noValue}), true, "invalid_geosite_domain"},
        {"empty domain value", entryWith("CN", {domain({0, ""})}), true, "invalid_geosite_domain"},
        {"value not UTF-8", entryWith("CN", {badUtf8}), true, "invalid_geosite_domain"},
        {"type as text", entryWith("CN", {typeAsText}), true, "invalid_geosite_domain"},
        {"five-byte address", entryWith("CN", {fiveBytes}), false, "invalid_geoip_cidr"},
        {"prefix 33 on IPv4", entryWith("CN", {cidr("10.0.0.0", 33)}), false, "invalid_geoip_cidr"},
        {"prefix 129 on IPv6", entryWith("CN", {cidr("fc00::", 129)}), false, "invalid_geoip_cidr"},
        {"address missing", entryWith("CN", {Bytes("\x10\x08", 2)}), false, "invalid_geoip_cidr"},
        {"group not in the file", geosite({{"RU", {{2, "yandex.ru"}}}}), true,
         "geodata_group_missing"},
        {"empty file", "", true, "geodata_group_missing"},
    };
    for (const Case& c : cases) {
        const GeoGroups result = decodeGeoGroups(c.file, c.isSites, {"cn"});
        EXPECT_EQ(result.error, c.code) << c.what;
        // A failure hands back no partial groups, so a caller cannot go on with half a file.
        EXPECT_TRUE(result.groups.empty()) << c.what;
    }
}

TEST(DecodeGeoGroups, ExpansionStopsAtTheItemLimitAcrossEntries) {
    // Two wanted entries that are each under the limit but together over it.
    auto entryOfSize = [](const std::string& code, std::size_t items) {
        Bytes entry;
        lengthField(entry, 1, code);
        Bytes item;
        // Encoded once and appended many times, with space reserved below, because the count runs
        // to half the limit.
        lengthField(item, 2, domain({2, "a.example"}));
        entry.reserve(entry.size() + items * item.size());
        for (std::size_t i = 0; i < items; ++i)
            entry += item;
        Bytes list;
        lengthField(list, 1, entry);
        return list;
    };
    const Bytes half = entryOfSize("A", maxGeodataItems / 2);
    // Entries can be joined as they are, since a file is a plain run of them. For an even limit
    // the two add up to the limit plus one.
    const Bytes file = half + entryOfSize("B", maxGeodataItems / 2 + 1);
    EXPECT_EQ(decodeGeoGroups(file, true, {"a", "b"}).error, "geodata_expansion_limit");
    // Entries nobody asked for do not count.
    const GeoGroups one = decodeGeoGroups(file, true, {"a"});
    ASSERT_TRUE(one.ok()) << one.error;
    EXPECT_EQ(one.groups.at("a").size(), maxGeodataItems / 2);
}

}  // namespace
}  // namespace pyxol

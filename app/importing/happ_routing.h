#pragma once

#include <cstddef>
#include <optional>
#include <string_view>

#include <nlohmann/json.hpp>

namespace pyxol {

// Provider routing delivered as a Happ routing link:
//   "happ://routing/off"
//   "happ://routing/onadd/" + base64(JSON object)   routing on as soon as it is added
//   "happ://routing/add/" + base64(JSON object)     offered, but left off
// The base64 may be percent-encoded, use either alphabet and omit its padding.
class HappRouting {
public:
    // {"enabled": bool, "mode": "off" | "onadd" | "add", "profile": object (not for "off")},
    // or none for anything else. Never throws.
    static std::optional<nlohmann::json> parse(std::string_view text);

    static constexpr std::size_t maxLinkLength = 131072;   // UTF-16 code units
    static constexpr std::size_t maxProfileBytes = 65536;  // decoded JSON
    static constexpr std::string_view prefix = "happ://routing/";
};

}  // namespace pyxol

#pragma once

#include <cstddef>
#include <optional>
#include <string>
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

    // Merges the routing profile under `routing`'s "profile" into a core document in front of
    // the document's own rules, and returns the document encoded again (unchanged when there is
    // no profile object). A document that is not a JSON object fails with PolicyCompileFailure
    // "invalid_provider_document": a routing that cannot be applied must not be reported as
    // applied. Defined with connection preparation in app/services/happ_routing_apply.cpp.
    static std::string apply(std::string_view document, const nlohmann::json& routing);

    // The same on a decoded document, which it changes and returns; the profile's lists are
    // moved out of `routing` rather than copied.
    static nlohmann::json merge(nlohmann::json document, nlohmann::json routing);

    static constexpr std::size_t maxLinkLength = 131072;   // UTF-16 code units
    static constexpr std::size_t maxProfileBytes = 65536;  // decoded JSON
    static constexpr std::string_view prefix = "happ://routing/";
};

}  // namespace pyxol

#pragma once

#include <string>
#include <variant>

#include <nlohmann/json.hpp>

namespace pyxol::cores {

// What Debian's v2ray 4.34 needs in place of an Xray configuration: the same document with the
// names v2ray spells differently translated, or the reason it cannot run it at all (a feature it
// does not have and would silently ignore or reject). The documents the application writes stay
// in Xray's form; only the v2ray fallback of the launcher translates.
struct V2rayTranslation {
    nlohmann::ordered_json config;  // valid when `refusal` is empty
    std::string refusal;
};

V2rayTranslation translateForV2ray(nlohmann::ordered_json config);

}  // namespace pyxol::cores

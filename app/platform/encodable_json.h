#pragma once

#include <nlohmann/json.hpp>

#include "engine/encodable_value.h"

namespace pyxol {

// Channel values and JSON values carry the same shapes; these move between the two. Bytes become
// a list of numbers; a JSON number that fits an integer stays one.
nlohmann::ordered_json encodableToJson(const EncodableValue& value);
EncodableValue jsonToEncodable(const nlohmann::ordered_json& value);

}  // namespace pyxol

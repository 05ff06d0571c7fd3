#pragma once

#include <cstddef>
#include <string_view>

#include <nlohmann/json.hpp>

namespace pyxol {

// Decodes JSON that came from outside (update and provider answers, user-edited JSON, theme
// files): refuses text longer than `maxBytes` of UTF-8 with FormatError("json_limit"), runs the
// guard (depth 64, 50,000 values, duplicate keys refused) and reports any guard failure as
// FormatError("invalid_json"); then decodes.
nlohmann::json decodeStrictJson(std::string_view text, std::size_t maxBytes = 65536);

// The same, keeping the order of object keys as written.
nlohmann::ordered_json decodeStrictOrderedJson(std::string_view text,
                                               std::size_t maxBytes = 65536);

}  // namespace pyxol

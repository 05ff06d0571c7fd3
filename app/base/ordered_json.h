#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string_view>

#include <nlohmann/json.hpp>

namespace pyxol {

// Decodes JSON text into a value that keeps every object's keys in the order written, in time
// linear in the text. nlohmann's own ordered decoding looks each key up linearly, so one object
// with tens of thousands of keys costs seconds and a quarter of a million costs minutes; every
// decode of outside JSON into an order-keeping value goes through here instead. A repeated key
// keeps its first place and takes the last value, as nlohmann's decoder does.
//
// Nothing for text that is not JSON, for a number too large for a double, or when `cancelled`
// (asked every few thousand values) reads true. Run the JSON guard first: this decoder applies
// no depth or size limits of its own.
std::optional<nlohmann::ordered_json> decodeOrderedJson(
    std::string_view text, const std::function<bool()>& cancelled = nullptr);

}  // namespace pyxol

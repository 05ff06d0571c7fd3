/*
 * Converts values recursively between the channel's variant type and ordered JSON, one function
 * for each direction. Each function picks a branch by the type held and calls itself for list
 * items and map values, so the nesting of the input sets the recursion depth. The two are not
 * exact inverses: bytes come back as a list of integers, and an unsigned number above the signed
 * 64-bit range comes back as a double.
 */
#include "app/platform/encodable_json.h"

#include <limits>

namespace pyxol {

nlohmann::ordered_json encodableToJson(const EncodableValue& value) {
    using J = nlohmann::ordered_json;
    if (value.isNull())
        return nullptr;
    if (auto b = value.boolean())
        return *b;
    if (auto n = value.integer())
        return *n;
    if (const auto* d = std::get_if<double>(&value))
        return *d;
    if (const auto* s = value.string())
        return *s;
    // Each byte becomes one array element, so the bytes 1 and 255 give [1,255]. Nothing marks the
    // array as bytes, so jsonToEncodable returns a list for it.
    if (const auto* bytes = std::get_if<EncodableBytes>(&value)) {
        J out = J::array();
        for (auto b : *bytes)
            out.push_back(b);
        return out;
    }
    if (const auto* list = value.list()) {
        J out = J::array();
        for (const auto& item : *list)
            out.push_back(encodableToJson(item));
        return out;
    }
    // A map ends up here, and so does a value that matched none of the branches above, which then
    // yields an empty object rather than null.
    J out = J::object();
    if (const auto* map = value.map()) {
        for (const auto& [k, v] : *map)
            out[k] = encodableToJson(v);
    }
    return out;
}

EncodableValue jsonToEncodable(const nlohmann::ordered_json& value) {
    switch (value.type()) {
        case nlohmann::json::value_t::boolean:
            return EncodableValue(value.get<bool>());
        case nlohmann::json::value_t::number_integer:
            return EncodableValue(value.get<std::int64_t>());
        case nlohmann::json::value_t::number_unsigned: {
            auto u = value.get<std::uint64_t>();
            // Channel integers are signed, so 9223372036854775807 stays an integer while
            // 9223372036854775808 falls through and becomes a double, which can round large
            // values.
            if (u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
                return EncodableValue(static_cast<std::int64_t>(u));
            }
            return EncodableValue(static_cast<double>(u));
        }
        case nlohmann::json::value_t::number_float:
            return EncodableValue(value.get<double>());
        case nlohmann::json::value_t::string:
            return EncodableValue(value.get<std::string>());
        case nlohmann::json::value_t::array: {
            EncodableList list;
            list.reserve(value.size());
            for (const auto& item : value)
                list.push_back(jsonToEncodable(item));
            return EncodableValue(std::move(list));
        }
        case nlohmann::json::value_t::object: {
            EncodableMap map;
            for (auto it = value.begin(); it != value.end(); ++it) {
                map.emplace(it.key(), jsonToEncodable(it.value()));
            }
            return EncodableValue(std::move(map));
        }
        // JSON null lands here, as do the library's binary and discarded kinds, and each becomes a
        // null value.
        default:
            return EncodableValue();
    }
}

}  // namespace pyxol

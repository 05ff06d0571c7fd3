/*
 * Reads and writes JSON without throwing on malformed text or missing keys, reporting those cases
 * as empty results. Decoding and the check of encoded text apply the same size, depth and value
 * limits.
 */
#include "app/services/policy_json.h"

#include "app/base/json_guard.h"
#include "app/importing/import_parser.h"

namespace pyxol::policy {

std::optional<nlohmann::json> decodeDocument(std::string_view text) {
    JsonGuardLimits limits;
    limits.maxDepth = ImportParser::maxDepth;
    limits.maxValues = ImportParser::maxValues;
    // Repeated keys are let through; the parser then keeps the last value.
    limits.rejectDuplicateKeys = false;
    // Size is checked first, and the guard scans the text before the parser builds anything from
    // it.
    if (text.size() > ImportParser::maxPayloadBytes || guardJson(text, limits))
        return std::nullopt;
    // With exceptions off, malformed text comes back as a discarded value.
    nlohmann::json value = nlohmann::json::parse(text, nullptr, false);
    if (value.is_discarded())
        return std::nullopt;
    return value;
}

std::optional<std::string> brokenLimit(std::string_view encoded) {
    if (encoded.size() > ImportParser::maxPayloadBytes)
        return "payload_limit";
    JsonGuardLimits limits;
    limits.maxDepth = ImportParser::maxDepth;
    limits.maxValues = ImportParser::maxValues;
    limits.rejectDuplicateKeys = false;
    return guardJson(encoded, limits);
}

std::string encodeAsList(const nlohmann::json& value) {
    std::string out = "[";
    // {"a":1} becomes [{"a":1}].
    out += encode(value);
    out += ']';
    return out;
}

std::string encode(const nlohmann::json& value) {
    // An indent of -1 puts everything on one line, and false leaves non-ASCII text unescaped.
    return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

const nlohmann::json* find(const nlohmann::json& object, std::string_view key) {
    if (!object.is_object())
        return nullptr;
    const auto it = object.find(key);
    return it == object.end() ? nullptr : &*it;
}

std::optional<std::string> text(const nlohmann::json& object, std::string_view key) {
    const nlohmann::json* value = find(object, key);
    if (!value || !value->is_string())
        return std::nullopt;
    return value->get<std::string>();
}

}  // namespace pyxol::policy

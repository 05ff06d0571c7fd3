/*
 * Decodes outside JSON in two steps: one shared check of size and shape over the raw text, then a
 * plain or an order-keeping decoder, which runs only on text the check let through.
 */
#include "app/base/strict_json.h"

#include "app/base/errors.h"
#include "app/base/json_guard.h"
#include "app/base/ordered_json.h"

namespace pyxol {

namespace {
void guardStrict(std::string_view text, std::size_t maxBytes) {
    if (text.size() > maxBytes) throw FormatError("json_limit");
    JsonGuardLimits limits;
    limits.maxDepth = 64;
    limits.maxValues = 50000;
    limits.rejectDuplicateKeys = true;
    if (guardJson(text, limits)) throw FormatError("invalid_json");
}
}  // namespace

nlohmann::json decodeStrictJson(std::string_view text, std::size_t maxBytes) {
    guardStrict(text, maxBytes);
    return nlohmann::json::parse(text);
}

nlohmann::ordered_json decodeStrictOrderedJson(std::string_view text, std::size_t maxBytes) {
    guardStrict(text, maxBytes);
    // An empty result, as for a number too large for a double, ends in the same error as a guard
    // refusal.
    auto value = decodeOrderedJson(text);
    if (!value)
        throw FormatError("invalid_json");
    return std::move(*value);
}

}  // namespace pyxol

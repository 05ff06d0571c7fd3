#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

// JSON helpers shared by the routing merge, the policy compiler and the outline. Internal to
// connection preparation.
namespace pyxol::policy {

// Decodes a core document under the import parser's shape limits (depth, value count), so that a
// hostile stored document cannot exhaust the stack or memory here. Nothing when the text is not
// JSON or breaks a limit.
std::optional<nlohmann::json> decodeDocument(std::string_view text);

// Which of the import parser's limits our own compact encoding of an accepted document breaks:
// "payload_limit", "depth_limit", "implementation_node_limit", or nothing. One scan of the text
// instead of a second full parse: such an encoding is a single object without an embedded
// "pyxol" key, so these limits are all the parse could still refuse it for.
std::optional<std::string> brokenLimit(std::string_view encoded);

// The digest input of one value: the compact JSON of a one-element list holding it, written
// without copying the value into a list.
std::string encodeAsList(const nlohmann::json& value);

// Compact UTF-8 JSON; invalid UTF-8 in strings (which decoded JSON never holds) is replaced
// rather than thrown on.
std::string encode(const nlohmann::json& value);

// The value under `key` when `object` is an object holding it, else nullptr.
const nlohmann::json* find(const nlohmann::json& object, std::string_view key);

// The text under `key`, or nothing when missing or not a text.
std::optional<std::string> text(const nlohmann::json& object, std::string_view key);

}  // namespace pyxol::policy

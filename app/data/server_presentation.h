#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/base/text_codec.h"

namespace pyxol {

// The list fields of a server derived from its core-configuration document. Never stored by
// itself: the profile repository derives it whenever a document changes.
struct ServerPresentation {
    bool isGroup = false;
    std::optional<std::string> serverDescription;
    std::optional<std::string> protocol;
    std::optional<std::string> network;
    std::optional<std::string> security;

    // Any document that is not a JSON object gives a presentation with no texts.
    static ServerPresentation fromDocument(std::string_view document);

    // A provider's group heading: an entry in the server list whose every proxy address reads
    // "group". It is shown as a heading and can never be selected.
    static bool isGroupConfig(const nlohmann::json& object);
    static bool isGroupConfig(const nlohmann::ordered_json& object);

    // Short labels shown beside a server: protocol, network ("raw" shows as "TCP") and security
    // in upper case, then "JSON" for full-configuration profiles. Absent fields add nothing.
    static std::vector<std::string> tags(const std::optional<std::string>& protocol,
                                         const std::optional<std::string>& network,
                                         const std::optional<std::string>& security,
                                         bool isFullJson);

    bool operator==(const ServerPresentation&) const = default;
};

struct ServerLabel {
    std::optional<std::string> flagCode;  // two lower-case letters ("de"), or none
    std::string label;
};

// Splits a leading (or any first) flag emoji off a server title: the first pair of adjacent
// regional-indicator symbols becomes the flag code; the label is the rest, trimmed, or the whole
// title when nothing else is left.
ServerLabel serverLabel(std::string_view title);

}  // namespace pyxol

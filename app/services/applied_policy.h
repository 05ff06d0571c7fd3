#pragma once

#include <QString>

#include <optional>
#include <string_view>

#include <nlohmann/json.hpp>

namespace pyxol {

// What a connection ran with. A revision identifier is the profile revision id followed by a
// suffix naming the digests of everything that shaped the configuration:
//   <profile-id>:<revision>@rules:<user>[@routing:<routing>[@geo:<geo>]][@apps:<apps>]@backend:<b>
// so that the home screen can tell whether the running connection still matches the selection,
// and the applied-rules outline can be stored per revision.
class AppliedPolicy {
public:
    // Lowercase hexadecimal SHA-256 of the compact UTF-8 JSON of the list (object keys sorted).
    // A value that is not a list is digested as a one-element list.
    static QString digest(const nlohmann::json& list);
    // The digest of [value], without copying the value into a list.
    static QString digestOfOne(const nlohmann::json& value);

    // Fails with ArgumentError: "Unsupported backend" (not xray, tun2proxy, singbox or proxy),
    // "Invalid routing digest", "Invalid geo digest" (also without a routing digest),
    // "Invalid apps digest".
    static QString revision(const QString& profileRevisionId, const nlohmann::json& userRules,
                            const std::optional<QString>& appsDigest, const QString& backend,
                            const std::optional<QString>& geoDigest,
                            const std::optional<QString>& routingDigest);

    // The identifier without its suffix (unchanged when it has none).
    static QString original(const QString& revisionId);
    // The parts of the suffix; none when the identifier has no suffix or lacks the part.
    static std::optional<QString> userDigest(const QString& revisionId);
    static std::optional<QString> sourceRoutingDigest(const QString& revisionId);
    static std::optional<QString> geoDigest(const QString& revisionId);
    static std::optional<QString> appsDigest(const QString& revisionId);
    static std::optional<QString> backend(const QString& revisionId);

    // The applied rules in the order the core tries them: the user's rules, then the rules of the
    // document (after the provider's routing profile was merged into it). Labels are Russian
    // source texts, translated when shown. Never fails: anything unreadable gives an empty list.
    static nlohmann::json outline(std::string_view document, const nlohmann::json& userRules);
    // The same for a decoded document.
    static nlohmann::json outlineOf(const nlohmann::json& document,
                                    const nlohmann::json& userRules);

    static bool isDigest(const QString& text);
};

}  // namespace pyxol

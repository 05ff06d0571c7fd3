#pragma once

#include <QDateTime>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace pyxol {

// One subscription source. Immutable: a change makes a new record. The URL itself is a vault
// secret under `secretRef` and never part of the record.
struct SubscriptionRecord {
    std::string id;         // "subscription-" + random id
    std::string title;      // given when added, or by the user
    std::string origin;     // canonical origin of the URL
    std::string secretRef;  // "source-" + random id
    std::int64_t sourceRevision = 1;
    std::vector<std::string> profileIds;   // in payload order
    std::optional<QDateTime> lastValidAt;  // UTC
    std::optional<std::string> lastVerifiedRevision;
    std::optional<std::string> providerId;
    std::optional<std::string> trustedSourceId;
    nlohmann::json metadata = nlohmann::json::object();  // provider values + local option keys

    // {"metadata", "id", "title", "origin", "secretRef", "sourceRevision", "profileIds",
    //  "lastValidAt", "lastVerifiedRevision", "providerId", "trustedSourceId"} in this order.
    nlohmann::ordered_json toJson() const;
    // FormatError("Invalid subscription record") for a value that is not a record.
    static SubscriptionRecord fromJson(const nlohmann::ordered_json& value);

    // The user's title when they gave one, else the provider's, else the title given when added.
    std::string displayTitle() const;
    // lastValidAt (or the start of 1970) plus the user's interval, the provider's, or 24 hours.
    QDateTime nextUpdateAt() const;

    bool operator==(const SubscriptionRecord&) const = default;
};

// 18 bytes from the secure random source, base64url without padding (24 characters).
std::string randomSourceId();

}  // namespace pyxol

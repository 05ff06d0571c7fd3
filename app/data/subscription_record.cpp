/*
 * Converts a subscription record to and from its stored JSON and derives its shown title and next
 * update time. Reading is strict: a missing required field or a wrong type throws the same
 * FormatError, and the record is returned only after every field has passed, so callers get no
 * half-read one. The two derived values are lenient instead, skipping metadata entries of an
 * unexpected type.
 */
#include "app/data/subscription_record.h"

#include <QByteArray>
#include <QTimeZone>

#include <openssl/rand.h>

#include "app/base/errors.h"

namespace pyxol {

namespace {

// None is written as an explicit null, which readOptionalText turns back into none, so the key is
// present either way.
nlohmann::ordered_json optionalText(const std::optional<std::string>& value) {
    return value ? nlohmann::ordered_json(*value) : nlohmann::ordered_json(nullptr);
}

std::optional<std::string> readOptionalText(const nlohmann::ordered_json& object, const char* key) {
    auto it = object.find(key);
    if (it == object.end() || it->is_null())
        return std::nullopt;
    if (!it->is_string())
        throw FormatError("Invalid subscription record");
    return it->get<std::string>();
}

// Only presence and type are checked; an empty string is accepted.
std::string requiredText(const nlohmann::ordered_json& object, const char* key) {
    auto it = object.find(key);
    if (it == object.end() || !it->is_string())
        throw FormatError("Invalid subscription record");
    return it->get<std::string>();
}

}  // namespace

nlohmann::ordered_json SubscriptionRecord::toJson() const {
    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    out["metadata"] = nlohmann::ordered_json(metadata);
    out["id"] = id;
    out["title"] = title;
    out["origin"] = origin;
    out["secretRef"] = secretRef;
    out["sourceRevision"] = sourceRevision;
    out["profileIds"] = profileIds;
    // Converting to UTC first makes the text independent of the value's own zone: 12:00 at +02:00
    // is stored as 10:00:00.000Z.
    out["lastValidAt"] =
        lastValidAt
            ? nlohmann::ordered_json(lastValidAt->toUTC().toString(Qt::ISODateWithMs).toStdString())
            : nlohmann::ordered_json(nullptr);
    out["lastVerifiedRevision"] = optionalText(lastVerifiedRevision);
    out["providerId"] = optionalText(providerId);
    out["trustedSourceId"] = optionalText(trustedSourceId);
    return out;
}

SubscriptionRecord SubscriptionRecord::fromJson(const nlohmann::ordered_json& value) {
    if (!value.is_object())
        throw FormatError("Invalid subscription record");
    SubscriptionRecord r;
    auto metadata = value.find("metadata");
    if (metadata != value.end() && !metadata->is_null()) {
        if (!metadata->is_object())
            throw FormatError("Invalid subscription record");
        // nlohmann::json sorts object keys, so the order they had inside the stored metadata is
        // not kept.
        r.metadata = nlohmann::json(*metadata);
    }
    r.id = requiredText(value, "id");
    r.title = requiredText(value, "title");
    r.origin = requiredText(value, "origin");
    r.secretRef = requiredText(value, "secretRef");
    // The order of tests matters: get runs only on a present integer, so a bad value ends in
    // FormatError and not in the JSON library's own exception. 1.0 is refused as a float, 0 as too
    // small.
    auto revision = value.find("sourceRevision");
    if (revision == value.end() || !revision->is_number_integer() ||
        revision->get<std::int64_t>() < 1) {
        throw FormatError("Invalid subscription record");
    }
    r.sourceRevision = revision->get<std::int64_t>();
    auto ids = value.find("profileIds");
    if (ids == value.end() || !ids->is_array())
        throw FormatError("Invalid subscription record");
    // One non-string entry rejects the whole record; order and duplicates are kept as stored.
    for (const auto& id : *ids) {
        if (!id.is_string())
            throw FormatError("Invalid subscription record");
        r.profileIds.push_back(id.get<std::string>());
    }
    if (auto at = readOptionalText(value, "lastValidAt")) {
        QDateTime time = QDateTime::fromString(QString::fromStdString(*at), Qt::ISODateWithMs);
        // fromString reports unparsable text through an invalid QDateTime, not an exception, so it
        // has to be tested here.
        if (!time.isValid())
            throw FormatError("Invalid subscription record");
        r.lastValidAt = time.toUTC();
    }
    r.lastVerifiedRevision = readOptionalText(value, "lastVerifiedRevision");
    r.providerId = readOptionalText(value, "providerId");
    r.trustedSourceId = readOptionalText(value, "trustedSourceId");
    return r;
}

// The record's own title wins when customTitle is exactly true; otherwise the metadata title does,
// even an empty one, with the record's title as the fallback.
std::string SubscriptionRecord::displayTitle() const {
    auto custom = metadata.find("customTitle");
    if (custom != metadata.end() && custom->is_boolean() && custom->get<bool>())
        return title;
    auto provided = metadata.find("title");
    if (provided != metadata.end() && provided->is_string())
        return provided->get<std::string>();
    return title;
}

QDateTime SubscriptionRecord::nextUpdateAt() const {
    // A record with no valid fetch counts from the epoch, so with the default interval it has long
    // been due.
    const QDateTime start = lastValidAt
                                ? lastValidAt->toUTC()
                                : QDateTime(QDate(1970, 1, 1), QTime(0, 0), QTimeZone::utc());
    std::int64_t hours = 24;
    // The local interval is tried first and the first integer found ends the search: 6 locally and
    // 12 in the other key give 6 hours, or 21600 seconds.
    for (const char* key : {"localUpdateIntervalHours", "updateIntervalHours"}) {
        auto it = metadata.find(key);
        if (it != metadata.end() && it->is_number_integer()) {
            hours = it->get<std::int64_t>();
            break;
        }
    }
    return start.addSecs(hours * 3600);
}

std::string randomSourceId() {
    unsigned char bytes[18];
    // On failure the buffer may hold no random data, so no id is made from it.
    if (RAND_bytes(bytes, sizeof bytes) != 1)
        throw StateError("Secure random source unavailable");
    // 18 bytes encode to exactly 24 characters, using "-" and "_" in place of "+" and "/".
    return QByteArray(reinterpret_cast<const char*>(bytes), sizeof bytes)
        .toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals)
        .toStdString();
}

}  // namespace pyxol

/*
 * Turns the loosely typed status map into a NativeStatus and answers questions about it. fromMap
 * looks up each key once, and a missing or mistyped value leaves that member at its default. The
 * other methods work from the stored state, error code and revision text on each call and cache no
 * result. The revision queries share one pattern, so the profile part and the suffix parts are
 * always split at the same place.
 */
#include "app/platform/native_status.h"

#include <QRegularExpression>

#include <cmath>
#include <limits>

#include "engine/native_contract.h"

namespace pyxol {

namespace {

std::optional<QString> readText(const EncodableMap& map, const char* key) {
    auto it = map.find(key);
    if (it == map.end())
        return std::nullopt;
    if (const auto* s = it->second.string())
        return QString::fromStdString(*s);
    return std::nullopt;
}

bool readTrue(const EncodableMap& map, const char* key) {
    auto it = map.find(key);
    return it != map.end() && it->second.boolean().value_or(false);
}

// A traffic counter: a non-negative integer, nothing else.
std::optional<std::int64_t> readCounter(const EncodableValue* statistics, const char* key) {
    if (!statistics)
        return std::nullopt;
    const auto* v = statistics->find(key);
    if (!v)
        return std::nullopt;
    auto n = v->integer();
    if (!n || *n < 0)
        return std::nullopt;
    return n;
}

// The policy suffix of a revision identifier; the first match is the one that counts.
const QRegularExpression& suffixPattern() {
    // The sections must come in this order and run to the very end of the text; a geo digest is
    // accepted only after a routing digest. For "r7@rules:<64 hex digits>@backend:xray", groups 1
    // and 5 are captured and 2 to 4 are not. Upper-case hex digits do not match.
    static const QRegularExpression pattern(
        QStringLiteral("@rules:([a-f0-9]{64})(?:@routing:([a-f0-9]{64})(?:@geo:([a-f0-9]{64}))?)?"
                       "(?:@apps:([a-f0-9]{64}))?(?:@backend:(xray|tun2proxy|singbox|proxy))?\\z"));
    return pattern;
}

// Group numbers follow the parentheses in the pattern: 1 rules, 2 routing, 3 geo, 4 apps, 5
// backend. Adding a capturing group shifts those after it, and the callers' numbers with them.
std::optional<QString> suffixGroup(const QString& revisionId, int group) {
    auto match = suffixPattern().match(revisionId);
    if (!match.hasMatch())
        return std::nullopt;
    if (!match.hasCaptured(group))
        return std::nullopt;
    return match.captured(group);
}

}  // namespace

std::optional<std::int64_t> readTruncatedNumber(const EncodableValue* value) {
    if (!value)
        return std::nullopt;
    if (auto n = value->integer())
        return n;
    if (const auto* d = std::get_if<double>(value)) {
        if (!std::isfinite(*d))
            return std::nullopt;
        // Truncation drops the fraction, so -2.7 gives -2. The upper bound below rounds to 2^63 as
        // a double, the first value that does not fit, hence the test with >=.
        const double t = std::trunc(*d);
        // Clamp instead of converting out of range, which would be undefined.
        if (t >= 9223372036854775807.0)
            return std::numeric_limits<std::int64_t>::max();
        if (t <= -9223372036854775808.0)
            return std::numeric_limits<std::int64_t>::min();
        return static_cast<std::int64_t>(t);
    }
    return std::nullopt;
}

NativeStatus NativeStatus::fromMap(const EncodableMap& map) {
    namespace k = native::key;
    NativeStatus s;
    if (auto v = readText(map, k::state))
        s._state = *v;
    if (auto v = readText(map, k::sessionId))
        s._sessionId = *v;
    if (auto v = readText(map, k::revisionId))
        s._revisionId = *v;
    if (auto v = readText(map, k::scope))
        s._scope = *v;
    s._errorCode = readText(map, k::errorCode);
    auto find = [&](const char* key) -> const EncodableValue* {
        auto it = map.find(key);
        return it == map.end() ? nullptr : &it->second;
    };
    s._generation = readTruncatedNumber(find(k::generation)).value_or(0);
    s._networkEpoch = readTruncatedNumber(find(k::networkEpoch)).value_or(0);
    // A value that is not a map is treated like a missing one, which leaves both counters empty
    // rather than zero.
    const EncodableValue* statistics = find(k::nativeStatistics);
    if (statistics && !statistics->isMap())
        statistics = nullptr;
    s._tunBytesWritten = readCounter(statistics, k::tunBytesWritten);
    s._tunBytesRead = readCounter(statistics, k::tunBytesRead);
    s._protectionActive = readTrue(map, k::protectionActive);
    s._pathConfirmed = readTrue(map, k::pathConfirmed);
    s._restorationAttempted = readTrue(map, k::restorationAttempted);
    return s;
}

// A state outside both lists, such as the default "unknown", is neither busy nor running.
bool NativeStatus::busy() const {
    return _state == QLatin1String("connecting") || _state == QLatin1String("starting") ||
           _state == QLatin1String("stopping") || _state == QLatin1String("disconnecting");
}

bool NativeStatus::running() const {
    return _state == QLatin1String("connected") || _state == QLatin1String("verifying") ||
           _state == QLatin1String("recovering");
}

std::optional<QString> NativeStatus::safeErrorCode() const {
    if (!_errorCode || _errorCode->isEmpty())
        return std::nullopt;
    return QString::fromStdString(native::safeCode(_errorCode->toStdString()));
}

// With "r7@rules:..." the match starts at 2, so "r7" is returned. A malformed suffix does not
// match and stays in the result.
QString NativeStatus::profileRevisionId() const {
    auto match = suffixPattern().match(_revisionId);
    if (!match.hasMatch())
        return _revisionId;
    return _revisionId.left(match.capturedStart(0));
}

std::optional<QString> NativeStatus::userPolicyDigest() const {
    return suffixGroup(_revisionId, 1);
}

std::optional<QString> NativeStatus::sourceRoutingDigest() const {
    return suffixGroup(_revisionId, 2);
}

std::optional<QString> NativeStatus::appliedBackend() const {
    return suffixGroup(_revisionId, 5);
}

}  // namespace pyxol

/*
 * Builds and takes apart revision identifiers that record what a connection ran with, and lists
 * the applied rules for display. AppliedPolicy::revision checks its inputs and appends digests in
 * a fixed order; the accessors read them back through the single pattern in suffixPattern, so
 * writer and pattern have to change together. The outline half turns a document and the user's
 * rules into JSON rows in buildOutline, marking user rules that share a condition with a provider
 * rule but send it elsewhere. Nothing is kept between calls except constants initialised on first
 * use.
 */
#include "app/services/applied_policy.h"

#include <QCryptographicHash>
#include <QRegularExpression>

#include <cmath>
#include <map>
#include <vector>

#include "app/base/errors.h"
#include "app/base/text_codec.h"
#include "app/services/policy_json.h"

namespace pyxol {

namespace {

const QRegularExpression& suffixPattern() {
    // Groups 1 to 5 are the user, routing, geo, apps and backend parts, and the accessors below
    // rely on these numbers. The geo part is nested inside the routing part, so @geo without
    // @routing does not match. The backend is optional here although revision always writes it, so
    // an identifier that ends after its digests is still read.
    static const QRegularExpression pattern(
        QStringLiteral("@rules:([a-f0-9]{64})(?:@routing:([a-f0-9]{64})(?:@geo:([a-f0-9]{64}))?)?"
                       "(?:@apps:([a-f0-9]{64}))?(?:@backend:(xray|tun2proxy|singbox|proxy))?$"));
    return pattern;
}

std::optional<QString> suffixGroup(const QString& revisionId, int group) {
    const QRegularExpressionMatch match = suffixPattern().match(revisionId);
    // The suffix can match as a whole while an optional part is absent, so the group is tested as
    // well; without that the caller would get an empty string instead of none.
    if (!match.hasMatch() || !match.hasCaptured(group))
        return std::nullopt;
    return match.captured(group);
}

// The same four names are spelled out in suffixPattern. A backend added only here would produce
// identifiers whose suffix is not recognised, and original would return them whole.
bool isBackend(const QString& backend) {
    return backend == u"xray" || backend == u"tun2proxy" || backend == u"singbox" ||
           backend == u"proxy";
}

// Whether two values have the same compact JSON text: like ==, except that an integer never
// equals a fraction (1 is written "1", 1.0 "1.0") and 0.0 never equals -0.0.
bool sameText(const nlohmann::json& a, const nlohmann::json& b) {
    // Numbers come before the type check because the library stores integers as either signed or
    // unsigned; comparing types first would make a signed 5 differ from an unsigned 5 although
    // both are written "5".
    if (a.is_number() && b.is_number()) {
        if (a.is_number_float() != b.is_number_float())
            return false;
        if (a.is_number_float()) {
            const double x = a.get<double>(), y = b.get<double>();
            // In C++ 0.0 == -0.0 holds, so the sign bit has to be compared separately.
            return x == y && std::signbit(x) == std::signbit(y);
        }
        return a == b;
    }
    if (a.type() != b.type())
        return false;
    if (a.is_object()) {
        if (a.size() != b.size())
            return false;
        // Objects keep their keys sorted, so equal objects line up pair by pair. The sizes already
        // match, which is why only the end of a is tested.
        for (auto i = a.begin(), j = b.begin(); i != a.end(); ++i, ++j) {
            if (i.key() != j.key() || !sameText(*i, *j))
                return false;
        }
        return true;
    }
    if (a.is_array()) {
        if (a.size() != b.size())
            return false;
        for (std::size_t i = 0; i < a.size(); ++i) {
            if (!sameText(a[i], b[i]))
                return false;
        }
        return true;
    }
    return a == b;
}

// What a rule matches is everything but its target and its switch. Two rules have the same
// condition when those members, keys sorted, encode alike; compared member by member, so that a
// provider rule of a hundred thousand domains is neither copied nor encoded.
bool isConditionKey(const std::string& key) {
    return key != "outboundTag" && key != "balancerTag" && key != "enabled";
}

bool sameCondition(const nlohmann::json& a, const nlohmann::json& b) {
    auto i = a.begin(), j = b.begin();
    // Walks both sorted key lists in step, skipping the keys that are not part of the condition.
    // The rules agree only if both lists run out together: {"domain": D, "outboundTag": "x"}
    // equals {"domain": D, "enabled": true}, but an extra "port" on one side makes them differ.
    // Both arguments must be objects, since key() throws on other iterators.
    for (;;) {
        while (i != a.end() && !isConditionKey(i.key()))
            ++i;
        while (j != b.end() && !isConditionKey(j.key()))
            ++j;
        if (i == a.end() || j == b.end())
            return i == a.end() && j == b.end();
        if (i.key() != j.key() || !sameText(*i, *j))
            return false;
        ++i;
        ++j;
    }
}

// A missing key and an explicit null compare equal through this. The fallback is static because a
// reference to it is returned.
const nlohmann::json& valueOr(const nlohmann::json& rule, const char* key) {
    static const nlohmann::json absent;  // null: the key is missing
    const nlohmann::json* value = policy::find(rule, key);
    return value ? *value : absent;
}

// An explicit "pyxolAction" wins over the tags, and a balancer wins over an outbound tag. Only the
// last step needs protocolByTag, to turn a tag into what its outbound does.
const char* label(const nlohmann::json& rule,
                  const std::map<std::string, std::string>& protocolByTag) {
    if (const nlohmann::json* action = policy::find(rule, "pyxolAction")) {
        if (*action == "direct")
            return "Direct";
        if (*action == "block")
            return "Block";
        if (*action == "proxy")
            return "Proxy";
        return "JSON";
    }
    if (policy::find(rule, "balancerTag"))
        return "балансировщик";
    const auto tag = policy::text(rule, "outboundTag");
    const auto outbound = tag ? protocolByTag.find(*tag) : protocolByTag.end();
    if (outbound == protocolByTag.end())
        return "выход не определён";
    if (outbound->second == "freedom")
        return "Direct";
    if (outbound->second == "blackhole")
        return "Block";
    // Other protocols end here, including the empty one buildOutline stores for an outbound that
    // names none.
    return "Proxy";
}

nlohmann::json buildOutline(const nlohmann::json& document, const nlohmann::json& userRules) {
    const nlohmann::json* decoded = &document;
    if (!decoded->is_object() || !userRules.is_array())
        return nlohmann::json::array();

    // The first outbound with a tag is the one a rule naming that tag reaches.
    std::map<std::string, std::string> protocolByTag;
    if (const nlohmann::json* outbounds = policy::find(*decoded, "outbounds");
        outbounds && outbounds->is_array()) {
        for (const nlohmann::json& outbound : *outbounds) {
            const auto tag = policy::text(outbound, "tag");
            if (!tag)
                continue;
            protocolByTag.emplace(*tag, policy::text(outbound, "protocol").value_or(""));
        }
    }
    // Static so that providerRules can refer to it; both branches below are lvalues, so a large
    // rule list is not copied.
    static const nlohmann::json noRules = nlohmann::json::array();
    const nlohmann::json* routing = policy::find(*decoded, "routing");
    const nlohmann::json* found = routing ? policy::find(*routing, "rules") : nullptr;
    const nlohmann::json& providerRules = found && found->is_array() ? *found : noRules;
    // One malformed rule empties the whole outline. Skipping it would shift the numbers of the
    // later rules away from their positions in the document.
    for (const nlohmann::json& rule : providerRules) {
        if (!rule.is_object())
            return nlohmann::json::array();
    }
    nlohmann::json outline = nlohmann::json::array();
    int order = 0;
    for (const nlohmann::json& rule : userRules) {
        if (!rule.is_object())
            return nlohmann::json::array();
        ++order;
        nlohmann::json conflicts = nlohmann::json::array();
        const nlohmann::json* enabled = policy::find(rule, "enabled");
        // Only a literal false switches a rule off; a missing key or another value leaves it
        // active.
        const bool disabled = enabled && *enabled == false;
        if (!disabled) {
            for (std::size_t j = 0; j < providerRules.size(); ++j) {
                if (!sameCondition(providerRules[j], rule))
                    continue;
                const nlohmann::json& provider = providerRules[j];
                // The same condition with the same target is a duplicate, not a conflict. If the
                // third provider rule matches the same domains but has another outboundTag, 3 is
                // recorded, which is the "order" that rule gets below.
                if (valueOr(provider, "outboundTag") != valueOr(rule, "outboundTag") ||
                    valueOr(provider, "balancerTag") != valueOr(rule, "balancerTag")) {
                    conflicts.push_back(j + 1);
                }
            }
        }
        outline.push_back({{"source", "user"},
                           {"order", order},
                           {"action", disabled ? "отключено" : label(rule, protocolByTag)},
                           {"exactProviderConflicts", std::move(conflicts)}});
    }
    // Provider rows are numbered from 1 again, so "order" is unique only together with "source".
    order = 0;
    for (const nlohmann::json& rule : providerRules) {
        outline.push_back(
            {{"source", "provider"}, {"order", ++order}, {"action", label(rule, protocolByTag)}});
    }
    return outline;
}

// Qt's own SHA-256: digests are taken on the preparation worker, and OpenSSL's per-thread state
// set up there can outlive the worker thread at exit.
QString sha256Of(const std::string& bytes) {
    return QString::fromLatin1(
        QCryptographicHash::hash(QByteArrayView(bytes.data(), static_cast<qsizetype>(bytes.size())),
                                 QCryptographicHash::Sha256)
            .toHex());
}

}  // namespace

// An object and a list holding just that object get the same digest.
QString AppliedPolicy::digest(const nlohmann::json& list) {
    return sha256Of(list.is_array() ? policy::encode(list) : policy::encodeAsList(list));
}

// Wraps even a value that is itself a list, so for a list the result differs from digest, which
// hashes the list as it stands.
QString AppliedPolicy::digestOfOne(const nlohmann::json& value) {
    return sha256Of(policy::encodeAsList(value));
}

// Uppercase is refused because suffixPattern accepts lowercase only; an uppercase digest would
// make the suffix unreadable.
bool AppliedPolicy::isDigest(const QString& text) {
    if (text.size() != 64)
        return false;
    for (const QChar c : text) {
        if (!((c >= u'0' && c <= u'9') || (c >= u'a' && c <= u'f')))
            return false;
    }
    return true;
}

QString AppliedPolicy::revision(const QString& profileRevisionId, const nlohmann::json& userRules,
                                const std::optional<QString>& appsDigest, const QString& backend,
                                const std::optional<QString>& geoDigest,
                                const std::optional<QString>& routingDigest) {
    if (!isBackend(backend))
        throw ArgumentError("Unsupported backend");
    if (routingDigest && !isDigest(*routingDigest))
        throw ArgumentError("Invalid routing digest");
    // Geo depends on routing because the pattern can read it only right after a routing part.
    if (geoDigest && (!routingDigest || !isDigest(*geoDigest))) {
        throw ArgumentError("Invalid geo digest");
    }
    if (appsDigest && !isDigest(*appsDigest))
        throw ArgumentError("Invalid apps digest");

    // The parts must be appended in the order the pattern expects: rules, routing, geo, apps,
    // backend.
    QString id = profileRevisionId + QStringLiteral("@rules:") + digest(userRules);
    if (routingDigest)
        id += QStringLiteral("@routing:") + *routingDigest;
    if (geoDigest)
        id += QStringLiteral("@geo:") + *geoDigest;
    if (appsDigest)
        id += QStringLiteral("@apps:") + *appsDigest;
    id += QStringLiteral("@backend:") + backend;
    return id;
}

// The pattern is tied to the end of the text, so of two suffixes in a row only the last is
// removed.
QString AppliedPolicy::original(const QString& revisionId) {
    const QRegularExpressionMatch match = suffixPattern().match(revisionId);
    if (!match.hasMatch())
        return revisionId;
    QString result = revisionId;
    result.remove(match.capturedStart(0), match.capturedLength(0));
    return result;
}

std::optional<QString> AppliedPolicy::userDigest(const QString& revisionId) {
    return suffixGroup(revisionId, 1);
}

std::optional<QString> AppliedPolicy::sourceRoutingDigest(const QString& revisionId) {
    return suffixGroup(revisionId, 2);
}

std::optional<QString> AppliedPolicy::geoDigest(const QString& revisionId) {
    return suffixGroup(revisionId, 3);
}

std::optional<QString> AppliedPolicy::appsDigest(const QString& revisionId) {
    return suffixGroup(revisionId, 4);
}

std::optional<QString> AppliedPolicy::backend(const QString& revisionId) {
    return suffixGroup(revisionId, 5);
}

nlohmann::json AppliedPolicy::outline(std::string_view document, const nlohmann::json& userRules) {
    try {
        const std::optional<nlohmann::json> decoded = policy::decodeDocument(document);
        return decoded ? buildOutline(*decoded, userRules) : nlohmann::json::array();
    } catch (const std::exception&) {
        return nlohmann::json::array();
    }
}

// prepareConnectionNow calls this before compiling the user's rules into the tree; afterwards they
// would be listed a second time as provider rules.
nlohmann::json AppliedPolicy::outlineOf(const nlohmann::json& document,
                                        const nlohmann::json& userRules) {
    try {
        return buildOutline(document, userRules);
    } catch (const std::exception&) {
        return nlohmann::json::array();
    }
}

}  // namespace pyxol

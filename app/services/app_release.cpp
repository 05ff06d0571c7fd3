/*
 * Turns a release document into a checked AppRelease and orders version strings. Parsing picks the
 * version for the platform, then reads the optional fields: a bad URL, TTL or minimum version text
 * raises FormatError, while unusable notes, size, digest or signature are left out. The comparison
 * functions decide whether an update is required and whether a release is newer. The signing
 * message is built from the same fields that sameOffer compares, plus the platform.
 */
#include "app/services/app_release.h"

#include <QRegularExpression>
#include <QStringList>
#include <QUrl>

#include "app/base/errors.h"
#include "app/services/release_signature.h"

namespace pyxol {

namespace {

// Three numbers of one to six digits, then an optional "-" pre-release part and an optional "+"
// build part. The pattern is built once, on first use.
const QRegularExpression& versionPattern() {
    static const QRegularExpression pattern(
        QStringLiteral("^[0-9]{1,6}\\.[0-9]{1,6}\\.[0-9]{1,6}(?:-[a-zA-Z0-9.-]{1,40})?(?:\\+[a-zA-"
                       "Z0-9.-]{1,40})?$"));
    return pattern;
}

// An empty identifier, as between the dots of "a..b", counts as text.
bool numeric(const QString& identifier) {
    if (identifier.isEmpty())
        return false;
    for (QChar c : identifier) {
        if (c < u'0' || c > u'9')
            return false;
    }
    return true;
}

int sign(long long value) {
    return value < 0 ? -1 : (value > 0 ? 1 : 0);
}

// Compares two runs of digits by value without converting (they may be long).
int compareNumbers(QString a, QString b) {
    auto strip = [](QString& s) {
        qsizetype i = 0;
        // Stops before the last digit, so "000" becomes "0" and not an empty string.
        while (i + 1 < s.size() && s[i] == u'0')
            ++i;
        s = s.mid(i);
    };
    strip(a);
    strip(b);
    // Without leading zeros the longer run is the larger number: "10" beats "9". At equal length,
    // text order is also numeric order.
    if (a.size() != b.size())
        return a.size() < b.size() ? -1 : 1;
    return sign(a.compare(b));
}

// The result points into `object` and is valid only as long as that is. A key holding JSON null
// gives a non-null pointer; only a missing key gives nullptr.
const nlohmann::json* member(const nlohmann::json& object, const std::string& key) {
    auto it = object.find(key);
    return it == object.end() ? nullptr : &*it;
}

}  // namespace

bool isAppVersion(const QString& text) {
    return versionPattern().match(text).hasMatch();
}

// Returns -1, 0 or 1. Zero also comes back when either text is not a version, so callers that must
// tell this from equality check with isAppVersion first.
int compareAppVersions(const QString& a, const QString& b) {
    if (!isAppVersion(a) || !isAppVersion(b))
        return 0;
    auto withoutBuild = [](const QString& v) {
        return v.left(v.indexOf(u'+') < 0 ? v.size() : v.indexOf(u'+'));
    };
    // The build part is cut before looking for "-", since it may contain one: in "1.0.0+a-b" the
    // dash does not start a pre-release.
    const QString x = withoutBuild(a);
    const QString y = withoutBuild(b);
    const qsizetype dashX = x.indexOf(u'-');
    const qsizetype dashY = y.indexOf(u'-');
    const QStringList coreX = x.left(dashX < 0 ? x.size() : dashX).split(u'.');
    const QStringList coreY = y.left(dashY < 0 ? y.size() : dashY).split(u'.');
    for (int i = 0; i < 3; ++i) {
        if (int c = compareNumbers(coreX[i], coreY[i]))
            return c;
    }
    // With equal numbers, a version without a pre-release part is the higher one: "1.2.0" is above
    // "1.2.0-rc.1".
    if (dashX < 0 && dashY < 0)
        return 0;
    if (dashX < 0)
        return 1;
    if (dashY < 0)
        return -1;
    const QStringList preX = x.mid(dashX + 1).split(u'.');
    const QStringList preY = y.mid(dashY + 1).split(u'.');
    // The first differing identifier decides. Numbers compare by value and rank below text, so
    // "beta.2" is below "beta.10", and "1" is below "beta".
    for (qsizetype i = 0; i < std::min(preX.size(), preY.size()); ++i) {
        const bool nx = numeric(preX[i]);
        const bool ny = numeric(preY[i]);
        int c = 0;
        if (nx && ny)
            c = compareNumbers(preX[i], preY[i]);
        else if (nx)
            c = -1;
        else if (ny)
            c = 1;
        else
            c = sign(preX[i].compare(preY[i]));
        if (c)
            return c;
    }
    // All shared identifiers are equal, so the longer list wins: "rc" against "rc.1" gives sign(1
    // - 2) = -1.
    return sign(static_cast<long long>(preX.size()) - static_cast<long long>(preY.size()));
}

std::optional<AppRelease> AppRelease::parse(const nlohmann::json& document,
                                            const QString& currentVersion,
                                            const QString& platform) {
    if (!document.is_object())
        throw FormatError("Invalid release version");
    const std::string word = platform.toStdString();

    const nlohmann::json* version = nullptr;
    if (const auto* byPlatform = member(document, "last_version_platform");
        byPlatform && byPlatform->is_object()) {
        version = member(*byPlatform, word);
    }
    // The general version is used only when the platform has no entry. An entry that is null or
    // empty stays chosen and means there is no release, even if "last_version" is set.
    if (!version)
        version = member(document, "last_version");
    if (!version || version->is_null() ||
        (version->is_string() && version->get<std::string>().empty()))
        return std::nullopt;
    if (!version->is_string() ||
        !isAppVersion(QString::fromStdString(version->get<std::string>())) ||
        !isAppVersion(currentVersion)) {
        throw FormatError("Invalid release version");
    }

    AppRelease release;
    release.platform = platform;
    release.version = QString::fromStdString(version->get<std::string>());

    // An empty string counts as no URL, but null or another type is an error. The text must be a
    // strict https URL with a host and no user information.
    if (const auto* url = member(document, "update_url_" + word);
        url && !(url->is_string() && url->get<std::string>().empty())) {
        if (!url->is_string())
            throw FormatError("Invalid update URL");
        const QString text = QString::fromStdString(url->get<std::string>());
        const QUrl parsed(text, QUrl::StrictMode);
        if (!parsed.isValid() || parsed.scheme() != QLatin1String("https") ||
            parsed.host().isEmpty() || !parsed.userInfo().isEmpty()) {
            throw FormatError("Invalid update URL");
        }
        release.updateUrl = text;
    }

    if (const auto* ttl = member(document, "ttl")) {
        if (!ttl->is_number_integer())
            throw FormatError("Invalid update TTL");
        const auto value = ttl->get<long long>();
        // Both limits are allowed: 60 and 86400 pass, 59 and 86401 throw.
        if (value < 60 || value > 86400)
            throw FormatError("Invalid update TTL");
        release.ttl = int(value);
    }

    QString minimum;
    if (const auto* min = member(document, "min_app_version");
        min && min->is_string() && !min->get<std::string>().empty()) {
        minimum = QString::fromStdString(min->get<std::string>());
        if (!isAppVersion(minimum))
            throw FormatError("Invalid minimum version");
    }
    const auto* force = member(document, "force_update");
    // Either the flag or a current version below the minimum is enough. Both versions were checked
    // above, so a zero here means equal: running exactly the minimum does not require the update.
    release.required = (force && force->is_boolean() && force->get<bool>()) ||
                       (!minimum.isEmpty() && compareAppVersions(currentVersion, minimum) < 0);

    if (const auto* notes = member(document, "release_notes"); notes && notes->is_string())
        release.releaseNotes = QString::fromStdString(notes->get<std::string>());
    if (const auto* size = member(document, word + "_size");
        size && size->is_number_integer() && size->get<long long>() > 0) {
        release.size = size->get<long long>();
    }
    if (const auto* digest = member(document, word + "_sha256"); digest && digest->is_string()) {
        // Lowercased before the check, so digests differing only in letter case are stored alike
        // and compare equal in sameOffer.
        const QString text = QString::fromStdString(digest->get<std::string>()).toLower();
        if (isSha256Hex(text))
            release.sha256 = text;
    }
    if (const auto* signature = member(document, word + "_signature");
        signature && signature->is_string() && !signature->get<std::string>().empty()) {
        release.signature = QString::fromStdString(signature->get<std::string>());
    }
    return release;
}

bool AppRelease::newerThan(const QString& other) const {
    return compareAppVersions(version, other) > 0;
}

// Notes, TTL and the required flag are not compared, so a change in those alone still counts as
// the same offer.
bool AppRelease::sameOffer(const AppRelease& other) const {
    return version == other.version && updateUrl == other.updateUrl && size == other.size &&
           sha256 == other.sha256 && signature == other.signature;
}

// A missing URL or digest enters the message as an empty string.
QByteArray AppRelease::signingMessage() const {
    return releaseSigningMessage(platform, version, updateUrl.value_or(QString()), size,
                                 sha256.value_or(QString()));
}

}  // namespace pyxol

/*
 * Builds the small JSON report offered for upload. The constructor checks every text against a
 * fixed list or the version pattern before it fills the document, so an object that exists always
 * holds a complete report. The structured form and the indented text both come from that one
 * document, so what is shown and what is handed on cannot differ.
 */
#include "app/services/diagnostics_upload_preview.h"

#include <QRegularExpression>
#include <QStringList>

#include "app/base/app_identity.h"
#include "app/base/errors.h"

namespace pyxol {

namespace {

bool isAllowedPlatform(const QString& platform) {
    // The desktop words besides the mobile ones the provider service also knows.
    static const QStringList platforms = {"windows", "linux", "android", "ios"};
    return platforms.contains(platform);
}

bool isAllowedState(const QString& state) {
    static const QStringList states = {"idle", "connecting", "connected", "disconnecting", "error"};
    return states.contains(state);
}

bool isAllowedErrorCode(const QString& code) {
    static const QStringList codes = {
        "",           "CORE_START_FAILED", "TUN_FAILED",   "PROBE_FAILED",
        "DNS_FAILED", "CANCELLED",         "POLICY_FAILED"};
    return codes.contains(code);
}

}  // namespace

// "1.2.3" and "1.2.3-beta.1" pass; "1.2", "1234.0.0" and "1.2.3-" do not.
bool DiagnosticsUploadPreview::isValidVersion(const QString& version) {
    static const QRegularExpression pattern(
        QStringLiteral("^[0-9]{1,3}\\.[0-9]{1,3}\\.[0-9]{1,3}(?:[-+][A-Za-z0-9.]{1,24})?\\z"));
    // \z rather than $: the latter would also let a final line feed through.
    return pattern.match(version).hasMatch();
}

DiagnosticsUploadPreview::DiagnosticsUploadPreview(const QString& appVersion, bool dnsOk,
                                                   bool httpsOk, const QString& state) {
    const QString platform = platformWord();
    const QString errorCode;
    if (!isAllowedPlatform(platform) || !isValidVersion(appVersion) ||
        !isValidVersion(QString::fromLatin1(coreVersion)) || !isAllowedState(state) ||
        !isAllowedErrorCode(errorCode)) {
        throw ArgumentError("Invalid diagnostic upload");
    }
    // ordered_json keeps insertion order, so the order of these assignments is the order of the
    // members.
    _json = nlohmann::ordered_json::object();
    _json["platform"] = platform.toStdString();
    _json["appVersion"] = appVersion.toStdString();
    _json["coreVersion"] = coreVersion;
    _json["state"] = state.toStdString();
    _json["errorCode"] = errorCode.toStdString();
    _json["dnsOk"] = dnsOk;
    _json["httpsOk"] = httpsOk;
    // Set in every report, so sending one belongs after the user has confirmed it.
    _json["consent"] = true;
}

QString DiagnosticsUploadPreview::content() const {
    // Every text passed an ASCII-only check, so the strict dump meets no invalid UTF-8 to throw
    // on.
    return QString::fromStdString(_json.dump(2));
}

}  // namespace pyxol

#pragma once

#include <QString>

#include <cstdint>
#include <optional>

#include <nlohmann/json.hpp>

namespace pyxol {

// −1, 0 or 1 by Semantic Versioning precedence (build metadata never counts). Both texts must
// match the release version grammar; anything else compares as equal.
int compareAppVersions(const QString& a, const QString& b);
bool isAppVersion(const QString& text);

// One offered release for this platform, read from the update service's release document.
//
// The document keeps the service's platform-keyed members ("last_version_platform".<platform>,
// "update_url_<platform>", "<platform>_size") and adds, for a package that may be installed,
// "<platform>_sha256" (64 hexadecimal digits) and "<platform>_signature" (base64 Ed25519 over
// releaseSigningMessage). A release without them can be shown but is never installed.
struct AppRelease {
    QString version;
    QString releaseNotes;
    std::optional<QString> updateUrl;
    std::int64_t size = 0;  // bytes, 0 when not given
    int ttl = 3600;         // seconds until the next check
    bool required = false;
    std::optional<QString> sha256;     // lower case
    std::optional<QString> signature;  // base64
    QString platform;

    // None when the document names no version. Fails with FormatError ("Invalid release
    // version", "Invalid update URL", "Invalid update TTL", "Invalid minimum version").
    static std::optional<AppRelease> parse(const nlohmann::json& document,
                                           const QString& currentVersion, const QString& platform);

    bool newerThan(const QString& version) const;
    // The same offer: version, URL, size and checksum.
    bool sameOffer(const AppRelease& other) const;
    // The text its signature covers.
    QByteArray signingMessage() const;
};

}  // namespace pyxol

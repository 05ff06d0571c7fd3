#pragma once

#include <QString>

#include <nlohmann/json.hpp>

namespace pyxol {

// The minimal report offered to a subscription's provider: platform, versions, connection state
// and whether the last path check passed, and nothing else. Built only from checked words.
class DiagnosticsUploadPreview {
public:
    static constexpr const char* coreVersion = "26.3.27";

    // state is "idle", "connecting", "connected", "disconnecting" or "error". Throws
    // ArgumentError("Invalid diagnostic upload") for anything that does not pass.
    DiagnosticsUploadPreview(const QString& appVersion, bool dnsOk, bool httpsOk,
                             const QString& state);

    // {"platform", "appVersion", "coreVersion", "state", "errorCode", "dnsOk", "httpsOk",
    // "consent"} in that order.
    const nlohmann::ordered_json& json() const { return _json; }
    // The same indented by two spaces: what the user is asked to confirm.
    QString content() const;

    static bool isValidVersion(const QString& version);

private:
    nlohmann::ordered_json _json;
};

}  // namespace pyxol

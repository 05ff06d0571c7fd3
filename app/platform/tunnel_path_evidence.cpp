/*
 * Reduces a status to a small value that can be kept and compared later without the status object.
 * fromStatus copies the identifying fields and folds several conditions into one flag, which
 * samePath leaves out.
 */
#include "app/platform/tunnel_path_evidence.h"

#include <QStringList>

#include "app/platform/native_status.h"

namespace pyxol {

namespace {

// Matching is exact and case-sensitive: "device" counts, while "Device" or an empty scope does
// not.
bool deviceWideScope(const QString& scope) {
    static const QStringList scopes{
        QStringLiteral("device"),      QStringLiteral("system"),
        QStringLiteral("system_tun"),  QStringLiteral("system-tun"),
        QStringLiteral("full_device"), QStringLiteral("selected_apps"),
    };
    return scopes.contains(scope);
}

}  // namespace

TunnelPathEvidence TunnelPathEvidence::fromStatus(const NativeStatus& status) {
    TunnelPathEvidence e;
    e.sessionId = status.sessionId();
    e.revisionId = status.revisionId();
    e.scope = status.scope();
    e.generation = status.generation();
    e.networkEpoch = status.networkEpoch();
    e.pathConfirmed = status.running() && !status.sessionId().isEmpty() &&
                      !status.revisionId().isEmpty() && deviceWideScope(status.scope()) &&
                      status.pathConfirmed() && status.protectionActive();
    return e;
}

// Two default-constructed values match here, so callers that need a live path must test
// pathConfirmed as well.
bool TunnelPathEvidence::samePath(const TunnelPathEvidence& other) const {
    return sessionId == other.sessionId && generation == other.generation &&
           revisionId == other.revisionId && networkEpoch == other.networkEpoch &&
           scope == other.scope;
}

}  // namespace pyxol

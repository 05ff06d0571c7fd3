#include "app/base/app_identity.h"

#include <QCoreApplication>

namespace pyxol {

namespace {
QString& versionSlot() {
    static QString version;
    return version;
}
}  // namespace

QCoro::Task<void> initializeAppIdentity() {
    // The version is baked in by the build from the project version; the package information of
    // the running program reports the same value.
    if (versionSlot().isEmpty()) {
        versionSlot() = QStringLiteral(PYXOL_VERSION);
        if (QCoreApplication::instance()) QCoreApplication::setApplicationVersion(versionSlot());
    }
    co_return;
}

const QString& appVersion() { return versionSlot(); }

QString platformWord() { return QStringLiteral(PYXOL_PLATFORM_WORD); }

}  // namespace pyxol

#pragma once

#include <QString>

#include <qcoro/qcorotask.h>

namespace pyxol {

// The application's identity, read once at start and never again.
QCoro::Task<void> initializeAppIdentity();

// The version string ("0.1.0"); initializeAppIdentity() must have completed.
const QString& appVersion();

// The platform word of this build ("linux"), used in user agents and start texts.
QString platformWord();

}  // namespace pyxol

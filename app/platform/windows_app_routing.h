#pragma once

#include <QStringList>

#include <qcoro/qcorotask.h>

#include "engine/method_channel.h"

namespace pyxol {

// The running applications that per-application rules can name, as the host lists them.
class WindowsAppRouting {
public:
    explicit WindowsAppRouting(Messenger* messenger);

    // Distinct normalised executable names, in ascending order; names that do not normalise are
    // left out. Fails with NativeFailure: the host's code through the safe list, or
    // "native_adapter_unavailable" when the host does not answer the method.
    QCoro::Task<QStringList> runningProcesses();

private:
    MethodChannel _channel;
};

}  // namespace pyxol

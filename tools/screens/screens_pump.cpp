/*
 * Keeps Qt's events flowing while a caller waits, for a fixed time or until a condition holds.
 */
#include "tools/screens/screens_pump.h"

#include <QCoreApplication>
#include <QElapsedTimer>

namespace pyxol::screens {

void pump(int ms) {
    QElapsedTimer timer;
    timer.start();
    while (timer.elapsed() < ms)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
}

bool pumpUntil(const std::function<bool()>& done, int ms) {
    QElapsedTimer timer;
    timer.start();
    // The condition is tested before the clock, so one already met succeeds even with `ms` 0.
    while (!done()) {
        if (timer.elapsed() > ms)
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    }
    return true;
}

}  // namespace pyxol::screens

#pragma once

#include <QObject>

namespace pyxol {

// Announces SIGINT and SIGTERM on the event loop (the handler only writes to a pipe), so a
// command that stays up can end the way it would end on its own. One per process.
class StopSignal : public QObject {
    Q_OBJECT
public:
    StopSignal();
    bool requested = false;

Q_SIGNALS:
    void stop();
};

}  // namespace pyxol

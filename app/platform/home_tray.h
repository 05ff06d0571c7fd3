#pragma once

#include <QString>

#include <functional>

#include <qcoro/qcorotask.h>

namespace pyxol {

// The five values the tray shows; an update with the same five values as the last one is not
// sent again.
struct TrayState {
    bool connected = false;
    bool busy = false;
    bool canConnect = false;
    QString label;
    QString language;

    bool operator==(const TrayState&) const = default;
};

// What the host's tray actions run in the home controller. `exitFromTray` completes when the
// exit flow has finished (successfully the process ends before that).
struct TrayCallbacks {
    std::function<void()> closeWindow;
    std::function<void()> connect;
    std::function<void()> disconnect;
    std::function<QCoro::Task<void>()> exitFromTray;
};

// The application's side of the tray icon, as the home controller uses it. The client of
// "pyxol/tray" implements it; headless runs use none. Every call is best effort: a missing host
// or an error reply is ignored, nothing here throws.
class HomeTray {
public:
    virtual ~HomeTray() = default;

    virtual void start(TrayCallbacks callbacks) = 0;
    virtual void update(const TrayState& state) = 0;
    virtual QCoro::Task<void> show() = 0;
    virtual QCoro::Task<void> minimize() = 0;
    virtual QCoro::Task<void> finishExit() = 0;
    virtual void dispose() = 0;
};

}  // namespace pyxol

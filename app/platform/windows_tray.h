#pragma once

#include <QObject>
#include <QPointer>

#include <functional>
#include <optional>
#include <string>

#include <qcoro/qcorotask.h>

#include "engine/method_channel.h"
#include "engine/native_contract.h"

namespace pyxol {

// What the tray's actions run in the home controller.
struct WindowsTrayCallbacks {
    std::function<void()> closeWindow;                // "close": `_closeWindow`
    std::function<void()> connect;                    // "connect"
    std::function<void()> disconnect;                 // "disconnect"
    std::function<QCoro::Task<void>()> exitFromTray;  // "exit", "setupExit": `_exitFromTray`
};

// The application's side of "pyxol/tray": keeps the host's menu state up to date, asks it to
// show, minimise or close the window, and turns the host's actions into controller calls. An
// error answer or a missing host is ignored: the tray never raises errors to the user.
class WindowsTray : public QObject {
    Q_OBJECT
public:
    explicit WindowsTray(Messenger* messenger, bool enabled = true, QObject* parent = nullptr);
    ~WindowsTray() override;

    void start(WindowsTrayCallbacks callbacks);
    // Sends "update" unless all five values equal the last ones sent.
    QCoro::Task<void> update(bool busy, bool canConnect, bool connected, std::string label,
                             std::string language);
    QCoro::Task<void> show();
    QCoro::Task<void> minimize();
    QCoro::Task<void> finishExit();
    // Stops handling actions and detaches from the host without waiting.
    void dispose();

    bool started() const { return _started; }
    bool exiting() const { return _exiting; }

private:
    QCoro::Task<void> send(std::string method, EncodableValue arguments = {});
    void handle(const MethodCall& call, const std::shared_ptr<MethodReply>& reply);
    QCoro::Task<void> runExit();

    bool _enabled;
    MethodChannel _channel;
    WindowsTrayCallbacks _callbacks;
    std::optional<tray::TrayUpdate> _lastUpdate;
    bool _started = false;
    bool _exiting = false;
};

}  // namespace pyxol

/*
 * Links the host's tray menu with the application's callbacks over one method channel. Host calls
 * enter through the handler installed by start and become callbacks, while outgoing requests go
 * through send, which does nothing when the tray is disabled. The exiting flag blocks further
 * actions while an exit task runs, and the last update is remembered so that equal menu states are
 * not sent twice. Actions and updates work only between start and dispose.
 */
#include "app/platform/windows_tray.h"

namespace pyxol {

WindowsTray::WindowsTray(Messenger* messenger, bool enabled, QObject* parent)
    : QObject(parent), _enabled(enabled), _channel(messenger, tray::channelName) {}

WindowsTray::~WindowsTray() {
    if (_started)
        _channel.removeApplicationHandler();
}

void WindowsTray::start(WindowsTrayCallbacks callbacks) {
    if (!_enabled)
        return;
    _callbacks = std::move(callbacks);
    _started = true;
    // The channel may still hold this handler when the object is gone; the guarded pointer then
    // reads null and the call is answered as not implemented.
    QPointer<WindowsTray> self(this);
    _channel.setApplicationHandler(
        [self](const MethodCall& call, std::shared_ptr<MethodReply> reply) {
            if (self)
                self->handle(call, reply);
            else
                reply->notImplemented();
        });
}

void WindowsTray::handle(const MethodCall& call, const std::shared_ptr<MethodReply>& reply) {
    // Answered before any check, so the host gets success even for an action that is ignored, and
    // never waits for a callback.
    reply->success();
    if (call.method != tray::method::action || !_started || _exiting)
        return;
    const auto action = tray::parseAction(call.arguments);
    if (!action)
        return;
    switch (*action) {
        case tray::TrayAction::connect:
            if (_callbacks.connect)
                _callbacks.connect();
            break;
        case tray::TrayAction::disconnect:
            if (_callbacks.disconnect)
                _callbacks.disconnect();
            break;
        case tray::TrayAction::close:
            if (_callbacks.closeWindow)
                _callbacks.closeWindow();
            break;
        case tray::TrayAction::exit:
        case tray::TrayAction::setupExit:
            // Set before runExit is called, because a task that finishes at once clears the flag
            // again; setting it afterwards would leave the tray ignoring actions.
            _exiting = true;
            QCoro::connect(runExit(), this, [] {});
            break;
    }
}

QCoro::Task<void> WindowsTray::runExit() {
    QPointer<WindowsTray> self(this);
    try {
        if (_callbacks.exitFromTray) {
            auto exit = _callbacks.exitFromTray();
            co_await exit;
        }
    } catch (...) {
        // The controller reports its own failures; the tray only takes actions again.
    }
    // The tray may have been destroyed while the exit callback was awaited, so members are touched
    // only through the guarded pointer.
    if (self)
        self->_exiting = false;
}

QCoro::Task<void> WindowsTray::update(bool busy, bool canConnect, bool connected, std::string label,
                                      std::string language) {
    if (!_enabled || !_started)
        co_return;
    tray::TrayUpdate next;
    next.busy = busy;
    next.canConnect = canConnect;
    next.connected = connected;
    next.label = std::move(label);
    next.language = std::move(language);
    if (_lastUpdate && _lastUpdate->busy == next.busy &&
        _lastUpdate->canConnect == next.canConnect && _lastUpdate->connected == next.connected &&
        _lastUpdate->label == next.label && _lastUpdate->language == next.language)
        co_return;
    // Stored before sending, so an equal update made while this one still waits is dropped.
    _lastUpdate = next;
    auto sent = send(tray::method::update, next.toValue());
    co_await sent;
}

QCoro::Task<void> WindowsTray::show() {
    auto sent = send(tray::method::show);
    co_await sent;
}

QCoro::Task<void> WindowsTray::minimize() {
    auto sent = send(tray::method::minimize);
    co_await sent;
}

QCoro::Task<void> WindowsTray::finishExit() {
    auto sent = send(tray::method::exit);
    co_await sent;
}

void WindowsTray::dispose() {
    if (!_enabled)
        return;
    // Makes later updates return early and keeps the destructor from removing the handler a second
    // time.
    _started = false;
    _channel.removeApplicationHandler();
    _channel.invokeMethod(tray::method::detach, {}, nullptr);
}

QCoro::Task<void> WindowsTray::send(std::string method, EncodableValue arguments) {
    if (!_enabled)
        co_return;
    // Errors and a missing host are ignored; the call completes when the host has answered.
    auto call = _channel.invoke(std::move(method), std::move(arguments));
    (void)co_await call;
}

}  // namespace pyxol

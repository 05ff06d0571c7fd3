#pragma once

#include <QObject>
#include <QPointer>
#include <QWidget>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include "engine/method_channel.h"
#include "host/tray_icon.h"

class QThreadPool;

namespace pyxol::host {

class UserSecretStore;

// What the channel host needs from the rest of the program. Every member may be left empty:
// the methods it serves then fail (controller, secrets) or are not implemented (fallback).
struct NativeHostServices {
    // One controller request (kind, generation, arguments) → the answer; throws a failure whose
    // what() is the code. Runs on a worker.
    std::function<EncodableValue(std::uint32_t, std::int64_t, const EncodableMap&)> controller;
    std::shared_ptr<const UserSecretStore> secrets;
    // The process and system services; answers the call and returns true when it is theirs.
    // Runs on the UI thread.
    std::function<bool(const MethodCall&, const std::shared_ptr<MethodReply>&)> fallback;
    // Worker limits: calls beyond the pool wait in its queue; controller calls beyond the
    // backlog are answered "controller_busy" at once.
    int workerThreads = 4;
    int controllerThreads = 4;
    int controllerBacklog = 16;
};

// Answers "pyxol/native" and serves "pyxol/tray" for the main window. Window methods and the
// pending link are answered at once on the UI thread; everything else runs on a bounded worker
// pool, and the answers are queued and delivered on the UI thread in the order they were queued.
// Answers of workers that finish after the host is gone are dropped.
class NativeChannelHost : public QObject {
    Q_OBJECT
public:
    NativeChannelHost(Messenger* messenger, QWidget* window, NativeHostServices services);
    ~NativeChannelHost() override;

    // A link handed over by a second start of the program replaces any earlier one.
    void storePendingLink(std::string link);
    // An installer asks the program to end.
    void requestSetupExit();

    TrayIcon& tray() { return *_tray; }
    bool attached() const { return _attached; }

    struct State;

Q_SIGNALS:
    // A window method was carried out ("windowDrag", "windowMinimize", "windowClose").
    void windowMethodCalled(const std::string& method);

private:
    void handleNative(const MethodCall& call, std::shared_ptr<MethodReply> reply);
    void handleTray(const MethodCall& call, const std::shared_ptr<MethodReply>& reply);
    void sendAction(const std::string& action);
    void runOnWorker(const MethodCall& call, std::shared_ptr<MethodReply> reply);
    void deliverQueued();

    QPointer<Messenger> _messenger;
    QPointer<QWidget> _window;
    NativeHostServices _services;
    std::shared_ptr<State> _state;
    std::unique_ptr<TrayIcon> _tray;
    bool _attached = false;
    // Replies waiting for a worker, by call number; touched on the UI thread only.
    std::map<std::uint64_t, std::shared_ptr<MethodReply>> _waiting;
    std::uint64_t _nextCall = 1;
    QThreadPool* _workers;
    QThreadPool* _controllerWorkers;
};

}  // namespace pyxol::host

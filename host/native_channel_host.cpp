/*
 * Answers the application's calls on the tray and native channels and sends tray actions back to
 * it. Tray and window calls are handled at once, others are offered to a fallback service, and
 * what remains runs on one of two thread pools. A worker never touches a reply object: it queues
 * its result under a call number in the shared State and posts deliverQueued to the host, which
 * matches the number with the waiting reply. Destroying the host marks State as dead, so a worker
 * that finishes later drops its result.
 */
#include "host/native_channel_host.h"

#include <QMetaObject>
#include <QRunnable>
#include <QThreadPool>
#include <QWindow>

#include <atomic>
#include <deque>
#include <mutex>

#include "engine/native_contract.h"
#include "host/posix/user_secret_store.h"
#include "host/startup_arguments.h"

namespace pyxol::host {

namespace m = native::method;
namespace c = native::code;

// Answered when too many controller calls are already waiting.
constexpr char controllerBusy[] = "controller_busy";

// Shared between the host object and its workers; outlives the host while workers run.
struct NativeChannelHost::State {
    // Guards alive, host, pendingReplies and pendingLink, which workers and the host share.
    // controllerCalls is atomic instead, because it is counted up and down outside this lock.
    std::mutex lock;
    bool alive = true;
    NativeChannelHost* host = nullptr;  // valid while alive
    std::deque<std::pair<std::uint64_t, MethodResult>> pendingReplies;
    std::string pendingLink;
    std::atomic<int> controllerCalls{0};
};

namespace {

MethodResult failed(const std::string& code) {
    return MethodResult::error(code, native::message::nativeOperationFailed);
}

// A failure whose text is the reply's code.
struct Failure : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Runs on a worker and reports a missing key by throwing; the catch in runOnWorker turns the text
// of the exception into the error code of the reply.
std::string requireKey(const EncodableMap& arguments) {
    auto key = native::readText(arguments, native::key::secretKey);
    if (!key)
        throw Failure(c::invalidKey);
    return *key;
}

// Runs on a pool thread, so it gets everything through its parameters and must not reach for the
// host or its window. It may throw: runOnWorker converts whatever escapes into an error reply.
MethodResult runWorkerMethod(const NativeHostServices& services, const std::string& method,
                             const EncodableMap& arguments) {
    if (method == native::op::capabilities) {
        std::optional<EncodableValue> answer;
        try {
            if (services.controller)
                answer = services.controller(native::capabilitiesRequestKind, 0, {});
        } catch (...) {
            // No controller is not an error: the answer says so.
        }
        // The answer is still empty when there is no controller or its call threw, and the reply
        // is a success either way.
        return MethodResult::success(native::hostCapabilities(answer));
    }
    if (const auto kind = native::forwardedRequestKind(method)) {
        if (!services.controller)
            return failed(c::controllerUnavailable);
        return MethodResult::success(services.controller(
            static_cast<std::uint32_t>(*kind), native::readGeneration(arguments), arguments));
    }
    if (method == m::secureRead || method == m::secureWrite || method == m::secureDelete) {
        const std::string key = requireKey(arguments);
        if (!services.secrets)
            return failed(c::storageUnavailable);
        if (method == m::secureRead) {
            // A secret that does not exist is a successful read with an empty value, so the caller
            // can tell it from a storage error.
            auto secret = services.secrets->read(key);
            return MethodResult::success(secret ? EncodableValue(std::move(*secret))
                                                : EncodableValue());
        }
        if (method == m::secureWrite) {
            // The key is checked before the value is read, so a call with both wrong is answered
            // with the invalid key code.
            if (!UserSecretStore::validKey(key))
                throw Failure(c::invalidKey);
            auto value = native::readText(arguments, native::key::secretValue);
            if (!value)
                throw Failure(c::invalidValue);
            services.secrets->write(key, *value);
            return MethodResult::success();
        }
        services.secrets->remove(key);
        return MethodResult::success();
    }
    return MethodResult::notImplemented();
}

// QThreadPool deletes a QRunnable after running it, or when clear() drops it from the queue, so
// the bare new in runOnWorker needs no matching delete.
class Job : public QRunnable {
public:
    explicit Job(std::function<void()> work) : _work(std::move(work)) {}
    void run() override { _work(); }

private:
    std::function<void()> _work;
};

// Must name the same methods for which runWorkerMethod calls the controller. One left out here
// would escape the backlog count and could block the pool that serves storage calls.
bool isControllerMethod(const std::string& method) {
    return method == native::op::capabilities || native::forwardedRequestKind(method).has_value();
}

}  // namespace

NativeChannelHost::NativeChannelHost(Messenger* messenger, QWidget* window,
                                     NativeHostServices services)
    : _messenger(messenger),
      _window(window),
      _services(std::move(services)),
      _state(std::make_shared<State>()),
      // The pools are never deleted: a worker stuck on the disk or the controller must not hold
      // up the window's destruction. They are bounded, so what they hold is bounded too.
      _workers(new QThreadPool),
      _controllerWorkers(new QThreadPool) {
    _state->host = this;
    // A setting of 0 or less still gives one thread. The two pools are separate so that controller
    // calls that hang cannot use up the threads for secrets.
    _workers->setMaxThreadCount(std::max(1, _services.workerThreads));
    _controllerWorkers->setMaxThreadCount(std::max(1, _services.controllerThreads));
    // The tray must exist before the handlers are set, because handleTray uses it without
    // checking.
    _tray = std::make_unique<TrayIcon>(window, [this](const std::string& a) { sendAction(a); });
    if (_messenger) {
        _messenger->setHandler(tray::channelName,
                               [this](const MethodCall& call, std::shared_ptr<MethodReply> reply) {
                                   handleTray(call, reply);
                               });
        _messenger->setHandler(native::channelName,
                               [this](const MethodCall& call, std::shared_ptr<MethodReply> reply) {
                                   handleNative(call, std::move(reply));
                               });
    }
}

NativeChannelHost::~NativeChannelHost() {
    // The tray handler goes before the tray itself, so no tray call can arrive for an object that
    // is already destroyed.
    if (_messenger)
        _messenger->removeHandler(tray::channelName);
    _tray.reset();
    if (_messenger)
        _messenger->removeHandler(native::channelName);
    {
        // Taking the lock waits for a worker that is just posting to the host; workers that come
        // after it see alive as false and leave.
        std::lock_guard<std::mutex> guard(_state->lock);
        _state->alive = false;
        _state->host = nullptr;
        _state->pendingReplies.clear();
    }
    // Calls still on a worker are never answered by us; their reply objects tell the caller so.
    _waiting.clear();
    // Drops only jobs that have not started. Running ones go on with their own copies of the state
    // and the services.
    _workers->clear();
    _controllerWorkers->clear();
}

void NativeChannelHost::storePendingLink(std::string link) {
    // Only one link is kept: a new one replaces a link that was not yet taken.
    std::lock_guard<std::mutex> guard(_state->lock);
    _state->pendingLink = std::move(link);
}

void NativeChannelHost::requestSetupExit() {
    sendAction(tray::action::setupExit);
}

void NativeChannelHost::handleNative(const MethodCall& call, std::shared_ptr<MethodReply> reply) {
    const std::string& method = call.method;
    if (method == m::windowsTakePendingLink) {
        std::string link;
        {
            std::lock_guard<std::mutex> guard(_state->lock);
            // The swap empties the stored link in the same step, so each link is handed out once
            // and a call with nothing waiting gets an empty string.
            link.swap(_state->pendingLink);
        }
        reply->success(EncodableValue(std::move(link)));
        return;
    }
    if (method == m::windowDrag || method == m::windowMinimize || method == m::windowClose) {
        QWidget* window = _window;
        if (!window) {
            reply->error(c::windowUnavailable, native::message::windowUnavailable);
            return;
        }
        if (method == m::windowMinimize) {
            window->showMinimized();
        } else if (method == m::windowClose) {
            // Posted, so that it reaches the close handling like any other close request.
            QMetaObject::invokeMethod(
                window,
                [w = QPointer<QWidget>(window)] {
                    if (w)
                        w->close();
                },
                Qt::QueuedConnection);
        } else if (QWindow* handle = window->windowHandle()) {
            handle->startSystemMove();
        }
        reply->success();
        Q_EMIT windowMethodCalled(method);
        return;
    }
    if (method == native::op::internetReachability || method == native::op::requestPermission) {
        reply->notImplemented();
        return;
    }
    if (_services.fallback && _services.fallback(call, reply))
        return;
    runOnWorker(call, std::move(reply));
}

// Parks the reply under a fresh number and gives the worker only that number. Every path must take
// the entry out of _waiting again: a refusal does it here, a finished job through deliverQueued.
void NativeChannelHost::runOnWorker(const MethodCall& call, std::shared_ptr<MethodReply> reply) {
    const std::uint64_t id = _nextCall++;
    _waiting.emplace(id, std::move(reply));
    const bool controller = isControllerMethod(call.method);
    if (controller) {
        // A controller that hangs must not pile up calls behind it without end.
        if (_state->controllerCalls.fetch_add(1) >= _services.controllerBacklog) {
            // fetch_add returns the count before the call. With a backlog of 2, the third call
            // sees 2, is refused and takes its own count back, leaving 2.
            _state->controllerCalls.fetch_sub(1);
            if (call.method != native::op::capabilities) {
                auto waiting = _waiting.extract(id);
                waiting.mapped()->reply(failed(controllerBusy));
                return;
            }
            // "capabilities" still answers, as with no controller at all.
            auto waiting = _waiting.extract(id);
            waiting.mapped()->success(native::hostCapabilities(std::nullopt));
            return;
        }
    }
    // The job captures copies and never this, because it may outlive both the host and the call it
    // came from.
    auto state = _state;
    auto services = _services;
    auto work = [state, services, id, controller, method = call.method,
                 arguments = native::argumentMap(call.arguments)] {
        MethodResult result;
        try {
            result = runWorkerMethod(services, method, arguments);
        } catch (const std::exception& e) {
            result = failed(e.what());
        } catch (...) {
            result = failed(c::nativeOperationFailed);
        }
        if (controller)
            state->controllerCalls.fetch_sub(1);
        // Held until the delivery is posted, so the destructor cannot clear the host pointer
        // between the check and its use.
        std::lock_guard<std::mutex> guard(state->lock);
        if (!state->alive)
            return;
        state->pendingReplies.emplace_back(id, std::move(result));
        QMetaObject::invokeMethod(state->host, &NativeChannelHost::deliverQueued,
                                  Qt::QueuedConnection);
    };
    (controller ? _controllerWorkers : _workers)->start(new Job(std::move(work)));
}

void NativeChannelHost::deliverQueued() {
    std::deque<std::pair<std::uint64_t, MethodResult>> taken;
    {
        std::lock_guard<std::mutex> guard(_state->lock);
        // One delivery takes all results queued so far, so a later posted delivery may find the
        // queue empty and do nothing. Replies are sent after the lock is released, so workers are
        // not held up.
        taken.swap(_state->pendingReplies);
    }
    for (auto& [id, result] : taken) {
        auto waiting = _waiting.extract(id);
        if (!waiting.empty())
            waiting.mapped()->reply(std::move(result));
    }
}

void NativeChannelHost::handleTray(const MethodCall& call,
                                   const std::shared_ptr<MethodReply>& reply) {
    const std::string& method = call.method;
    if (method == tray::method::update) {
        const auto update = tray::TrayUpdate::fromValue(call.arguments);
        // Checked before anything changes: a label with broken text leaves both the tray and
        // _attached as they were.
        if (!isValidUtf8(update.label)) {
            reply->error(c::invalidUtf8, native::message::trayOperationFailed);
            return;
        }
        _attached = true;
        _tray->update(
            update.connected, update.busy, update.canConnect,
            QString::fromUtf8(update.label.data(), static_cast<qsizetype>(update.label.size())),
            !update.english());
        reply->success();
    } else if (method == tray::method::exit) {
        _tray->exit();
        reply->success();
    } else if (method == tray::method::show) {
        _tray->show();
        reply->success();
    } else if (method == tray::method::minimize) {
        _tray->minimize();
        reply->success();
    } else if (method == tray::method::detach) {
        // From here on, tray actions that need the application end in the tray's exit instead,
        // until the next update attaches it again.
        _attached = false;
        _tray->update(false, true, false, QString(), true);
        reply->success();
    } else {
        reply->notImplemented();
    }
}

void NativeChannelHost::sendAction(const std::string& action) {
    // An action that cannot be parsed skips the attachment check and is passed on to the
    // application as it is.
    const auto parsed = tray::parseAction(EncodableValue(action));
    if (parsed && tray::needsAttachedApplication(*parsed) && !_attached) {
        _tray->exit();
        return;
    }
    if (!_messenger)
        return;
    MethodChannel channel(_messenger, tray::channelName);
    channel.invokeApplicationMethod(tray::method::action, EncodableValue(action), nullptr);
}

}  // namespace pyxol::host

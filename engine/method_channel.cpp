/*
 * Carries method calls between the two ends of a named channel inside one process. A channel
 * object forwards to the messenger, which looks up the handler by end and name and runs it inline
 * with a one-shot reply handle. The answer, whether given at once, later or from another thread,
 * goes back through a queued call on the messenger's thread. A missing handler, a dropped reply
 * and a throwing handler all become results too, so a caller hears back as long as the messenger
 * lives.
 */
#include "engine/method_channel.h"

#include <QMetaObject>
#include <QThread>

#include <qcoro/qcorosignal.h>

namespace pyxol {

MethodReply::MethodReply(std::function<void(MethodResult)> deliver)
    : _deliver(std::move(deliver)) {}

// Runs when the last shared owner lets go, so a handler may keep the handle and answer long after
// it has returned.
MethodReply::~MethodReply() {
    if (!_answered && _deliver)
        _deliver(MethodResult::notImplemented());
}

void MethodReply::reply(MethodResult result) {
    // Several threads may answer at the same time; the first wins and later answers are silently
    // ignored.
    std::call_once(_once, [&] {
        _answered = true;
        if (_deliver)
            _deliver(std::move(result));
        // Releases whatever the callback captured now, not when the last owner drops the handle.
        _deliver = nullptr;
    });
}

void MethodReply::success(EncodableValue value) {
    reply(MethodResult::success(std::move(value)));
}

void MethodReply::error(std::string code, std::string message, EncodableValue details) {
    reply(MethodResult::error(std::move(code), std::move(message), std::move(details)));
}

void MethodReply::notImplemented() {
    reply(MethodResult::notImplemented());
}

Messenger::Messenger(QObject* parent) : QObject(parent) {}
Messenger::~Messenger() = default;

// Each end of a channel has a single slot: a second handler replaces the first, and an empty one
// clears the slot.
void Messenger::setHandler(const std::string& channel, MethodHandler handler, ChannelEnd at) {
    if (!handler) {
        _handlers.erase({at, channel});
        return;
    }
    _handlers[{at, channel}] = std::move(handler);
}

void Messenger::removeHandler(const std::string& channel, ChannelEnd at) {
    _handlers.erase({at, channel});
}

bool Messenger::hasHandler(const std::string& channel, ChannelEnd at) const {
    return _handlers.count({at, channel}) != 0;
}

void Messenger::deliver(std::function<void(MethodResult)> onResult, MethodResult result) {
    // Always queued: even a reply given synchronously, or from a worker thread, reaches the caller
    // on the UI thread after the current event finishes.
    QPointer<Messenger> self(this);
    // With the messenger as context object, Qt discards the queued call if the messenger is
    // destroyed before it runs.
    QMetaObject::invokeMethod(
        this,
        [self, onResult = std::move(onResult), result = std::move(result)]() mutable {
            if (self && onResult)
                onResult(std::move(result));
        },
        Qt::QueuedConnection);
}

// Only the result is deferred. The handler itself runs inside this call, on the caller's thread.
void Messenger::send(const std::string& channel, MethodCall call,
                     std::function<void(MethodResult)> onResult, ChannelEnd to) {
    auto it = _handlers.find({to, channel});
    if (it == _handlers.end()) {
        deliver(std::move(onResult), MethodResult::notImplemented());
        return;
    }
    // The handler may hold the reply for longer than the messenger exists; the answer is then
    // dropped.
    QPointer<Messenger> self(this);
    // Plain new, because the constructor is private and open to Messenger as a friend, which
    // std::make_shared is not.
    auto reply = std::shared_ptr<MethodReply>(
        new MethodReply([self, onResult = std::move(onResult)](MethodResult result) mutable {
            if (self)
                self->deliver(std::move(onResult), std::move(result));
        }));
    // Copy the handler so that a handler removing itself does not destroy the running function.
    MethodHandler handler = it->second;
    try {
        handler(call, reply);
    } catch (const std::exception& e) {
        // Has no effect if the handler had already answered before it threw: the caller then sees
        // that first answer.
        reply->error("handler_failed", e.what());
    } catch (...) {
        reply->error("handler_failed", "Unknown error");
    }
}

MethodChannel::MethodChannel(Messenger* messenger, std::string name)
    : _messenger(messenger), _name(std::move(name)) {}

void MethodChannel::invokeMethod(const std::string& method, EncodableValue arguments,
                                 std::function<void(MethodResult)> onResult) {
    // The pointer also turns null once the messenger is destroyed. With no messenger there is no
    // queue to go through, so the callback runs inline here.
    if (!_messenger) {
        if (onResult)
            onResult(MethodResult::notImplemented());
        return;
    }
    _messenger->send(_name, MethodCall{method, std::move(arguments)}, std::move(onResult));
}

namespace {
// Carries one result from the callback into the awaiting coroutine.
class ResultSignal : public QObject {
    Q_OBJECT
public:
    using QObject::QObject;
Q_SIGNALS:
    void done();
};
}  // namespace

// Takes its parameters by value because a coroutine frame does not keep the targets of references
// alive across a suspension.
QCoro::Task<MethodResult> MethodChannel::invoke(std::string method, EncodableValue arguments) {
    if (!_messenger)
        co_return MethodResult::notImplemented();
    // The signal and the result slot are shared with the callback, which can therefore still write
    // to them if this coroutine is destroyed first.
    auto signal = std::make_shared<ResultSignal>();
    auto result = std::make_shared<std::optional<MethodResult>>();
    _messenger->send(_name, MethodCall{std::move(method), std::move(arguments)},
                     [signal, result](MethodResult r) {
                         *result = std::move(r);
                         Q_EMIT signal->done();
                     });
    // On the messenger's thread the queued result cannot arrive between send and this wait, so
    // done() is not missed. A result that is already there skips the wait, which would otherwise
    // have no signal left to end it.
    if (!result->has_value())
        co_await qCoro(signal.get(), &ResultSignal::done);
    co_return std::move(**result);
}

void MethodChannel::setMethodCallHandler(MethodHandler handler) {
    if (_messenger)
        _messenger->setHandler(_name, std::move(handler));
}

// Handlers belong to the messenger and are keyed by name, so this also removes one that was set
// through another MethodChannel of the same name.
void MethodChannel::removeMethodCallHandler() {
    if (_messenger)
        _messenger->removeHandler(_name);
}

// Looks only at the application end: if just the host has a handler for this name, the result is
// "not implemented".
void MethodChannel::invokeApplicationMethod(const std::string& method, EncodableValue arguments,
                                            std::function<void(MethodResult)> onResult) {
    if (!_messenger) {
        if (onResult)
            onResult(MethodResult::notImplemented());
        return;
    }
    _messenger->send(_name, MethodCall{method, std::move(arguments)}, std::move(onResult),
                     ChannelEnd::application);
}

void MethodChannel::setApplicationHandler(MethodHandler handler) {
    if (_messenger)
        _messenger->setHandler(_name, std::move(handler), ChannelEnd::application);
}

void MethodChannel::removeApplicationHandler() {
    if (_messenger)
        _messenger->removeHandler(_name, ChannelEnd::application);
}

}  // namespace pyxol

#include "method_channel.moc"

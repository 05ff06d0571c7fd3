/*
 * Sends each runtime operation either to the in-app runtime or, when there is none, over the
 * native method channel. Operations pass through _call, which races the answer against a timer,
 * reduces error codes to the safe list, logs, and returns the result map or throws. Connect,
 * disconnect and cancel first fetch a status, so that the generation they send takes the host's
 * current one into account. Restarting elevated, installing an update and taking a pending link
 * skip _call and use the channel even when an in-app runtime exists.
 */
#include "app/platform/native_gateway.h"

#include <QTimer>

#include <algorithm>
#include <coroutine>
#include <exception>
#include <limits>
#include <mutex>

#include "engine/update_package_contract.h"

namespace pyxol {

namespace {

std::mutex& factoryMutex() {
    static std::mutex m;
    return m;
}

// Read or replace this only while holding factoryMutex.
InAppRuntimeFactory& registeredFactory() {
    static InAppRuntimeFactory factory;
    return factory;
}

// The factory is copied under the lock and called after it is released, so a factory that itself
// registers another one does not deadlock. Without a factory the result is null, which makes the
// gateway use the channel.
std::unique_ptr<InAppRuntime> makeDefaultRuntime(Messenger* messenger) {
    InAppRuntimeFactory factory;
    {
        std::lock_guard lock(factoryMutex());
        factory = registeredFactory();
    }
    return factory ? factory(messenger) : nullptr;
}

// What came of one call: the answer, a channel-level failure, an exception from the in-app
// runtime, or the timeout.
struct CallOutcome {
    enum class Kind { answer, channelError, missingHandler, thrown, timeout };
    // The default kind is timeout, so the timer can finish a call with an empty CallOutcome. Of
    // the other fields, value belongs to answer, code to channelError and error to thrown.
    Kind kind = Kind::timeout;
    EncodableValue value;
    std::string code;
    std::exception_ptr error;
};

// The first of the answer and the timeout wins; whatever comes later is dropped. Both the
// runtime's completion and the timer hold this state, so a late answer finds it still alive.
class PendingCall : public std::enable_shared_from_this<PendingCall> {
public:
    // Resuming the waiter runs the rest of _call inside this function, which can release the other
    // references to this object; the local shared pointer keeps it alive until resume returns. The
    // waiter is cleared first so it is resumed only once. If nobody waits yet, the stored outcome
    // is picked up by await_ready.
    void finish(CallOutcome outcome) {
        if (_outcome)
            return;
        _outcome = std::move(outcome);
        if (auto waiter = std::exchange(_waiter, nullptr)) {
            auto keep = shared_from_this();
            waiter.resume();
        }
    }

    struct Awaiter {
        std::shared_ptr<PendingCall> call;
        // The answer may arrive before the co_await is reached, for example when the runtime
        // completes without suspending; the coroutine then carries on without being suspended.
        bool await_ready() const noexcept { return call->_outcome.has_value(); }
        // There is room for one waiter, so a PendingCall must be awaited by a single coroutine.
        void await_suspend(std::coroutine_handle<> h) noexcept { call->_waiter = h; }
        // Moves the contents out but leaves the optional engaged, so finish still recognises and
        // drops a late outcome.
        CallOutcome await_resume() { return std::move(*call->_outcome); }
    };

private:
    std::optional<CallOutcome> _outcome;
    std::coroutine_handle<> _waiter;
};

// Runs the in-app runtime's call to its end, however late, and hands the result over.
QCoro::Task<void> feed(std::shared_ptr<PendingCall> pending, QCoro::Task<EncodableMap> task) {
    CallOutcome outcome;
    try {
        EncodableMap result = co_await std::move(task);
        outcome.kind = CallOutcome::Kind::answer;
        outcome.value = EncodableValue(std::move(result));
    } catch (...) {
        outcome.kind = CallOutcome::Kind::thrown;
        outcome.error = std::current_exception();
    }
    pending->finish(std::move(outcome));
}

// One more than the larger number: 4 and 7 give 8. At the 64-bit maximum it stays there, because
// signed overflow is undefined.
std::int64_t nextAfter(std::int64_t a, std::int64_t b) {
    const std::int64_t top = std::max(a, b);
    return top == std::numeric_limits<std::int64_t>::max() ? top : top + 1;
}

QString qs(const std::string& s) {
    return QString::fromStdString(s);
}

}  // namespace

NativeGateway::NativeGateway(Messenger* messenger)
    : NativeGateway(makeDefaultRuntime(messenger), messenger) {}

NativeGateway::NativeGateway(std::unique_ptr<InAppRuntime> runtime, Messenger* messenger)
    : _runtime(std::move(runtime)), _channel(messenger, native::channelName) {}

NativeGateway::~NativeGateway() = default;

void NativeGateway::setInAppRuntimeFactory(InAppRuntimeFactory factory) {
    std::lock_guard lock(factoryMutex());
    registeredFactory() = std::move(factory);
}

// The gateway keeps its own copy for _log and passes the sink on to the in-app runtime when there
// is one.
void NativeGateway::attachLogs(LogSink sink) {
    _logSink = sink;
    if (_runtime)
        _runtime->attachLogs(std::move(sink));
}

void NativeGateway::_log(const QString& text) const {
    if (_logSink)
        _logSink(QStringLiteral("app"), text);
}

std::chrono::milliseconds NativeGateway::_timeoutFor(const std::string& operation) const {
    if (operation == native::op::requestPermission)
        return _timeouts.requestPermission;
    // Only a connect handled by the in-app runtime gets its own limit; over the channel, connect
    // uses the standard one.
    if (operation == native::op::connect && _runtime)
        return _timeouts.inAppConnect;
    return _timeouts.standard;
}

// Runs one operation to a result map or throws. Arguments are taken by value because the coroutine
// outlives the caller's expression once it suspends.
QCoro::Task<EncodableMap> NativeGateway::_call(std::string operation,
                                               std::optional<EncodableMap> arguments) {
    namespace k = native::key;
    const QString name = qs(operation);
    // These three leave out the "requested" line, but their failures are still logged below.
    if (operation != native::op::status && operation != native::op::capabilities &&
        operation != native::op::probe) {
        _log(name + QStringLiteral(" requested"));
    }

    auto pending = std::make_shared<PendingCall>();
    std::weak_ptr<PendingCall> weak = pending;
    // The timer holds only a weak reference, so a call that has finished and been released is not
    // kept in memory until the limit passes. If the call is still pending, the empty outcome
    // reports a timeout.
    QTimer::singleShot(_timeoutFor(operation), [weak] {
        if (auto p = weak.lock())
            p->finish(CallOutcome{});
    });
    if (_runtime) {
        EncodableMap args = arguments ? std::move(*arguments) : EncodableMap{};
        // The returned task is dropped on purpose: a QCoro task starts at once and runs on without
        // its handle. After a timeout the runtime's work therefore continues, and only its result
        // is ignored.
        feed(pending, _runtime->call(operation, std::move(args)));
    } else {
        // Without arguments the channel gets a null value, whereas the in-app runtime gets an
        // empty map.
        EncodableValue args = arguments ? EncodableValue(std::move(*arguments)) : EncodableValue();
        // The callback owns a reference to the pending call and does not touch the gateway
        // directly, so a reply after the timeout is simply dropped by finish.
        _channel.invokeMethod(operation, std::move(args), [pending](MethodResult r) {
            CallOutcome outcome;
            switch (r.kind) {
                case MethodResult::Kind::success:
                    outcome.kind = CallOutcome::Kind::answer;
                    outcome.value = std::move(r.value);
                    break;
                case MethodResult::Kind::error:
                    outcome.kind = CallOutcome::Kind::channelError;
                    outcome.code = std::move(r.code);
                    break;
                case MethodResult::Kind::notImplemented:
                    outcome.kind = CallOutcome::Kind::missingHandler;
                    break;
            }
            pending->finish(std::move(outcome));
        });
    }
    // A named awaiter: g++ 12 destroys a temporary inside a co_await expression twice, which
    // here released the pending call while the runtime's late answer was still on its way.
    PendingCall::Awaiter awaiter{pending};
    CallOutcome outcome = co_await awaiter;

    // Logs the code and builds the exception but does not throw it; callers write "throw
    // raise(...)". Pass it only codes that are safe to log, since it does no filtering.
    auto raise = [&](const std::string& code) -> NativeFailure {
        _log(name + QStringLiteral(": ") + qs(code));
        return NativeFailure(code);
    };
    if (outcome.kind == CallOutcome::Kind::thrown) {
        // A failure of the in-app runtime keeps its kind, but a code it carries still passes
        // the safe list: no raw code reaches a log line or a screen.
        try {
            // Only NativeFailure is caught here. Any other exception type leaves _call unchanged
            // and without a log line.
            std::rethrow_exception(outcome.error);
        } catch (const NativeFailure& f) {
            throw raise(native::safeCode(f.errorCode()));
        }
    }
    switch (outcome.kind) {
        case CallOutcome::Kind::timeout:
            throw raise(native::code::controllerTimeout);
        case CallOutcome::Kind::missingHandler:
            throw raise(native::code::nativeAdapterUnavailable);
        case CallOutcome::Kind::channelError:
            throw raise(native::safeCode(outcome.code));
        // A thrown outcome has already left through the rethrow above, so only an answer continues
        // past this switch.
        case CallOutcome::Kind::thrown:
        case CallOutcome::Kind::answer:
            break;
    }

    const EncodableMap* result = outcome.value.map();
    if (!result)
        throw raise(native::code::invalidControllerResponse);

    // Logs the state only when it differs from the last one seen, so repeated replies with the
    // same state add one line. The state is recorded before the error checks, so a failed result
    // can update it too.
    if (auto it = result->find(k::state); it != result->end()) {
        if (const auto* state = it->second.string()) {
            const QString s = qs(*state);
            if (_lastState != s) {
                _lastState = s;
                _log(QStringLiteral("runtime state: ") + s);
            }
        }
    }
    const std::string* errorCode = nullptr;
    if (auto it = result->find(k::errorCode); it != result->end()) {
        errorCode = it->second.string();
        // An empty code counts as no code, so a failed result then gets the general failure code.
        if (errorCode && errorCode->empty())
            errorCode = nullptr;
    }
    // A code is logged even when the operation did not fail, because a result may carry one
    // without ok being false.
    if (errorCode)
        _log(name + QStringLiteral(": ") + qs(native::safeCode(*errorCode)));
    // Only an explicit false fails the call; a missing ok or one that is not a boolean passes.
    // This throws without raise because a code, if there was one, has just been logged.
    if (auto it = result->find(k::ok); it != result->end() && it->second.boolean() == false) {
        throw NativeFailure(errorCode ? native::safeCode(*errorCode)
                                      : std::string(native::code::nativeOperationFailed));
    }
    // Moves the map out of the outcome, so the result and errorCode pointers must not be used
    // after this.
    co_return std::move(*outcome.value.map());
}

QCoro::Task<NativeStatus> NativeGateway::status() {
    EncodableMap result = co_await _call(native::op::status);
    co_return NativeStatus::fromMap(result);
}

QCoro::Task<NativeCapabilities> NativeGateway::capabilities() {
    EncodableMap result = co_await _call(native::op::capabilities);
    co_return NativeCapabilities::fromMap(result);
}

// The status a control request is ordered against. The in-app runtime is told to skip the
// traffic figures, which can take seconds to read.
QCoro::Task<NativeStatus> NativeGateway::_controlStatus() {
    std::optional<EncodableMap> args;
    if (_runtime)
        args = EncodableMap{{native::key::includeTraffic, EncodableValue(false)}};
    EncodableMap result = co_await _call(native::op::status, std::move(args));
    co_return NativeStatus::fromMap(result);
}

// Asks for a new connection under a generation newer than both this gateway's and the host's. If
// the status request fails, the exception leaves before the generation changes or anything is
// sent.
QCoro::Task<NativeStatus> NativeGateway::connect(QString backend, QString configJson,
                                                 std::vector<WindowsProcessRule> processRules,
                                                 QString revisionId) {
    namespace k = native::key;
    NativeStatus control = co_await _controlStatus();
    // With 4 stored here and 7 reported, 8 is sent. The stored number is read after the wait, so a
    // second connect that overlapped on the same thread sees the first one's number and goes above
    // it.
    _generation = nextAfter(_generation, control.generation());
    // The kill switch is requested on every connect, and the peer address list is sent empty.
    EncodableMap args{
        {k::generation, EncodableValue(_generation)},
        {k::configJson, EncodableValue(configJson.toStdString())},
        {k::revisionId, EncodableValue(revisionId.toStdString())},
        {k::backend, EncodableValue(backend.toStdString())},
        {k::peerAddresses, EncodableValue(EncodableList{})},
        {k::killSwitch, EncodableValue(true)},
    };
    // With no rules the key is left out altogether rather than sent as an empty list.
    if (!processRules.empty()) {
        EncodableList rules;
        rules.reserve(processRules.size());
        for (const auto& rule : processRules)
            rules.push_back(rule.toValue());
        args.emplace(k::processRules, EncodableValue(std::move(rules)));
    }
    EncodableMap result = co_await _call(native::op::connect, std::move(args));
    co_return NativeStatus::fromMap(result);
}

// Takes a new generation just as connect does, so a disconnect ranks after the connect it follows.
QCoro::Task<NativeStatus> NativeGateway::disconnect() {
    NativeStatus control = co_await _controlStatus();
    _generation = nextAfter(_generation, control.generation());
    EncodableMap args{{native::key::generation, EncodableValue(_generation)}};
    EncodableMap result = co_await _call(native::op::disconnect, std::move(args));
    co_return NativeStatus::fromMap(result);
}

// With 4 stored here and 7 reported, this sends 7, where disconnect would send 8.
QCoro::Task<NativeStatus> NativeGateway::cancel() {
    NativeStatus control = co_await _controlStatus();
    // A cancel addresses what is running now, so it never claims a newer generation.
    _generation = std::max(_generation, control.generation());
    EncodableMap args{{native::key::generation, EncodableValue(_generation)}};
    EncodableMap result = co_await _call(native::op::cancel, std::move(args));
    co_return NativeStatus::fromMap(result);
}

// Completes normally only when the result says valid is true; a missing or non-boolean value
// counts as invalid. A result with ok false has already thrown inside _call.
QCoro::Task<void> NativeGateway::validate(QString configJson) {
    namespace k = native::key;
    EncodableMap args{{k::configJson, EncodableValue(configJson.toStdString())}};
    EncodableMap result = co_await _call(native::op::validate, std::move(args));
    if (auto it = result.find(k::valid); it != result.end() && it->second.boolean() == true) {
        co_return;
    }
    if (auto it = result.find(k::errorCode); it != result.end()) {
        // Unlike _call, which maps unknown codes through safeCode, this passes on only codes
        // already on the safe list and otherwise throws the general validation code below.
        if (const auto* code = it->second.string(); code && native::isSafeCode(*code)) {
            throw NativeFailure(*code);
        }
    }
    throw NativeFailure("config_validation_failed");
}

QCoro::Task<EncodableMap> NativeGateway::repairPlan() {
    co_return co_await _call(native::op::repairPlan);
}

// Consent is sent as true without asking, so the caller must have settled it before calling. The
// same holds for releaseProtection.
QCoro::Task<EncodableMap> NativeGateway::repair(QString planId) {
    EncodableMap args{{native::key::planId, EncodableValue(planId.toStdString())},
                      {native::key::consent, EncodableValue(true)}};
    co_return co_await _call(native::op::repair, std::move(args));
}

QCoro::Task<void> NativeGateway::releaseProtection() {
    EncodableMap args{{native::key::consent, EncodableValue(true)}};
    co_await _call(native::op::releaseProtection, std::move(args));
}

QCoro::Task<EncodableMap> NativeGateway::internetReachability(QList<QUrl> urls) {
    EncodableList list;
    for (const auto& url : urls)
        list.emplace_back(url.toString().toStdString());
    EncodableMap args{{native::key::urls, EncodableValue(std::move(list))}};
    co_return co_await _call(native::op::internetReachability, std::move(args));
}

QCoro::Task<EncodableMap> NativeGateway::requestPermission() {
    co_return co_await _call(native::op::requestPermission);
}

// Uses the full status rather than _controlStatus, so the in-app runtime is not told to leave out
// the traffic figures.
QCoro::Task<TunnelPathEvidence> NativeGateway::pathEvidence() {
    NativeStatus s = co_await status();
    co_return TunnelPathEvidence::fromStatus(s);
}

// Sends the evidence's session, generation, revision and network epoch along with the endpoint,
// which ties the probe to the tunnel that evidence was taken from. A stale evidence object is not
// refreshed here.
QCoro::Task<bool> NativeGateway::_probe(ProbeEndpoint endpoint, TunnelPathEvidence evidence,
                                        const char* step) {
    namespace k = native::key;
    EncodableMap args{
        {k::sessionId, EncodableValue(evidence.sessionId.toStdString())},
        {k::generation, EncodableValue(evidence.generation)},
        {k::revisionId, EncodableValue(evidence.revisionId.toStdString())},
        {k::networkEpoch, EncodableValue(evidence.networkEpoch)},
        {k::endpointId, EncodableValue(endpoint.endpointId.toStdString())},
        {k::dnsName, EncodableValue(endpoint.dnsName.toStdString())},
        {k::httpsUrl, EncodableValue(endpoint.httpsUrl.toString().toStdString())},
        {k::step, EncodableValue(step)},
    };
    EncodableMap result = co_await _call(native::op::probe, std::move(args));
    auto isTrue = [&](const char* key) {
        auto it = result.find(key);
        return it != result.end() && it->second.boolean() == true;
    };
    // Both flags must be true. Since ok false throws in _call, a false result here means that ok
    // was missing or not a boolean, or that the path was not confirmed.
    co_return isTrue(k::ok) && isTrue(k::pathConfirmed);
}

QCoro::Task<bool> NativeGateway::resolveThroughTunnel(ProbeEndpoint endpoint,
                                                      TunnelPathEvidence evidence) {
    co_return co_await _probe(std::move(endpoint), std::move(evidence), native::value::stepDns);
}

QCoro::Task<bool> NativeGateway::httpsThroughTunnel(ProbeEndpoint endpoint,
                                                    TunnelPathEvidence evidence) {
    co_return co_await _probe(std::move(endpoint), std::move(evidence), native::value::stepHttps);
}

// A missing handler and an error reply raise different codes, and the host's own error code is not
// passed on. A successful reply that is not the boolean true returns false.
QCoro::Task<bool> NativeGateway::restartElevated() {
    MethodResult r = co_await _channel.invoke(native::method::windowsRestartElevated);
    if (r.isNotImplemented())
        throw NativeFailure(native::code::nativeAdapterUnavailable);
    if (r.isError())
        throw NativeFailure(native::code::windowsElevationFailed);
    co_return r.value.boolean() == true;
}

// Hands the package path and its expected hash to the host. The hash is not checked here.
QCoro::Task<bool> NativeGateway::installUpdatePackage(QString path, QString sha256) {
    EncodableMap arguments;
    arguments["path"] = EncodableValue(path.toStdString());
    arguments["sha256"] = EncodableValue(sha256.toStdString());
    EncodableValue value(std::move(arguments));
    auto call = _channel.invoke(native::method::installUpdatePackage, std::move(value));
    MethodResult r = co_await std::move(call);
    if (r.isNotImplemented())
        throw NativeFailure(native::code::nativeAdapterUnavailable);
    if (r.isError()) {
        // Only the hand-off's own codes pass; anything else is a failed installation.
        for (const char* known :
             {native::code::updateInstallUnavailable, native::code::updateHelperValidationFailed,
              native::code::updateHelperUnconfirmed, native::code::updatePackageChanged}) {
            // Throws the matching constant; a code outside the list is replaced by the general
            // installation failure, so unknown text from the host does not reach the caller.
            if (r.code == known)
                throw NativeFailure(known);
        }
        throw NativeFailure(native::code::updateInstallFailed);
    }
    co_return r.value.boolean() == true;
}

// A missing handler, an error reply and a value that is not a string all give no link instead of a
// failure.
QCoro::Task<std::optional<QString>> NativeGateway::takePendingDeepLink() {
    MethodResult r = co_await _channel.invoke(native::method::windowsTakePendingLink);
    if (!r.isSuccess())
        co_return std::nullopt;
    if (const auto* link = r.value.string())
        co_return QString::fromStdString(*link);
    co_return std::nullopt;
}

}  // namespace pyxol

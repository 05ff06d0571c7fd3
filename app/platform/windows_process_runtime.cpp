/*
 * Runs the tunnel as core processes owned by this object and answers the operations that call()
 * dispatches. A connect checks the host, builds and validates the configurations, starts the cores
 * in order and waits until each is ready; any failure goes through _stop before it is reported.
 * Because these are coroutines, other calls can run at every co_await, so _networkEpoch marks
 * which tunnel a step belongs to and a step that finds it changed gives up. RuntimeCompletion lets
 * connects, disconnects and core exits wait for one another's cleanup.
 */
#include "app/platform/windows_process_runtime.h"

#include <QDateTime>
#include <QThreadPool>
#include <QUrl>
#include <QtConcurrent/QtConcurrentRun>

#include <chrono>
#include <cmath>

#include <qcoro/qcorofuture.h>
#include <qcoro/qcorosignal.h>
#include <qcoro/qcorotimer.h>

#include "app/base/errors.h"
#include "app/platform/internet_reachability.h"
#include "app/platform/native_gateway.h"
#include "app/platform/windows_process_rule.h"
#include "app/platform/windows_runtime_config.h"
#include "engine/native_contract.h"

namespace pyxol {

namespace key = native::key;
namespace value = native::value;

namespace {

using Json = nlohmann::ordered_json;

constexpr char codeBusy[] = "controller_busy";
constexpr char codeUnsupportedBackend[] = "unsupported_backend";
constexpr char codeFilesMissing[] = "windows_runtime_files_missing";
constexpr char codePortInUse[] = "windows_proxy_port_in_use";
constexpr char codeInvalidConfig[] = "invalid_xray_config";
constexpr char codeValidationFailed[] = "config_validation_failed";
constexpr char codeElevationRequired[] = "windows_elevation_required";
constexpr char codeReadinessTimeout[] = "tun_adapter_timeout";
constexpr char codeLaunchFailed[] = "core_launch_failed";
constexpr char codeCancelled[] = "cancelled";
constexpr char codeStopNotConfirmed[] = "stop_not_confirmed";
constexpr char codeExited[] = "runtime_exited_before_ready";
constexpr char codePathUnconfirmed[] = "tunnel_path_unconfirmed";
constexpr char codeInvalidValue[] = "invalid_value";
constexpr char codeInvalidOperation[] = "invalid_operation";

constexpr int proxySocksPort = WindowsRuntimeConfig::proxySocksPort;
constexpr int proxyHttpPort = WindowsRuntimeConfig::proxyHttpPort;
constexpr qsizetype maxUrlLength = 2048;

EncodableMap failureResult(const std::string& code) {
    return EncodableMap{{key::ok, EncodableValue(false)}, {key::errorCode, EncodableValue(code)}};
}

const std::string* textArgument(const EncodableMap& arguments, const char* name) {
    auto it = arguments.find(name);
    return it == arguments.end() ? nullptr : it->second.string();
}

EncodableMap figuresMap(const TrafficFigures& figures) {
    return EncodableMap{{key::tunBytesRead, EncodableValue(figures.bytesRead)},
                        {key::tunBytesWritten, EncodableValue(figures.bytesWritten)}};
}

// The configuration the Xray core runs with, built off the UI thread: configurations can be
// large, and nothing shared is touched there.
struct BuiltConfig {
    // Filled last, after every check has passed, so a set config and a non-empty failure exclude
    // each other.
    std::optional<Json> config;
    std::set<std::string> trafficTags;
    std::string failure;
};

QFuture<BuiltConfig> buildConfig(std::string text, bool proxyMode, int socksPort,
                                 std::optional<int> metricsPort) {
    // The worker owns its own copy of the text, and exceptions become codes inside it, so the
    // awaiting coroutine receives a plain result.
    return QtConcurrent::run([text = std::move(text), proxyMode, socksPort, metricsPort] {
        BuiltConfig built;
        try {
            Json config = proxyMode ? WindowsRuntimeConfig::proxy(text)
                                    : WindowsRuntimeConfig::xray(text, socksPort);
            WindowsRuntimeConfig::enableRuntimeLogging(config);
            if (proxyMode && metricsPort) {
                built.trafficTags = WindowsRuntimeConfig::enableTraffic(config, *metricsPort);
            }
            // A configuration from outside must not open a listener beyond this machine.
            if (auto violation = WindowsRuntimeConfig::listenerViolation(config)) {
                built.failure = *violation;
                return built;
            }
            built.config = std::move(config);
        } catch (const FormatError&) {
            built.failure = codeInvalidConfig;
        } catch (const nlohmann::json::exception&) {
            built.failure = codeInvalidConfig;
        } catch (...) {
            built.failure = codeLaunchFailed;
        }
        return built;
    });
}

// Builds the configuration to see whether that succeeds, then discards it. Unlike buildConfig, it
// reports every exception as an invalid configuration.
QFuture<std::string> checkStructure(std::string text) {
    return QtConcurrent::run([text = std::move(text)]() -> std::string {
        try {
            const Json config = WindowsRuntimeConfig::xray(text, proxySocksPort);
            if (auto violation = WindowsRuntimeConfig::listenerViolation(config))
                return *violation;
            return {};
        } catch (...) {
            return codeInvalidConfig;
        }
    });
}

// "https" with a host, no user information and no fragment, at most 2,048 characters.
bool acceptableCheckUrl(const std::string& text) {
    const QString url = QString::fromStdString(text);
    if (url.size() > maxUrlLength)
        return false;
    // StrictMode makes QUrl reject malformed text instead of repairing it.
    const QUrl parsed(url, QUrl::StrictMode);
    return parsed.isValid() && parsed.scheme() == QStringLiteral("https") &&
           !parsed.host().isEmpty() && parsed.userInfo().isEmpty() && !parsed.hasFragment();
}

// Every default-built gateway runs the tunnel in this process.
const bool factoryRegistered = [] {
    // Runs as a side effect of initialising the constant, so no start-up code has to call it.
    NativeGateway::setInAppRuntimeFactory(
        [](Messenger* messenger) -> std::unique_ptr<InAppRuntime> {
            return std::make_unique<WindowsProcessRuntime>(messenger);
        });
    return true;
}();

}  // namespace

// One failure inside a connect, carrying its code.
class WindowsProcessRuntime::Failure : public std::runtime_error {
public:
    // The base class is initialised first and copies the text; only then is the parameter moved
    // into the member.
    explicit Failure(std::string code) : std::runtime_error(code), code(std::move(code)) {}
    std::string code;
};

// The first result stands and later calls are ignored. _done is set before the signal, so a
// listener that calls wait() again returns at once.
void RuntimeCompletion::complete(std::optional<std::string> failure) {
    if (_done)
        return;
    _done = true;
    _failure = std::move(failure);
    Q_EMIT finished();
}

// Holding the shared_ptr by value keeps the object alive while the coroutine is suspended. The
// early return matters: finished() is emitted once, so waiting for it after completion would never
// end.
QCoro::Task<void> RuntimeCompletion::wait(std::shared_ptr<RuntimeCompletion> completion) {
    if (!completion || completion->_done)
        co_return;
    co_await qCoro(completion.get(), &RuntimeCompletion::finished);
}

WindowsProcessRuntime::WindowsProcessRuntime(Messenger* messenger)
    : WindowsProcessRuntime(std::make_shared<SystemWindowsRuntimeHost>(messenger)) {}

WindowsProcessRuntime::WindowsProcessRuntime(std::shared_ptr<SystemWindowsRuntimeHost> host,
                                             ReachabilityCheck reachability)
    : _host(std::move(host)), _reachability(std::move(reachability)) {
    (void)factoryRegistered;
    if (!_reachability)
        _reachability = &InternetReachability::check;
}

WindowsProcessRuntime::~WindowsProcessRuntime() {
    // No core outlives the runtime, whatever was still running.
    for (auto it = _processes.rbegin(); it != _processes.rend(); ++it) {
        // Disconnected before the kill, so an exit signal cannot reach _onCoreExit while this
        // object is being destroyed.
        disconnect(it->get(), nullptr, this, nullptr);
        (*it)->kill();
    }
    _processes.clear();
    _host->removeConfigs();
}

void WindowsProcessRuntime::attachLogs(LogSink sink) {
    _host->setLogSink(std::move(sink));
}

// Listed in start order; a core that is being stopped stays in the list until its exit is
// confirmed.
std::vector<qint64> WindowsProcessRuntime::corePids() const {
    std::vector<qint64> pids;
    for (const auto& p : _processes)
        pids.push_back(p->pid());
    return pids;
}

// Takes the arguments by value because the coroutine can outlive the caller's map. Expected
// failures come back as a map with ok = false and a code, and an unknown operation is answered the
// same way.
QCoro::Task<EncodableMap> WindowsProcessRuntime::call(std::string operation,
                                                      EncodableMap arguments) {
    namespace op = native::op;
    if (operation == op::capabilities)
        co_return co_await _capabilities();
    if (operation == op::internetReachability)
        co_return co_await _internetReachability(std::move(arguments));
    if (operation == op::status)
        co_return co_await _status(std::move(arguments));
    if (operation == op::requestPermission) {
        const bool granted = co_await _host->elevated();
        co_return EncodableMap{{key::granted, EncodableValue(granted)}};
    }
    if (operation == op::probe)
        co_return failureResult(codePathUnconfirmed);
    // Every status reports protection as inactive, so there is nothing to release and the request
    // simply succeeds.
    if (operation == op::releaseProtection)
        co_return EncodableMap{{key::ok, EncodableValue(true)}};
    if (operation == op::repairPlan || operation == op::repair)
        co_return failureResult(codeUnsupportedBackend);
    if (operation == op::disconnect || operation == op::cancel)
        co_return co_await _disconnect();
    if (operation == op::validate)
        co_return co_await _validate(std::move(arguments));
    if (operation == op::connect)
        co_return co_await _connect(std::move(arguments));
    co_return failureResult(codeInvalidOperation);
}

// Called between the steps of a connect to notice what happened while it was suspended. If the
// connect began at epoch 5 and a disconnect made it 6, this throws "cancelled"; if _onCoreExit
// stored 5 before raising the epoch, it throws the exit code instead.
void WindowsProcessRuntime::_check(std::int64_t epoch) const {
    if (_networkEpoch != epoch) {
        // The connect's own core ended by itself: that is the tunnel failing, not a cancel
        // (which the screens do not show as an error).
        throw Failure(_coreExitedDuringConnect == epoch ? codeExited : codeCancelled);
    }
    if (_errorCode)
        throw Failure(*_errorCode);
}

QCoro::Task<EncodableMap> WindowsProcessRuntime::_connect(EncodableMap arguments) {
    // A connect while connected is accepted: _connectSteps stops the old tunnel first. Refusals up
    // to the backend check leave state and epoch untouched.
    if (_state == value::stateConnecting || _state == value::stateStopping)
        co_return failureResult(codeBusy);
    // Stays empty when the request names no backend, and an empty backend means TUN mode below.
    std::string backend;
    if (auto it = arguments.find(key::backend); it != arguments.end()) {
        const std::string* text = it->second.string();
        if (!text || (*text != value::backendSingbox && *text != value::backendProxy))
            co_return failureResult(codeUnsupportedBackend);
        backend = *text;
    }

    // Raising the epoch makes status reads and reachability checks still pending for the old
    // tunnel drop their results.
    const std::int64_t epoch = ++_networkEpoch;
    // Each connect leaves its own completion behind and waits for the one before it, so the steps
    // of two connects never overlap.
    auto previous = std::exchange(_lastConnect, std::make_shared<RuntimeCompletion>());
    auto mine = _lastConnect;
    _state = value::stateConnecting;
    _proxyMode = backend == value::backendProxy;
    _errorCode.reset();

    std::optional<std::string> code;
    try {
        co_await RuntimeCompletion::wait(previous);
        co_await _connectSteps(arguments, epoch);
    } catch (const Failure& failure) {
        code = failure.code;
    } catch (const FormatError&) {
        code = codeInvalidConfig;
    } catch (const nlohmann::json::exception&) {
        code = codeInvalidConfig;
    } catch (...) {
        code = codeLaunchFailed;
    }

    if (!code) {
        mine->complete();
        co_return _statusMap();
    }
    // Nothing of a failed connect stays running.
    auto stop = _stop();
    co_await RuntimeCompletion::wait(stop);
    // An unconfirmed stop replaces the original code, since a core may still be running.
    if (stop->failure())
        code = codeStopNotConfirmed;
    // Kept so that later statuses report it until the next connect or a confirmed disconnect
    // resets it.
    _errorCode = code;
    // A disconnect that overtook this connect owns the state now.
    if (_state != value::stateStopping)
        _state = *code == codeCancelled ? value::stateIdle : value::stateError;
    // Completed last, so whoever waits for this connect finds its cleanup finished and its state
    // settled.
    mine->complete();
    co_return failureResult(*code);
}

// Reports failure by throwing, and _connect turns that into a code and stops whatever was started.
// The reference to the arguments stays valid because _connect owns the map and awaits this
// coroutine.
QCoro::Task<void> WindowsProcessRuntime::_connectSteps(const EncodableMap& arguments,
                                                       std::int64_t epoch) {
    // Nothing of an earlier tunnel may remain.
    auto exitStop = _exitStop;
    // A core that ended by itself may still have its cleanup running; once that is over, _stop
    // ends whatever else the earlier tunnel left.
    co_await RuntimeCompletion::wait(exitStop);
    auto stop = _stop();
    co_await RuntimeCompletion::wait(stop);
    if (stop->failure())
        throw Failure(codeStopNotConfirmed);

    const bool proxyMode = _proxyMode;
    if (!co_await _host->filesAvailable(!proxyMode))
        throw Failure(codeFilesMissing);
    _check(epoch);
    if (proxyMode) {
        const std::vector<int> ports{proxySocksPort, proxyHttpPort};
        // The SOCKS port must be free for UDP as well, while the HTTP port is checked in the first
        // list alone.
        const std::vector<int> udpPorts{proxySocksPort};
        if (!co_await _host->portsAvailable(ports, udpPorts))
            throw Failure(codePortInUse);
    }
    // Proxy mode uses the fixed ports, whereas TUN mode takes any unused port and passes the same
    // number to both configurations and to the readiness check.
    const int socksPort = proxyMode ? proxySocksPort : co_await _host->unusedPort();
    // Set in proxy mode only, where _status reads traffic through this port; in TUN mode the
    // figures come from the adapter.
    std::optional<int> metricsPort;
    if (proxyMode)
        metricsPort = co_await _host->unusedPort();

    const std::string* configJson = textArgument(arguments, key::configJson);
    if (!configJson)
        throw Failure(codeInvalidConfig);
    auto building = buildConfig(*configJson, proxyMode, socksPort, metricsPort);
    BuiltConfig built = co_await building;
    _check(epoch);
    if (!built.failure.empty())
        throw Failure(built.failure);
    // Stored once the build has succeeded and no cancel came in between; _stopOwned clears both
    // again.
    if (proxyMode) {
        _metricsPort = metricsPort;
        _trafficTags = built.trafficTags;
    }

    // Written and validated before any core starts, so a configuration that the host refuses never
    // launches one.
    const QString xrayPath = co_await _host->writeConfig(QStringLiteral("xray"), *built.config);
    if (!co_await _host->validate(xrayPath))
        throw Failure(codeValidationFailed);
    _check(epoch);

    QString tunPath;
    if (!proxyMode) {
        if (!co_await _host->elevated())
            throw Failure(codeElevationRequired);
        _check(epoch);
        auto rules = arguments.find(key::processRules);
        // Missing rules are parsed as a null value. A bad rule throws FormatError, which _connect
        // reports as an invalid configuration.
        const auto parsed =
            WindowsProcessRule::parse(rules == arguments.end() ? EncodableValue() : rules->second);
        tunPath = co_await _host->writeConfig(QStringLiteral("tun"),
                                              WindowsRuntimeConfig::tun(socksPort, parsed));
    }

    // The order matters: the second core is started after Xray has passed its readiness check, and
    // _stopOwned ends them in reverse.
    QStringList cores{QStringLiteral("xray")};
    if (!proxyMode)
        cores << QStringLiteral("core");
    for (const QString& name : cores) {
        _check(epoch);
        auto process =
            co_await _host->start(name, name == QStringLiteral("xray") ? xrayPath : tunPath);
        // Recorded before anything below can throw, so that _stop finds the process. _onCoreExit
        // also ignores processes that are not in this list.
        _processes.push_back(process);
        // The process holds this connection itself, so capturing a shared_ptr would keep it alive
        // in a cycle.
        std::weak_ptr<OwnedProcess> weak = process;
        connect(process.get(), &OwnedProcess::exited, this, [this, epoch, weak] {
            if (auto p = weak.lock())
                _onCoreExit(epoch, p);
        });
        // An exit before the signal was connected would go unnoticed, so it is handled by hand.
        // Should the signal arrive as well, the second call returns early because the epoch has
        // moved on.
        if (process->hasExited())
            _onCoreExit(epoch, process);
        _check(epoch);
        co_await _waitReady(name, socksPort, epoch);
    }
    // There is no co_await from here to the end, so nothing on this thread can cancel the connect
    // between this check and the connected state.
    _check(epoch);

    // A double is cut towards zero, so 7.9 gives 7, and an integer is taken as it is. When the
    // entry is missing or of another type, the previous generation is raised by one.
    if (auto it = arguments.find(key::generation); it != arguments.end() && it->second.isDouble()) {
        _generation = static_cast<std::int64_t>(std::trunc(std::get<double>(it->second)));
    } else if (it != arguments.end() && it->second.isInt()) {
        _generation = *it->second.integer();
    } else {
        _generation += 1;
    }
    if (auto it = arguments.find(key::revisionId); it != arguments.end()) {
        // A revision that is present but not text fails the connect even now, and _connect then
        // stops the running cores.
        const std::string* text = it->second.string();
        if (!text)
            throw Failure(codeInvalidConfig);
        _revisionId = *text;
    } else {
        _revisionId.clear();
    }
    const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(
                            std::chrono::system_clock::now().time_since_epoch())
                            .count();
    // The epoch separates connects of one runtime; the time separates runtimes that reach the same
    // epoch.
    _sessionId = "windows-" + std::to_string(epoch) + "-" + std::to_string(micros);
    _state = value::stateConnected;
}

// Polls until the core is ready, throwing on a timeout, a cancel or an exit. The steady clock
// keeps changes of the system time from affecting the limit, which is tested once per round.
QCoro::Task<void> WindowsProcessRuntime::_waitReady(const QString& name, int socksPort,
                                                    std::int64_t epoch) {
    const auto started = std::chrono::steady_clock::now();
    while (true) {
        if (std::chrono::steady_clock::now() - started >=
            std::chrono::milliseconds(readinessTimeoutMs))
            throw Failure(codeReadinessTimeout);
        _check(epoch);
        bool ready = false;
        if (name == QStringLiteral("xray")) {
            ready = co_await _host->socksReady(socksPort);
        } else {
            ready = (co_await _host->adapter()).has_value();
        }
        // Repeated because the host call suspends: a "ready" that arrives after a cancel must not
        // count.
        _check(epoch);
        if (ready)
            co_return;
        co_await QCoro::sleepFor(std::chrono::milliseconds(readinessTickMs));
    }
}

// Handles a core that ended without being asked to. In a connected tunnel it sets the error state
// itself, as no connect is left to report it; in both cases it then stops the remaining cores.
void WindowsProcessRuntime::_onCoreExit(std::int64_t epoch,
                                        const std::shared_ptr<OwnedProcess>& process) {
    // Cores this runtime stops itself are expected to end; so are those of an older tunnel.
    if (std::find(_processes.begin(), _processes.end(), process) == _processes.end())
        return;
    if (process->property("pyxolStopping").toBool())
        return;
    if (_networkEpoch != epoch || _state == value::stateIdle)
        return;
    if (_state == value::stateConnecting) {
        // The connect still runs: it fails through its own path at its next epoch check and
        // sets the state then. Until it has, the state stays "connecting", so no second connect
        // is accepted and later answered with this one's code.
        _coreExitedDuringConnect = epoch;
    } else {
        _errorCode = codeExited;
        _state = value::stateError;
    }
    ++_networkEpoch;
    // Kept so that a following connect or disconnect can wait for this cleanup.
    _exitStop = _stop();
}

// Callers that overlap share one stop, so a single loop works on _processes and all of them see
// the same result.
std::shared_ptr<RuntimeCompletion> WindowsProcessRuntime::_stop() {
    if (_stopInProgress)
        return _stopInProgress;
    auto completion = std::make_shared<RuntimeCompletion>();
    // Must be set before _stopOwned is called: with no processes that coroutine finishes without
    // suspending and resets the member again. For the same reason the local pointer is returned,
    // not the member.
    _stopInProgress = completion;
    _stopOwned(completion);  // runs on by itself; `completion` reports its end
    return completion;
}

QCoro::Task<void> WindowsProcessRuntime::_stopOwned(std::shared_ptr<RuntimeCompletion> completion) {
    std::optional<std::string> failure;
    // Works from the last core started to the first, so in TUN mode Xray ends last.
    while (!_processes.empty()) {
        auto process = _processes.back();
        // Set before the kill, so that _onCoreExit takes the coming exit as intended.
        process->setProperty("pyxolStopping", true);
        process->kill();
        // A process whose end is not confirmed stays in the list, so the next _stop tries it
        // again.
        if (!co_await process->waitForExit(std::chrono::milliseconds(stopWaitMs))) {
            failure = codeStopNotConfirmed;
            break;
        }
        if (!_processes.empty() && _processes.back() == process)
            _processes.pop_back();
    }
    // The configuration files and traffic data are given up only when every core is confirmed to
    // have ended.
    if (!failure) {
        _host->removeConfigs();
        _metricsPort.reset();
        _trafficTags.clear();
        _lastTraffic.reset();
    }
    // Cleared before completing, so a waiter that calls _stop in response starts a new stop
    // instead of joining this finished one.
    if (_stopInProgress == completion)
        _stopInProgress.reset();
    completion->complete(failure);
}

// The new epoch makes a running connect fail at its next _check, and the stopping state turns new
// connects away as busy. Only then does it wait for that connect and its cleanup.
QCoro::Task<EncodableMap> WindowsProcessRuntime::_disconnect() {
    ++_networkEpoch;
    _state = value::stateStopping;
    bool confirmed = true;
    auto lastConnect = _lastConnect;
    co_await RuntimeCompletion::wait(lastConnect);
    auto exitStop = _exitStop;
    co_await RuntimeCompletion::wait(exitStop);
    // This last stop alone decides the outcome, because it tries again any process an earlier stop
    // left in the list.
    auto stop = _stop();
    co_await RuntimeCompletion::wait(stop);
    if (stop->failure())
        confirmed = false;
    if (!confirmed) {
        _state = value::stateError;
        _errorCode = codeStopNotConfirmed;
        co_return failureResult(codeStopNotConfirmed);
    }
    _state = value::stateIdle;
    _errorCode.reset();
    // The generation is not reset, so the next connect without one of its own counts on from it.
    _revisionId.clear();
    _sessionId.clear();
    co_return _statusMap();
}

// Without figures the statistics entry is left out rather than set to zero. Scope is reported only
// while connected; protection and path are false in every status.
EncodableMap WindowsProcessRuntime::_statusMap(const std::optional<TrafficFigures>& figures) const {
    std::string scope = value::scopeNone;
    if (_state == value::stateConnected)
        scope = _proxyMode ? value::scopeProxy : value::scopeDevice;
    EncodableMap status{
        {key::state, EncodableValue(_state)},
        {key::generation, EncodableValue(_generation)},
        {key::networkEpoch, EncodableValue(_networkEpoch)},
        {key::revisionId, EncodableValue(_revisionId)},
        {key::sessionId, EncodableValue(_sessionId)},
        {key::scope, EncodableValue(scope)},
        {key::protectionActive, EncodableValue(false)},
        {key::pathConfirmed, EncodableValue(false)},
    };
    if (_errorCode)
        status[key::errorCode] = EncodableValue(*_errorCode);
    if (figures)
        status[key::nativeStatistics] = EncodableValue(figuresMap(*figures));
    return status;
}

QCoro::Task<EncodableMap> WindowsProcessRuntime::_status(EncodableMap arguments) {
    const std::int64_t epoch = _networkEpoch;
    auto include = arguments.find(key::includeTraffic);
    // Traffic is read unless the caller passes an explicit false; a missing entry counts as
    // wanted.
    const bool wanted = include == arguments.end() || include->second != EncodableValue(false);
    if (_state != value::stateConnected || !wanted)
        co_return _statusMap();

    std::optional<TrafficFigures> figures;
    const bool proxyMode = _proxyMode;
    try {
        if (proxyMode && _metricsPort) {
            figures = co_await _host->proxyTraffic(*_metricsPort, _trafficTags);
        } else {
            figures = co_await _host->adapter();
        }
    } catch (...) {
        // A failed read is no figures, not a failed status: the tunnel itself may be fine.
        figures.reset();
    }
    // Figures read for a tunnel that has since changed are dropped, and the answer describes the
    // present state.
    if (_networkEpoch != epoch)
        co_return _statusMap();
    // In proxy mode a failed read repeats the last figures: after 100 and 50 bytes, a failure
    // reports 100 and 50 again. In TUN mode the status then carries no figures.
    if (proxyMode) {
        if (!figures)
            figures = _lastTraffic;
        _lastTraffic = figures;
    }
    co_return _statusMap(figures);
}

// The flag passed to filesAvailable has the same sense as in _connectSteps: true includes what TUN
// mode needs. Missing elevation is reported in its own entry and is not a blocker.
QCoro::Task<EncodableMap> WindowsProcessRuntime::_capabilities() {
    const bool runtimeAvailable = co_await _host->filesAvailable(false);
    const bool elevated = co_await _host->elevated();
    const bool tunAvailable = co_await _host->filesAvailable(true);
    EncodableList backends{EncodableValue(value::backendProxy)};
    if (tunAvailable)
        backends.emplace_back(value::backendSingbox);
    EncodableList blockers;
    if (!runtimeAvailable)
        blockers.emplace_back(codeFilesMissing);
    co_return EncodableMap{
        {key::runtimeAvailable, EncodableValue(runtimeAvailable)},
        {key::elevated, EncodableValue(elevated)},
        {key::internetReachability, EncodableValue(true)},
        {key::serviceInstalled, EncodableValue(false)},
        {key::protectionAvailable, EncodableValue(false)},
        {key::supportedBackends, EncodableValue(std::move(backends))},
        {key::blockers, EncodableValue(std::move(blockers))},
    };
}

// Needs a connected tunnel and exactly two URLs; both are checked before any request is made, so
// one bad URL refuses the whole call.
QCoro::Task<EncodableMap> WindowsProcessRuntime::_internetReachability(EncodableMap arguments) {
    if (_state != value::stateConnected)
        co_return failureResult(codePathUnconfirmed);
    auto it = arguments.find(key::urls);
    const EncodableList* list = it == arguments.end() ? nullptr : it->second.list();
    if (!list || list->size() != 2)
        co_return failureResult(codeInvalidValue);
    std::vector<QString> urls;
    for (const auto& entry : *list) {
        const std::string* text = entry.string();
        if (!text || !acceptableCheckUrl(*text))
            co_return failureResult(codeInvalidValue);
        urls.push_back(QString::fromStdString(*text));
    }
    const std::int64_t epoch = _networkEpoch;
    const bool proxyMode = _proxyMode;
    std::optional<int> proxyPort;
    if (proxyMode)
        proxyPort = proxyHttpPort;
    const std::vector<bool> results = co_await _reachability(urls, proxyPort);
    // Results gathered while the tunnel changed say nothing about the present one, so they are
    // discarded as cancelled.
    if (_networkEpoch != epoch || _state != value::stateConnected)
        co_return failureResult(codeCancelled);
    EncodableList checks;
    bool reachable = false;
    for (std::size_t i = 0; i < urls.size(); ++i) {
        // A result list shorter than the URL list counts the rest as failed: one true for two URLs
        // gives true and false, and reachable is true.
        const bool ok = i < results.size() && results[i];
        reachable = reachable || ok;
        checks.emplace_back(
            EncodableMap{{key::host, EncodableValue(QUrl(urls[i]).host().toStdString())},
                         {key::ok, EncodableValue(ok)}});
    }
    EncodableMap result = _statusMap();
    // Says that the check ran; whether a host answered is in the reachable entry.
    result[key::ok] = EncodableValue(true);
    result[key::reachable] = EncodableValue(reachable);
    result[key::checks] = EncodableValue(std::move(checks));
    result[key::via] = EncodableValue(proxyMode ? value::viaProxy : value::viaSystem);
    result[key::checkedAt] =
        EncodableValue(QDateTime::currentDateTimeUtc().toString(Qt::ISODateWithMs).toStdString());
    co_return result;
}

// Checks the structure alone: no file is written, no core is started and the tunnel's state stays
// as it is.
QCoro::Task<EncodableMap> WindowsProcessRuntime::_validate(EncodableMap arguments) {
    const std::string* configJson = textArgument(arguments, key::configJson);
    if (!configJson)
        co_return failureResult(codeInvalidConfig);
    auto checking = checkStructure(*configJson);
    const std::string failure = co_await checking;
    if (!failure.empty())
        co_return failureResult(failure);
    co_return EncodableMap{{key::valid, EncodableValue(true)}};
}

}  // namespace pyxol

#pragma once

#include <QObject>
#include <QString>

#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <qcoro/qcorotask.h>

#include "app/platform/in_app_runtime.h"
#include "app/platform/windows_runtime_host.h"
#include "engine/encodable_value.h"
#include "engine/method_channel.h"

namespace pyxol {

// Completes once; anyone may wait for it, before or after. Carries a failure code or none.
class RuntimeCompletion : public QObject {
    Q_OBJECT
public:
    bool done() const { return _done; }
    const std::optional<std::string>& failure() const { return _failure; }
    void complete(std::optional<std::string> failure = std::nullopt);
    // Waits for the completion; the caller keeps the shared pointer alive meanwhile.
    static QCoro::Task<void> wait(std::shared_ptr<RuntimeCompletion> completion);

Q_SIGNALS:
    void finished();

private:
    bool _done = false;
    std::optional<std::string> _failure;
};

// The in-app runtime: turns "connect" into running cores (proxy mode: one Xray core with
// SOCKS5 on 127.0.0.1:10808 and HTTP on 10809; TUN mode: Xray on a free port plus sing-box
// owning the "pyxol" adapter), keeps the state every status reports, makes connects and stops
// exclusive of each other and notices when a core dies. Everything that touches the system
// goes through the runtime host. Runs on the UI event loop; races are settled by the network
// epoch, not by locks.
class WindowsProcessRuntime : public QObject, public InAppRuntime {
    Q_OBJECT
public:
    using ReachabilityCheck =
        std::function<QCoro::Task<std::vector<bool>>(std::vector<QString>, std::optional<int>)>;

    static constexpr int readinessTimeoutMs = 8000;
    static constexpr int readinessTickMs = 150;
    static constexpr int stopWaitMs = 5000;

    explicit WindowsProcessRuntime(Messenger* messenger);
    explicit WindowsProcessRuntime(std::shared_ptr<SystemWindowsRuntimeHost> host,
                                   ReachabilityCheck reachability = {});
    ~WindowsProcessRuntime() override;

    QCoro::Task<EncodableMap> call(std::string operation, EncodableMap arguments) override;
    void attachLogs(LogSink sink) override;

    SystemWindowsRuntimeHost& host() { return *_host; }
    const std::string& state() const { return _state; }
    std::int64_t networkEpoch() const { return _networkEpoch; }
    // Process ids of the running cores, in start order.
    std::vector<qint64> corePids() const;

private:
    class Failure;

    QCoro::Task<EncodableMap> _connect(EncodableMap arguments);
    QCoro::Task<void> _connectSteps(const EncodableMap& arguments, std::int64_t epoch);
    QCoro::Task<EncodableMap> _disconnect();
    QCoro::Task<EncodableMap> _status(EncodableMap arguments);
    QCoro::Task<EncodableMap> _capabilities();
    QCoro::Task<EncodableMap> _internetReachability(EncodableMap arguments);
    QCoro::Task<EncodableMap> _validate(EncodableMap arguments);
    QCoro::Task<void> _waitReady(const QString& name, int socksPort, std::int64_t epoch);

    void _check(std::int64_t epoch) const;
    void _onCoreExit(std::int64_t epoch, const std::shared_ptr<OwnedProcess>& process);
    std::shared_ptr<RuntimeCompletion> _stop();
    QCoro::Task<void> _stopOwned(std::shared_ptr<RuntimeCompletion> completion);
    EncodableMap _statusMap(const std::optional<TrafficFigures>& figures = std::nullopt) const;

    std::shared_ptr<SystemWindowsRuntimeHost> _host;
    ReachabilityCheck _reachability;
    std::int64_t _networkEpoch = 0;
    std::int64_t _generation = 0;
    std::string _state = "idle";
    std::string _revisionId;
    std::string _sessionId;
    bool _proxyMode = false;
    std::optional<int> _metricsPort;
    std::set<std::string> _trafficTags;
    std::optional<TrafficFigures> _lastTraffic;
    std::optional<std::string> _errorCode;
    std::vector<std::shared_ptr<OwnedProcess>> _processes;
    std::shared_ptr<RuntimeCompletion> _lastConnect;
    std::shared_ptr<RuntimeCompletion> _exitStop;
    std::shared_ptr<RuntimeCompletion> _stopInProgress;
    // The epoch of a connect whose own core ended by itself before the tunnel was up.
    std::optional<std::int64_t> _coreExitedDuringConnect;
};

}  // namespace pyxol

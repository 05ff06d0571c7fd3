#pragma once

#include <QList>
#include <QString>
#include <QUrl>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <qcoro/qcorotask.h>

#include "app/base/log_sink.h"
#include "app/platform/in_app_runtime.h"
#include "app/platform/native_capabilities.h"
#include "app/platform/native_failure.h"
#include "app/platform/native_status.h"
#include "app/platform/probe_endpoint.h"
#include "app/platform/tunnel_path_evidence.h"
#include "app/platform/windows_process_rule.h"
#include "engine/encodable_value.h"
#include "engine/method_channel.h"
#include "engine/native_contract.h"

namespace pyxol {

// How long the gateway waits for each kind of runtime operation. A timeout does not stop the
// operation underneath; its late answer is dropped.
struct NativeTimeouts {
    std::chrono::milliseconds standard = native::standardTimeout;
    std::chrono::milliseconds inAppConnect = native::inAppConnectTimeout;
    std::chrono::milliseconds requestPermission = native::requestPermissionTimeout;
};

// Builds the in-app runtime for a gateway made by start-up; given the host messenger so that
// the runtime can reach the host's process and status services.
using InAppRuntimeFactory = std::function<std::unique_ptr<InAppRuntime>(Messenger*)>;

// The one door from the application to whatever runs the tunnel. Every runtime operation goes
// to the in-app runtime when there is one, otherwise over "pyxol/native" to the host. Around
// each call it adds the timeout, the log lines, the mapping of every failure to a NativeFailure
// with a safe code, and the generation that orders connect, disconnect and cancel.
//
// Lives for the whole run on the UI thread; all operations are coroutines on that loop and
// several may be outstanding at once.
class NativeGateway {
public:
    // What start-up calls: the in-app runtime comes from the registered factory (none when no
    // factory is registered, and then every operation goes over the channel).
    explicit NativeGateway(Messenger* messenger = nullptr);
    // A gateway with the given in-app runtime, or none.
    NativeGateway(std::unique_ptr<InAppRuntime> runtime, Messenger* messenger);
    ~NativeGateway();

    NativeGateway(const NativeGateway&) = delete;
    NativeGateway& operator=(const NativeGateway&) = delete;

    static void setInAppRuntimeFactory(InAppRuntimeFactory factory);

    // Sets the log sink here and on the in-app runtime.
    void attachLogs(LogSink sink);
    void setTimeouts(NativeTimeouts timeouts) { _timeouts = timeouts; }

    InAppRuntime* runtime() const { return _runtime.get(); }
    std::int64_t generation() const { return _generation; }

    QCoro::Task<NativeStatus> status();
    QCoro::Task<NativeCapabilities> capabilities();
    QCoro::Task<NativeStatus> connect(QString backend, QString configJson,
                                      std::vector<WindowsProcessRule> processRules,
                                      QString revisionId);
    QCoro::Task<NativeStatus> disconnect();
    QCoro::Task<NativeStatus> cancel();
    // Fails when the runtime does not accept the configuration.
    QCoro::Task<void> validate(QString configJson);
    QCoro::Task<EncodableMap> repairPlan();
    QCoro::Task<EncodableMap> repair(QString planId);
    QCoro::Task<void> releaseProtection();
    QCoro::Task<EncodableMap> internetReachability(QList<QUrl> urls);
    QCoro::Task<EncodableMap> requestPermission();

    QCoro::Task<TunnelPathEvidence> pathEvidence();
    // True when the runtime confirms the step on exactly this path.
    QCoro::Task<bool> resolveThroughTunnel(ProbeEndpoint endpoint, TunnelPathEvidence evidence);
    QCoro::Task<bool> httpsThroughTunnel(ProbeEndpoint endpoint, TunnelPathEvidence evidence);

    // Host-only methods.
    QCoro::Task<bool> restartElevated();
    // Hands a verified update package to the host's package installer: true when installed,
    // false when the user declined. NativeFailure with the host's code otherwise.
    QCoro::Task<bool> installUpdatePackage(QString path, QString sha256);
    QCoro::Task<std::optional<QString>> takePendingDeepLink();

private:
    QCoro::Task<EncodableMap> _call(std::string operation,
                                    std::optional<EncodableMap> arguments = std::nullopt);
    QCoro::Task<NativeStatus> _controlStatus();
    QCoro::Task<bool> _probe(ProbeEndpoint endpoint, TunnelPathEvidence evidence, const char* step);
    std::chrono::milliseconds _timeoutFor(const std::string& operation) const;
    void _log(const QString& text) const;

    std::unique_ptr<InAppRuntime> _runtime;
    MethodChannel _channel;
    std::int64_t _generation = 0;
    LogSink _logSink;
    std::optional<QString> _lastState;
    NativeTimeouts _timeouts;
};

}  // namespace pyxol

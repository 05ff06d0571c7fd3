#pragma once

#include <QDateTime>
#include <QObject>
#include <QString>

#include <chrono>
#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <vector>

#include <qcoro/qcorotask.h>
#include <nlohmann/json.hpp>

#include "app/platform/probe_endpoint.h"
#include "app/platform/tunnel_path_evidence.h"

namespace pyxol {

class NativeGateway;

enum class ProbeStep { ok, failed, timeout, notRun };

struct EndpointProbe {
    ProbeStep dns = ProbeStep::notRun;
    ProbeStep https = ProbeStep::notRun;

    bool bothOk() const { return dns == ProbeStep::ok && https == ProbeStep::ok; }
};

enum class ProbeVerdict { verified, inconclusive, failed };

// The result of one probe run, judged against the path it started on.
struct ProbeReport {
    TunnelPathEvidence evidence;  // taken before the probes
    std::vector<EndpointProbe> probes;
    ProbeVerdict verdict = ProbeVerdict::inconclusive;
    // "one_endpoint_unavailable", "all_endpoints_unavailable", "route_unconfirmed_or_changed",
    // "cancelled", "check_failed"
    std::optional<QString> reason;
    QDateTime checkedAt;  // UTC
};

// A run that was stopped before it started.
class ProbeCancelled : public std::exception {
public:
    const char* what() const noexcept override { return "ProbeCancelled"; }
};

// Asks the runtime to resolve and fetch two independent endpoints over the confirmed tunnel
// path, and judges the result only when the path stayed the same meanwhile. Callers share one
// run per generation; `stop` makes running steps end unrun and a pending run end cancelled.
class ProbeService : public QObject {
    Q_OBJECT
public:
    static constexpr std::chrono::milliseconds defaultBudget{10000};

    // Fails with ArgumentError("Two independent HTTPS endpoints required") unless there are
    // exactly two endpoints with different ids, URL hosts and DNS names, each an "https" URL
    // without user information or fragment.
    ProbeService(NativeGateway& gateway, std::vector<ProbeEndpoint> endpoints,
                 std::chrono::milliseconds budget = defaultBudget, QObject* parent = nullptr);
    ~ProbeService() override;

    // The fixed public pair: a CDN trace page and a connectivity-check page.
    static std::vector<ProbeEndpoint> defaultEndpoints();
    // The user's pair from the preference "probeEndpoints" (exactly two objects with
    // "dnsName" and "httpsUrl", ids "owned-0" and "owned-1"); none when the value has another
    // shape.
    static std::optional<std::vector<ProbeEndpoint>> userEndpoints(const nlohmann::json& value);
    static void checkIndependent(const std::vector<ProbeEndpoint>& endpoints);

    const std::vector<ProbeEndpoint>& endpoints() const { return _endpoints; }
    std::int64_t generation() const { return _generation; }

    QCoro::Task<ProbeReport> run();
    void stop();

    struct Run;

private:
    QCoro::Task<void> _drive(std::shared_ptr<Run> run, std::shared_ptr<Run> previous);
    QCoro::Task<ProbeReport> _execute(std::int64_t generation);
    QCoro::Task<ProbeStep> _step(ProbeEndpoint endpoint, TunnelPathEvidence evidence, bool dns,
                                 std::int64_t generation,
                                 std::chrono::steady_clock::time_point end);

    NativeGateway& _gateway;
    std::vector<ProbeEndpoint> _endpoints;
    std::chrono::milliseconds _budget;
    std::int64_t _generation = 0;
    std::shared_ptr<Run> _inFlight;
    std::shared_ptr<bool> _alive = std::make_shared<bool>(true);
};

}  // namespace pyxol

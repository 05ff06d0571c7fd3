/*
 * Checks whether the tunnel carries traffic by resolving a name and making an HTTPS request for
 * each of two independent endpoints, with the tunnel's path read before and after. Callers in the
 * same generation share one run, while a run started after a stop waits for the older one to end.
 * Stopping raises the generation, which keeps further steps from starting and marks the report as
 * cancelled. Coroutines hold their own reference to a liveness flag and test it after waiting,
 * before they touch the service again.
 */
#include "app/services/probe_service.h"

#include <QPointer>

#include <algorithm>

#include <qcoro/qcorosignal.h>

#include "app/base/errors.h"
#include "app/platform/native_failure.h"
#include "app/platform/native_gateway.h"

namespace pyxol {

namespace {

// Announces that something finished; awaited through its signal.
class Completion : public QObject {
    Q_OBJECT
public:
    // Set before the signal goes out. A signal leaves no trace for someone who comes later, so
    // waiters test this flag first and wait only when it is false.
    bool done = false;
    void finish() {
        done = true;
        Q_EMIT finished();
    }

Q_SIGNALS:
    void finished();
};

// Shared by the waiter and the running task, so a task that outlives its time limit still has
// somewhere to put its answer.
template <typename T>
struct Outcome {
    Completion signal;
    std::optional<T> value;
    std::exception_ptr error;
};

template <typename T>
QCoro::Task<void> settle(QCoro::Task<T> task, std::shared_ptr<Outcome<T>> outcome) {
    // Everything is caught so that finish() is always reached; otherwise a waiter would learn of a
    // failure only as a timeout.
    try {
        outcome->value = co_await std::move(task);
    } catch (...) {
        outcome->error = std::current_exception();
    }
    outcome->signal.finish();
}

// The task's value, or none when `limit` passes first (the task runs on; its answer is
// dropped). Its failure is passed on.
template <typename T>
QCoro::Task<std::optional<T>> within(QCoro::Task<T> task, std::chrono::milliseconds limit) {
    auto outcome = std::make_shared<Outcome<T>>();
    settle(std::move(task), outcome);
    // QCoro tasks start when called, so the task may already have finished and emitted its signal
    // by now.
    if (!outcome->signal.done) {
        auto waiting = qCoro(&outcome->signal, &Completion::finished, limit);
        co_await std::move(waiting);
    }
    // The wait ends on the signal or on the limit, and the flag tells which it was.
    if (!outcome->signal.done)
        co_return std::nullopt;
    if (outcome->error)
        std::rethrow_exception(outcome->error);
    co_return outcome->value;
}

std::chrono::milliseconds remainingUntil(std::chrono::steady_clock::time_point end) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        end - std::chrono::steady_clock::now());
    // Never zero or negative: a deadline that passed 20 ms ago still gives 1 ms.
    return std::max(left, std::chrono::milliseconds(1));
}

}  // namespace

struct ProbeService::Run {
    std::int64_t generation = 0;
    Completion signal;
    std::optional<ProbeReport> report;
    std::exception_ptr error;
};

ProbeService::ProbeService(NativeGateway& gateway, std::vector<ProbeEndpoint> endpoints,
                           std::chrono::milliseconds budget, QObject* parent)
    : QObject(parent), _gateway(gateway), _endpoints(std::move(endpoints)), _budget(budget) {
    checkIndependent(_endpoints);
}

// Coroutines still waiting see the cleared flag through their own copy of the pointer and end
// without using the destroyed service.
ProbeService::~ProbeService() {
    *_alive = false;
    ++_generation;
}

std::vector<ProbeEndpoint> ProbeService::defaultEndpoints() {
    const QUrl trace(QStringLiteral("https://www.cloudflare.com/cdn-cgi/trace"));
    const QUrl check(QStringLiteral("https://connectivitycheck.gstatic.com/generate_204"));
    return {{QStringLiteral("cloudflare"), trace.host(), trace},
            {QStringLiteral("google"), check.host(), check}};
}

std::optional<std::vector<ProbeEndpoint>> ProbeService::userEndpoints(const nlohmann::json& value) {
    if (!value.is_array() || value.size() != 2)
        return std::nullopt;
    std::vector<ProbeEndpoint> out;
    for (std::size_t i = 0; i < value.size(); ++i) {
        const auto& entry = value[i];
        if (!entry.is_object())
            return std::nullopt;
        const auto dns = entry.find("dnsName");
        const auto url = entry.find("httpsUrl");
        if (dns == entry.end() || !dns->is_string() || url == entry.end() || !url->is_string())
            return std::nullopt;
        // Strict parsing turns a malformed address into an invalid QUrl, which is still returned
        // here and refused by checkIndependent(). The ids are "owned-0" and "owned-1".
        out.push_back({QStringLiteral("owned-%1").arg(i),
                       QString::fromStdString(dns->get<std::string>()),
                       QUrl(QString::fromStdString(url->get<std::string>()), QUrl::StrictMode)});
    }
    return out;
}

void ProbeService::checkIndependent(const std::vector<ProbeEndpoint>& endpoints) {
    const auto refuse = [] { throw ArgumentError("Two independent HTTPS endpoints required"); };
    if (endpoints.size() != 2)
        refuse();
    for (const auto& endpoint : endpoints) {
        const QUrl& url = endpoint.httpsUrl;
        if (!url.isValid() || url.scheme() != QStringLiteral("https") || url.host().isEmpty() ||
            !url.userInfo().isEmpty() || url.hasFragment() || endpoint.dnsName.isEmpty()) {
            refuse();
        }
    }
    const ProbeEndpoint& a = endpoints[0];
    const ProbeEndpoint& b = endpoints[1];
    // Hosts and DNS names are compared without regard to case, so two spellings of one server do
    // not pass as independent.
    if (a.endpointId == b.endpointId ||
        a.httpsUrl.host().toLower() == b.httpsUrl.host().toLower() ||
        a.dnsName.toLower() == b.dnsName.toLower()) {
        refuse();
    }
}

void ProbeService::stop() {
    ++_generation;
}

QCoro::Task<ProbeReport> ProbeService::run() {
    std::shared_ptr<Run> run;
    // After stop() the run in flight belongs to an older generation, so its result is not shared
    // with new callers.
    if (_inFlight && _inFlight->generation == _generation) {
        run = _inFlight;
    } else {
        // A run of an older generation still going is waited for before the new one starts.
        std::shared_ptr<Run> previous = _inFlight;
        run = std::make_shared<Run>();
        run->generation = _generation;
        _inFlight = run;
        _drive(run, previous);
    }
    if (!run->signal.done) {
        auto waiting = qCoro(&run->signal, &Completion::finished);
        co_await std::move(waiting);
    }
    // Each caller that joined the run gets the same exception or its own copy of the report.
    if (run->error)
        std::rethrow_exception(run->error);
    co_return *run->report;
}

QCoro::Task<void> ProbeService::_drive(std::shared_ptr<Run> run, std::shared_ptr<Run> previous) {
    auto alive = _alive;
    if (previous && !previous->signal.done) {
        auto waiting = qCoro(&previous->signal, &Completion::finished);
        co_await std::move(waiting);
    }
    // The service may have been destroyed during the wait, and _execute() would then use a dead
    // object. Finishing with an error still releases the callers.
    if (!*alive) {
        run->error = std::make_exception_ptr(ProbeCancelled());
        run->signal.finish();
        co_return;
    }
    try {
        auto executing = _execute(run->generation);
        run->report = co_await std::move(executing);
    } catch (...) {
        run->error = std::current_exception();
    }
    // A newer run may have taken the slot, and it must stay there. Clearing comes before finish(),
    // so that a caller resumed by the signal who asks again starts a new run instead of joining
    // this finished one.
    if (*alive && _inFlight == run)
        _inFlight.reset();
    run->signal.finish();
}

QCoro::Task<ProbeStep> ProbeService::_step(ProbeEndpoint endpoint, TunnelPathEvidence evidence,
                                           bool dns, std::int64_t generation,
                                           std::chrono::steady_clock::time_point end) {
    auto alive = _alive;
    // A stop or a spent budget leaves the step as notRun, which keeps it apart from one that was
    // tried and failed.
    if (!*alive || _generation != generation || std::chrono::steady_clock::now() >= end)
        co_return ProbeStep::notRun;
    try {
        auto call = dns ? _gateway.resolveThroughTunnel(endpoint, evidence)
                        : _gateway.httpsThroughTunnel(endpoint, evidence);
        auto limited = within(std::move(call), remainingUntil(end));
        const std::optional<bool> answer = co_await std::move(limited);
        if (!answer)
            co_return ProbeStep::timeout;
        co_return *answer ? ProbeStep::ok : ProbeStep::failed;
    } catch (...) {
        // A failing gateway call counts against this step alone and does not end the whole run.
        co_return ProbeStep::failed;
    }
}

QCoro::Task<ProbeReport> ProbeService::_execute(std::int64_t generation) {
    auto alive = _alive;
    // Stopped while waiting for the previous run. A stop later than this gives a report with the
    // reason "cancelled" instead of an exception.
    if (_generation != generation)
        throw ProbeCancelled();
    // One deadline covers the whole run: with a budget of 5000 ms, a first path read of 4000 ms
    // leaves about 1000 ms for all the steps and the second read.
    const auto end = std::chrono::steady_clock::now() + _budget;
    auto firstRead = within(_gateway.pathEvidence(), _budget);
    const std::optional<TunnelPathEvidence> first = co_await std::move(firstRead);
    if (!*alive)
        throw ProbeCancelled();
    if (!first)
        throw NativeFailure("probe_timeout");

    // Sized once, because the tasks below keep pointers to its elements.
    std::vector<EndpointProbe> probes(_endpoints.size());
    // Everything is passed as a parameter, since parameters are copied into the coroutine's frame
    // while captures would stay in the lambda object. HTTPS is tried even when DNS failed.
    auto probeOne = [](ProbeService* self, ProbeEndpoint endpoint, TunnelPathEvidence evidence,
                       std::int64_t g, std::chrono::steady_clock::time_point until,
                       EndpointProbe* out, std::shared_ptr<bool> alive) -> QCoro::Task<void> {
        auto dnsStep = self->_step(endpoint, evidence, true, g, until);
        const ProbeStep dns = co_await std::move(dnsStep);
        if (!*alive)
            co_return;
        out->dns = dns;
        auto httpsStep = self->_step(endpoint, evidence, false, g, until);
        const ProbeStep https = co_await std::move(httpsStep);
        if (!*alive)
            co_return;
        out->https = https;
    };
    std::vector<QCoro::Task<void>> both;
    for (std::size_t i = 0; i < _endpoints.size(); ++i)
        both.push_back(probeOne(this, _endpoints[i], *first, generation, end, &probes[i], alive));
    // Both endpoints are already being probed at the same time; this only waits for them, so
    // `probes` outlives their writes.
    for (auto& task : both)
        co_await std::move(task);
    if (!*alive)
        throw ProbeCancelled();

    ProbeReport report;
    report.evidence = *first;
    report.probes = probes;
    const bool cancelled = _generation != generation;
    bool confirmed = false;
    if (!cancelled) {
        // Stays empty when the second read fails or times out. The path then counts as
        // unconfirmed, but the step results are kept.
        std::optional<TunnelPathEvidence> second;
        try {
            auto secondRead = within(_gateway.pathEvidence(), remainingUntil(end));
            second = co_await std::move(secondRead);
        } catch (...) {
        }
        if (!*alive)
            throw ProbeCancelled();
        confirmed =
            second && second->samePath(*first) && second->pathConfirmed && first->pathConfirmed;
    }
    const int okCount = static_cast<int>(
        std::count_if(probes.begin(), probes.end(), [](const auto& p) { return p.bothOk(); }));
    // Tested again because a stop may have come during the second path read.
    const bool nowCancelled = cancelled || _generation != generation;
    // On a confirmed path, two good endpoints give verified, one gives inconclusive and none gives
    // failed. Without confirmation even two good ones are inconclusive, as the answers may not
    // have come through the same tunnel path.
    if (confirmed && !nowCancelled && okCount == 2) {
        report.verdict = ProbeVerdict::verified;
    } else if (okCount > 0 || !confirmed || nowCancelled) {
        report.verdict = ProbeVerdict::inconclusive;
    } else {
        report.verdict = ProbeVerdict::failed;
    }
    // Cancellation outranks a path problem, which outranks the endpoint count. A verified report
    // is given no reason.
    if (nowCancelled) {
        report.reason = QStringLiteral("cancelled");
    } else if (confirmed) {
        if (okCount == 1)
            report.reason = QStringLiteral("one_endpoint_unavailable");
        if (okCount == 0)
            report.reason = QStringLiteral("all_endpoints_unavailable");
    } else {
        report.reason = QStringLiteral("route_unconfirmed_or_changed");
    }
    report.checkedAt = QDateTime::currentDateTimeUtc();
    co_return report;
}

}  // namespace pyxol

#include "probe_service.moc"

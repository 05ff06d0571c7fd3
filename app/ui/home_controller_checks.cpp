// The checks side of the home controller: connection checks after connecting and on demand,
// TCP latency of the server list, and subscription logos.

#include <QLocale>
#include <QThreadPool>
#include <QTimeZone>
#include <QtConcurrent/QtConcurrentRun>

#include <algorithm>
#include <chrono>
#include <map>
#include <unordered_set>

#include <qcoro/qcorofuture.h>

#include "app/base/subscription_metadata.h"
#include "app/data/encrypted_secret_store.h"
#include "app/data/subscription_repository.h"
#include "app/l10n/app_language_controller.h"
#include "app/l10n/translation.h"
#include "app/platform/encodable_json.h"
#include "app/platform/native_gateway.h"
#include "app/services/applied_policy.h"
#include "app/ui/app_resources.h"
#include "app/ui/home_controller.h"

namespace pyxol {

namespace {

using Json = nlohmann::json;

const QString automaticChecksText = QStringLiteral(
    "Автоматически — до трёх попыток при подключении, до первого успеха. Затем проверка только "
    "вручную.");
const QString verifiedWriteFailedText =
    QStringLiteral("Путь проверен, но отметку рабочей версии не удалось сохранить.");

// Builds a colon-joined identity of a connection, so that an answer can be matched to the tunnel
// it was asked about. Session s, generation 3, epoch 7 and revision r give "s:3:7:r" with the
// epoch and "s:3:r" without it, so the short form survives a change of network epoch within the
// same session.
QString statusKey(const NativeStatus& s, bool withEpoch) {
    QStringList parts{s.sessionId(), QString::number(s.generation())};
    if (withEpoch)
        parts << QString::number(s.networkEpoch());
    parts << s.revisionId();
    return parts.join(QLatin1Char(':'));
}

// Takes the HTTPS addresses from the user's setting. A missing setting, one that userEndpoints
// does not accept, or a failed read leaves `user` empty and the default endpoints are used, so a
// bad setting does not stop a reachability check.
QList<QUrl> reachabilityUrls(ProfileRepository& profiles) {
    std::optional<std::vector<ProbeEndpoint>> user;
    try {
        if (const auto value = profiles.getSetting("probeEndpoints"))
            user = ProbeService::userEndpoints(*value);
    } catch (...) {
    }
    QList<QUrl> urls;
    for (const auto& endpoint : user ? *user : ProbeService::defaultEndpoints())
        urls << endpoint.httpsUrl;
    return urls;
}

// Counts the probes whose DNS step (or HTTPS step, with dns false) ended in ok; any other step
// state counts as not passed. probeDetailsText calls it once for each kind.
int countSteps(const ProbeReport& report, bool dns) {
    int count = 0;
    for (const auto& probe : report.probes) {
        if ((dns ? probe.dns : probe.https) == ProbeStep::ok)
            ++count;
    }
    return count;
}

}  // namespace

// ---- Probes and reachability -----------------------------------------------------------------

void HomeController::_configureProbes() {
    // The old service is stopped before it is replaced below. A probe still awaited in
    // _launchProbe then finds a different pointer in _probes and drops its report.
    if (_probes)
        _probes->stop();
    // Earlier results were obtained with the previous endpoints, so neither they nor the status
    // identity they were tied to may carry over to the new service.
    _forgetProbeResults();
    _statusIdentity.reset();
    std::vector<ProbeEndpoint> endpoints = ProbeService::defaultEndpoints();
    try {
        if (const auto value = _resources.profiles().getSetting("probeEndpoints")) {
            // The defaults already sit in `endpoints` and are overwritten only when the setting
            // parses, so an absent or rejected setting needs no branch of its own.
            if (auto user = ProbeService::userEndpoints(*value))
                endpoints = std::move(*user);
        }
        _probes =
            std::make_unique<ProbeService>(_resources.native(), endpoints, _options.probeBudget);
    } catch (...) {
        // An invalid pair of the user's falls back to the fixed pair without a word.
        _probes = std::make_unique<ProbeService>(
            _resources.native(), ProbeService::defaultEndpoints(), _options.probeBudget);
    }
    _changed();
}

// Runs one automatic check for the current connection and reports its outcome to the budget. The
// budget's claim decides whether another attempt is allowed, and _afterConnectRunning keeps two
// automatic checks from overlapping while one is suspended.
QCoro::Task<void> HomeController::_checkAfterConnecting() {
    if (_afterConnectRunning || !_shown || !_statusRunning())
        co_return;
    // The runtime's capabilities pick the kind of check: either the native reachability call or
    // the DNS and HTTPS probes. The same choice is made in the label, the health indicator and the
    // dialog, and the four must agree, or the UI would read results that no check fills in.
    const bool reachabilityKind = _capabilities && _capabilities->internetReachability();
    // A connection that already has a good result spends no attempt.
    if (reachabilityKind ? internetAvailable()
                         : (_probeReport && _probeReport->verdict == ProbeVerdict::verified)) {
        co_return;
    }
    // The epoch is left out, so attempts made before and after a network change within one session
    // count against the same budget entry.
    const QString key = statusKey(*_status, false);
    if (!_budget->claim(key))
        co_return;
    // The shared flag is copied into the coroutine frame so it can still be read after the
    // controller is gone. Past each co_await it has to be tested before any member is touched.
    auto alive = _alive;
    _afterConnectRunning = true;
    bool result = false;
    // A check that throws leaves result false, so it is completed as an unsuccessful attempt and
    // the running flag below is still cleared.
    try {
        if (reachabilityKind) {
            result = co_await _checkInternet();
        } else {
            result = co_await _launchProbe();
        }
    } catch (...) {
    }
    if (!*alive)
        co_return;
    _budget->complete(key, result);
    _afterConnectRunning = false;
}

// Asks the native side whether the control addresses answer and keeps the reply in _reachability.
// Returns true only for a reply that belongs to the present connection and reports success; a call
// made while another is running returns false at once and does not wait for it.
QCoro::Task<bool> HomeController::_checkInternet() {
    if (_reachabilityRunning || !_shown || !_statusRunning())
        co_return false;
    auto alive = _alive;
    // Here the epoch is part of the key: an answer obtained on one network says nothing about the
    // next, even when the session stays the same.
    const QString key = statusKey(*_status, true);
    _reachabilityRunning = true;
    _changed();
    const QList<QUrl> urls = reachabilityUrls(_resources.profiles());
    bool result = false;
    try {
        auto call = _resources.native().internetReachability(urls);
        const EncodableMap answer = co_await std::move(call);
        if (!*alive)
            co_return false;
        const NativeStatus answered = NativeStatus::fromMap(answer);
        // Two comparisons are needed. The reply must describe the connection that was asked about,
        // and the controller must still be on it. With key "s:3:7:r", a status that moved to epoch
        // 8 during the wait leaves _reachability untouched and the check returns false.
        if (_shown && _statusRunning() && statusKey(answered, true) == key &&
            statusKey(*_status, true) == key) {
            // The detour through text turns the converter's result into the Json type that
            // _reachability is assigned from.
            Json stored = Json::parse(encodableToJson(EncodableValue(answer)).dump());
            // Only a JSON boolean true counts as reachable. A missing field, the number 1 or the
            // string "true" all give false.
            const bool ok = stored.value("reachable", Json(false)) == Json(true);
            _reachability = stored;
            result = ok;
        }
    } catch (...) {
        if (!*alive)
            co_return false;
        // The failure is recorded only while the same connection is in place. The "error" flag
        // lets connectionCheckLabel tell a check that could not be carried out from one where the
        // addresses did not answer.
        if (_status && statusKey(*_status, true) == key) {
            _reachability = Json{{"reachable", false}, {"checks", Json::array()}, {"error", true}};
        }
        result = false;
    }
    // Stale, failed and successful replies all come through here, since the flag would otherwise
    // block every later reachability check.
    _reachabilityRunning = false;
    _changed();
    co_return result;
}

// Runs the probe service once and passes the report to _receiveProbe, or an exception to
// _probeFailed. It needs a confirmed path with active protection, because the report is about that
// path and not about internet access in general.
QCoro::Task<bool> HomeController::_launchProbe() {
    if (!_probes || !_statusRunning() || !_status->pathConfirmed() ||
        !_status->protectionActive()) {
        co_return false;
    }
    auto alive = _alive;
    // Service and identity are remembered from before the wait. Afterwards the pointer is only
    // compared with _probes, not dereferenced, as _configureProbes may have replaced the service
    // meanwhile.
    ProbeService* service = _probes.get();
    const std::optional<QString> identity = _statusIdentity;
    try {
        auto run = service->run();
        const ProbeReport report = co_await std::move(run);
        if (!*alive)
            co_return false;
        // A report is used only if the screen is shown, the service was not replaced and the
        // status identity is unchanged. Otherwise it is dropped and the result is false, without
        // recording a failure for the new connection.
        if (_shown && _probes.get() == service && _statusIdentity == identity) {
            _receiveProbe(report);
            co_return report.verdict == ProbeVerdict::verified;
        }
    } catch (...) {
        if (!*alive)
            co_return false;
        if (_shown && _probes.get() == service && _statusIdentity == identity)
            _probeFailed();
    }
    co_return false;
}

// Accepts a report for the current tunnel path and, when it is verified, marks the subscriptions
// that own the running profile.
void HomeController::_receiveProbe(const ProbeReport& report) {
    if (!_shown || !_status || !_status->pathConfirmed() || !_status->protectionActive())
        return;
    const TunnelPathEvidence current = TunnelPathEvidence::fromStatus(*_status);
    // The path can change while the probes run, so the evidence stored in the report is compared
    // with evidence built from the status as it is now. A report for another path would otherwise
    // be shown as the state of this one.
    if (!report.evidence.samePath(current))
        return;
    _probeReport = report;
    if (report.verdict == ProbeVerdict::verified) {
        // Kept apart from _probeReport, which the next report overwrites whatever its verdict.
        _lastVerifiedReport = report;
        const QString revision = report.evidence.revisionId;
        const std::string profileRevision = _status->profileRevisionId().toStdString();
        try {
            for (const auto& record : _resources.subscriptions().records()) {
                for (const auto& id : record.profileIds) {
                    // A revision starts with its profile id and a colon. Including the colon keeps
                    // id "ab" from matching a revision "abc:3", while "ab:3" does match.
                    if (revision.startsWith(QString::fromStdString(id) + QLatin1Char(':'))) {
                        _resources.subscriptions().markVerified(record.id, profileRevision);
                        // Ends only the search through this record's ids; the outer loop goes on,
                        // so another subscription holding the same profile is marked too.
                        break;
                    }
                }
            }
        } catch (...) {
            // A failed write only puts up a message. The report was stored above and still counts
            // as the connection's result.
            _setMessage(verifiedWriteFailedText);
        }
    }
    _changed();
}

// Stores a made-up inconclusive report when the probe run threw. Without a report
// connectionCheckLabel would go on saying that the check is in progress, and connectionHealth
// would keep its progress indicator.
void HomeController::_probeFailed() {
    if (!_shown || !_status)
        return;
    ProbeReport report;
    report.evidence = TunnelPathEvidence::fromStatus(*_status);
    report.verdict = ProbeVerdict::inconclusive;
    report.reason = QStringLiteral("check_failed");
    report.checkedAt = _now();
    _probeReport = report;
    _changed();
}

// The check on demand does not claim from the budget, so used-up automatic attempts do not hold it
// back. The key is taken before the wait so that a success is credited to the connection that was
// checked.
QCoro::Task<void> HomeController::_manualConnectionCheck() {
    if (!_shown || !_statusRunning())
        co_return;
    auto alive = _alive;
    const QString key = statusKey(*_status, false);
    bool result = false;
    if (_capabilities && _capabilities->internetReachability()) {
        result = co_await _checkInternet();
    } else {
        result = co_await _launchProbe();
    }
    if (!*alive)
        co_return;
    // Only a success is reported, so a failed manual check changes nothing in the budget's record
    // of automatic attempts.
    if (result)
        _budget->complete(key, true);
}

QCoro::Task<void> HomeController::_openConnectionHealth() {
    if (!_shown)
        co_return;
    try {
        auto dialog = _presenter.connectionHealthDialog();
        co_await std::move(dialog);
    } catch (...) {
    }
}

// Turns the stored results into one translated line. The order of the branches matters: for
// probes, a missing path comes before a missing report, and a verified report before the partial
// and failed cases.
QString HomeController::connectionCheckLabel() {
    const bool reachabilityKind = _capabilities && _capabilities->internetReachability();
    QString text;
    if (!reachabilityKind) {
        if (!_status || !_status->pathConfirmed() || !_status->protectionActive()) {
            text = QStringLiteral("Проверка пути VPN недоступна");
        } else if (!_probeReport) {
            text = QStringLiteral("Проверяем интернет…");
        } else if (_probeReport->verdict == ProbeVerdict::verified) {
            // One endpoint of the pair may be down while the other passed both steps. That counts
            // as access for 75 seconds only: a report checked at 12:00:00 still gives this text at
            // 12:01:15, but at 12:01:16 the label falls through to the verdict.
            text = QStringLiteral("Интернет доступен");
        } else if (_probeReport->reason == QStringLiteral("one_endpoint_unavailable") &&
                   std::any_of(_probeReport->probes.begin(), _probeReport->probes.end(),
                               [](const EndpointProbe& p) { return p.bothOk(); }) &&
                   _probeReport->checkedAt.secsTo(_now()) <= 75) {
            text = QStringLiteral("Интернет доступен · проверен один адрес");
        } else if (_probeReport->verdict == ProbeVerdict::failed) {
            text = QStringLiteral("Нет ответа от контрольных адресов");
        } else {
            text = QStringLiteral("Доступ в интернет не подтверждён");
        }
    } else if (_reachabilityRunning && !_reachability) {
        text = QStringLiteral("Проверяем интернет…");
    } else if (internetAvailable()) {
        text = QStringLiteral("Интернет доступен");
    } else if (!_reachability) {
        text = QStringLiteral("Проверка интернета ещё не выполнена");
    } else if (_reachability->value("error", false) == true) {
        text = QStringLiteral("Не удалось выполнить проверку");
    } else {
        text = QStringLiteral("Контрольные адреса недоступны");
    }
    return pyxol::tr(this, text);
}

QString HomeController::probeDetailsText() const {
    if (!_probeReport)
        return QString();
    // With this reason the step counts would describe a path that is no longer the current one, so
    // they are left out entirely.
    if (_probeReport->reason == QStringLiteral("route_unconfirmed_or_changed")) {
        return pyxol::tr(this, QStringLiteral("Путь изменился или не подтверждён; результат "
                                              "нельзя отнести к текущему туннелю."));
    }
    // The total of 2 is fixed in the text, which fits reports with a pair of endpoints. Two DNS
    // successes and one HTTPS success give "DNS: 2/2 · HTTPS: 1/2."
    QString text = QStringLiteral("DNS: %1/2 · HTTPS: %2/2.")
                       .arg(countSteps(*_probeReport, true))
                       .arg(countSteps(*_probeReport, false));
    if (_probeReport->reason == QStringLiteral("one_endpoint_unavailable")) {
        text += pyxol::tr(this, QStringLiteral(" Одна контрольная точка недоступна; это не "
                                               "означает отказ всего Интернета."));
    }
    return text;
}

// Chooses the indicator from the same state that connectionCheckLabel reads, so icon and tooltip
// stay in step. Failed and inconclusive outcomes set no indicator and keep the struct's default.
ConnectionHealth HomeController::connectionHealth() {
    ConnectionHealth health;
    health.tooltip = connectionCheckLabel();
    if (_capabilities && _capabilities->internetReachability()) {
        health.reachability = true;
        if (_reachabilityRunning && !_reachability) {
            health.indicator = ConnectionHealth::Indicator::progress;
        } else if (internetAvailable()) {
            health.indicator = ConnectionHealth::Indicator::success;
        }
    } else if (_status && _status->pathConfirmed() && _status->protectionActive() &&
               !_probeReport) {
        health.indicator = ConnectionHealth::Indicator::progress;
    } else if (_probeReport && _probeReport->verdict == ProbeVerdict::verified) {
        health.indicator = ConnectionHealth::Indicator::success;
    }
    return health;
}

// Assembles the dialog from the current state, without starting a check. The branches after the
// first depend on `running`, and they dereference _status on the strength of _statusRunning().
ConnectionHealthDialogData HomeController::connectionHealthDialog() {
    ConnectionHealthDialogData data;
    data.title = pyxol::tr(this, QStringLiteral("Состояние подключения"));
    const bool running = _statusRunning();
    data.headline =
        running ? connectionCheckLabel() : pyxol::tr(this, QStringLiteral("VPN отключён"));
    if (!running) {
        data.body = pyxol::tr(
            this, QStringLiteral("Подключитесь к серверу, чтобы проверить доступ в интернет."));
    } else if (_capabilities && _capabilities->internetReachability()) {
        // The first sentence is translated on its own and then inserted as {0}, so the surrounding
        // text needs just one translation for both outcomes.
        const QString first = internetAvailable()
                                  ? QStringLiteral("Хотя бы один контрольный HTTPS-адрес ответил.")
                                  : QStringLiteral(
                                        "Ответ контрольных HTTPS-адресов пока не получен. Возможны "
                                        "блокировка адресов, тайм-аут или проблема соединения.");
        data.body = pyxol::tr(this,
                              QStringLiteral("{0}\n\nПроверка выполнена через подключение к "
                                             "серверу.\n\nЭто проверка доступности интернета, а "
                                             "не гарантия маршрута всего трафика или защиты от "
                                             "утечек."),
                              {pyxol::tr(this, first)});
    } else if (_status->pathConfirmed() && _status->protectionActive()) {
        data.body = _probeReport ? probeDetailsText()
                                 : pyxol::tr(this, QStringLiteral("Проверяем DNS и HTTPS через "
                                                                  "VPN. Это займёт до 10 "
                                                                  "секунд."));
    } else {
        data.body = pyxol::tr(
            this, QStringLiteral("VPN запущен, но этот движок не предоставляет подтверждение "
                                 "маршрута. Это не означает, что интернет недоступен."));
    }
    if (running) {
        data.automaticNote = pyxol::tr(this, automaticChecksText);
        // The time comes from the probe report, so a connection checked only through native
        // reachability shows none. It follows the interface language, or Russian when no language
        // controller is found.
        if (_probeReport) {
            const AppLanguageController* language = AppLanguageScope::find(this);
            const QLocale locale =
                language ? language->interfaceLocale() : QLocale(QLocale::Russian);
            const QString time =
                locale.toString(_probeReport->checkedAt.toLocalTime().time(), QLocale::ShortFormat);
            data.updatedAt = pyxol::tr(
                this, QStringLiteral("Обновлено: {0} · результат последней проверки"), {time});
        }
        data.showCheckAgain = true;
        data.checkAgainEnabled = !_reachabilityRunning;
    }
    return data;
}

// ---- Latency ---------------------------------------------------------------------------------

namespace {

// Lists the servers of a latency run off the controller's thread: one run at a time.
QThreadPool& pingFeederPool() {
    // A function-local static is initialised once, even with concurrent first calls. The single
    // thread makes a second listing wait for the first.
    static QThreadPool* pool = [] {
        auto* p = new QThreadPool();  // never destroyed: a listing may still end at exit
        p->setMaxThreadCount(1);
        return p;
    }();
    return *pool;
}

}  // namespace

// Makes results of the current run unwanted by moving the generation on. The run itself holds the
// old number; it notices the difference at its next result, or when its listing ends, and cancels
// then.
void HomeController::invalidateLatency() {
    ++_pingGeneration;
}

// Measures TCP latency for the listed servers: the first few are handed to the run directly, a
// pool thread feeds the rest, and results arrive through the callback. Only one run exists at a
// time; further requests wait in _pingQueue and are started one after another as runs finish.
QCoro::Task<void> HomeController::_pingAll(bool automatic, std::optional<std::string> sourceId) {
    if (!_shown)
        co_return;
    const PingRequest request{sourceId, automatic};
    if (_pingRunning) {
        // An identical request already waiting would only repeat the same measurements, so it is
        // not queued twice.
        if (std::find(_pingQueue.begin(), _pingQueue.end(), request) == _pingQueue.end())
            _pingQueue.push_back(request);
        co_return;
    }
    auto alive = _alive;
    _pingRunning = true;
    // Generation and network epoch are fixed at the start; the callback compares them with the
    // current values to decide whether a result still applies.
    const std::int64_t generation = _pingGeneration;
    std::optional<std::int64_t> epoch;
    if (_status)
        epoch = _status->networkEpoch();

    // Results that came back before the listing was taken over: they are no longer measured.
    struct Listing {
        bool takenOver = false;
        std::vector<std::string> earlyResults;
    };
    auto listing = std::make_shared<Listing>();
    // The measurements run on the latency workers; each result comes back here on its own, in
    // the order they finish, so a hung server holds back nobody but itself.
    auto current = std::make_shared<LatencyRun*>(nullptr);
    // The callback has to exist before the run it may cancel, so it reaches the run through
    // `current`, which is null until start() has returned and is tested for that.
    std::unique_ptr<LatencyRun> run =
        _latency.start([this, alive, generation, epoch, current, listing](
                           const std::string& revisionId, const TcpMeasurement& result) {
            if (!*alive)
                return;
            std::optional<std::int64_t> currentEpoch;
            if (_status)
                currentEpoch = _status->networkEpoch();
            const bool wanted = _shown && _pingGeneration == generation;
            try {
                // A time measured under another network epoch, or for a revision deleted since, is
                // not stored. If epoch 4 was noted at the start and the status now says 5, the
                // result is dropped, but the marks below are still cleared.
                if (wanted && currentEpoch == epoch &&
                    _resources.profiles().containsRevision(revisionId)) {
                    _latencyResults[revisionId] = result;
                }
            } catch (...) {
            }
            _measuring.erase(revisionId);
            if (listing->takenOver)
                _runMeasuring.erase(revisionId);
            else
                listing->earlyResults.push_back(revisionId);
            // The signal goes out even when nothing was stored, because the server is no longer
            // being measured and its label changes either way.
            Q_EMIT latencyChanged(QString::fromStdString(revisionId));
            // Invalidated: what is still queued is dropped; measurements in progress end alone.
            if (!wanted && *current)
                (*current)->cancel();
        });
    *current = run.get();

    // The first servers, one per worker, are handed over from here so that measuring starts at
    // once; a worker lists the rest (thousands of lookups would hold this thread) and feeds them
    // to the run as it goes, while this thread takes the results.
    ProfileSnapshot snapshot;
    // Shared ownership keeps this list alive for the pool thread even if the controller replaces
    // _subscriptionList during the listing.
    std::shared_ptr<const SubscriptionList> list;
    EncryptedSecretStore::SharedSecretReader secrets;
    auto pingOnLaunch = std::make_shared<std::map<std::string, bool>>();
    std::size_t cursor = 0;
    std::vector<std::string> handed;
    bool listed = true;
    try {
        snapshot = _resources.profiles().snapshot();
        _rebuildListedIndex();
        list = _subscriptionList;
        if (automatic && !sourceId) {
            // Only an explicit false in "pingOnLaunch" opts a subscription out; a missing value
            // counts as true. The map is filled just for an automatic run over all sources, the
            // one case in which it is consulted.
            for (const auto& record : list->records())
                (*pingOnLaunch)[record.id] =
                    record.metadata.value("pingOnLaunch", Json(true)) != Json(false);
        }
    } catch (...) {
        listed = false;
    }
    // Whether the run measures `profile` (also asked on the worker: it touches only its
    // arguments).
    const auto wantedProfile = [automatic, sourceId, pingOnLaunch](const SubscriptionList& all,
                                                                   const ProfileRecord& profile) {
        if (profile.isGroup || !listedIn(all, profile))
            return false;
        // A run for one source takes only the profiles of that source, and the launch setting is
        // ignored even if the run is automatic. Below this line are automatic runs over
        // everything, where profiles without a source always qualify.
        if (!automatic || sourceId)
            return profile.source && profile.source == sourceId;
        if (profile.source) {
            const auto it = pingOnLaunch->find(*profile.source);
            if (it != pingOnLaunch->end() && !it->second)
                return false;
        }
        return true;
    };
    if (listed) {
        const std::vector<ProfileRecord>& profiles = snapshot.profiles();
        try {
            // The cursor ends on the first profile not yet looked at, and the pool thread
            // continues there, so none is taken twice. With four workers and a group at index 1,
            // profiles 0, 2, 3 and 4 are handed over and the cursor stops at 5.
            for (; cursor < profiles.size() &&
                   handed.size() < static_cast<std::size_t>(LatencyService::maxWorkers);
                 ++cursor) {
                const ProfileRecord& profile = profiles[cursor];
                if (!wantedProfile(*list, profile))
                    continue;
                std::string revisionId = profile.revisionId();
                std::optional<QByteArray> document =
                    _resources.profiles().readRevisionShared(revisionId);
                if (!document)
                    continue;
                // Marked and recorded before the job is added, so the mark is already there when
                // the result comes back. The id is copied both times because the job takes the
                // original by move.
                _measuring.insert(revisionId);
                handed.push_back(revisionId);
                run->add(LatencyJob{std::move(revisionId), std::move(*document)});
            }
            if (cursor < profiles.size())
                secrets = _resources.store().sharedReader();
        } catch (...) {
            // Moving the cursor to the end skips the feeding stage after a failure. Servers
            // already handed over are still measured.
            cursor = profiles.size();
        }
    }
    // An empty id announces a change to several servers at once, in contrast to the callback,
    // which names the one it finished.
    if (!handed.empty())
        Q_EMIT latencyChanged(QString());

    std::size_t listedCount = handed.size();
    if (listed && cursor < snapshot.profiles().size()) {
        // The set is filled on the pool thread and read here only after the feeding future has
        // completed, so the two sides do not use it at the same time.
        auto marks = std::make_shared<std::unordered_set<std::string>>();
        LatencyRun::Feed feed = run->feed();
        // Everything the listing needs is captured by value or through shared pointers, and `this`
        // is not captured, so it does not depend on the controller still existing.
        QFuture<void> feeding = QtConcurrent::run(
            &pingFeederPool(), [snapshot, list, secrets = std::move(secrets), cursor, wantedProfile,
                                feed = std::move(feed), marks] {
                // A few dozen at a time: the run's lock is shared with the workers and with the
                // thread that takes the results.
                constexpr std::size_t batch = 64;
                std::vector<LatencyJob> jobs;
                const std::vector<ProfileRecord>& profiles = snapshot.profiles();
                for (std::size_t i = cursor; i < profiles.size(); ++i) {
                    const ProfileRecord& profile = profiles[i];
                    if (!wantedProfile(*list, profile))
                        continue;
                    std::optional<QByteArray> document =
                        secrets(QString::fromStdString(profile.secret));
                    if (!document)
                        continue;
                    std::string revisionId = profile.revisionId();
                    marks->insert(revisionId);
                    jobs.push_back(LatencyJob{std::move(revisionId), std::move(*document)});
                    // A full batch is handed over and the vector starts again empty. 130 eligible
                    // profiles go out as 64, 64 and a final 2 after the loop. When feed returns
                    // false, the listing stops at once.
                    if (jobs.size() == batch && !feed(std::exchange(jobs, {})))
                        return;
                }
                if (!jobs.empty())
                    feed(std::move(jobs));
            });
        co_await std::move(feeding);
        if (!*alive)
            co_return;
        // The listed servers are being measured, except those whose result is already back.
        for (const std::string& id : listing->earlyResults)
            marks->erase(id);
        listing->earlyResults.clear();
        // Results that arrived during the listing were subtracted first: marks {a, b, c} with an
        // early result for a leave {b, c}. From takenOver onwards the callback removes ids from
        // _runMeasuring itself.
        listedCount += marks->size();
        _runMeasuring = std::move(*marks);
        listing->takenOver = true;
        // The listing may have outlasted the screen or the generation. Cancelling here covers the
        // case where no further result arrives soon to trigger it from the callback.
        if (!_shown || _pingGeneration != generation)
            run->cancel();
        else if (!_runMeasuring.empty())
            Q_EMIT latencyChanged(QString());
    }
    // Also reached when there was no listing to take over, so that later results are not collected
    // in earlyResults for nobody.
    listing->takenOver = true;
    run->close();
    auto finished = run->done();
    co_await std::move(finished);
    if (!*alive)
        co_return;
    // The run is destroyed before the flag is cleared, so a following request cannot start while
    // this one still exists.
    run.reset();
    _pingRunning = false;
    // A cancelled run may end without a result for some servers; their marks would otherwise stay
    // and block _measure. Erasing an id that is already gone does nothing.
    for (const auto& id : handed)
        _measuring.erase(id);
    // What a cancelled run left unmeasured; thousands of ids are freed on a worker.
    if (!_runMeasuring.empty()) {
        QThreadPool::globalInstance()->start(
            [left = std::exchange(_runMeasuring, {})]() mutable { left.clear(); });
    }
    if (listedCount > 0)
        Q_EMIT latencyChanged(QString());
    // Only one request is started; it takes the next one from the queue when it ends. The flag was
    // cleared above, so this call runs instead of queueing itself again. While the screen is not
    // shown, the queue is left as it is.
    if (!_pingQueue.empty() && _shown) {
        const PingRequest next = _pingQueue.front();
        _pingQueue.erase(_pingQueue.begin());
        _spawn(_pingAll(next.automatic, next.sourceId));
    }
}

// Measures a single server outside a run. The profile is taken by value because the coroutine goes
// on using its own copy after the caller's object may be gone.
QCoro::Task<void> HomeController::_measure(ProfileRecord profile) {
    const std::string revisionId = profile.revisionId();
    if (!_shown || profile.isGroup || measuring(revisionId))
        co_return;
    auto alive = _alive;
    _measuring.insert(revisionId);
    Q_EMIT latencyChanged(QString::fromStdString(revisionId));
    std::optional<std::int64_t> epoch;
    if (_status)
        epoch = _status->networkEpoch();
    // The exception is held back until the measuring mark is cleared and announced, then rethrown
    // to the caller. Otherwise one failure would leave the server shown as being measured.
    std::exception_ptr error;
    try {
        std::string document = _resources.profiles().readRevision(revisionId);
        auto measuring = _latency.measureProfile(std::move(document));
        const TcpMeasurement result = co_await std::move(measuring);
        if (!*alive)
            co_return;
        std::optional<std::int64_t> currentEpoch;
        if (_status)
            currentEpoch = _status->networkEpoch();
        // The same rule as for a whole run: a result is kept only if the network epoch did not
        // change and the revision still exists.
        if (_shown && currentEpoch == epoch && _resources.profiles().containsRevision(revisionId)) {
            _latencyResults[revisionId] = result;
        }
    } catch (...) {
        error = std::current_exception();
    }
    if (!*alive)
        co_return;
    _measuring.erase(revisionId);
    Q_EMIT latencyChanged(QString::fromStdString(revisionId));
    if (error)
        std::rethrow_exception(error);
}

QString HomeController::_latencyLabel(const ProfileRecord& profile) {
    const std::string revisionId = profile.revisionId();
    // Checked before the stored results, so a server being measured again shows that and not its
    // old time.
    if (measuring(revisionId))
        return pyxol::tr(this, QStringLiteral("TCP: измерение…"));
    const auto it = _latencyResults.find(revisionId);
    if (it == _latencyResults.end())
        return pyxol::tr(this, QStringLiteral("TCP: не измерено"));
    const TcpMeasurement& m = it->second;
    QString outcome;
    switch (m.outcome) {
        case TcpOutcome::measured:
            outcome = pyxol::tr(this, QStringLiteral("{0} мс"),
                                {QVariant::fromValue<qint64>(m.milliseconds.value_or(0))});
            break;
        case TcpOutcome::timeout:
            outcome = pyxol::tr(this, QStringLiteral("тайм-аут"));
            break;
        case TcpOutcome::unavailable:
            outcome = pyxol::tr(this, QStringLiteral("недоступно"));
            break;
        case TcpOutcome::unsupported:
            outcome = pyxol::tr(this, QStringLiteral("нет однозначной TCP-цели"));
            break;
    }
    const QString time = m.at.toLocalTime().toString(QStringLiteral("yyyy-MM-dd HH:mm:ss"));
    return QStringLiteral("TCP: ") + outcome + QStringLiteral(" · ") + time;
}

// ---- Logos -----------------------------------------------------------------------------------

QCoro::Task<void> HomeController::_loadHeaderLogo(SubscriptionRecord record) {
    if (!_shown)
        co_return;
    auto alive = _alive;
    const std::string id = record.id;
    const SubscriptionMetadata metadata(record.metadata);
    const auto value = metadata.logoHeader();
    if (!value || value->empty()) {
        // Both maps are cleared when the header is gone, and the signal is sent only if one of
        // them held something.
        const bool had = _logoValues.erase(id) + _logoResults.erase(id) > 0;
        if (had)
            Q_EMIT logoChanged(QString::fromStdString(id));
        co_return;
    }
    const QString text = QString::fromStdString(*value);
    if (const auto last = _logoValues.find(id); last != _logoValues.end() && last->second == text)
        co_return;
    // Recorded before the load, so a second call with the same value returns early while the first
    // is still waiting. The entry also stays after a failed load, so the same value is not
    // requested again until it changes.
    _logoValues[id] = text;
    auto loading = _logos->load(metadata);
    const std::optional<SubscriptionLogo> logo = co_await std::move(loading);
    if (!*alive || !_shown)
        co_return;
    // A newer value that arrived meanwhile wins.
    const auto current = _logoValues.find(id);
    if (current == _logoValues.end() || current->second != text)
        co_return;
    if (logo) {
        _logoResults[id] = *logo;
    } else {
        // An unsuccessful load removes the previous logo, which belonged to a different header
        // value.
        _logoResults.erase(id);
    }
    Q_EMIT logoChanged(QString::fromStdString(id));
}

}  // namespace pyxol

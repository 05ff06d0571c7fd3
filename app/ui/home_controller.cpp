/*
 * Coordinates the home screen: it polls the native controller and runs connect, disconnect, server
 * selection, mode changes and exit as coroutines. Connect, disconnect and the elevated restart go
 * through _operation(), which admits one at a time, turns exceptions into a message and ends with
 * a poll. The state can change during any wait, so code after a co_await checks the shared _alive
 * flag, _shown and the counters _operationToken, _selectionToken and _statusToken before it writes
 * members. _status is empty while nothing is confirmed; the derived values combine it with the
 * stored settings and profiles.
 */
#include "app/ui/home_controller.h"

#include <QLocale>
#include <QTimeZone>
#include <QUrl>

#include <algorithm>
#include <chrono>

#include <qcoro/qcorotimer.h>

#include "app/base/errors.h"
#include "app/base/subscription_metadata.h"
#include "app/data/encrypted_secret_store.h"
#include "app/data/subscription_repository.h"
#include "app/importing/subscription_fetcher.h"
#include "app/l10n/app_language_controller.h"
#include "app/l10n/translation.h"
#include "app/platform/native_failure.h"
#include "app/platform/native_gateway.h"
#include "app/services/applied_policy.h"
#include "app/services/connection_preparation.h"
#include "app/services/diagnostic_record.h"
#include "app/services/diagnostics_service.h"
#include "app/services/header_geodata.h"
#include "app/services/policy_compile_failure.h"
#include "app/services/runtime_logs.h"
#include "app/services/subscription_import_service.h"
#include "app/ui/app_resources.h"

namespace pyxol {

namespace {

using Json = nlohmann::json;
using namespace std::chrono_literals;

// The texts are kept as sources and translated when shown. This one also serves as an identity:
// _refresh() withdraws the message only if its source equals this constant, so setting and
// comparing must use the same one.
const QString lostContactText =
    QStringLiteral("Связь с контроллером потеряна. Состояние туннеля и защиты не подтверждено.");
const QString nativeFailureText =
    QStringLiteral("{0} Код: {1}. Проверьте текущее состояние перед повтором.");
const QString genericFailureText =
    QStringLiteral("Не удалось завершить операцию ({0}). Проверьте текущее состояние и повторите.");
const QString refreshFailedText =
    QStringLiteral("Не удалось обновить. Сохранённые серверы доступны.");
const QString exitFailedText =
    QStringLiteral("Не удалось остановить VPN перед выходом. Повторите отключение.");
const QString closeFailedText =
    QStringLiteral("Не удалось сохранить действие при закрытии. Повторите попытку.");
const QString elevationDeclinedText = QStringLiteral(
    "Запрос прав администратора отменён. Можно повторить запуск или выбрать «Прокси».");
const QString linkUnrecognisedText =
    QStringLiteral("Ссылка Pyxol не распознана. Проверьте формат ссылки.");
const QString automaticChecksText = QStringLiteral(
    "Автоматически — до трёх попыток при подключении, до первого успеха. Затем проверка только "
    "вручную.");

// The key under which probe results hold. When one of these values changes, _refresh() drops the
// results; the state word is not among them, so a change of that word alone leaves the key as it
// is.
QString joinIdentity(const NativeStatus& s) {
    return QStringList{s.sessionId(),
                       QString::number(s.generation()),
                       QString::number(s.networkEpoch()),
                       s.revisionId(),
                       s.scope(),
                       s.pathConfirmed() ? QStringLiteral("true") : QStringLiteral("false"),
                       s.protectionActive() ? QStringLiteral("true") : QStringLiteral("false")}
        .join(QLatin1Char(':'));
}

// Any other word, an unknown one included, counts as not stopped, so _disconnectAndWait() goes on
// waiting instead of assuming that the tunnel is down.
bool stoppedState(const NativeStatus& s) {
    return s.state() == QStringLiteral("idle") || s.state() == QStringLiteral("disconnected");
}

// Rethrows the stored exception to sort it by type. *native becomes true only for a NativeFailure,
// whose code _nativeIssue() can put into words; an unknown type becomes operation_failed, so its
// own text does not reach the message. native must not be null.
std::string failureCode(std::exception_ptr error, bool* native) {
    *native = false;
    try {
        std::rethrow_exception(error);
    } catch (const NativeFailure& f) {
        *native = true;
        return f.errorCode();
    } catch (const DownloadFailure& f) {
        return f.code();
    } catch (const PolicyCompileFailure& f) {
        return f.code();
    } catch (...) {
    }
    return "operation_failed";
}

// Drops the bool result so that _spawn(), which takes a Task<void>, can run the write.
QCoro::Task<void> settle(QCoro::Task<bool> task) {
    co_await std::move(task);
}

// A missing key and a value of another type both give nullopt, so callers fall back to their
// default instead of meeting a JSON type error. An exception from reading the setting still passes
// through.
std::optional<std::string> textSetting(ProfileRepository& profiles, const std::string& key) {
    const auto value = profiles.getSetting(key);
    if (value && value->is_string())
        return value->get<std::string>();
    return std::nullopt;
}

}  // namespace

// ---- Construction, start and end ------------------------------------------------------------

HomeController::HomeController(AppResources& resources, HomePresenter& presenter,
                               HomeControllerOptions options, QObject* parent)
    : QObject(parent),
      _resources(resources),
      _presenter(presenter),
      _options(std::move(options)),
      _fetcher(_options.fetcher ? *_options.fetcher : resources.fetcher()),
      _latency(_options.latency ? *_options.latency : resources.latency()),
      _logos(std::make_unique<SubscriptionLogoService>(_options.logoPolicy)),
      _imports(std::make_unique<SubscriptionImportService>(_fetcher, resources.profiles(),
                                                           resources.subscriptions())),
      _budget(std::make_unique<StartupCheckBudget>(nullptr, _options.checkCoolDown)) {
    for (QTimer* timer :
         {&_pollTimer, &_dueTimer, &_updateTimer, &_providerRereadTimer, &_providerRefreshTimer}) {
        timer->setTimerType(Qt::CoarseTimer);
    }
    // An update controller from the options is only borrowed. Otherwise one is made and owned by
    // _ownUpdates; the rest of the class uses _updates in both cases.
    if (_options.updates) {
        _updates = _options.updates;
    } else {
        _ownUpdates = makeAppUpdateController(resources);
        _updates = _ownUpdates.get();
    }
    connect(_updates, &AppUpdateController::changed, this, [this] { _changed(); });
    _providers = _options.providers ? _options.providers : &resources.providers();
    // The timers are only wired here. _startTimers() sets them going, and as startHeadless() does
    // not call it, a headless controller runs no periodic work.
    connect(&_pollTimer, &QTimer::timeout, this, [this] { _spawn(_refresh()); });
    connect(&_dueTimer, &QTimer::timeout, this, [this] { _spawn(_refreshDueSources()); });
    connect(&_updateTimer, &QTimer::timeout, this, [this] { _spawn(_updateCheckHook()); });
    connect(&_providerRereadTimer, &QTimer::timeout, this,
            [this] { _spawn(_providerDataHook(false)); });
    connect(&_providerRefreshTimer, &QTimer::timeout, this,
            [this] { _spawn(_providerDataHook(true)); });
}

HomeController::~HomeController() {
    // dispose() still uses members, so it comes before the flag is lowered. Coroutines that are
    // waiting hold their own reference to the flag and learn from it that this object is gone.
    dispose();
    *_alive = false;
}

// Starts a task that nobody waits for. The guard's own frame holds the task, so it lives on
// although the returned Task is dropped. Exceptions end here unseen, so a spawned method has to
// report its failures itself.
void HomeController::_spawn(QCoro::Task<void>&& task) {
    // The task runs on by itself; its own checks stop it once the controller is gone.
    auto guard = [](QCoro::Task<void> t) -> QCoro::Task<void> {
        try {
            co_await std::move(t);
        } catch (...) {
        }
    };
    guard(std::move(task));
}

QCoro::Task<void> HomeController::_storeSetting(std::string key, nlohmann::json value,
                                                QString failureText) {
    // Copied into the coroutine's frame, because the member _alive can no longer be read once the
    // controller is destroyed. The other coroutines here do the same before their first wait.
    auto alive = _alive;
    bool failed = false;
    try {
        auto writing = _resources.profiles().setSettingAsync(std::move(key), std::move(value));
        co_await std::move(writing);
    } catch (...) {
        failed = true;
    }
    if (!*alive)
        co_return;
    // An empty failureText means that the caller wants no message; changed() is emitted either
    // way.
    if (failed && !failureText.isEmpty())
        _setMessage(failureText);
    _changed();
}

void HomeController::start() {
    if (_started)
        return;
    _started = true;
    // Raised before anything is spawned: a spawned task runs at once up to its first suspension,
    // and _refresh() and others return immediately while _shown is false.
    _shown = true;
    if (_tray) {
        TrayCallbacks callbacks;
        callbacks.closeWindow = [this] { _spawn(_closeWindow()); };
        callbacks.connect = [this] { connectFromTray(); };
        callbacks.disconnect = [this] { disconnectFromTray(); };
        callbacks.exitFromTray = [this] { return _exitFromTray(); };
        _tray->start(std::move(callbacks));
    }
    // Spawned first, so the opening poll is already under way when the other tasks begin. None of
    // the tasks waits for another.
    _spawn(_afterFirstRefresh());
    _spawn(_refreshDueSources());
    _startTimers();
    _spawn(_takePendingLink());
    _spawn(_updateCheckHook());
    _configureProbes();
    _spawn(_providerDataHook(true));
}

// Marks the controller as ready and sets up the probes, but starts neither tray, timers nor a
// poll, so _status stays empty until a later call reads it. It shares _started with start(), so
// whichever of the two runs first wins.
void HomeController::startHeadless() {
    if (_started)
        return;
    _started = true;
    _shown = true;
    _initialised = true;
    _configureProbes();
}

void HomeController::_startTimers() {
    _dueTimer.start(_options.timings.dueSources);
    _pollTimer.start(_options.timings.statusPoll);
    _updateTimer.start(_options.timings.updateCheck);
    _providerRereadTimer.start(_options.timings.providerReread);
    _providerRefreshTimer.start(_options.timings.providerRefresh);
}

// Catches up on work that timers may have missed. Before the start and after dispose() _shown is
// false and nothing is spawned.
void HomeController::resumed() {
    if (!_shown)
        return;
    _spawn(_refresh());
    _spawn(_updateCheckHook());
    _spawn(_refreshDueSources());
    _spawn(_pingAll(true));
}

QCoro::Task<void> HomeController::_afterFirstRefresh() {
    auto alive = _alive;
    // The poll has to come first: windowsTunBlocked() reads _capabilities and answers false as
    // long as they are empty.
    co_await _refresh();
    if (!*alive || !_shown)
        co_return;
    _spawn(_pingAll(true));
    // An unknown status counts as not running here, so a poll that failed on the status does not
    // suppress the dialog by itself; a tunnel known to run does.
    if (windowsTunBlocked() && (!_status || !_status->running())) {
        _spawn(_showAdministratorDialog());
    }
    _presenter.syncAppearance(true);
    _initialised = true;
    _drainDeepLink();
    _presenter.offerTour();
    _changed();
}

QCoro::Task<void> HomeController::_takePendingLink() {
    auto alive = _alive;
    // The link given at start is handled before the one the native side holds. Its failure is
    // swallowed, so the second one still gets its turn.
    if (_options.initialLink) {
        const QString initial = *_options.initialLink;
        try {
            auto step = _handleLink(initial);
            co_await std::move(step);
        } catch (...) {
        }
        if (!*alive)
            co_return;
    }
    try {
        auto pendingTask = _resources.native().takePendingDeepLink();
        const std::optional<QString> pending = co_await std::move(pendingTask);
        if (!*alive || !_shown)
            co_return;
        // StrictMode refuses malformed text instead of repairing it, so only a valid URL reaches
        // _handleLink().
        if (pending && !pending->isEmpty() && QUrl(*pending, QUrl::StrictMode).isValid()) {
            auto step = _handleLink(*pending);
            co_await std::move(step);
        }
    } catch (...) {
    }
}

void HomeController::dispose() {
    if (!_shown && !_started)
        return;
    if (!_shown)
        return;
    // Lowered before the cancels and stops below, so that whatever they set off finds the
    // controller closed. A second call returns at the test above, which also makes the
    // destructor's call harmless after an explicit one.
    _shown = false;
    if (_tray)
        _tray->dispose();
    if (_geodataCancellation)
        _geodataCancellation->cancel();
    for (auto& [id, cancellation] : _sourceDownloads)
        cancellation.cancel();
    invalidateLatency();
    for (QTimer* timer :
         {&_pollTimer, &_dueTimer, &_updateTimer, &_providerRereadTimer, &_providerRefreshTimer}) {
        timer->stop();
    }
    _budget->reset();
    if (_probes)
        _probes->stop();
    _updates->dispose();
    // The store goes last, after the timers, downloads and probes that could still use it were
    // told to stop.
    _resources.store().dispose();
}

// ---- Small helpers ---------------------------------------------------------------------------

QDateTime HomeController::_now() const {
    return _options.clock ? _options.clock() : QDateTime::currentDateTimeUtc();
}

HeaderGeodata& HomeController::_geodata() {
    return _options.geodata ? *_options.geodata : _resources.geodata();
}

// True when a coroutine has to give up after a wait: the controller is gone, it was closed, or an
// operation, a cancel or an exit raised the token. *alive comes first because the other two tests
// read members.
bool HomeController::_stale(const std::shared_ptr<bool>& alive, std::int64_t token) const {
    return !*alive || !_shown || token != _operationToken;
}

// Source text and values are stored apart instead of the finished sentence, so message() answers
// in whatever language is current when it is asked.
void HomeController::_setMessage(QString source, QVariantList args) {
    _message = Message{std::move(source), std::move(args)};
    _changed();
}

void HomeController::_clearMessage() {
    if (!_message)
        return;
    _message.reset();
    _changed();
}

std::optional<QString> HomeController::message() const {
    if (!_message)
        return std::nullopt;
    QVariantList args = _message->args;
    // A native failure's first value is itself a text to translate.
    if (_message->source == nativeFailureText && !args.isEmpty()) {
        args[0] = pyxol::tr(this, args[0].toString());
    }
    return pyxol::tr(this, _message->source, args);
}

void HomeController::_changed() {
    Q_EMIT changed();
}

bool HomeController::_statusRunning() const {
    return _status && _status->running();
}
bool HomeController::_statusBusy() const {
    return _status && _status->busy();
}

void HomeController::_forgetProbeResults() {
    _probeReport.reset();
    _lastVerifiedReport.reset();
}

// ---- Derived values --------------------------------------------------------------------------

QString HomeController::windowsMode() {
    // Only the stored word proxy selects the proxy. A missing, unknown or unreadable setting gives
    // tun, and a closed store is not read at all.
    if (!_resources.store().isClosed()) {
        try {
            if (textSetting(_resources.profiles(), "windowsConnectionMode") == "proxy")
                return QStringLiteral("proxy");
        } catch (...) {
        }
    }
    return QStringLiteral("tun");
}

QString HomeController::windowsBackend() {
    return windowsMode() == QStringLiteral("proxy") ? QStringLiteral("proxy")
                                                    : QStringLiteral("singbox");
}

// Blocked only if elevation is known to be missing. With no capabilities yet, or an empty
// elevated(), the answer is false and a connect is let through.
bool HomeController::windowsTunBlocked() {
    return windowsMode() == QStringLiteral("tun") && _capabilities &&
           _capabilities->elevated() == std::optional<bool>(false);
}

bool HomeController::windowsModeLocked() const {
    return _operationBusy || _connecting || _statusRunning() || _statusBusy();
}

std::vector<WindowsProcessRule> HomeController::windowsProcessRules() {
    try {
        const auto value = _resources.profiles().getSetting("windowsProcessRules");
        if (!value)
            return {};
        // Dumping and parsing again turns the stored value into ordered_json, the type that
        // parse() is given. If that throws, the whole list comes back empty rather than in part.
        return WindowsProcessRule::parse(nlohmann::ordered_json::parse(value->dump()));
    } catch (...) {
        return {};
    }
}

// nullopt means that no process rules are in force, be it for proxy mode or an empty list.
// _connectBody() leaves the digest out in the same two cases; if they drifted apart,
// selectionDiffers() would report a difference on an unchanged setup.
std::optional<QString> HomeController::windowsAppsDigest() {
    if (windowsMode() != QStringLiteral("tun"))
        return std::nullopt;
    const auto rules = windowsProcessRules();
    if (rules.empty())
        return std::nullopt;
    return AppliedPolicy::digest(Json::parse(WindowsProcessRule::toJson(rules).dump()));
}

QString HomeController::shownWindowsMode() {
    // While something runs or is in transition, what it was started with counts, not the setting.
    // The scope is asked first and the backend second; if neither gives a known word, the stored
    // setting decides.
    if (_statusRunning() || _statusBusy()) {
        if (_status->scope() == QStringLiteral("proxy"))
            return QStringLiteral("proxy");
        if (_status->scope() == QStringLiteral("device"))
            return QStringLiteral("tun");
        if (const auto backend = _status->appliedBackend()) {
            if (*backend == QStringLiteral("proxy"))
                return QStringLiteral("proxy");
            if (*backend == QStringLiteral("singbox"))
                return QStringLiteral("tun");
        }
    }
    return windowsMode();
}

// During the write the newly picked server is shown, though the repository still holds the old
// one. If the write fails, _selecting drops and the old selection shows again.
std::optional<std::string> HomeController::shownSelectedId() {
    if (_selecting)
        return _pendingSelectionId.toStdString();
    return _resources.profiles().snapshot().selected;
}

void HomeController::_rebuildListedIndex() {
    // The repository hands out the same shared list until the vault's list changes.
    std::shared_ptr<const SubscriptionList> list = _resources.subscriptions().list();
    // Comparing the pointers is therefore enough to notice a change. Code that reads
    // _subscriptionList calls this first, as the member is empty before the first call.
    if (list == _subscriptionList)
        return;
    // std::exchange puts the new list in place before the old one is passed to release(), so the
    // member never refers to a list that was given up.
    SubscriptionList::release(std::exchange(_subscriptionList, std::move(list)));
    // Routing digests describe subscriptions as they were; the list was reread.
    _sourceRoutingDigests.clear();
}

// The result points into _subscriptionList and holds only as long as that list is kept.
// _connectBody() copies the id for use after its waits.
const SubscriptionRecord* HomeController::_subscriptionOf(const ProfileRecord& profile) {
    if (!profile.source)
        return nullptr;
    _rebuildListedIndex();
    return _subscriptionList->find(*profile.source);
}

bool HomeController::listed(const ProfileRecord& profile) {
    if (!profile.source)
        return true;
    // By the index: the list and the latency queue ask this for every one of thousands of rows.
    _rebuildListedIndex();
    return listedIn(*_subscriptionList, profile);
}

bool HomeController::listedIn(const SubscriptionList& list, const ProfileRecord& profile) {
    if (!profile.source)
        return true;
    // It is not enough that some subscription lists the id; it must be the one the profile names.
    // A profile with source A whose id is found under B is not listed.
    const SubscriptionRecord* record = list.listing(profile.id);
    return record && record->id == *profile.source;
}

bool HomeController::available(const ProfileRecord& profile) {
    return !profile.isGroup && listed(profile);
}

bool HomeController::canConnectSelection() {
    if (_resources.store().isClosed())
        return false;
    const ProfileSnapshot snapshot = _resources.profiles().snapshot();
    if (!snapshot.selected)
        return false;
    const ProfileRecord* profile = snapshot.find(*snapshot.selected);
    return profile && available(*profile);
}

// nullopt means that no subscription routing applies: no known subscription, nothing delivered, or
// routing switched off. Otherwise the digest covers the delivered profile, with an absent one
// taken as an empty object.
std::optional<QString> HomeController::sourceRoutingDigest(const ProfileRecord& profile) {
    const SubscriptionRecord* record = _subscriptionOf(profile);
    if (!record)
        return std::nullopt;
    const SubscriptionMetadata metadata(record->metadata);
    const auto routing = metadata.routing();
    if (!routing || !metadata.routingEnabled())
        return std::nullopt;
    const Json delivered = routing->contains("profile") ? (*routing)["profile"] : Json::object();
    auto cached = _sourceRoutingDigests.find(record->id);
    // The id alone is not enough for a hit: the delivered JSON must still be equal, otherwise the
    // digest is computed again. _connectBody() fills the same cache.
    if (cached != _sourceRoutingDigests.end() && cached->second.second == delivered) {
        return cached->second.first;
    }
    const QString digest = AppliedPolicy::digest(Json::array({delivered}));
    _sourceRoutingDigests[record->id] = {digest, delivered};
    return digest;
}

// Tells whether connecting now would apply something other than what the status reports. No
// confirmed status, no selection or an unavailable server count as no difference, so they give no
// reason to reconnect.
bool HomeController::selectionDiffers() {
    if (!_status)
        return false;
    const ProfileSnapshot snapshot = _resources.profiles().snapshot();
    if (!snapshot.selected)
        return false;
    const ProfileRecord* profile = snapshot.find(*snapshot.selected);
    if (!profile || !available(*profile))
        return false;
    const NativeStatus& s = *_status;
    if (QString::fromStdString(profile->revisionId()) != s.profileRevisionId())
        return true;
    // A missing setting is hashed as an empty array, the default _connectBody() uses too; with
    // another default, unchanged rules would look different.
    Json userRules = Json::array();
    if (const auto rules = _resources.profiles().getSetting("userRules"))
        userRules = *rules;
    if (std::optional<QString>(AppliedPolicy::digest(userRules)) != s.userPolicyDigest())
        return true;
    // Both sides are optional. Empty on both is equal, while empty on one side only is a
    // difference, as when routing was switched off after the connect.
    if (sourceRoutingDigest(*profile) != s.sourceRoutingDigest())
        return true;
    if (windowsAppsDigest() != AppliedPolicy::appsDigest(s.revisionId()))
        return true;
    return s.appliedBackend() != std::optional<QString>(windowsBackend());
}

bool HomeController::internetAvailable() const {
    return _reachability && _reachability->value("reachable", false) == true;
}

TrayState HomeController::trayState() {
    TrayState state;
    state.connected = _statusRunning();
    state.busy = _operationBusy || _connecting || _statusBusy();
    // Without a confirmed status there is nothing to offer.
    state.canConnect = _status && !state.connected && !state.busy && !_selecting &&
                       canConnectSelection() && !windowsTunBlocked() && _capabilities &&
                       _capabilities->runtimeAvailable();
    QString label;
    // The order decides: an unconfirmed status goes before busy, and busy before connected, so a
    // tunnel that runs while an operation is under way gets the busy label.
    if (!_status) {
        label = QStringLiteral("Состояние не подтверждено");
    } else if (state.busy) {
        label = QStringLiteral("Подключение…");
    } else if (state.connected) {
        label = _status->scope() == QStringLiteral("proxy") ? QStringLiteral("Прокси запущен")
                                                            : QStringLiteral("Туннель запущен");
    } else {
        label = QStringLiteral("Отключено");
    }
    state.label = pyxol::tr(this, label);
    const AppLanguageController* language = AppLanguageScope::find(this);
    // With no language controller in scope the tray gets Russian, the language of the source
    // texts.
    state.language = language ? language->interfaceLanguageCode() : QStringLiteral("ru");
    return state;
}

void HomeController::_syncTray() {
    if (_tray && _shown)
        _tray->update(trayState());
}

void HomeController::_acceptStatus(const NativeStatus& status) {
    // The raised token tells a poll that began earlier that its answer is now older than this
    // status, and _refresh() then discards it.
    ++_statusToken;
    _status = status;
    _changed();
}

// The table is built once, on first use. The first row that holds the code wins, and an unknown
// code gets the general text; the caller shows the code beside it, so it can still be told apart.
// The text is returned untranslated.
QString HomeController::_nativeIssue(const QString& code) {
    static const std::vector<std::pair<QStringList, QString>> table = {
        {{"windows_proxy_port_in_use"},
         "Порты прокси 10808 или 10809 заняты другим приложением. Освободите их и повторите "
         "подключение."},
        {{"windows_runtime_files_missing"},
         "Не найдены ядра Xray/sing-box или GeoIP/GeoSite. Перезапустите запуск проекта из "
         "студии, чтобы скопировать файлы runtime."},
        {{"windows_elevation_required"},
         "TUN работает только от имени администратора. Перезапустите Pyxol с повышенными правами "
         "или выберите «Прокси»."},
        {{"windows_elevation_failed"},
         "Не удалось запустить Pyxol с правами администратора. Повторите попытку."},
        {{"native_configuration_invalid"},
         "Xray отклонил конфигурацию. Проверьте правила и параметры профиля перед повторным "
         "подключением."},
        {{"local_dns_mode_rejected", "explicit_dns_local_fallback_rejected",
          "dns_route_not_protected", "native_dns_policy_rejected"},
         "DNS этой конфигурации не проходит через защищённый путь. Работа с ней остановлена."},
        {{"json_case_alias_collision", "noncanonical_protection_field",
          "unknown_dns_configuration_field"},
         "В конфигурации есть неоднозначные или неподдержанные поля защиты."},
        {{"permission_denied", "vpn_permission_denied"}, "Разрешение VPN не предоставлено."},
        {{"core_launch_failed", "native_start_failed", "runtime_exited_before_ready"},
         "Не удалось запустить ядро туннеля."},
        {{"runtime_hash_mismatch", "artifact_hash_failed"},
         "Файлы runtime не соответствуют проверенной сборке."},
        {{"bootstrap_dns_failed", "bootstrap_https_failed", "bootstrap_no_valid_peers"},
         "Не удалось безопасно определить адрес VPN-сервера."},
        {{"network_rollback_conflict_protection_retained"},
         "Сетевые настройки изменены извне. Автоматический откат остановлен, защита сохранена."},
        {{"network_changed"}, "Сеть изменилась; путь подключения проверяется заново."},
    };
    for (const auto& [codes, text] : table) {
        if (codes.contains(code))
            return text;
    }
    return QStringLiteral("Контроллер сообщил об ошибке. Состояние туннеля и защиты указано выше.");
}

// ---- Status poll -----------------------------------------------------------------------------

QCoro::Task<void> HomeController::_refresh() {
    // One poll at a time. A call during a running poll returns without waiting for it, so a caller
    // cannot count on fresh values afterwards.
    if (_refreshing || !_shown)
        co_return;
    auto alive = _alive;
    _refreshing = true;
    // The tokens as they were when the poll began. If either has moved by the time the answers
    // arrive, an operation or another status overtook the poll and its outcome is dropped, a
    // failure included.
    const std::int64_t operationToken = _operationToken;
    const std::int64_t statusToken = _statusToken;
    std::optional<NativeCapabilities> capabilities;
    std::optional<NativeStatus> status;
    bool failed = false;
    // Both answers are needed; if either call throws, the poll counts as failed and neither is
    // taken over.
    try {
        auto capabilitiesTask = _resources.native().capabilities();
        capabilities = co_await std::move(capabilitiesTask);
        if (!*alive)
            co_return;
        auto statusTask = _resources.native().status();
        status = co_await std::move(statusTask);
    } catch (...) {
        failed = true;
    }
    if (!*alive)
        co_return;
    const bool tokensUnchanged = operationToken == _operationToken && statusToken == _statusToken;
    if (failed) {
        if (_shown && tokensUnchanged) {
            // Lost contact empties the status instead of keeping the last one, so nothing goes on
            // claiming that the tunnel runs. With the identity gone too, the next good answer is
            // treated as new.
            _status.reset();
            _forgetProbeResults();
            _statusIdentity.reset();
            _setMessage(lostContactText);
        }
    } else if (tokensUnchanged && _shown) {
        const NativeStatus& next = *status;
        const bool epochChanged = _status && _status->networkEpoch() != next.networkEpoch();
        const QString identity = joinIdentity(next);
        if (identity != _statusIdentity) {
            _reachability.reset();
            // Measured latency belongs to a network, so it is cleared for a new epoch or if no
            // status was known before. A new session in the same epoch changes the identity but
            // keeps the latency.
            if (!_status || epochChanged) {
                _latencyResults.clear();
                Q_EMIT latencyChanged(QString());
            }
            _forgetProbeResults();
            _statusIdentity = identity;
            if (_probes)
                _probes->stop();
        }
        // The active revision follows a confirmed running tunnel. The write is wanted while no
        // operation or other status overtakes this poll; this poll's own acceptance below is
        // not such an overtaking, so the expected status token follows it.
        auto expectedStatusToken = std::make_shared<std::int64_t>(_statusToken);
        const auto wanted = [this, alive, operationToken, expectedStatusToken] {
            return *alive && _shown && _operationToken == operationToken &&
                   _statusToken == *expectedStatusToken;
        };
        // Marking the active revision is a side task: if the repository throws, the poll still
        // takes over the new status.
        try {
            ProfileRepository& profiles = _resources.profiles();
            const ProfileSnapshot snapshot = profiles.snapshot();
            // The status reports the id that _connectBody() built with AppliedPolicy::revision();
            // original() leads back to the profile revision, the form the repository looks up.
            const std::string original = AppliedPolicy::original(next.revisionId()).toStdString();
            if (next.running() && next.pathConfirmed() && !next.revisionId().isEmpty() &&
                profiles.containsRevision(original)) {
                if (snapshot.active != original)
                    _spawn(settle(profiles.setActiveRevisionAsync(original, wanted)));
            } else if (stoppedState(next) && snapshot.active) {
                // Only a stopped state clears the mark. While connecting, or when the path is not
                // confirmed, neither branch applies and the mark stays as it was.
                _spawn(settle(profiles.setActiveRevisionAsync(std::nullopt, wanted)));
            }
        } catch (...) {
        }
        _capabilities = capabilities;
        // A good answer withdraws only the lost-contact message, so the failure of an operation
        // stays readable. No signal is needed here, as _acceptStatus() emits one.
        if (_message && _message->source == lostContactText)
            _message.reset();
        _acceptStatus(next);
        *expectedStatusToken = _statusToken;
        if (!next.running() && !next.busy())
            _budget->reset();
        if (next.running() && (capabilities->internetReachability() ||
                               (next.pathConfirmed() && next.protectionActive()))) {
            _spawn(_checkAfterConnecting());
        }
        if (epochChanged) {
            invalidateLatency();
            _spawn(_pingAll(true));
        }
        _drainDeepLink();
        _presenter.offerTour();
    }
    // Every path on which the controller still exists passes here. The returns after the waits
    // happen only when it is gone; a further one would leave the flag up and end polling for good.
    _refreshing = false;
    if (_shown)
        _syncTray();
    _changed();
}

// ---- Operation wrapper -----------------------------------------------------------------------

QCoro::Task<void> HomeController::_operation(Body body) {
    // A second operation is dropped, not queued, so the caller gets no sign that its body did not
    // run.
    if (_operationBusy || !_shown)
        co_return;
    auto alive = _alive;
    // Raised before the body runs, which makes waits of earlier operations stale. A body that
    // needs the token reads _operationToken at its start to get its own number.
    const std::int64_t token = ++_operationToken;
    _operationBusy = true;
    _clearMessage();
    _syncTray();
    _changed();
    std::exception_ptr error;
    try {
        co_await body();
    } catch (...) {
        // Kept for later because co_await is not allowed inside a handler, and this path has to
        // end with the same awaited poll as a success.
        error = std::current_exception();
    }
    if (!*alive)
        co_return;
    if (error) {
        bool native = false;
        const std::string code = failureCode(error, &native);
        const QString codeText = QString::fromStdString(code);
        _resources.logs().append(QStringLiteral("app"),
                                 QStringLiteral("Operation failed: ") + codeText);
        try {
            _resources.diagnostics().append(DiagnosticRecord::now(
                QStringLiteral("app"), QStringLiteral("connect"), QStringLiteral("failed")));
        } catch (...) {
        }
        // An overtaken operation is still logged, but it shows no message, so a connect that was
        // cancelled does not report an error on top of what followed.
        if (_shown && token == _operationToken) {
            if (native) {
                _setMessage(nativeFailureText, {_nativeIssue(codeText), codeText});
            } else {
                _setMessage(genericFailureText, {codeText});
            }
        }
    }
    // Only the current owner of the token lowers the flag. After a cancel the flag may already
    // belong to a newer operation, and lowering it would let a third one in beside it.
    if (_shown && token == _operationToken) {
        _operationBusy = false;
        _syncTray();
        _changed();
    }
    // The body may have stopped halfway, so the actual state is read again whether it succeeded or
    // threw. Busy is down by then, which lets the screen react while the poll runs.
    co_await _refresh();
}

// ---- Connect ---------------------------------------------------------------------------------

QCoro::Task<void> HomeController::_connect() {
    // While a selection is being written the repository still names the old server, so the request
    // is dropped rather than connecting to that one.
    if (_selecting)
        co_return;
    // The lambda reads _operationToken when _operation() calls it, after the token was raised, so
    // _connectBody() gets the number of its own operation.
    auto operation = _operation([this]() { return _connectBody(_operationToken); });
    co_await std::move(operation);
}

// Goes in stages: pick the server, expand the subscription's routing, prepare the configuration,
// validate it, record its outline, connect. Between stages a stale token ends it quietly; a
// failure is thrown for _operation() to report.
QCoro::Task<void> HomeController::_connectBody(std::int64_t token) {
    auto alive = _alive;
    _probeReport.reset();
    _statusIdentity.reset();
    ProfileRepository& profiles = _resources.profiles();
    const ProfileSnapshot snapshot = profiles.snapshot();
    if (!snapshot.selected)
        throw StateError("No selected server");
    const ProfileRecord* found = snapshot.find(*snapshot.selected);
    if (!found || !available(*found))
        throw StateError("Unavailable server");
    // A copy of the record survives the waits below, whatever happens to the profile list
    // meanwhile.
    const ProfileRecord profile = *found;

    const QString backend = windowsBackend();
    // Tested before any preparation, so missing elevation is reported under its own code and not
    // as a failed start later on.
    if (windowsTunBlocked())
        throw NativeFailure("windows_elevation_required");
    Json userRules = Json::array();
    if (const auto rules = profiles.getSetting("userRules"))
        userRules = Json::parse(rules->dump());
    // Only singbox gets process rules. For the proxy the list stays empty, which keeps the rules
    // out of both the connect call and the revision id.
    const std::vector<WindowsProcessRule> processRules = backend == QStringLiteral("singbox")
                                                             ? windowsProcessRules()
                                                             : std::vector<WindowsProcessRule>{};
    std::string document = profiles.readRevision(profile.revisionId());

    std::optional<Json> routing;
    std::optional<Json> delivered;
    std::optional<std::string> subscriptionId;
    if (const SubscriptionRecord* record = _subscriptionOf(profile)) {
        subscriptionId = record->id;
        const SubscriptionMetadata metadata(record->metadata);
        const auto routingMetadata = metadata.routing();
        if (routingMetadata && metadata.routingEnabled()) {
            delivered = routingMetadata->contains("profile") ? (*routingMetadata)["profile"]
                                                             : Json::object();
            // Also kept in a member so that _cancel(), dispose() and the exit can interrupt the
            // preparation. The serial tells whose it is: a preparation that returns late must not
            // clear the cancellation a newer connect has put there.
            FetchCancellation cancellation;
            _geodataCancellation = cancellation;
            const std::int64_t serial = ++_geodataSerial;
            Json expanded;
            try {
                auto prepareTask = _geodata().prepare(*delivered, cancellation);
                expanded = co_await std::move(prepareTask);
            } catch (...) {
                if (*alive && _geodataSerial == serial)
                    _geodataCancellation.reset();
                throw;
            }
            if (!*alive)
                co_return;
            if (_geodataSerial == serial)
                _geodataCancellation.reset();
            if (_stale(alive, token))
                co_return;
            // routing gets the expanded profile for the configuration, while delivered keeps it as
            // the subscription sent it. The digest is cached beside delivered, since that is what
            // sourceRoutingDigest() compares.
            routing = *routingMetadata;
            (*routing)["profile"] = std::move(expanded);
        }
    }

    auto prepareTask = prepareConnection(std::move(document), userRules, routing, delivered);
    const PreparedConnection prepared = co_await std::move(prepareTask);
    if (_stale(alive, token))
        co_return;
    if (subscriptionId && prepared.routingDigest) {
        _sourceRoutingDigests[*subscriptionId] = {*prepared.routingDigest,
                                                  delivered.value_or(Json::object())};
    }

    // Comes before the history is written and before connect(), so a rejected configuration ends
    // here with neither done.
    auto validateTask = _resources.native().validate(prepared.configJson);
    co_await std::move(validateTask);
    if (_stale(alive, token))
        co_return;

    std::optional<QString> appsDigest;
    if (!processRules.empty()) {
        appsDigest =
            AppliedPolicy::digest(Json::parse(WindowsProcessRule::toJson(processRules).dump()));
    }
    // The id carries more than the profile revision: original() and appsDigest() read their parts
    // back from the id in a later status, which is how the running policy is compared with the
    // settings.
    const QString revisionId =
        AppliedPolicy::revision(QString::fromStdString(profile.revisionId()), userRules, appsDigest,
                                backend, prepared.geoDigest, prepared.routingDigest);

    // The applied-rules outline of each revision, at most 16, never dropping the running one or
    // the one being connected.
    Json history = _resources.store().readMetadataField("userPolicyHistory");
    if (!history.is_object())
        history = Json::object();
    const Json old = history.is_object() ? history : Json::object();
    const std::string key = revisionId.toStdString();
    // Connecting again with the same rules finds the same outline under the same key and skips the
    // write.
    const bool historyChanged = !old.contains(key) || old[key].dump() != prepared.outline.dump();
    history[key] = prepared.outline;
    const std::string running = _status ? _status->revisionId().toStdString() : std::string();
    // With 17 entries one has to go: the first that is neither the new nor the running one, in key
    // order, since this JSON type sorts its keys. Erasing ends the scan, as the iterator is no
    // longer usable, and the next round starts afresh.
    while (history.size() > 16) {
        bool removed = false;
        for (auto it = history.begin(); it != history.end(); ++it) {
            if (it.key() != key && it.key() != running) {
                history.erase(it);
                removed = true;
                break;
            }
        }
        if (!removed)
            break;
    }
    if (historyChanged) {
        // The second function lets the write be dropped if this connect has gone stale in the
        // meantime.
        auto publishTask = _resources.store().publishMetadataPatchAsync(
            [history] {
                return Json{{"userPolicyHistory", history}};
            },
            [this, alive, token] { return !_stale(alive, token); });
        co_await std::move(publishTask);
        if (!*alive)
            co_return;
    }

    // The last way out before the tunnel is touched. No wait lies between this test and the
    // connect() call, so a cancel is either seen here or finds _connecting raised and goes to the
    // native side.
    if (_stale(alive, token))
        co_return;
    _connecting = true;
    _connectingToken = token;
    _syncTray();
    _changed();
    NativeStatus status;
    try {
        auto connectTask =
            _resources.native().connect(backend, prepared.configJson, processRules, revisionId);
        status = co_await std::move(connectTask);
    } catch (...) {
        // A connect that a cancel or a newer connect overtook leaves their flag alone.
        if (*alive && _connectingToken == token) {
            _connecting = false;
            _changed();
        }
        throw;
    }
    if (!*alive)
        co_return;
    if (_connectingToken == token) {
        _connecting = false;
        _changed();
    }
    // The status of an overtaken connect is not accepted; the poll that _cancel() runs reads the
    // actual state instead.
    if (_stale(alive, token))
        co_return;
    _acceptStatus(status);
    _probeReport.reset();
    // Without an identity, the poll that closes _operation() treats its status as new and drops
    // probe results left from before.
    _statusIdentity.reset();
}

// ---- Selection -------------------------------------------------------------------------------

QCoro::Task<void> HomeController::_selectServer(ProfileRecord profile, bool reconnect) {
    // A running tunnel does not prevent a selection, and neither does an earlier one still being
    // written: the higher _selectionToken then takes over and the earlier call leaves the flags
    // alone.
    if (_operationBusy || _statusBusy() || !_shown || !available(profile))
        co_return;
    auto alive = _alive;
    const std::int64_t token = ++_selectionToken;
    _selecting = true;
    _pendingSelectionId = QString::fromStdString(profile.id);
    _clearMessage();
    _syncTray();
    _changed();
    const std::string id = profile.id;
    try {
        // Goes along with the write to tell whether it is still wanted: a newer selection, or a
        // server that became unavailable in the meantime, makes it false.
        auto wanted = [this, alive, token, id] {
            if (!*alive || !_shown || _selectionToken != token)
                return false;
            const ProfileSnapshot snapshot = _resources.profiles().snapshot();
            const ProfileRecord* current = snapshot.find(id);
            return current && available(*current);
        };
        auto selectTask = _resources.profiles().selectAsync(id, wanted);
        co_await std::move(selectTask);
        if (!*alive || !_shown || _selectionToken != token)
            co_return;
        // Lowered before _connect() is spawned: the spawned task starts at once, and _connect()
        // returns immediately while _selecting is true.
        _selecting = false;
        // The runtime may have changed while the selection was written: decide again now.
        const ProfileSnapshot snapshot = _resources.profiles().snapshot();
        const ProfileRecord* current = snapshot.find(id);
        // Reconnects only if the write took effect and the running tunnel differs from it. Picking
        // the server already in use, with unchanged rules, leaves the tunnel alone.
        if (reconnect && snapshot.selected == id && current && available(*current) &&
            _statusRunning() && selectionDiffers()) {
            _spawn(_connect());
        }
    } catch (...) {
        if (!*alive)
            co_return;
        if (_shown && _selectionToken == token)
            _setMessage(genericFailureText, {QStringLiteral("selection_failed")});
    }
    if (!*alive)
        co_return;
    if (_shown && _selectionToken == token) {
        _selecting = false;
        _syncTray();
        _changed();
        Q_EMIT sourcesChanged();
    }
}

// ---- Disconnect and cancel -------------------------------------------------------------------

QCoro::Task<void> HomeController::_disconnect() {
    // Refused during a connect or another transition; _cancel() is the method that handles those.
    if (_operationBusy || _connecting || _statusBusy() || !_shown)
        co_return;
    auto alive = _alive;
    _disconnecting = true;
    _changed();
    // The token is the one the operation raised, read inside it.
    auto remembered = std::make_shared<std::int64_t>(-1);
    auto operation = _operation([this, alive, remembered]() -> QCoro::Task<void> {
        const std::int64_t token = _operationToken;
        *remembered = token;
        auto disconnectTask = _resources.native().disconnect();
        const NativeStatus status = co_await std::move(disconnectTask);
        if (!_stale(alive, token))
            _acceptStatus(status);
    });
    co_await std::move(operation);
    if (!*alive)
        co_return;
    // A remembered -1 means that the body never ran. Otherwise the flag is lowered only if this
    // operation is still the latest; _cancel() and a failed exit raise the token and lower the
    // flag themselves.
    if (_operationToken == *remembered || *remembered < 0) {
        _disconnecting = false;
        _changed();
    }
}

QCoro::Task<void> HomeController::_disconnectAndWait() {
    auto alive = _alive;
    _probeReport.reset();
    const auto started = std::chrono::steady_clock::now();
    auto disconnectTask = _resources.native().disconnect();
    co_await std::move(disconnectTask);
    if (!*alive)
        co_return;
    while (true) {
        try {
            auto statusTask = _resources.native().status();
            const NativeStatus status = co_await std::move(statusTask);
            if (!*alive)
                co_return;
            // The return of disconnect() is not taken as proof. Only a stopped state that no
            // longer names a revision ends the wait.
            if (stoppedState(status) && status.revisionId().isEmpty()) {
                if (_shown)
                    _acceptStatus(status);
                co_return;
            }
        } catch (const NativeFailure&) {
            // A NativeFailure of a single status call is not final: the loop asks again until the
            // deadline. Other exceptions leave the loop at once.
            if (!*alive)
                co_return;
        }
        // The time counts from before the disconnect call but is tested only after a status call,
        // so at least one status is read even if disconnecting alone used up the deadline.
        if (std::chrono::steady_clock::now() - started >= _options.timings.stopDeadline)
            throw NativeFailure("stop_not_confirmed");
        co_await QCoro::sleepFor(_options.timings.stopPoll);
        if (!*alive)
            co_return;
    }
}

QCoro::Task<void> HomeController::_cancel() {
    if (!_shown)
        co_return;
    auto alive = _alive;
    if (_geodataCancellation)
        _geodataCancellation->cancel();
    // Makes the running operation stale. It will then no longer lower the busy flag, so that is
    // done here, and a new operation can begin while the old coroutine is still coming to its end.
    ++_operationToken;
    _operationBusy = false;
    _disconnecting = false;
    _probeReport.reset();
    _statusIdentity.reset();
    _syncTray();
    _changed();
    // _connecting is not lowered here: the interrupted connect still owns _connectingToken and
    // lowers the flag itself when its wait ends.
    if (_connecting || _statusBusy()) {
        try {
            auto cancelTask = _resources.native().cancel();
            co_await std::move(cancelTask);
        } catch (...) {
        }
        if (!*alive)
            co_return;
    }
    co_await _refresh();
}

// ---- Mode and elevation ----------------------------------------------------------------------

QCoro::Task<void> HomeController::_changeWindowsMode(QString mode) {
    if (windowsModeLocked() || !_shown)
        co_return;
    auto alive = _alive;
    try {
        auto writing =
            _resources.profiles().setSettingAsync("windowsConnectionMode", mode.toStdString());
        co_await std::move(writing);
    } catch (...) {
        if (*alive)
            _setMessage(genericFailureText, {QStringLiteral("operation_failed")});
        co_return;
    }
    if (!*alive)
        co_return;
    _syncTray();
    _changed();
    // Switching to TUN without elevation asks right away instead of letting the next connect fail.
    if (windowsTunBlocked())
        co_await _showAdministratorDialog();
}

QCoro::Task<void> HomeController::_showAdministratorDialog() {
    // One dialog at a time: the start, a mode change and others can all lead here, and a second
    // request is dropped while the first is open.
    if (_tunAlertOpen || !_shown)
        co_return;
    auto alive = _alive;
    _tunAlertOpen = true;
    _changed();
    AdministratorDialogRequest request;
    request.title = QStringLiteral("Для TUN нужны права администратора");
    request.text = QStringLiteral(
        "Перезапустите Pyxol с правами администратора и подтвердите запрос Windows. Без "
        "повышения прав можно использовать режим «Прокси».");
    // A function instead of a value, so the open dialog can ask again as the state changes. Once
    // the controller is gone it answers false without reading a member.
    request.restartEnabled = [this, alive] { return *alive && !windowsModeLocked(); };
    // The default asks for nothing, so a dialog that throws leaves mode and process as they are.
    AdministratorChoice choice = AdministratorChoice::gotIt;
    try {
        auto dialog = _presenter.administratorDialog(std::move(request));
        choice = co_await std::move(dialog);
    } catch (...) {
    }
    if (!*alive)
        co_return;
    _tunAlertOpen = false;
    _changed();
    if (choice == AdministratorChoice::restart) {
        _spawn(_restartElevated());
    } else if (choice == AdministratorChoice::useProxy) {
        // The tunnel may have started while the dialog was open, so the conditions are tested
        // again before the mode is written.
        if (_shown && !_operationBusy && !_connecting && !_statusRunning() && !_statusBusy()) {
            try {
                auto writing =
                    _resources.profiles().setSettingAsync("windowsConnectionMode", "proxy");
                co_await std::move(writing);
            } catch (...) {
            }
            if (!*alive)
                co_return;
            _syncTray();
            _changed();
        }
    }
    _drainDeepLink();
}

QCoro::Task<void> HomeController::_restartElevated() {
    if (!windowsTunBlocked() || windowsModeLocked() || _restartingElevated || !_shown)
        co_return;
    auto alive = _alive;
    auto operation = _operation([this, alive]() -> QCoro::Task<void> {
        // Pending work is cancelled and the stop confirmed before the elevated process is asked
        // for. If the stop is not confirmed, _disconnectAndWait() throws and no restart is tried.
        auto cancelTask = _resources.native().cancel();
        co_await std::move(cancelTask);
        if (!*alive)
            co_return;
        co_await _disconnectAndWait();
        if (!*alive)
            co_return;
        auto restartTask = _resources.native().restartElevated();
        const bool accepted = co_await std::move(restartTask);
        if (!*alive)
            co_return;
        if (accepted) {
            // Stays set from here on, so no second restart begins while this process is ending.
            _restartingElevated = true;
            if (_probes)
                _probes->stop();
            _changed();
            if (_tray) {
                auto finish = _tray->finishExit();
                co_await std::move(finish);
            }
        } else {
            _setMessage(elevationDeclinedText);
        }
    });
    co_await std::move(operation);
}

// ---- Tray, close and exit --------------------------------------------------------------------

WindowsCloseBehavior HomeController::_closeBehavior() {
    std::optional<QString> name;
    if (const auto text = textSetting(_resources.profiles(), "windowsCloseBehavior"))
        name = QString::fromStdString(*text);
    return windowsCloseBehaviorFromName(name);
}

// The tray may show an older state than the present one, so the conditions behind canConnect are
// tested again when the entry is chosen.
void HomeController::connectFromTray() {
    if (_operationBusy || _selecting || _connecting || _statusBusy() || _statusRunning())
        return;
    if (!canConnectSelection() || windowsTunBlocked())
        return;
    if (!_capabilities || !_capabilities->runtimeAvailable())
        return;
    _spawn(_connect());
}

void HomeController::disconnectFromTray() {
    if (_operationBusy || _statusBusy() || !_statusRunning())
        return;
    _spawn(_disconnect());
}

QCoro::Task<void> HomeController::_closeWindow() {
    // _closing keeps a second close request from opening another dialog while the first one waits,
    // and a running exit is not disturbed.
    if (_closing || _exiting || !_shown)
        co_return;
    auto alive = _alive;
    _closing = true;
    try {
        WindowsCloseBehavior behavior = _closeBehavior();
        if (behavior == WindowsCloseBehavior::ask) {
            if (_tray) {
                auto show = _tray->show();
                co_await std::move(show);
            }
            if (!*alive)
                co_return;
            if (!_shown) {
                _closing = false;
                co_return;
            }
            auto dialog = _presenter.closeDialog();
            const std::optional<WindowsCloseChoice> choice = co_await std::move(dialog);
            if (!*alive)
                co_return;
            // Dismissing the dialog is no choice: nothing is stored and the window stays open.
            if (!choice || !_shown) {
                _closing = false;
                co_return;
            }
            // Stored before acting, as an exit would leave no time for it. If the write fails, the
            // handler below shows the message and the window is neither minimised nor closed.
            if (choice->remember) {
                auto writing = _resources.profiles().setSettingAsync(
                    "windowsCloseBehavior",
                    windowsCloseBehaviorName(choice->behavior).toStdString());
                co_await std::move(writing);
                if (!*alive)
                    co_return;
            }
            behavior = choice->behavior;
        }
        if (behavior == WindowsCloseBehavior::minimize) {
            if (_tray) {
                auto minimize = _tray->minimize();
                co_await std::move(minimize);
            }
        } else if (behavior == WindowsCloseBehavior::exit) {
            co_await _exitFromTray();
        }
    } catch (...) {
        if (!*alive)
            co_return;
        _setMessage(closeFailedText);
        // Spawned, because co_await is not allowed inside a handler.
        if (_tray)
            _spawn(_tray->show());
    }
    if (!*alive)
        co_return;
    _closing = false;
}

QCoro::Task<void> HomeController::_exitFromTray() {
    if (_exiting || !_shown)
        co_return;
    auto alive = _alive;
    _exiting = true;
    // Raised here directly, as the exit does not go through _operation(). Whatever is running
    // becomes stale and will not touch the flags again.
    ++_operationToken;
    if (_geodataCancellation)
        _geodataCancellation->cancel();
    for (auto& [id, cancellation] : _sourceDownloads)
        cancellation.cancel();
    if (_probes)
        _probes->stop();
    _busy = true;
    _syncTray();
    _changed();
    bool failed = false;
    try {
        auto cancelTask = _resources.native().cancel();
        co_await std::move(cancelTask);
        if (!*alive)
            co_return;
        // The order protects the tunnel's state: it is confirmed stopped and the log is written
        // out before the tray ends the application. A stop that fails or is not confirmed keeps
        // the application open.
        co_await _disconnectAndWait();
        if (!*alive)
            co_return;
        auto pending = _resources.logs().pendingWrites();
        co_await std::move(pending);
        if (!*alive)
            co_return;
        if (_tray) {
            auto finish = _tray->finishExit();
            co_await std::move(finish);
        }
        Q_EMIT exitFinished();
    } catch (...) {
        failed = true;
    }
    // After a success _exiting stays set, so neither a second exit nor a close begins. Only a
    // failure goes on below and makes the exit available again.
    if (!*alive || !failed)
        co_return;
    _exiting = false;
    if (_shown) {
        // Whatever the exit interrupted was dropped with the raised token: nothing may stay
        // busy waiting for it.
        _busy = false;
        _operationBusy = false;
        _disconnecting = false;
        // The exit raised the token, so an interrupted connect carries an older number and its
        // flag is lowered. One that carries the current number would keep it.
        if (_connectingToken != _operationToken)
            _connecting = false;
        _setMessage(exitFailedText);
        _syncTray();
        _changed();
    }
    if (_tray) {
        auto show = _tray->show();
        co_await std::move(show);
    }
}

QCoro::Task<void> HomeController::_chooseCloseBehavior() {
    if (!_shown)
        co_return;
    auto alive = _alive;
    const WindowsCloseBehavior current = _closeBehavior();
    std::optional<WindowsCloseBehavior> choice;
    try {
        auto dialog = _presenter.closeBehaviorDialog(current);
        choice = co_await std::move(dialog);
    } catch (...) {
    }
    // A dialog that failed or was dismissed leaves the stored behaviour unchanged.
    if (!*alive || !choice || !_shown)
        co_return;
    auto storing = _storeSetting("windowsCloseBehavior",
                                 windowsCloseBehaviorName(*choice).toStdString(), closeFailedText);
    co_await std::move(storing);
}

// ---- Hooks for the updates and provider services ---------------------------------------------

QCoro::Task<void> HomeController::_updateCheckHook() {
    if (!_shown)
        co_return;
    co_await _updates->check(false);
}

// The first call with refresh set makes two passes, false and then true; later calls make one with
// the value given. _providerDataShown is raised before the first wait, so a timer firing during
// that pass does not start it again.
QCoro::Task<void> HomeController::_providerDataHook(bool refresh) {
    auto alive = _alive;
    if (refresh && !_providerDataShown) {
        // At start the cached pass comes first: stored provider data and the header logos show
        // at once, before (or without) the provider service answering.
        _providerDataShown = true;
        co_await _refreshProviders(false);
        if (!*alive)
            co_return;
    }
    co_await _refreshProviders(refresh);
}

}  // namespace pyxol

#pragma once

#include <QDateTime>
#include <QHash>
#include <QObject>
#include <QPointer>
#include <QSet>
#include <QString>
#include <QTimer>

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include <qcoro/qcorotask.h>
#include <nlohmann/json.hpp>

#include "app/base/download_failure.h"
#include "app/data/profile_repository.h"
#include "app/data/subscription_record.h"
#include "app/importing/import_parser.h"
#include "app/importing/pyxol_deep_link.h"
#include "app/platform/home_tray.h"
#include "app/platform/native_capabilities.h"
#include "app/platform/native_status.h"
#include "app/platform/windows_process_rule.h"
#include "app/services/app_update_controller.h"
#include "app/services/latency_service.h"
#include "app/services/probe_service.h"
#include "app/services/provider_coordinator.h"
#include "app/services/startup_check_budget.h"
#include "app/services/subscription_logo_service.h"
#include "app/ui/home_presenter.h"

namespace pyxol {

class AppResources;
class HeaderGeodata;
class SubscriptionFetcher;
class SubscriptionImportService;
class SubscriptionList;
struct AddressPolicy;

// The intervals of the home controller; tests and tools shorten them.
struct HomeControllerTimings {
    std::chrono::milliseconds statusPoll{2000};
    std::chrono::milliseconds dueSources{60000};
    std::chrono::milliseconds updateCheck{300000};
    std::chrono::milliseconds providerReread{30000};
    std::chrono::milliseconds providerRefresh{300000};
    std::chrono::milliseconds stopPoll{250};
    std::chrono::milliseconds stopDeadline{35000};
    std::chrono::seconds retryAfter{300};
    std::chrono::milliseconds duplicateLink{2000};
};

// What a controller is built with besides the resources. Everything has a production default.
struct HomeControllerOptions {
    HomeControllerTimings timings;
    // None: the resources' fetcher, geodata and latency service.
    SubscriptionFetcher* fetcher = nullptr;
    HeaderGeodata* geodata = nullptr;
    LatencyService* latency = nullptr;
    // Where logos may come from; null: public addresses only.
    std::shared_ptr<const AddressPolicy> logoPolicy;
    // The probe budget (10 s) and the pause between automatic checks (3 s).
    std::chrono::milliseconds probeBudget = ProbeService::defaultBudget;
    std::chrono::milliseconds checkCoolDown = StartupCheckBudget::coolDown;
    // UTC now; tests move time forward.
    std::function<QDateTime()> clock;
    // The initial link of the process (a "pyxol://" argument), handled once at start.
    std::optional<QString> initialLink;
    // The update state; null: one made for the build's update service.
    AppUpdateController* updates = nullptr;
    // The provider-service data; null: the resources' coordinator.
    ProviderCoordinator* providers = nullptr;
};

// The update state for the build's update service (the provider-service origin; none when the
// build has none), with the "updatePublicKey" preference or the built-in key, handing packages
// to the host's installer when this copy runs from its installed place.
std::unique_ptr<AppUpdateController> makeAppUpdateController(AppResources& resources);

// The state of the connection-health button of the home screen.
struct ConnectionHealth {
    enum class Indicator { progress, success, warning };
    Indicator indicator = Indicator::warning;
    bool reachability = false;  // success shows a globe (reachability) or a verified shield
    QString tooltip;            // the connection-check label, translated
};

// The content of the connection-health sheet, translated; rebuilt every second while open.
struct ConnectionHealthDialogData {
    QString title;
    QString headline;
    QString body;
    std::optional<QString> automaticNote;
    std::optional<QString> updatedAt;
    bool showCheckAgain = false;
    bool checkAgainEnabled = false;
};

// The home screen's state object: everything the home screen, the server list and the tray show
// lives here, and every user action runs here. It owns no widget; the screens draw it and
// implement its dialogs through HomePresenter, the command line drives it headless.
//
// Lives from the end of the opening sequence until dispose(), which closes the vault. All work
// runs on the UI event loop; races are settled by the operation, status, selection, probe and
// latency counters: work that finds its counter changed drops its result silently.
//
// Actions are coroutines; callers that do not wait for them may drop the returned task (it
// keeps running). None of them throws: failures end in the operation wrapper's message, in
// `refreshErrors`, or are dropped as specified for each action.
class HomeController : public QObject {
    Q_OBJECT
public:
    using Body = std::function<QCoro::Task<void>()>;

    HomeController(AppResources& resources, HomePresenter& presenter,
                   HomeControllerOptions options = {}, QObject* parent = nullptr);
    ~HomeController() override;

    // The tray the controller publishes to and takes actions from; set before start().
    void setTray(HomeTray* tray) { _tray = tray; }

    // The start sequence: tray, first poll and its follow-up, timers, deep links, probes.
    void start();
    // For the command line: the controller acts only when asked (no tray, timers, first poll,
    // deep links or automatic checks).
    void startHeadless();
    // The application came back to the foreground: poll, check for updates, refresh due
    // subscriptions and measure latency.
    void resumed();
    // The end: stops every timer and check, disposes the tray and closes the vault. Idempotent.
    void dispose();
    bool shown() const { return _shown; }
    // Downloads, parses and commits subscriptions with the controller's fetcher; the import
    // dialog uses it too.
    SubscriptionImportService& imports() { return *_imports; }

    // ---- Connection state --------------------------------------------------------------
    const std::optional<NativeStatus>& status() const { return _status; }
    const std::optional<NativeCapabilities>& capabilities() const { return _capabilities; }
    bool operationBusy() const { return _operationBusy; }
    std::int64_t operationToken() const { return _operationToken; }
    std::int64_t statusToken() const { return _statusToken; }
    bool refreshing() const { return _refreshing; }
    bool connecting() const { return _connecting; }
    bool disconnecting() const { return _disconnecting; }
    bool selecting() const { return _selecting; }
    const QString& pendingSelectionId() const { return _pendingSelectionId; }
    // The home screen's one-line message, translated; none when there is none.
    std::optional<QString> message() const;
    bool restartingElevated() const { return _restartingElevated; }
    bool tunAlertOpen() const { return _tunAlertOpen; }
    bool initialised() const { return _initialised; }
    bool closing() const { return _closing; }
    bool exiting() const { return _exiting; }
    // The home screen is busy with an exit.
    bool busy() const { return _busy; }

    // ---- Derived values -----------------------------------------------------------------
    QString windowsMode();     // "proxy" or "tun"
    QString windowsBackend();  // "proxy" or "singbox"
    bool windowsTunBlocked();
    bool windowsModeLocked() const;
    std::vector<WindowsProcessRule> windowsProcessRules();
    std::optional<QString> windowsAppsDigest();
    QString shownWindowsMode();
    std::optional<std::string> shownSelectedId();
    bool listed(const ProfileRecord& profile);
    // The same against a given list, touching nothing else (a worker may ask it).
    static bool listedIn(const SubscriptionList& list, const ProfileRecord& profile);
    bool available(const ProfileRecord& profile);
    bool canConnectSelection();
    bool selectionDiffers();
    std::optional<QString> sourceRoutingDigest(const ProfileRecord& profile);
    bool internetAvailable() const;
    TrayState trayState();

    // ---- Sources ------------------------------------------------------------------------
    const std::set<std::string>& refreshingSources() const { return _refreshingSources; }
    // Translated refresh error of a subscription; none when its last refresh succeeded.
    std::optional<QString> refreshError(const std::string& subscriptionId) const;
    std::optional<QDateTime> retryAfter(const std::string& subscriptionId) const;
    bool importOpen() const { return _importOpen; }
    bool hasPendingDeepLink() const { return _pendingDeepLink.has_value(); }
    const std::optional<std::string>& serverGroupFilter() const { return _serverGroupFilter; }
    void setServerGroupFilter(std::optional<std::string> filter);
    // Servers of a subscription: profiles that are not group headings and are in its list.
    int serverCount(const SubscriptionRecord& record);
    // The accepted logo of a subscription (from its metadata), when one is loaded.
    std::optional<SubscriptionLogo> headerLogo(const std::string& subscriptionId) const;

    // ---- Checks and latency -------------------------------------------------------------
    const std::optional<ProbeReport>& probeReport() const { return _probeReport; }
    const std::optional<ProbeReport>& lastVerifiedReport() const { return _lastVerifiedReport; }
    const std::optional<nlohmann::json>& reachability() const { return _reachability; }
    bool reachabilityRunning() const { return _reachabilityRunning; }
    ProbeService* probeService() const { return _probes.get(); }
    StartupCheckBudget& checkBudget() { return *_budget; }
    QString connectionCheckLabel();
    QString probeDetailsText() const;
    ConnectionHealth connectionHealth();
    ConnectionHealthDialogData connectionHealthDialog();

    const std::map<std::string, TcpMeasurement>& latencyResults() const { return _latencyResults; }
    bool measuring(const std::string& revisionId) const {
        return _measuring.contains(revisionId) || _runMeasuring.contains(revisionId);
    }
    bool pingRunning() const { return _pingRunning; }
    std::int64_t pingGeneration() const { return _pingGeneration; }
    QString _latencyLabel(const ProfileRecord& profile);

    // ---- Connection actions -------------------------------------------------------------
    QCoro::Task<void> _operation(Body body);
    QCoro::Task<void> _refresh();
    QCoro::Task<void> _connect();
    QCoro::Task<void> _selectServer(ProfileRecord profile, bool reconnect);
    QCoro::Task<void> _disconnect();
    // Not an operation by itself; fails with NativeFailure("stop_not_confirmed").
    QCoro::Task<void> _disconnectAndWait();
    QCoro::Task<void> _cancel();
    QCoro::Task<void> _changeWindowsMode(QString mode);
    QCoro::Task<void> _restartElevated();
    void _syncTray();
    void _acceptStatus(const NativeStatus& status);
    // The Russian source text for an operation's failure code.
    static QString _nativeIssue(const QString& code);

    // ---- Window, tray and close ---------------------------------------------------------
    QCoro::Task<void> _closeWindow();
    QCoro::Task<void> _exitFromTray();
    QCoro::Task<void> _chooseCloseBehavior();
    // Connect and disconnect as the tray offers them (each only when the tray would).
    void connectFromTray();
    void disconnectFromTray();

    // ---- Source actions -----------------------------------------------------------------
    QCoro::Task<void> _refreshDueSources();
    QCoro::Task<void> _refreshSubscription(SubscriptionRecord record);
    // Fails as the refresh failed (after recording it for the list).
    QCoro::Task<void> _updateSource(SubscriptionRecord record);
    QCoro::Task<void> _import(std::optional<QString> text = std::nullopt,
                              InputKind kind = InputKind::text);
    QCoro::Task<void> _handleLink(QString uri);
    void _drainDeepLink();
    QCoro::Task<void> _subscriptionOptions(SubscriptionRecord record);
    QCoro::Task<void> _renameSubscription(SubscriptionRecord record);
    QCoro::Task<void> _deleteSubscription(SubscriptionRecord record);
    QCoro::Task<void> _rename(ProfileRecord profile);
    QCoro::Task<void> _rollback(ProfileRecord profile);
    QCoro::Task<void> _delete(ProfileRecord profile);

    // ---- Check and latency actions ------------------------------------------------------
    void _configureProbes();
    QCoro::Task<void> _checkAfterConnecting();
    QCoro::Task<bool> _launchProbe();
    QCoro::Task<bool> _checkInternet();
    QCoro::Task<void> _manualConnectionCheck();
    void _receiveProbe(const ProbeReport& report);
    void _probeFailed();
    QCoro::Task<void> _openConnectionHealth();

    QCoro::Task<void> _pingAll(bool automatic = false,
                               std::optional<std::string> sourceId = std::nullopt);
    // Fails as the measurement failed.
    QCoro::Task<void> _measure(ProfileRecord profile);
    // Raises the latency generation: running measurements stop after their current one.
    void invalidateLatency();

    // ---- Logos --------------------------------------------------------------------------
    QCoro::Task<void> _loadHeaderLogo(SubscriptionRecord record);

    // ---- Settings side ------------------------------------------------------------------
    // The shared question: "Отмена" answers false, "Подтвердить" true, dismissing false.
    QCoro::Task<bool> _confirm(QString title, QString text);
    // "Снять защиту?", then the runtime's release inside the operation runner.
    QCoro::Task<void> _releaseProtection();
    // The runtime's repair plan, "Восстановить сеть?", then the repair of that plan.
    QCoro::Task<void> _repair();
    // The check-endpoint dialog on the stored pair (two empty entries when none is stored);
    // a saved text is validated and stored inside the operation runner.
    QCoro::Task<void> _configureProbeDialog();
    // The dialog's text: the stored "probeEndpoints" indented by two spaces.
    QString probeEndpointsText();
    // Stores `text` as "probeEndpoints" when it is a list of entries with a text "dnsName" and
    // an address "httpsUrl" that a probe service accepts, and reconfigures the checks. Throws
    // (FormatError, ArgumentError) and stores nothing otherwise.
    void _saveProbeEndpoints(const QString& text);
    // The log page's actions: export asks for a file (suggesting "pyxol-diagnostics.json") and
    // writes `content` there; clear asks first, then removes the diagnostic records and the
    // runtime log, answering whether it did.
    QCoro::Task<void> _exportLog(QString content);
    QCoro::Task<bool> _clearLog();
    // The advanced page's switches.
    void setDetailedInterface(bool detailed);
    void setAnnouncementsConsent(bool consent);

    // ---- Application updates ------------------------------------------------------------
    AppUpdateController& updates() { return *_updates; }
    // With `start` and an available update: the progress dialog (download, then install);
    // otherwise a check and the update page.
    QCoro::Task<void> _showUpdates(bool start = false);
    // Disconnects and hands the downloaded package to the installer, inside the operation
    // runner.
    QCoro::Task<void> _installUpdate();

    // ---- Provider service ----------------------------------------------------------------
    ProviderCoordinator& providers() { return *_providers; }
    // The provider state of a subscription, when one is known.
    std::optional<ProviderState> providerState(const std::string& subscriptionId) const;
    // The provider of the profile in use (the connected one while connected, else the
    // selected one); none when no state is known for it.
    std::optional<ProviderState> _displayProvider();
    // The subscription that owns the profile in use, by the same rule.
    std::optional<std::string> _displayProviderSubscription();
    // The service pass (refresh true) or the cached pass over every subscription.
    QCoro::Task<void> _refreshProviders(bool refresh);
    // The provider timers' pass (`refresh`: the service pass); the first one, at start, runs the
    // cached pass before it.
    QCoro::Task<void> _providerDataHook(bool refresh);
    // The provider centre of a subscription: refresh with the user's confirmations, a choice
    // of source when several match, then the page.
    QCoro::Task<void> _provider(SubscriptionRecord record);
    QCoro::Task<void> _uploadDiagnostics(SubscriptionRecord record);
    // Preset none: restore the previous routing.
    QCoro::Task<void> _applyProviderPreset(SubscriptionRecord record,
                                           std::optional<nlohmann::json> preset);
    // Records an announcement as read in the provider's history (200 newest kept).
    QCoro::Task<void> _markAnnouncementRead(std::string providerId, nlohmann::json announcement);
    // The provider's read history: announcement id -> {"text", "readAt"}.
    nlohmann::json announcementHistory(const std::string& providerId);
    // The "upload" state word of the last runtime status.
    QString _uploadState() const;
    // Opens a provider link after reducing it to a public link; a notice when that fails.
    void _openProviderLink(const QString& text);

Q_SIGNALS:
    // Any state the home screen shows changed (flags, status, message, checks).
    void changed();
    // The repositories' contents changed (servers, subscriptions, selection): redraw the lists.
    void sourcesChanged();
    // A row's latency result or measuring mark changed.
    void latencyChanged(const QString& revisionId);
    // A subscription's header logo was loaded or removed.
    void logoChanged(const QString& subscriptionId);
    // A deep link without a payload asks for the home page; the screens switch to it.
    void homePageRequested();
    // The exit flow finished stopping everything and told the tray to end the program.
    void exitFinished();

private:
    struct Message {
        QString source;
        QVariantList args;
    };
    struct PingRequest {
        std::optional<std::string> sourceId;
        bool automatic = false;
        bool operator==(const PingRequest&) const = default;
    };

    QDateTime _now() const;
    WindowsCloseBehavior _closeBehavior();
    HeaderGeodata& _geodata();
    bool _stale(const std::shared_ptr<bool>& alive, std::int64_t token) const;
    void _setMessage(QString source, QVariantList args = {});
    void _clearMessage();
    void _changed();
    bool _statusRunning() const;
    bool _statusBusy() const;
    void _forgetProbeResults();
    void _rebuildListedIndex();
    const SubscriptionRecord* _subscriptionOf(const ProfileRecord& profile);
    QCoro::Task<void> _afterFirstRefresh();
    QCoro::Task<void> _showAdministratorDialog();
    QCoro::Task<bool> _confirmDeletion(QString title, QString text);
    QCoro::Task<void> _connectBody(std::int64_t token);
    QCoro::Task<void> _updateSourceSteps(SubscriptionRecord record);
    QCoro::Task<void> _updateCheckHook();
    QCoro::Task<void> _takePendingLink();
    void _startTimers();
    // The first provider pass has run (the cached one, at start).
    bool _providerDataShown = false;
    void _spawn(QCoro::Task<void>&& task);
    // Stores a preference on the vault's background publish, then shows the committed state;
    // `failureText` (when not empty) is the message of a failed write.
    QCoro::Task<void> _storeSetting(std::string key, nlohmann::json value, QString failureText);

    AppResources& _resources;
    HomePresenter& _presenter;
    HomeControllerOptions _options;
    HomeTray* _tray = nullptr;
    SubscriptionFetcher& _fetcher;
    LatencyService& _latency;
    std::unique_ptr<SubscriptionLogoService> _logos;
    std::unique_ptr<SubscriptionImportService> _imports;
    std::unique_ptr<AppUpdateController> _ownUpdates;
    AppUpdateController* _updates = nullptr;
    ProviderCoordinator* _providers = nullptr;
    std::map<std::string, ProviderState> _providerStates;

    bool _started = false;
    bool _shown = false;
    // Connection state.
    std::optional<NativeStatus> _status;
    std::optional<NativeCapabilities> _capabilities;
    bool _operationBusy = false;
    std::int64_t _operationToken = 0;
    std::int64_t _statusToken = 0;
    bool _refreshing = false;
    bool _connecting = false;
    bool _disconnecting = false;
    bool _selecting = false;
    QString _pendingSelectionId;
    std::int64_t _selectionToken = 0;
    std::optional<Message> _message;
    std::optional<QString> _statusIdentity;
    std::optional<FetchCancellation> _geodataCancellation;
    std::int64_t _geodataSerial = 0;
    std::int64_t _connectingToken = 0;
    // Downloads of subscription refreshes in flight, so that an exit can stop them.
    std::map<std::string, FetchCancellation> _sourceDownloads;
    bool _restartingElevated = false;
    bool _tunAlertOpen = false;
    std::map<std::string, std::pair<QString, nlohmann::json>> _sourceRoutingDigests;
    bool _initialised = false;
    bool _closing = false;
    bool _exiting = false;
    bool _busy = false;
    // The repository's shared list with its index of listed profiles, as last read.
    std::shared_ptr<const SubscriptionList> _subscriptionList;

    // Sources.
    std::set<std::string> _refreshingSources;
    std::map<std::string, Message> _refreshErrors;
    std::map<std::string, QDateTime> _retryAfter;
    bool _importOpen = false;
    std::optional<PyxolDeepLink> _pendingDeepLink;
    QString _lastLinkText;
    std::optional<QDateTime> _lastLinkAt;
    std::optional<std::string> _serverGroupFilter;
    std::map<std::string, QString> _logoValues;
    std::map<std::string, SubscriptionLogo> _logoResults;

    // Checks.
    std::unique_ptr<ProbeService> _probes;
    std::unique_ptr<StartupCheckBudget> _budget;
    std::optional<ProbeReport> _probeReport;
    std::optional<ProbeReport> _lastVerifiedReport;
    std::optional<nlohmann::json> _reachability;
    bool _reachabilityRunning = false;
    bool _afterConnectRunning = false;

    // Latency.
    std::map<std::string, TcpMeasurement> _latencyResults;
    std::set<std::string> _measuring;
    // The revision ids a running _pingAll listed whose result has not come back yet: listed on a
    // worker, taken over when the listing ends.
    std::unordered_set<std::string> _runMeasuring;
    bool _pingRunning = false;
    std::vector<PingRequest> _pingQueue;
    std::int64_t _pingGeneration = 0;

    // Coroutines check this after every suspension: the controller may be gone.
    std::shared_ptr<bool> _alive = std::make_shared<bool>(true);
    QTimer _pollTimer;
    QTimer _dueTimer;
    QTimer _updateTimer;
    QTimer _providerRereadTimer;
    QTimer _providerRefreshTimer;
};

}  // namespace pyxol

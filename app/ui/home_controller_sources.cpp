// The source side of the home controller: scheduled and manual subscription refreshes, the
// import flow, deep links and the user's edits of subscriptions and servers.

#include <QUrl>

#include <algorithm>

#include "app/base/errors.h"
#include "app/base/subscription_metadata.h"
#include "app/data/encrypted_secret_store.h"
#include "app/data/subscription_repository.h"
#include "app/importing/subscription_fetcher.h"
#include "app/l10n/translation.h"
#include "app/platform/native_gateway.h"
#include "app/services/subscription_import_service.h"
#include "app/ui/app_resources.h"
#include "app/ui/home_controller.h"

namespace pyxol {

namespace {

using Json = nlohmann::json;

// Kept untranslated in _refreshErrors and translated by refreshError when it is read.
const QString refreshFailedText =
    QStringLiteral("Не удалось обновить. Сохранённые серверы доступны.");
const QString linkUnrecognisedText =
    QStringLiteral("Ссылка Pyxol не распознана. Проверьте формат ссылки.");
// The profile is already gone when this is shown; only the removal of old encrypted files is still
// outstanding.
const QString profileCleanupText = QStringLiteral(
    "Профиль удалён из хранилища. Очистка предыдущих зашифрованных файлов ещё не завершена; "
    "повторится при запуске.");
const QString subscriptionCleanupText = QStringLiteral(
    "Подписка удалена. Очистка предыдущих зашифрованных файлов ещё не завершена; повторится при "
    "запуске.");

// How long a provider may ask us to stay away at most.
constexpr std::int64_t maxRetryAfterSeconds = 24 * 3600;

// Returns a copy, because the pointer from find leads into the list, which is released when this
// function returns.
std::optional<SubscriptionRecord> recordById(SubscriptionRepository& repository,
                                             const std::string& id) {
    const auto list = repository.list();
    if (const SubscriptionRecord* record = list->find(id))
        return *record;
    return std::nullopt;
}

}  // namespace

void HomeController::setServerGroupFilter(std::optional<std::string> filter) {
    // Setting the same filter again is a no-op, so listeners are not told about a change that did
    // not happen. An empty optional means no filter.
    if (_serverGroupFilter == filter)
        return;
    _serverGroupFilter = std::move(filter);
    _changed();
}

// Counts the record's ids that still exist in the current snapshot and are not groups, so the
// result can be lower than the number of ids. With ids a, b and c, where b is a group and c is no
// longer in the snapshot, the count is 1.
int HomeController::serverCount(const SubscriptionRecord& record) {
    const ProfileSnapshot snapshot = _resources.profiles().snapshot();
    const std::set<std::string> ids(record.profileIds.begin(), record.profileIds.end());
    int count = 0;
    for (const auto& profile : snapshot.profiles()) {
        if (!profile.isGroup && ids.contains(profile.id))
            ++count;
    }
    return count;
}

// The message is translated on each call rather than when the refresh failed. No entry means that
// no failure is recorded since the last attempt began.
std::optional<QString> HomeController::refreshError(const std::string& subscriptionId) const {
    const auto it = _refreshErrors.find(subscriptionId);
    if (it == _refreshErrors.end())
        return std::nullopt;
    return pyxol::tr(this, it->second.source, it->second.args);
}

// Returns the recorded time even when it has passed; comparing it with the clock is left to the
// caller, as _refreshDueSources does.
std::optional<QDateTime> HomeController::retryAfter(const std::string& subscriptionId) const {
    const auto it = _retryAfter.find(subscriptionId);
    if (it == _retryAfter.end())
        return std::nullopt;
    return it->second;
}

std::optional<SubscriptionLogo> HomeController::headerLogo(const std::string& id) const {
    const auto it = _logoResults.find(id);
    if (it == _logoResults.end())
        return std::nullopt;
    return it->second;
}

// ---- Refreshes -------------------------------------------------------------------------------

QCoro::Task<void> HomeController::_refreshDueSources() {
    // Walks the subscriptions one after another, downloading those that are due. Each download
    // awaits, so everything learned before it may be outdated afterwards: the stop conditions are
    // tested again before each source and the record is looked up anew.
    auto alive = _alive;
    // *alive has to come first, since the other conditions read members. A user operation or an
    // open import dialog ends the pass instead of competing with it; the sources not reached stay
    // due for a later pass.
    const auto stop = [this, alive] { return !*alive || !_shown || _operationBusy || _importOpen; };
    if (stop())
        co_return;
    // Only ids are collected up front. A subscription deleted while an earlier one downloads then
    // simply yields no record and is skipped.
    std::vector<std::string> ids;
    for (const auto& record : _resources.subscriptions().list()->records())
        ids.push_back(record.id);
    for (const std::string& id : ids) {
        if (stop())
            co_return;
        // The record as it is now: an edit made while an earlier one downloaded is no conflict.
        std::optional<SubscriptionRecord> record;
        try {
            record = recordById(_resources.subscriptions(), id);
        } catch (...) {
        }
        if (!record)
            continue;
        const SubscriptionMetadata metadata(record->metadata);
        // A missing autoUpdate counts as on; only an explicit false takes the subscription out of
        // the scheduled pass.
        if (record->metadata.value("autoUpdate", Json(true)) == Json(false))
            continue;
        const QDateTime now = _now();
        // A record without metadata is due at once, whatever its nextUpdateAt says.
        if (!record->metadata.empty() && now < record->nextUpdateAt())
            continue;
        // The pause after a failure is checked here and not in _updateSource, so it holds back
        // scheduled refreshes while _refreshSubscription can still go ahead.
        if (const auto retry = _retryAfter.find(id);
            retry != _retryAfter.end() && now < retry->second)
            continue;
        // One failing source must not end the pass. Nothing is lost by dropping the exception, as
        // _updateSource has already recorded the error and the pause.
        try {
            auto step = _updateSource(*record);
            co_await std::move(step);
        } catch (...) {
        }
    }
    if (stop())
        co_return;
    // Each successful refresh has already called syncAppearance(false); this call closes the whole
    // pass, and runs even if no source was due.
    _presenter.syncAppearance(true);
}

// The manual path: it ignores autoUpdate, the next update time and any pause, and runs as an
// operation, which also makes a scheduled pass stop before its next source.
QCoro::Task<void> HomeController::_refreshSubscription(SubscriptionRecord record) {
    auto alive = _alive;
    auto operation = _operation([this, record]() { return _updateSource(record); });
    co_await std::move(operation);
    if (!*alive || !_shown)
        co_return;
    _presenter.syncAppearance(true);
}

// Does the bookkeeping around _updateSourceSteps: marks the source as refreshing, records an error
// and a pause on failure, and clears the mark either way. The error is rethrown at the end so that
// the caller still learns of it.
QCoro::Task<void> HomeController::_updateSource(SubscriptionRecord record) {
    const std::string id = record.id;
    // A source that is already refreshing is left alone, and the second caller returns without an
    // error. Nothing awaits between this test and the insert below, so two calls cannot both pass
    // it.
    if (_refreshingSources.contains(id) || !_shown)
        co_return;
    auto alive = _alive;
    _refreshingSources.insert(id);
    _refreshErrors.erase(id);
    Q_EMIT sourcesChanged();
    std::exception_ptr error;
    try {
        auto step = _updateSourceSteps(record);
        co_await std::move(step);
    } catch (...) {
        // Held back instead of handled here, so that success and failure share the cleanup below.
        error = std::current_exception();
    }
    // With the controller gone there is no state left to update, so even a caught error is
    // dropped.
    if (!*alive)
        co_return;
    if (error) {
        _refreshErrors[id] = Message{refreshFailedText, {}};
        // The default pause is a lower bound and the day a cap on the provider's wish. With a
        // default of 600 seconds, a wish of 60 gives 600, one of 3000 gives 3000, and one of
        // 200000 gives 86400.
        std::int64_t wait = _options.timings.retryAfter.count();
        // A provider that asked for a longer pause gets it (within a day).
        try {
            // Rethrown only to find out its type: anything other than an HttpDownloadFailure keeps
            // the default pause.
            std::rethrow_exception(error);
        } catch (const HttpDownloadFailure& failure) {
            if (failure.retryAfter()) {
                wait = std::max<std::int64_t>(
                    wait,
                    std::min<std::int64_t>(failure.retryAfter()->count(), maxRetryAfterSeconds));
            }
        } catch (...) {
        }
        _retryAfter[id] = _now().addSecs(wait);
    }
    // The marks go before the signals, so listeners that ask now see the source as no longer
    // refreshing.
    _refreshingSources.erase(id);
    _sourceDownloads.erase(id);
    Q_EMIT sourcesChanged();
    _changed();
    // Comes last because nothing after it would run; the error, the pause and the cleared marks
    // must be in place first.
    if (error)
        std::rethrow_exception(error);
}

QCoro::Task<void> HomeController::_updateSourceSteps(SubscriptionRecord record) {
    auto alive = _alive;
    const std::string id = record.id;
    // Reserve origins only as far as the user allowed them for this subscription.
    const Json providerData = _providers->reserveData(id);
    FetchCancellation cancellation;
    // Registered under the id before the refresh starts, so the download can be found while it
    // runs. _updateSource removes the entry afterwards.
    _sourceDownloads[id] = cancellation;
    // The callback lets the import service ask whether the result is still wanted; it tests the
    // flag before touching _shown, because it may be called after the controller is gone.
    auto refreshTask = _imports->refresh(id, providerData, cancellation,
                                         [this, alive] { return *alive && _shown; });
    const SubscriptionRecord updated = co_await std::move(refreshTask);
    if (!*alive)
        co_return;
    // A success lifts the pause left by an earlier failure. The old error text needs no care here,
    // as _updateSource erased it before starting.
    _retryAfter.erase(id);
    _presenter.syncAppearance(false);
    Q_EMIT sourcesChanged();
    // The logo and the ping are started without being awaited, so a slow one does not keep the
    // source marked as refreshing.
    _spawn(_loadHeaderLogo(updated));
    _spawn(_pingAll(false, id));
}

// ---- Import and deep links -------------------------------------------------------------------

QCoro::Task<void> HomeController::_import(std::optional<QString> text, InputKind kind) {
    // Opens the import dialog, one at a time. No await lies between this test and setting
    // _importOpen, so a second call cannot slip in. While the flag is set, scheduled refreshes
    // stop and deep links stay pending.
    if (_importOpen || _operationBusy || !_shown)
        co_return;
    auto alive = _alive;
    _importOpen = true;
    _changed();
    bool imported = false;
    try {
        ImportDialogRequest request;
        request.text = std::move(text);
        request.kind = kind;
        auto dialog = _presenter.importDialog(std::move(request));
        // If the dialog throws, imported stays false and the code below still clears _importOpen;
        // otherwise later imports and deep links would stay blocked.
        imported = co_await std::move(dialog);
    } catch (...) {
    }
    if (!*alive)
        co_return;
    _importOpen = false;
    _changed();
    if (imported && _shown) {
        Q_EMIT sourcesChanged();
        _spawn(_providerDataHook(true));
        _spawn(_pingAll(true));
        // The dialog reports only that something was imported, not what, so the logos of all
        // subscriptions are loaded.
        for (const auto& record : _resources.subscriptions().records())
            _spawn(_loadHeaderLogo(record));
        _presenter.syncAppearance(true);
    }
}

QCoro::Task<void> HomeController::_handleLink(QString uri) {
    if (!_shown)
        co_return;
    // Finds the scheme before the first colon: -1 means there is none and 0 that it is empty. The
    // comparison ignores case, so PYXOL: passes. Text with another scheme is dropped silently,
    // while a pyxol link that cannot be parsed gets a message.
    const int colon = uri.indexOf(QLatin1Char(':'));
    if (colon <= 0 || uri.left(colon).toLower() != QStringLiteral("pyxol"))
        co_return;
    const DeepLinkParseResult parsed = PyxolDeepLink::tryParse(uri.toStdString());
    if (!parsed.link) {
        _setMessage(linkUnrecognisedText);
        co_return;
    }
    const QDateTime now = _now();
    // The same link may arrive from several sources at once.
    if (uri == _lastLinkText && _lastLinkAt &&
        _lastLinkAt->msecsTo(now) < _options.timings.duplicateLink.count()) {
        co_return;
    }
    _lastLinkText = uri;
    _lastLinkAt = now;
    // There is a single slot: a newer link replaces one that is still waiting.
    _pendingDeepLink = *parsed.link;
    _presenter.endTour();
    _drainDeepLink();
}

// Acts on the pending link once nothing stands in the way. If any condition fails, the link stays
// in its slot, so this has to be called again when the condition clears.
void HomeController::_drainDeepLink() {
    if (!_shown || !_initialised || _tunAlertOpen || _presenter.themeOfferOpen() ||
        _operationBusy || _importOpen || !_pendingDeepLink) {
        return;
    }
    const PyxolDeepLink link = *_pendingDeepLink;
    // Emptied before acting, so a nested call finds nothing and cannot open the same link twice.
    _pendingDeepLink.reset();
    if (_tray)
        _spawn(_tray->show());
    // A link with a payload goes to the import dialog for the user to decide; one without only
    // brings up the home page.
    if (link.payload()) {
        _spawn(_import(QString::fromStdString(*link.payload()), InputKind::deepLink));
    } else {
        _presenter.showHomePage();
        Q_EMIT homePageRequested();
    }
}

// ---- Subscription edits ----------------------------------------------------------------------

bool SubscriptionOptionsResult::urlValid(const QString& url) {
    // validateUri reports a bad address by throwing; this turns that into a bool. The address is
    // trimmed just as it is when the options are saved.
    try {
        SubscriptionFetcher::validateUri(url.trimmed());
        return true;
    } catch (...) {
        return false;
    }
}

bool SubscriptionOptionsResult::canSave() const {
    // The interval matters only when the user sets their own: with useProviderInterval on, even 0
    // passes, otherwise it must lie within 1 to 87600 hours, both included.
    return urlValid(url) && (useProviderInterval || (intervalHours >= 1 && intervalHours <= 87600));
}

QCoro::Task<void> HomeController::_subscriptionOptions(SubscriptionRecord record) {
    if (!_shown)
        co_return;
    auto alive = _alive;
    SubscriptionOptionsForm form;
    // Refers into the record parameter, which lives in the coroutine's frame and so stays valid
    // across the awaits.
    const Json& m = record.metadata;
    const SubscriptionMetadata metadata(m);
    // Without the stored address the form could not be filled nor a change be detected later, so
    // the dialog is not opened at all.
    try {
        form.url = QString::fromStdString(_resources.subscriptions().readSource(record.id));
    } catch (...) {
        _setMessage(QStringLiteral("Не удалось завершить операцию ({0}). Проверьте текущее "
                                   "состояние и повторите."),
                    {QStringLiteral("operation_failed")});
        co_return;
    }
    form.subscriptionId = QString::fromStdString(record.id);
    form.title = QString::fromStdString(record.displayTitle());
    form.autoUpdate = m.value("autoUpdate", Json(true)) != Json(false);
    form.pingOnLaunch = m.value("pingOnLaunch", Json(true)) != Json(false);
    // Only an integer counts as the user's own interval. With 6 stored here and 12 from the
    // provider, the form starts at 6 and still shows 12 as the provider's; with no own value it
    // starts at 12, and at 24 if the provider gave none.
    const auto local = m.find("localUpdateIntervalHours");
    const bool hasLocal = local != m.end() && local->is_number_integer();
    form.useProviderInterval = !hasLocal;
    form.providerIntervalHours = metadata.updateIntervalHours().value_or(24);
    form.intervalHours = hasLocal ? local->get<int>() : form.providerIntervalHours;
    const auto routing = metadata.routing();
    form.hasRouting = routing.has_value();
    form.routingEnabled = metadata.routingEnabled();
    if (routing && routing->contains("profile") && (*routing)["profile"].is_object()) {
        const Json& profile = (*routing)["profile"];
        if (profile.contains("Name") && profile["Name"].is_string())
            form.routingName = QString::fromStdString(profile["Name"].get<std::string>());
    }
    // Covers a missing routing profile as well as a Name that is absent, not a string or empty.
    if (form.routingName.isEmpty())
        form.routingName = QStringLiteral("Happ");
    const auto consent = _resources.profiles().getSetting("announcementsConsent");
    // Unlike autoUpdate, a missing answer counts as no: consent needs an explicit true.
    form.announcements = consent && *consent == Json(true);
    const QString storedUrl = form.url;

    std::optional<SubscriptionOptionsResult> result;
    try {
        auto dialog = _presenter.subscriptionOptions(form);
        result = co_await std::move(dialog);
    } catch (...) {
    }
    // The limits are tested again here, so the save does not depend on the dialog having enforced
    // them.
    if (!*alive || !result || !_shown || !result->canSave())
        co_return;
    const SubscriptionOptionsResult chosen = *result;
    auto operation = _operation([this, record, chosen, storedUrl]() -> QCoro::Task<void> {
        const QString url = chosen.url.trimmed();
        const bool urlChanged = url != storedUrl;
        if (urlChanged) {
            // Against the record the dialog was opened with: an edit meanwhile is stale.
            _imports->changeSourceUrl(record, url.toStdString());
            // Logo and pause belong to the old address. The signal is sent only if a logo result
            // was really removed.
            _logoValues.erase(record.id);
            if (_logoResults.erase(record.id))
                Q_EMIT logoChanged(QString::fromStdString(record.id));
            _retryAfter.erase(record.id);
        }
        // An empty optional stands for following the provider's interval.
        std::optional<int> interval;
        if (!chosen.useProviderInterval)
            interval = chosen.intervalHours;
        // The switch was filled from the old address's metadata, so after a change of address its
        // value is not passed on.
        std::optional<bool> routing;
        if (!urlChanged)
            routing = chosen.routingEnabled;
        _resources.subscriptions().setOptions(record.id, chosen.autoUpdate, interval,
                                              chosen.pingOnLaunch, routing);
        // The consent is one setting for the whole app, not for this subscription: it is the same
        // key that setAnnouncementsConsent writes.
        auto consent =
            _resources.profiles().setSettingAsync("announcementsConsent", chosen.announcements);
        co_await std::move(consent);
        Q_EMIT sourcesChanged();
        _spawn(_providerDataHook(true));
        co_return;
    });
    co_await std::move(operation);
}

QCoro::Task<void> HomeController::_renameSubscription(SubscriptionRecord record) {
    if (!_shown)
        co_return;
    auto alive = _alive;
    TextInputRequest request;
    request.title = QStringLiteral("Название подписки");
    request.initialText = QString::fromStdString(record.displayTitle());
    std::optional<QString> title;
    try {
        auto dialog = _presenter.textInput(std::move(request));
        title = co_await std::move(dialog);
    } catch (...) {
    }
    if (!*alive || !title || !_shown)
        co_return;
    // The limit counts UTF-16 units and is applied before the conversion, so 200 Cyrillic letters
    // remain whole and become 400 bytes of UTF-8.
    const std::string text = title->left(200).toStdString();
    auto operation = _operation([this, record, text]() -> QCoro::Task<void> {
        // The revision comes from the record the dialog was opened with, not from a fresh lookup.
        _resources.subscriptions().renameSource(record.sourceRevision, record.id, text);
        Q_EMIT sourcesChanged();
        co_return;
    });
    co_await std::move(operation);
}

// A deletion's confirmation; a dialog that fails counts as "no".
QCoro::Task<bool> HomeController::_confirmDeletion(QString title, QString text) {
    ConfirmRequest request;
    request.title = std::move(title);
    request.text = std::move(text);
    request.confirmLabel = QStringLiteral("Удалить");
    // Sets this question apart from the one _confirm asks, along with its own button label.
    request.destructive = true;
    bool confirmed = false;
    try {
        auto dialog = _presenter.confirm(std::move(request));
        confirmed = co_await std::move(dialog);
    } catch (...) {
    }
    co_return confirmed;
}

// After a yes, stops the connection if it runs on one of this subscription's servers, removes the
// source, and then drops what the controller remembers under its id.
QCoro::Task<void> HomeController::_deleteSubscription(SubscriptionRecord record) {
    if (!_shown)
        co_return;
    auto alive = _alive;
    auto asking = _confirmDeletion(
        QStringLiteral("Удалить подписку?"),
        QStringLiteral(
            "Будут удалены URL, серверы и сохранённые версии. Активное соединение этой подписки "
            "сначала будет остановлено."));
    const bool confirmed = co_await std::move(asking);
    if (!*alive || !confirmed || !_shown)
        co_return;
    auto operation = _operation([this, alive, record]() -> QCoro::Task<void> {
        auto statusTask = _resources.native().status();
        const NativeStatus status = co_await std::move(statusTask);
        if (!*alive)
            co_return;
        const QString running = status.revisionId();
        bool ours = false;
        for (const auto& profile : _resources.profiles().snapshot().profiles()) {
            // A running revision id has the form profile id, colon, revision number. The colon is
            // part of the prefix so that profile a1 does not match a12:3.
            if (profile.source == record.id &&
                running.startsWith(QString::fromStdString(profile.id) + QLatin1Char(':'))) {
                ours = true;
                break;
            }
        }
        // The connection has to end first, as the configuration it runs on is about to be deleted.
        if (ours) {
            co_await _disconnectAndWait();
            if (!*alive)
                co_return;
        }
        // Read only after the awaits above, since the snapshot may have changed while the
        // connection was closing.
        const std::int64_t version = _resources.profiles().snapshot().version;
        _resources.subscriptions().removeSource(version, record.sourceRevision, record.id);
        // The subscription is already removed at this point; the message only tells of files still
        // to be cleaned up.
        if (_resources.store().cleanupIncomplete())
            _setMessage(subscriptionCleanupText);
        _logoValues.erase(record.id);
        if (_logoResults.erase(record.id))
            Q_EMIT logoChanged(QString::fromStdString(record.id));
        _refreshErrors.erase(record.id);
        _retryAfter.erase(record.id);
        // Otherwise the filter would keep pointing at a group that no longer exists.
        if (_serverGroupFilter == record.id)
            _serverGroupFilter.reset();
        Q_EMIT sourcesChanged();
    });
    co_await std::move(operation);
    if (!*alive || !_shown)
        co_return;
    _presenter.syncAppearance(false);
}

// ---- Server edits ----------------------------------------------------------------------------

QCoro::Task<void> HomeController::_rename(ProfileRecord profile) {
    if (!_shown)
        co_return;
    auto alive = _alive;
    // A change made while the dialog is open makes the rename fail instead of overwriting it.
    const std::int64_t version = _resources.profiles().snapshot().version;
    TextInputRequest request;
    request.title = QStringLiteral("Название сервера");
    request.initialText = QString::fromStdString(profile.title);
    std::optional<QString> title;
    try {
        auto dialog = _presenter.textInput(std::move(request));
        title = co_await std::move(dialog);
    } catch (...) {
    }
    if (!*alive || !title || !_shown)
        co_return;
    const std::string text = title->left(200).toStdString();
    // Carries the version read before the dialog opened; reading it afresh here would defeat the
    // check for changes made meanwhile.
    auto operation = _operation([this, alive, version, profile, text]() -> QCoro::Task<void> {
        auto renaming = _resources.profiles().renameAsync(version, profile.id, text);
        co_await std::move(renaming);
        if (!*alive)
            co_return;
        Q_EMIT sourcesChanged();
    });
    co_await std::move(operation);
}

QCoro::Task<void> HomeController::_rollback(ProfileRecord profile) {
    // The first revision has no predecessor to return to.
    if (!_shown || profile.revision <= 1)
        co_return;
    auto alive = _alive;
    ConfirmRequest request;
    request.title = QStringLiteral("Вернуть прошлую версию?");
    request.text = QStringLiteral(
        "Прошлая конфигурация будет сохранена как новая версия. Подключение изменится только по "
        "вашей команде.");
    request.confirmLabel = QStringLiteral("Вернуть");
    bool confirmed = false;
    try {
        auto dialog = _presenter.confirm(std::move(request));
        confirmed = co_await std::move(dialog);
    } catch (...) {
    }
    if (!*alive || !confirmed || !_shown)
        co_return;
    auto operation = _operation([this, alive, profile]() -> QCoro::Task<void> {
        // Read after the confirmation, unlike in _rename: here the target is fixed by the
        // profile's revision, not by text the user typed.
        const std::int64_t version = _resources.profiles().snapshot().version;
        // The target is named by profile id and the revision before the one the caller saw: for
        // profile p at revision 4 it is p:3.
        auto rolling = _resources.profiles().rollbackAsync(
            version, profile.id, profile.id + ":" + std::to_string(profile.revision - 1));
        co_await std::move(rolling);
        if (!*alive)
            co_return;
        Q_EMIT sourcesChanged();
    });
    co_await std::move(operation);
}

QCoro::Task<void> HomeController::_delete(ProfileRecord profile) {
    if (!_shown)
        co_return;
    auto alive = _alive;
    auto asking = _confirmDeletion(
        QStringLiteral("Удалить сервер?"),
        QStringLiteral(
            "Все сохранённые версии и учётные данные этого сервера будут удалены. Активное "
            "соединение сначала будет остановлено."));
    const bool confirmed = co_await std::move(asking);
    if (!*alive || !confirmed || !_shown)
        co_return;
    auto operation = _operation([this, alive, profile]() -> QCoro::Task<void> {
        auto statusTask = _resources.native().status();
        const NativeStatus status = co_await std::move(statusTask);
        if (!*alive)
            co_return;
        // The same prefix test as in _deleteSubscription, but against this one profile, so no
        // search through the snapshot is needed.
        if (status.revisionId().startsWith(QString::fromStdString(profile.id) + QLatin1Char(':'))) {
            co_await _disconnectAndWait();
            if (!*alive)
                co_return;
        }
        // Taken after a possible disconnect, so that changes made during the wait do not leave it
        // outdated.
        const std::int64_t version = _resources.profiles().snapshot().version;
        auto deleting = _resources.profiles().deleteProfileAsync(version, profile.id);
        co_await std::move(deleting);
        // The deletion itself is complete by now; only the message and the signal need a living
        // controller.
        if (!*alive)
            co_return;
        if (_resources.store().cleanupIncomplete())
            _setMessage(profileCleanupText);
        Q_EMIT sourcesChanged();
    });
    co_await std::move(operation);
}

}  // namespace pyxol

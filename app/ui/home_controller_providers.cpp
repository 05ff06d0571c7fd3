// The home controller's provider-service flows: the cached and service passes over the
// subscriptions, the provider centre with its confirmations, presets, read announcements and the
// minimal diagnostics upload.

#include <QUrl>

#include "app/base/app_identity.h"
#include "app/base/errors.h"
#include "app/base/subscription_metadata.h"
#include "app/services/diagnostics_upload_preview.h"
#include "app/ui/app_resources.h"
#include "app/ui/home_controller.h"

namespace pyxol {

namespace {

using Json = nlohmann::json;
// The limit holds for each provider separately, since _markAnnouncementRead trims only the history
// of the provider it writes to.
constexpr std::size_t kReadHistoryLimit = 200;

const QString openLinkFailedText = QStringLiteral("Не удалось открыть ссылку");

}  // namespace

// Asked as an ordinary confirmation that names the new host(s); every text takes the
// subscription's title, the provider and the hosts as {0}, {1} and {2}.
QCoro::Task<bool> HomePresenter::confirmProviderHost(ProviderHostConfirmation request) {
    struct Question {
        const char* title;
        const char* text;
    };
    static const Question bind{
        "Связать подписку с провайдером?",
        "Подписка «{0}» будет связана с провайдером {1}.\nАдрес провайдера: {2}"};
    static const Question migrate{
        "Перенести подписку на новый адрес?",
        "Провайдер {1} переносит подписку «{0}» на адрес:\n{2}\nСсылка подписки будет "
        "отправляться туда."};
    static const Question reserves{
        "Разрешить резервные адреса?",
        "Если основной адрес недоступен, ссылка подписки «{0}» будет отправляться на адреса "
        "провайдера {1}:\n{2}"};
    // Any kind other than bind and migrate is asked as the question about reserve addresses.
    const Question& q = request.kind == ProviderHostConfirmation::Kind::bind      ? bind
                        : request.kind == ProviderHostConfirmation::Kind::migrate ? migrate
                                                                                  : reserves;
    ConfirmRequest ask;
    ask.title = QString::fromUtf8(q.title);
    ask.text = QString::fromUtf8(q.text);
    // The position in this list decides the placeholder, so its order has to match the texts
    // above. Several hosts are shown one per line inside {2}.
    ask.textArgs = {request.subscriptionTitle, request.providerId,
                    request.hosts.join(QStringLiteral("\n"))};
    ask.confirmLabel = QStringLiteral("Подтвердить");
    auto answer = confirm(ask);
    co_return co_await std::move(answer);
}

// Returns a copy, so the caller's value is unaffected when a later pass replaces or erases the
// stored state. No stored state gives nullopt.
std::optional<ProviderState> HomeController::providerState(const std::string& id) const {
    auto it = _providerStates.find(id);
    if (it == _providerStates.end())
        return std::nullopt;
    return it->second;
}

// Finds the subscription whose provider should be on display: that of the running profile, or of
// the selected one while nothing runs. A failed snapshot, an unknown profile or a profile without
// a subscription gives nullopt.
std::optional<std::string> HomeController::_displayProviderSubscription() {
    ProfileSnapshot snapshot;
    try {
        snapshot = _resources.profiles().snapshot();
    } catch (...) {
        return std::nullopt;
    }
    const ProfileRecord* profile = nullptr;
    if (_status && _status->running()) {
        // The connected profile: the one whose id the running revision starts with.
        const QString revision = _status->revisionId();
        // `profile` points into the local snapshot, which must therefore stay in scope until the
        // lookup below. If no profile matches the running revision, the result is empty; the
        // selection is not used as a substitute, since it may name another server.
        for (const auto& p : snapshot.profiles()) {
            if (revision.startsWith(QString::fromStdString(p.id) + QLatin1Char(':'))) {
                profile = &p;
                break;
            }
        }
    } else if (snapshot.selected) {
        profile = snapshot.find(*snapshot.selected);
    }
    if (!profile)
        return std::nullopt;
    const SubscriptionRecord* record = _subscriptionOf(*profile);
    if (!record)
        return std::nullopt;
    return record->id;
}

std::optional<ProviderState> HomeController::_displayProvider() {
    const auto id = _displayProviderSubscription();
    return id ? providerState(*id) : std::nullopt;
}

// Updates the provider state of every subscription in turn, from the cache with refresh false or
// from the provider service with refresh true. No confirmation callback is passed, in contrast to
// _provider.
QCoro::Task<void> HomeController::_refreshProviders(bool refresh) {
    if (!_shown)
        co_return;
    // Only the service pass needs the provider service; the cached pass runs without it and still
    // loads the logos.
    if (refresh && !_providers->available())
        co_return;
    auto alive = _alive;
    bool announcements = false;
    try {
        auto consent = _resources.profiles().getSetting("announcementsConsent");
        // Consent must be stored as a boolean true. A missing value, another type or a failed read
        // leaves announcements off.
        announcements = consent && consent->is_boolean() && consent->get<bool>();
    } catch (...) {
    }
    // The loop suspends between subscriptions, so it walks a local copy of the list, which changes
    // in the repository cannot invalidate.
    std::vector<SubscriptionRecord> records;
    try {
        records = _resources.subscriptions().records();
    } catch (...) {
        co_return;
    }
    for (const auto& record : records) {
        ProviderState state;
        if (refresh) {
            // The timers never ask: binding, moves and reserve origins wait for the user. A
            // refresh never fails; it falls back to the cache.
            auto ask = _providers->refresh(record.id, announcements);
            state = co_await std::move(ask);
        } else {
            state = _providers->cachedState(record.id, announcements);
        }
        if (!*alive || !_shown)
            co_return;
        // An empty state is removed and not stored, so providerState reports such a subscription
        // as having none.
        if (state.empty())
            _providerStates.erase(record.id);
        else
            _providerStates[record.id] = std::move(state);
        // Sent after each subscription, so finished ones appear while slower ones are still
        // waiting for their answer.
        Q_EMIT sourcesChanged();
        // The header logo comes with the subscription's own response, not from the provider
        // service: both passes load it (a value already loaded costs nothing), so that it shows
        // after a restart without a provider service too.
        _spawn(_loadHeaderLogo(record));
    }
}

// Opens the provider centre for one subscription at the user's request. It refreshes with
// confirmations enabled, lets the user pick when several sources match, refreshes again with that
// choice and then shows the centre.
QCoro::Task<void> HomeController::_provider(SubscriptionRecord record) {
    auto alive = _alive;
    // A lambda coroutine reads its captures from the lambda object, not from its own frame. `body`
    // must therefore outlive the operation, which holds because this function awaits it to the
    // end.
    auto body = [this, alive, record]() -> QCoro::Task<void> {
        bool announcements = false;
        auto consent = _resources.profiles().getSetting("announcementsConsent");
        announcements = consent && consent->is_boolean() && consent->get<bool>();
        // Handed to the refresh, which may call it after a wait of its own, so the flag is tested
        // before _presenter is touched. A destroyed controller answers as if the user had refused.
        ProviderConfirm confirm = [this,
                                   alive](ProviderHostConfirmation request) -> QCoro::Task<bool> {
            if (!*alive)
                co_return false;
            auto ask = _presenter.confirmProviderHost(std::move(request));
            co_return co_await std::move(ask);
        };
        auto first = _providers->refresh(record.id, announcements, confirm);
        ProviderState state = co_await std::move(first);
        if (!*alive || !_shown)
            co_return;
        _providerStates[record.id] = state;
        // One matching source that the user did not accept: nothing to show yet.
        if (state.bindingChoices.size() == 1)
            co_return;
        if (state.bindingChoices.size() > 1) {
            std::vector<QString> lines;
            // The lines follow the order of bindingChoices, so the index the dialog returns can be
            // used directly on that vector.
            for (const auto& choice : state.bindingChoices) {
                lines.push_back(QString::fromStdString(choice.providerId()) +
                                QStringLiteral(" · ") + QString::fromStdString(choice.sourceId()) +
                                QLatin1Char('\n') + QString::fromStdString(choice.origin()));
            }
            auto dialog = _presenter.chooseProviderSource(lines);
            const std::optional<int> chosen = co_await std::move(dialog);
            // Besides a closed dialog, an index outside the list ends the flow before anything is
            // bound. With three choices only 0, 1 and 2 pass.
            if (!*alive || !_shown || !chosen || *chosen < 0 ||
                *chosen >= int(state.bindingChoices.size())) {
                co_return;
            }
            // Choosing a line that shows the source's host is the user's confirmation.
            _providers->chooseBinding(record.id, state.bindingChoices[std::size_t(*chosen)]);
            // The state read earlier predates the choice, so it is fetched again before it is
            // stored and shown.
            auto again = _providers->refresh(record.id, announcements, confirm);
            state = co_await std::move(again);
            if (!*alive || !_shown)
                co_return;
            _providerStates[record.id] = state;
        }
        Q_EMIT sourcesChanged();
        _presenter.showProviderCenter(record.id);
    };
    auto operation = _operation(body);
    co_await std::move(operation);
}

// Reduces the tunnel status to four words for the diagnostics. The order matters: running is
// tested first, then busy, and the failure states only after both. Any other state, and no status
// at all, counts as idle.
QString HomeController::_uploadState() const {
    if (!_status)
        return QStringLiteral("idle");
    // A running tunnel counts as connected whether it is verified, being verified or recovering,
    // and a failed one as an error, whichever runtime reported it.
    if (_status->running())
        return QStringLiteral("connected");
    if (_status->busy())
        return QStringLiteral("connecting");
    if (_status->state() == QLatin1String("protected_failure") ||
        _status->state() == QLatin1String("error")) {
        return QStringLiteral("error");
    }
    return QStringLiteral("idle");
}

// Sends the minimal diagnostics after the user has seen and confirmed them. Without a client, a
// provider id or a trusted source id it ends before asking anything.
QCoro::Task<void> HomeController::_uploadDiagnostics(SubscriptionRecord record) {
    auto alive = _alive;
    auto body = [this, alive, record]() -> QCoro::Task<void> {
        ProviderApiClient* client = _providers->client();
        if (!client || !record.providerId || !record.trustedSourceId)
            co_return;
        const bool verified = _probeReport && _probeReport->verdict == ProbeVerdict::verified;
        // Built once, before the question, and used for both the shown text and the sent data, so
        // a status change while the dialog is open does not alter what is uploaded.
        const DiagnosticsUploadPreview preview(appVersion(), verified, verified, _uploadState());
        const QString origin = client->origin();
        ConfirmRequest ask;
        ask.title = QStringLiteral("Отправить диагностику?");
        ask.text = QStringLiteral("Получатель: {0}, {1}\n\n{2}");
        ask.textArgs = {QString::fromStdString(*record.providerId), origin, preview.content()};
        ask.confirmLabel = QStringLiteral("Отправить");
        auto question = _presenter.confirm(ask);
        const bool yes = co_await std::move(question);
        if (!*alive || !yes)
            co_return;
        auto send = client->uploadDiagnostics(origin, preview.json(),
                                              QString::fromStdString(*record.providerId),
                                              QString::fromStdString(*record.trustedSourceId));
        co_await std::move(send);
    };
    auto operation = _operation(body);
    co_await std::move(operation);
}

// Asks first, then stores the preset for the subscription. An empty preset stands for going back
// to the earlier rules and selects the other title and button label.
QCoro::Task<void> HomeController::_applyProviderPreset(SubscriptionRecord record,
                                                       std::optional<Json> preset) {
    auto alive = _alive;
    ConfirmRequest ask;
    if (preset) {
        ask.title = QStringLiteral("Применить режим {0}?");
        ask.titleArgs = {QString::fromStdString(preset->value("name", std::string()))};
    } else {
        ask.title = QStringLiteral("Вернуть прежние правила?");
    }
    ask.text = QStringLiteral(
        "Изменение вступит в силу при следующем подключении. Ваши собственные правила сохранят "
        "приоритет.");
    ask.confirmLabel = preset ? QStringLiteral("Применить") : QStringLiteral("Подтвердить");
    auto question = _presenter.confirm(ask);
    const bool yes = co_await std::move(question);
    // The question may stay open for long, so the controller and the screen are checked again
    // along with the answer.
    if (!*alive || !yes || !_shown)
        co_return;
    // Nothing is awaited inside; the co_return makes the lambda a coroutine, the form in which the
    // other flows here pass their body to _operation. `this` is used without another check because
    // the flag was tested just above.
    auto body = [this, record, preset]() -> QCoro::Task<void> {
        _resources.subscriptions().setProviderPreset(record.id, preset);
        Q_EMIT sourcesChanged();
        co_return;
    };
    auto operation = _operation(body);
    co_await std::move(operation);
}

// Gives the read history of one provider as a JSON object. A missing entry, a value of the wrong
// type or a failed read all come back as an empty object, so a caller can look up ids without
// checking the type.
Json HomeController::announcementHistory(const std::string& providerId) {
    try {
        auto all = _resources.profiles().getSetting("providerAnnouncementHistory");
        if (all && all->is_object() && all->contains(providerId) && (*all)[providerId].is_object())
            return (*all)[providerId];
    } catch (...) {
    }
    return Json::object();
}

QCoro::Task<void> HomeController::_markAnnouncementRead(std::string providerId, Json announcement) {
    const std::string id = announcement.value("announcementId", std::string());
    if (providerId.empty() || id.empty())
        co_return;
    auto alive = _alive;
    const std::string text = announcement.value("text", std::string());
    // UTC with milliseconds gives every time the same layout, so comparing the texts compares the
    // times. The sorting below relies on this.
    const std::string readAt = _now().toUTC().toString(Qt::ISODateWithMs).toStdString();
    // Applied to the history as stored when the write's turn comes, so that marks made in quick
    // succession all stay.
    auto update = [providerId, id, text, readAt](const std::optional<Json>& stored) {
        Json all = stored && stored->is_object() ? *stored : Json::object();
        // Oldest first by read time (settings come back with their keys sorted), so that the
        // oldest entries are the ones dropped beyond the limit.
        nlohmann::ordered_json history = nlohmann::ordered_json::object();
        if (all.contains(providerId) && all[providerId].is_object()) {
            std::vector<std::pair<std::string, Json>> list;
            for (auto it = all[providerId].begin(); it != all[providerId].end(); ++it)
                list.emplace_back(it.key(), it.value());
            // Entries without a read time compare as empty text, so they come first and are the
            // first to be dropped. Stable sorting keeps equal times in their previous order.
            std::stable_sort(list.begin(), list.end(), [](const auto& a, const auto& b) {
                return a.second.value("readAt", std::string()) <
                       b.second.value("readAt", std::string());
            });
            for (auto& [key, value] : list)
                history[key] = nlohmann::ordered_json::parse(value.dump());
        }
        // Erasing before adding moves an announcement that is read again to the end as the newest.
        // With 200 entries, a repeated id goes to 199 and back to 200, so nothing is lost; a new
        // id makes 201 and the oldest one goes.
        history.erase(id);
        history[id] = {{"text", text}, {"readAt", readAt}};
        while (history.size() > kReadHistoryLimit)
            history.erase(history.begin());
        // Converting back to the plain type loses the order, so it is rebuilt from the read times
        // on every update.
        all[providerId] = Json::parse(history.dump());
        return all;
    };
    // A failed write is swallowed and the change notification below still follows; the
    // announcement then simply stays unread in the stored history.
    try {
        auto writing = _resources.profiles().updateSettingAsync("providerAnnouncementHistory",
                                                                std::move(update));
        co_await std::move(writing);
    } catch (...) {
    }
    if (!*alive)
        co_return;
    _changed();
}

// A text that publicLink does not accept never reaches the presenter, because the condition stops
// at its first part. That case and a link that fails to open give the same message.
void HomeController::_openProviderLink(const QString& text) {
    const auto link = publicLink(text.toStdString());
    if (!link || !_presenter.openLink(QString::fromStdString(*link)))
        _setMessage(openLinkFailedText);
}

}  // namespace pyxol

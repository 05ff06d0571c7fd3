/*
 * Holds the data the home screen draws, and passes button presses on to the callbacks in actions.
 * The setters store the new value before they emit, so a directly connected slot already reads the
 * new data. setSources also builds the index of profile ids that listed() consults, while
 * currentProfile combines the state with the profile list. Latency and measuring marks can change
 * row by row or, through replaceLatency, together under one signal.
 */
#include "app/ui/home_screen_model.h"

namespace pyxol {

// The list pointer starts out on an empty vector because profiles() dereferences it without a
// check.
HomeScreenModel::HomeScreenModel(QObject* parent)
    : QObject(parent), _profiles(std::make_shared<const std::vector<ProfileRecord>>()) {}

void HomeScreenModel::setState(HomeScreenState state) {
    _state = std::move(state);
    Q_EMIT stateChanged();
}

void HomeScreenModel::setSources(std::shared_ptr<const std::vector<ProfileRecord>> profiles,
                                 std::vector<SubscriptionRecord> subscriptions) {
    // A null list becomes an empty one, so the pointer is never null. Replacing it may free the
    // old list, so pointers from currentProfile() must not be kept past this call unless
    // profileList() is held.
    _profiles =
        profiles ? std::move(profiles) : std::make_shared<const std::vector<ProfileRecord>>();
    _subscriptions = std::move(subscriptions);
    // Rebuilt from scratch, so that ids of removed subscriptions or profiles do not stay listed.
    _listedBySource.clear();
    for (const SubscriptionRecord& record : _subscriptions) {
        QSet<QString>& ids = _listedBySource[QString::fromStdString(record.id)];
        for (const std::string& id : record.profileIds)
            ids.insert(QString::fromStdString(id));
    }
    Q_EMIT sourcesChanged();
}

bool HomeScreenModel::listed(const ProfileRecord& profile) const {
    if (!profile.source)
        return true;
    // A profile whose subscription has no record here counts as not listed.
    const auto it = _listedBySource.constFind(QString::fromStdString(*profile.source));
    return it != _listedBySource.constEnd() && it->contains(QString::fromStdString(profile.id));
}

QString HomeScreenModel::connectedRevisionId() const {
    return _state.running() ? _state.status->revisionId() : QString();
}

// While connected, the match is by profile revision rather than profile id. If that revision is no
// longer in the list, the selected profile is used instead, and null is returned when that is
// missing too. The pointer refers into the shared list.
const ProfileRecord* HomeScreenModel::currentProfile() const {
    const QString connected = connectedRevisionId();
    if (!connected.isEmpty()) {
        const QString revision = _state.status->profileRevisionId();
        for (const ProfileRecord& profile : *_profiles) {
            if (QString::fromStdString(profile.revisionId()) == revision)
                return &profile;
        }
    }
    const std::string selected = _state.selectedId.toStdString();
    for (const ProfileRecord& profile : *_profiles) {
        if (profile.id == selected)
            return &profile;
    }
    return nullptr;
}

std::optional<LatencyView> HomeScreenModel::latencyOf(const QString& revisionId) const {
    const auto it = _latency.constFind(revisionId);
    if (it == _latency.constEnd())
        return std::nullopt;
    return *it;
}

void HomeScreenModel::setLatency(const QString& revisionId, std::optional<LatencyView> result) {
    if (result)
        _latency.insert(revisionId, *result);
    else
        _latency.remove(revisionId);
    Q_EMIT latencyChanged(revisionId);
}

void HomeScreenModel::clearLatency() {
    _latency.clear();
    Q_EMIT latencyRowsChanged();
}

// Rows that are not named in changes keep their views, whereas measuring replaces the whole set.
// Passing an equal view for one row, none for a row without a view and the same measuring set
// emits nothing.
void HomeScreenModel::replaceLatency(const QHash<QString, std::optional<LatencyView>>& changes,
                                     QSet<QString> measuring) {
    bool changed = false;
    for (auto it = changes.constBegin(); it != changes.constEnd(); ++it) {
        // This iterator is only read before the insert or remove below, which may invalidate it.
        const auto current = _latency.constFind(it.key());
        if (it.value()) {
            if (current != _latency.constEnd() && *current == *it.value())
                continue;
            _latency.insert(it.key(), *it.value());
        } else {
            if (current == _latency.constEnd())
                continue;
            _latency.remove(it.key());
        }
        changed = true;
    }
    if (measuring != _measuring) {
        _measuring = std::move(measuring);
        changed = true;
    }
    if (changed)
        Q_EMIT latencyRowsChanged();
}

// Setting the mark a row already has emits nothing, unlike setRefreshing, which signals on each
// call.
void HomeScreenModel::setMeasuring(const QString& revisionId, bool measuring) {
    if (measuring == _measuring.contains(revisionId))
        return;
    if (measuring)
        _measuring.insert(revisionId);
    else
        _measuring.remove(revisionId);
    Q_EMIT measuringChanged(revisionId);
}

void HomeScreenModel::setRefreshing(const QString& subscriptionId, bool refreshing) {
    if (refreshing)
        _refreshing.insert(subscriptionId);
    else
        _refreshing.remove(subscriptionId);
    Q_EMIT refreshChanged(subscriptionId);
}

// The error is independent of the refreshing mark: starting a refresh does not clear it, so the
// caller has to pass none.
void HomeScreenModel::setRefreshError(const QString& subscriptionId, std::optional<QString> text) {
    if (text)
        _refreshErrors.insert(subscriptionId, *text);
    else
        _refreshErrors.remove(subscriptionId);
    Q_EMIT refreshChanged(subscriptionId);
}

nlohmann::json HomeScreenModel::experience(const QString& subscriptionId) const {
    // An unknown subscription yields an empty object rather than a JSON null, so callers can look
    // up keys directly.
    return _experience.value(subscriptionId, nlohmann::json::object());
}

void HomeScreenModel::setExperience(const QString& subscriptionId, nlohmann::json data) {
    _experience.insert(subscriptionId, std::move(data));
    Q_EMIT decorationChanged(subscriptionId);
}

void HomeScreenModel::perform(ConnectAction action) const {
    // The temporary in the last branch makes the whole expression a copy, which the reference
    // keeps alive. The callback can therefore replace the entries in actions while it runs.
    const auto& run = action == ConnectAction::connect      ? actions.connect
                      : action == ConnectAction::disconnect ? actions.disconnect
                                                            : std::function<void()>();
    // Calling an empty std::function would throw, so an unset action does nothing.
    if (run)
        run();
}

void HomeScreenModel::setLogo(const QString& subscriptionId, QImage logo) {
    _logos.insert(subscriptionId, std::move(logo));
    Q_EMIT decorationChanged(subscriptionId);
}

void HomeScreenModel::setProviderFlags(QSet<QString> known, QSet<QString> offersSources) {
    _providerKnown = std::move(known);
    _providerSources = std::move(offersSources);
    // Both sets are stored before the first signal, so slots see a matching pair. Only
    // subscriptions already in the model are announced, and slots must not call setSources during
    // this loop, since it walks that list.
    for (const SubscriptionRecord& record : _subscriptions)
        Q_EMIT decorationChanged(QString::fromStdString(record.id));
}

}  // namespace pyxol

#pragma once

#include <QHash>
#include <QImage>
#include <QObject>
#include <QSet>
#include <QString>

#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/data/profile_repository.h"
#include "app/data/subscription_record.h"
#include "app/ui/home_presentation.h"

namespace pyxol {

// Everything the home screen and its server list show, and the actions they call: the one
// place the screens read from. The home controller fills it; the widgets observe it through
// its signals and never keep references across changes.
class HomeScreenModel : public QObject {
    Q_OBJECT
public:
    struct Actions {
        std::function<void()> connect;
        std::function<void()> disconnect;
        std::function<void()> cancel;
        std::function<void()> connectSelected;
        std::function<void()> measureCurrent;
        std::function<void()> addSubscription;
        std::function<void()> restartElevated;
        std::function<void()> openHealth;
        // The close-behaviour chooser of the settings page.
        std::function<void()> chooseCloseBehavior;
        // The applied-rules (or saved-rules) outline.
        std::function<void()> ruleOutline;
        std::function<void(const QString& mode)> changeMode;
        std::function<void(const ProfileRecord& profile)> selectServer;
        // "json", "ping", "rename", "delete", "rollback".
        std::function<void(const QString& action, const ProfileRecord& profile)> serverAction;
        // "rename", "delete", "provider", "options", "refresh".
        std::function<void(const QString& action, const SubscriptionRecord& record)>
            subscriptionAction;
        // Measures every server of one group; none for the hand-added group.
        std::function<void(const std::optional<std::string>& subscriptionId)> pingGroup;
        std::function<void(const QString& url)> openLink;
        std::function<void(const nlohmann::json& presentation)> savePresentation;
        // Reads a stored revision for the configuration dialog.
        std::function<std::string(const std::string& revisionId)> readRevision;

        // The settings and advanced pages. A row whose action is missing is shown inactive.
        std::function<void()> openLogs;
        std::function<void()> openAbout;
        std::function<void()> openPrivacy;
        std::function<void()> openUpdates;  // the update page
        std::function<void()> repairNetwork;
        std::function<void()> releaseProtection;
        std::function<void()> configureProbes;
        std::function<void(bool detailed)> setDetailedInterface;
        std::function<void(bool consent)> setAnnouncementsConsent;
        // The rules pages: "Туннелирование", "Правила маршрутизации", "Приложения".
        std::function<void()> openTunneling;
        std::function<void()> editRules;
        std::function<void()> openApps;
    };

    explicit HomeScreenModel(QObject* parent = nullptr);

    const HomeScreenState& state() const { return _state; }
    void setState(HomeScreenState state);

    // The profiles in snapshot order and the subscriptions in repository order.
    const std::vector<ProfileRecord>& profiles() const { return *_profiles; }
    std::shared_ptr<const std::vector<ProfileRecord>> profileList() const { return _profiles; }
    const std::vector<SubscriptionRecord>& subscriptions() const { return _subscriptions; }
    void setSources(std::shared_ptr<const std::vector<ProfileRecord>> profiles,
                    std::vector<SubscriptionRecord> subscriptions);

    // The revision id of the running connection, empty when nothing runs.
    QString connectedRevisionId() const;
    // The profile whose figures the home page shows: the connected one while connected, else
    // the selected one.
    const ProfileRecord* currentProfile() const;
    // Whether the profile is listed: hand-added, or in its subscription's list.
    bool listed(const ProfileRecord& profile) const;

    const QHash<QString, LatencyView>& latency() const { return _latency; }
    std::optional<LatencyView> latencyOf(const QString& revisionId) const;
    void setLatency(const QString& revisionId, std::optional<LatencyView> result);
    void clearLatency();
    const QSet<QString>& measuring() const { return _measuring; }
    void setMeasuring(const QString& revisionId, bool measuring);
    // Many rows at once (a run starting or ending): the latency views in `changes` (none removes
    // one) and the whole set of rows being measured, with one notification for all of them
    // instead of one per row. Nothing is notified when nothing changed.
    void replaceLatency(const QHash<QString, std::optional<LatencyView>>& changes,
                        QSet<QString> measuring);

    const QSet<QString>& refreshingSources() const { return _refreshing; }
    void setRefreshing(const QString& subscriptionId, bool refreshing);
    const QHash<QString, QString>& refreshErrors() const { return _refreshErrors; }
    void setRefreshError(const QString& subscriptionId, std::optional<QString> text);

    // Provider experience data by subscription id: buttons, tagline, announcements, coverUrl,
    // description; and the provider's logo and the subscription's own logo.
    nlohmann::json experience(const QString& subscriptionId) const;
    void setExperience(const QString& subscriptionId, nlohmann::json data);
    QImage logo(const QString& subscriptionId) const { return _logos.value(subscriptionId); }
    void setLogo(const QString& subscriptionId, QImage logo);
    bool providerKnows(const QString& subscriptionId) const {
        return _providerKnown.contains(subscriptionId);
    }
    bool providerOffersSources(const QString& subscriptionId) const {
        return _providerSources.contains(subscriptionId);
    }
    void setProviderFlags(QSet<QString> known, QSet<QString> offersSources);

    // The saved list presentation (preference "subscriptionList").
    const nlohmann::json& savedPresentation() const { return _presentation; }
    void setSavedPresentation(nlohmann::json presentation) {
        _presentation = std::move(presentation);
    }

    QString version() const { return _version; }
    void setVersion(QString version) { _version = std::move(version); }

    Actions actions;
    // Runs the connect or disconnect action a button showed (nothing for none).
    void perform(ConnectAction action) const;

Q_SIGNALS:
    void stateChanged();
    void sourcesChanged();
    void latencyChanged(const QString& revisionId);
    // The latency views or measuring marks of many rows changed at once.
    void latencyRowsChanged();
    void measuringChanged(const QString& revisionId);
    void refreshChanged(const QString& subscriptionId);
    void decorationChanged(const QString& subscriptionId);

private:
    HomeScreenState _state;
    std::shared_ptr<const std::vector<ProfileRecord>> _profiles;
    std::vector<SubscriptionRecord> _subscriptions;
    QHash<QString, QSet<QString>> _listedBySource;
    QHash<QString, LatencyView> _latency;
    QSet<QString> _measuring;
    QSet<QString> _refreshing;
    QHash<QString, QString> _refreshErrors;
    QHash<QString, nlohmann::json> _experience;
    QHash<QString, QImage> _logos;
    QSet<QString> _providerKnown;
    QSet<QString> _providerSources;
    nlohmann::json _presentation = nlohmann::json::object();
    QString _version;
};

}  // namespace pyxol

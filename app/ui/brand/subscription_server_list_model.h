#pragma once

#include <QAbstractListModel>
#include <QHash>
#include <QSet>
#include <QString>

#include <memory>
#include <optional>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/data/profile_repository.h"
#include "app/data/subscription_record.h"

namespace pyxol {

class HomeScreenModel;

// The server list as one flat list of rows: per subscription a header row followed by its
// servers (and the provider's group headings), then the hand-added group. Rows are prepared
// again only when the profiles or subscriptions change; a change of latency, selection,
// measuring or refresh state only marks the rows it touches as changed (dataChanged), and a
// refresh that keeps the row order changes only the rows whose records differ.
class SubscriptionServerListModel : public QAbstractListModel {
    Q_OBJECT
public:
    enum class RowKind { header, heading, server };
    struct Row {
        RowKind kind = RowKind::server;
        QString groupId;        // subscription id, or "local" for the hand-added group
        int subscription = -1;  // index into the subscriptions, -1 for the hand-added group
        int profile = -1;       // index into the profiles (heading and server rows)
        int serverCount = 0;    // header rows: servers of the group that are not headings
        bool lastInGroup = false;
        bool groupEmpty = false;  // header rows: the group has no profiles
    };
    static inline const QString kLocalGroup = QStringLiteral("local");

    explicit SubscriptionServerListModel(HomeScreenModel* home, QObject* parent = nullptr);

    int rowCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role) const override;

    HomeScreenModel* home() const { return _home; }
    const Row& row(int i) const { return _rows[std::size_t(i)]; }
    const ProfileRecord* profileAt(int i) const;
    const SubscriptionRecord* subscriptionAt(int i) const;
    int rowOfProfile(const QString& profileId) const { return _rowByProfile.value(profileId, -1); }
    int rowOfGroup(const QString& groupId) const { return _rowByGroup.value(groupId, -1); }

    // Collapsed groups, restored from and saved to the "subscriptionList" presentation.
    bool isCollapsed(const QString& groupId) const { return _collapsed.contains(groupId); }
    void toggleGroup(const QString& groupId);
    // Whether a row is hidden because its group is collapsed.
    bool isHiddenRow(int i) const;
    static QSet<QString> collapsedFrom(const nlohmann::json& presentation);
    static nlohmann::json presentationFor(const QSet<QString>& collapsed);

    // The rows as they would be prepared for these inputs (pure; used by the model and tests).
    static std::vector<Row> prepareRows(const std::vector<ProfileRecord>& profiles,
                                        const std::vector<SubscriptionRecord>& subscriptions);

    // Counters of what the last rebuild did, for tests and the benchmark.
    struct UpdateStats {
        int changedRows = 0;
        int insertedRows = 0;
        int removedRows = 0;
        int resets = 0;
    };
    const UpdateStats& lastUpdate() const { return _stats; }

Q_SIGNALS:
    // Rows of a group were shown or hidden; the view hides them.
    void collapseChanged(const QString& groupId);

private:
    void rebuild();
    void rowChanged(int row);
    void profileRevisionChanged(const QString& revisionId);
    void subscriptionChanged(const QString& subscriptionId);
    void stateChanged();
    void indexRows();

    HomeScreenModel* _home;
    std::vector<Row> _rows;
    std::shared_ptr<const std::vector<ProfileRecord>> _profiles;
    std::vector<SubscriptionRecord> _subscriptions;
    QHash<QString, int> _rowByProfile;
    QHash<QString, int> _rowByRevision;
    QHash<QString, int> _rowByGroup;
    QSet<QString> _collapsed;
    QString _shownSelected;
    QString _connected;
    bool _selectable = false;
    UpdateStats _stats;
};

}  // namespace pyxol

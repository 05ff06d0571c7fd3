/*
 * Flattens subscriptions and their profiles into one list of rows, where a group header is
 * followed by that group's headings and servers. A change of sources runs rebuild, which prepares
 * a fresh row list, diffs it against the shown one and announces just the differing ranges.
 * Narrower signals look up a row by profile, revision or group id and announce that row alone.
 * Rows hold indexes into the stored profiles and subscriptions, so rows, both inputs and the
 * lookup tables have to be replaced together. Collapsing removes nothing from the model:
 * isHiddenRow reports it, and toggleGroup saves it.
 */
#include "app/ui/brand/subscription_server_list_model.h"

#include <unordered_map>

#include "app/ui/home_screen_model.h"

namespace pyxol {

SubscriptionServerListModel::SubscriptionServerListModel(HomeScreenModel* home, QObject* parent)
    : QAbstractListModel(parent), _home(home) {
    _collapsed = collapsedFrom(home->savedPresentation());
    // Starts as an empty list, not a null pointer, because the code that reads _profiles
    // dereferences it unchecked.
    _profiles = std::make_shared<const std::vector<ProfileRecord>>();
    connect(home, &HomeScreenModel::sourcesChanged, this, &SubscriptionServerListModel::rebuild);
    connect(home, &HomeScreenModel::latencyChanged, this,
            &SubscriptionServerListModel::profileRevisionChanged);
    connect(home, &HomeScreenModel::measuringChanged, this,
            &SubscriptionServerListModel::profileRevisionChanged);
    connect(home, &HomeScreenModel::latencyRowsChanged, this, [this] {
        // With no rows the last index would be row -1, so there is nothing to announce.
        if (!_rows.empty())
            Q_EMIT dataChanged(index(0), index(int(_rows.size()) - 1));
    });
    connect(home, &HomeScreenModel::refreshChanged, this,
            &SubscriptionServerListModel::subscriptionChanged);
    connect(home, &HomeScreenModel::decorationChanged, this,
            &SubscriptionServerListModel::subscriptionChanged);
    connect(home, &HomeScreenModel::stateChanged, this, &SubscriptionServerListModel::stateChanged);
    // Fills the rows and lookup tables first, since stateChanged finds the selected and connected
    // rows through them.
    rebuild();
    stateChanged();
}

int SubscriptionServerListModel::rowCount(const QModelIndex& parent) const {
    // The list is flat, so a row has no children; rows of collapsed groups still count.
    return parent.isValid() ? 0 : int(_rows.size());
}

QVariant SubscriptionServerListModel::data(const QModelIndex& index, int role) const {
    if (!index.isValid() || index.row() >= int(_rows.size()))
        return {};
    const Row& r = _rows[std::size_t(index.row())];
    if (role == Qt::DisplayRole || role == Qt::AccessibleTextRole) {
        if (r.kind == RowKind::header) {
            const SubscriptionRecord* record = subscriptionAt(index.row());
            return record ? QString::fromStdString(record->displayTitle())
                          : QStringLiteral("Импортированные серверы");
        }
        // Needs no null check, as prepareRows gives a profile index to every row that isn't a
        // header.
        return QString::fromStdString(profileAt(index.row())->title);
    }
    return {};
}

// Returns null for a row without a profile. The row number isn't range-checked, and the pointer
// goes into the current snapshot, so don't keep it across a rebuild.
const ProfileRecord* SubscriptionServerListModel::profileAt(int i) const {
    const Row& r = _rows[std::size_t(i)];
    return r.profile >= 0 ? &(*_profiles)[std::size_t(r.profile)] : nullptr;
}

// Null marks the hand-added group, whose rows carry subscription -1. The pointer goes into
// _subscriptions, which rebuild replaces.
const SubscriptionRecord* SubscriptionServerListModel::subscriptionAt(int i) const {
    const Row& r = _rows[std::size_t(i)];
    return r.subscription >= 0 ? &_subscriptions[std::size_t(r.subscription)] : nullptr;
}

std::vector<SubscriptionServerListModel::Row> SubscriptionServerListModel::prepareRows(
    const std::vector<ProfileRecord>& profiles,
    const std::vector<SubscriptionRecord>& subscriptions) {
    // One group per subscription in repository order, then the hand-added group.
    std::unordered_map<std::string, std::size_t> groupOf;
    for (std::size_t i = 0; i < subscriptions.size(); ++i)
        groupOf.emplace(subscriptions[i].id, i);
    // The extra last slot collects profiles with no source, and those whose source matches no
    // known subscription.
    std::vector<std::vector<int>> members(subscriptions.size() + 1);
    for (std::size_t i = 0; i < profiles.size(); ++i) {
        const auto& source = profiles[i].source;
        const auto it = source ? groupOf.find(*source) : groupOf.end();
        members[it == groupOf.end() ? subscriptions.size() : it->second].push_back(int(i));
    }
    std::vector<Row> rows;
    rows.reserve(profiles.size() + subscriptions.size() + 1);
    for (std::size_t g = 0; g <= subscriptions.size(); ++g) {
        const bool local = g == subscriptions.size();
        std::vector<int>& group = members[g];
        // The hand-added group disappears when empty, while a subscription without profiles keeps
        // its header.
        if (local && group.empty())
            continue;
        if (!local) {
            // The subscription's own order first; profiles it does not list follow in snapshot
            // order.
            std::unordered_map<std::string, std::size_t> position;
            const auto& ids = subscriptions[g].profileIds;
            for (std::size_t i = 0; i < ids.size(); ++i)
                position.emplace(ids[i], i);
            // Unlisted profiles all get the key ids.size(), and the stable sort keeps them in
            // snapshot order. With ids [b, a] and snapshot a, c, b the keys are 1, 2, 0, giving b,
            // a, c.
            std::stable_sort(group.begin(), group.end(), [&](int a, int b) {
                const auto pa = position.find(profiles[std::size_t(a)].id);
                const auto pb = position.find(profiles[std::size_t(b)].id);
                const std::size_t ka = pa == position.end() ? ids.size() : pa->second;
                const std::size_t kb = pb == position.end() ? ids.size() : pb->second;
                return ka < kb;
            });
        }
        Row header;
        header.kind = RowKind::header;
        header.groupId = local ? kLocalGroup : QString::fromStdString(subscriptions[g].id);
        header.subscription = local ? -1 : int(g);
        // Differs from a serverCount of 0: a group holding just headings has no servers but isn't
        // empty.
        header.groupEmpty = group.empty();
        for (int p : group)
            header.serverCount += profiles[std::size_t(p)].isGroup ? 0 : 1;
        rows.push_back(header);
        for (std::size_t i = 0; i < group.size(); ++i) {
            Row row;
            row.kind = profiles[std::size_t(group[i])].isGroup ? RowKind::heading : RowKind::server;
            row.groupId = header.groupId;
            row.subscription = header.subscription;
            row.profile = group[i];
            row.lastInGroup = i + 1 == group.size();
            rows.push_back(row);
        }
    }
    return rows;
}

// Must run after each replacement of _rows, with _profiles already the matching snapshot, because
// the ids are read through the rows' profile indexes.
void SubscriptionServerListModel::indexRows() {
    _rowByProfile.clear();
    _rowByRevision.clear();
    _rowByGroup.clear();
    _rowByProfile.reserve(int(_rows.size()));
    _rowByRevision.reserve(int(_rows.size()));
    for (int i = 0; i < int(_rows.size()); ++i) {
        const Row& r = _rows[std::size_t(i)];
        if (r.kind == RowKind::header) {
            _rowByGroup.insert(r.groupId, i);
            continue;
        }
        const ProfileRecord& p = (*_profiles)[std::size_t(r.profile)];
        _rowByProfile.insert(QString::fromStdString(p.id), i);
        _rowByRevision.insert(QString::fromStdString(p.revisionId()), i);
    }
}

// Trims the common start and end of the old and new lists, then removes and inserts what lies
// between. From [h, p1, p2, p3] to [h, p1, p3] the prefix is 2 and the suffix 1, so row 2 is
// removed, nothing is inserted, and the header is announced as changed for its new server count. A
// reordered row counts as removed and inserted, not as moved.
void SubscriptionServerListModel::rebuild() {
    auto nextProfiles = _home->profileList();
    std::vector<SubscriptionRecord> nextSubscriptions = _home->subscriptions();
    std::vector<Row> next = prepareRows(*nextProfiles, nextSubscriptions);
    _stats = {};

    // Rows are identified by the profile id (not its index, which shifts) or the group.
    auto identity = [](const Row& r, const std::vector<ProfileRecord>& profiles) {
        // The "h:" and "p:" prefixes keep a group id from matching an equal profile id.
        return r.kind == RowKind::header
                   ? QStringLiteral("h:") + r.groupId
                   : QStringLiteral("p:") +
                         QString::fromStdString(profiles[std::size_t(r.profile)].id);
    };
    const std::size_t oldCount = _rows.size();
    const std::size_t newCount = next.size();
    std::size_t prefix = 0;
    while (prefix < oldCount && prefix < newCount &&
           identity(_rows[prefix], *_profiles) == identity(next[prefix], *nextProfiles))
        ++prefix;
    std::size_t suffix = 0;
    // Stops at the prefix, so that no row is counted as kept from both ends.
    while (suffix < oldCount - prefix && suffix < newCount - prefix &&
           identity(_rows[oldCount - 1 - suffix], *_profiles) ==
               identity(next[newCount - 1 - suffix], *nextProfiles))
        ++suffix;

    // Which kept rows show something different now.
    auto differs = [&](std::size_t oldRow, std::size_t newRow) {
        const Row& a = _rows[oldRow];
        const Row& b = next[newRow];
        // A row can need repainting though its profile is unchanged: when the last server goes,
        // the one above it becomes lastInGroup.
        if (a.kind != b.kind || a.lastInGroup != b.lastInGroup || a.serverCount != b.serverCount ||
            a.groupEmpty != b.groupEmpty)
            return true;
        if (a.kind == RowKind::header) {
            if ((a.subscription < 0) != (b.subscription < 0))
                return true;
            // Compares the records, not their indexes, which shift when another subscription is
            // added or dropped.
            return a.subscription >= 0 && !(_subscriptions[std::size_t(a.subscription)] ==
                                            nextSubscriptions[std::size_t(b.subscription)]);
        }
        return !((*_profiles)[std::size_t(a.profile)] == (*nextProfiles)[std::size_t(b.profile)]);
    };
    std::vector<int> changed;
    for (std::size_t i = 0; i < prefix; ++i) {
        if (differs(i, i))
            changed.push_back(int(i));
    }
    for (std::size_t i = 0; i < suffix; ++i) {
        // Rows kept at the end are recorded by their new position, since dataChanged goes out
        // after the new list is in place.
        if (differs(oldCount - 1 - i, newCount - 1 - i))
            changed.push_back(int(newCount - 1 - i));
    }

    const int removeFirst = int(prefix);
    const int removeLast = int(oldCount - suffix) - 1;
    // Removal comes before the inputs are swapped, so the surviving rows still resolve against the
    // old profiles and subscriptions while views react.
    if (removeLast >= removeFirst) {
        beginRemoveRows({}, removeFirst, removeLast);
        _rows.erase(_rows.begin() + removeFirst, _rows.begin() + removeLast + 1);
        _stats.removedRows = removeLast - removeFirst + 1;
        endRemoveRows();
    }
    const int insertFirst = int(prefix);
    const int insertLast = int(newCount - suffix) - 1;
    // The kept rows take their new contents together with the new inputs.
    _profiles = std::move(nextProfiles);
    _subscriptions = std::move(nextSubscriptions);
    if (insertLast >= insertFirst) {
        beginInsertRows({}, insertFirst, insertLast);
        _rows = std::move(next);
        _stats.insertedRows = insertLast - insertFirst + 1;
        // The lookup tables are ready before endInsertRows lets views query the new rows.
        indexRows();
        endInsertRows();
    } else {
        // Needed even when nothing was inserted, because kept rows may point at shifted profile or
        // subscription indexes.
        _rows = std::move(next);
        indexRows();
    }
    for (int row : changed)
        Q_EMIT dataChanged(index(row), index(row));
    _stats.changedRows = int(changed.size());
    // Rows just inserted into a collapsed group have to be hidden too, so the collapse of each
    // group is announced again.
    for (const Row& r : _rows) {
        if (r.kind == RowKind::header)
            Q_EMIT collapseChanged(r.groupId);
    }
}

void SubscriptionServerListModel::rowChanged(int row) {
    // Lookups pass -1 for an unknown id, which is ignored here.
    if (row >= 0 && row < int(_rows.size()))
        Q_EMIT dataChanged(index(row), index(row));
}

void SubscriptionServerListModel::profileRevisionChanged(const QString& revisionId) {
    rowChanged(_rowByRevision.value(revisionId, -1));
}

void SubscriptionServerListModel::subscriptionChanged(const QString& subscriptionId) {
    rowChanged(_rowByGroup.value(subscriptionId, -1));
}

void SubscriptionServerListModel::stateChanged() {
    // Selection and the connected mark change a few rows; redraw only those.
    const HomeScreenState& state = _home->state();
    const QString selected = state.shownSelectedId();
    const QString connected = _home->connectedRevisionId();
    const bool selectable = !state.operationBusy && !state.busy();
    if (selected != _shownSelected) {
        // The row losing the mark needs a redraw as much as the one gaining it.
        rowChanged(_rowByProfile.value(_shownSelected, -1));
        rowChanged(_rowByProfile.value(selected, -1));
        _shownSelected = selected;
    }
    if (connected != _connected) {
        auto profileOf = [](const QString& revision) {
            // Takes the part before the first colon as the profile id, so "p1:7" finds the row of
            // "p1".
            return revision.section(QLatin1Char(':'), 0, 0);
        };
        rowChanged(_rowByProfile.value(profileOf(_connected), -1));
        rowChanged(_rowByProfile.value(profileOf(connected), -1));
        _connected = connected;
    }
    _selectable = selectable;
}

// Headers stay visible, otherwise a collapsed group couldn't be opened again.
bool SubscriptionServerListModel::isHiddenRow(int i) const {
    const Row& r = _rows[std::size_t(i)];
    return r.kind != RowKind::header && _collapsed.contains(r.groupId);
}

// Updates _collapsed before signalling, so listeners that ask isHiddenRow get the new answer.
void SubscriptionServerListModel::toggleGroup(const QString& groupId) {
    if (_collapsed.contains(groupId))
        _collapsed.remove(groupId);
    else
        _collapsed.insert(groupId);
    // The header's corners change with the collapse.
    rowChanged(_rowByGroup.value(groupId, -1));
    Q_EMIT collapseChanged(groupId);
    const nlohmann::json presentation = presentationFor(_collapsed);
    _home->setSavedPresentation(presentation);
    if (_home->actions.savePresentation)
        _home->actions.savePresentation(presentation);
}

// Anything malformed counts as not collapsed: a missing or non-array "collapsed" gives an empty
// set, and entries that aren't strings are skipped.
QSet<QString> SubscriptionServerListModel::collapsedFrom(const nlohmann::json& presentation) {
    QSet<QString> collapsed;
    if (!presentation.is_object())
        return collapsed;
    const auto it = presentation.find("collapsed");
    if (it == presentation.end() || !it->is_array())
        return collapsed;
    for (const auto& entry : *it) {
        if (entry.is_string())
            collapsed.insert(QString::fromStdString(entry.get<std::string>()));
    }
    return collapsed;
}

nlohmann::json SubscriptionServerListModel::presentationFor(const QSet<QString>& collapsed) {
    QStringList ids(collapsed.begin(), collapsed.end());
    // A QSet has no defined order; sorting makes equal sets produce equal JSON.
    ids.sort();
    nlohmann::json list = nlohmann::json::array();
    for (const QString& id : ids)
        list.push_back(id.toStdString());
    return nlohmann::json{{"collapsed", list}};
}

}  // namespace pyxol

#pragma once

#include <QAbstractListModel>
#include <QHash>
#include <QListView>
#include <QStyledItemDelegate>
#include <QWidget>

#include <memory>
#include <optional>
#include <vector>

#include "app/data/profile_repository.h"
#include "app/ui/home_presentation.h"

class QComboBox;
class QLabel;
class QMenu;
class QPushButton;
class QStackedLayout;

namespace pyxol {

class HomeScreenModel;
class ModeSelector;
class ThemedLabel;

namespace detailedRules {

// The status text of the detailed card (a Russian source text): recovering wins over a
// disconnect in progress, and while nothing runs only a busy status reads as connecting.
QString statusText(const HomeScreenState& state);
// What the card's main button does: the connect button's rule without the connect-in-progress
// and TUN checks.
ConnectAction buttonAction(const HomeScreenState& state);
// The two lines under a server's title: the version (or the removed note, with the active mark)
// and the latency line, in the interface language of `context`.
QString versionLine(const QObject* context, const HomeScreenModel& home,
                    const ProfileRecord& profile);
QString latencyLine(const QObject* context, const HomeScreenModel& home,
                    const ProfileRecord& profile);

}  // namespace detailedRules

// The detailed server list's rows: the profiles in snapshot order, filtered by group ("" all,
// "local" the hand-added servers, else one subscription's id). Rows are indices into the shared
// profile list; a latency, measuring or selection change repaints only the rows it touches.
class DetailedServerListModel : public QAbstractListModel {
    Q_OBJECT
public:
    static inline const QString kAllGroups = QString();
    static inline const QString kLocalGroup = QStringLiteral("local");

    explicit DetailedServerListModel(HomeScreenModel* home, QObject* parent = nullptr);

    int rowCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role) const override;

    HomeScreenModel* home() const { return _home; }
    const QString& filter() const { return _filter; }
    void setFilter(const QString& filter);
    const ProfileRecord* profileAt(int row) const;
    int rowOfProfile(const QString& profileId) const;
    // Whether pressing the row selects its server: no operation running, a server row, listed.
    bool selectable(int row) const;

private:
    void rebuild();
    void revisionChanged(const QString& revisionId);
    void stateChanged();
    void repaintProfile(const QString& profileId);

    HomeScreenModel* _home;
    QString _filter;
    std::shared_ptr<const std::vector<ProfileRecord>> _profiles;
    std::vector<int> _rows;
    QHash<QString, int> _rowByRevision;
    QString _shownSelected;
    QString _connected;
    bool _operationBusy = false;
};

// Paints a detailed row: a server card (radio mark, title, version line, latency line, menu
// button) or a provider's group heading.
class DetailedServerDelegate : public QStyledItemDelegate {
    Q_OBJECT
public:
    using QStyledItemDelegate::QStyledItemDelegate;
    void paint(QPainter* painter, const QStyleOptionViewItem& option,
               const QModelIndex& index) const override;
    QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override;
    // The card inside a row's rect, its radio mark and its menu button.
    static QRectF cardRect(const QRect& row);
    static QRectF radioRect(const QRect& row);
    static QRectF menuRect(const QRect& row);
};

// The list under the detailed card: one list view, rows painted by the delegate.
class DetailedServerList : public QListView {
    Q_OBJECT
public:
    explicit DetailedServerList(DetailedServerListModel* model, QWidget* parent = nullptr);
    DetailedServerListModel* listModel() const { return _model; }
    // Selects the server of a row when that is allowed (mouse and keyboard end here).
    void selectRow(int row);
    // Opens the row's menu without blocking; its choice acts when it is triggered.
    QMenu* openMenu(int row, const QPoint& globalPos);

protected:
    void mousePressEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void contextMenuEvent(QContextMenuEvent* event) override;
    bool viewportEvent(QEvent* event) override;

private:
    DetailedServerListModel* _model;
    int _pressedRow = -1;
    bool _pressedMenu = false;
};

// The detailed card: the mode selector, the provider, the status with its diagnostic lines, the
// rules, the connect / disconnect button and the slot buttons, the provider's announcements.
class DetailedCard : public QWidget {
    Q_OBJECT
public:
    explicit DetailedCard(HomeScreenModel* home, QWidget* parent = nullptr);
    QString statusText() const;
    QPushButton* mainButton() const { return _main; }
    QPushButton* cancelButton() const { return _cancel; }
    QPushButton* connectSelectedButton() const { return _connectSelected; }
    ModeSelector* modeSelector() const { return _mode; }
    // The texts of the diagnostic lines currently shown, top to bottom.
    QStringList lines() const;

private:
    void refresh();
    void refreshProvider();

    HomeScreenModel* _home;
    ModeSelector* _mode;
    QWidget* _provider;
    QLabel* _providerLogo;
    ThemedLabel* _providerName;
    ThemedLabel* _status;
    ThemedLabel* _scope;
    ThemedLabel* _restoration;
    ThemedLabel* _stateLine;
    ThemedLabel* _error;
    ThemedLabel* _code;
    ThemedLabel* _probes;
    ThemedLabel* _routing;
    QPushButton* _rules;
    QPushButton* _main;
    QPushButton* _cancel;
    QPushButton* _connectSelected;
    QWidget* _announcements;
    QString _providerSource;
};

// The home page of the narrow detailed layout: the card above the group choice and the list.
class DetailedHomePage : public QWidget {
    Q_OBJECT
public:
    // `group` keeps the group choice while the home screen exists.
    DetailedHomePage(HomeScreenModel* home, QString* group, QWidget* parent = nullptr);
    DetailedCard* card() const { return _card; }
    DetailedServerList* list() const { return _list; }
    QComboBox* groupChoice() const { return _groups; }
    bool showsEmptyNote() const;
    void settle() {}

protected:
    void resizeEvent(QResizeEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void fillGroups();
    void refreshEmpty();
    void placeCard();

    HomeScreenModel* _home;
    QString* _group;
    DetailedCard* _card;
    QWidget* _cardScroll;
    QComboBox* _groups;
    DetailedServerListModel* _model;
    DetailedServerList* _list;
    QStackedLayout* _stack;
    QWidget* _empty;
};

}  // namespace pyxol

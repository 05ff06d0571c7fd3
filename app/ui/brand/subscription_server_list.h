#pragma once

#include <QListView>
#include <QStyledItemDelegate>

#include <optional>
#include <vector>

#include "app/ui/brand/subscription_server_list_model.h"

class QLabel;
class QTimer;

namespace pyxol {

// A pressable area inside a painted row: what it does, its tooltip and, for links, the address.
struct ListHotspot {
    QRectF rect;
    QString action;  // "toggle", "refresh", "ping", "menu", "website", "support", "link",
                     // "announcements", "json"
    QString tooltip;
    QString url;
    bool enabled = true;
};

// Paints the rows of the server list: group headers with the provider card, the provider's
// group headings and server rows. Heights follow the content at the list's width.
class ServerListDelegate : public QStyledItemDelegate {
    Q_OBJECT
public:
    explicit ServerListDelegate(QObject* parent = nullptr);

    void paint(QPainter* painter, const QStyleOptionViewItem& option,
               const QModelIndex& index) const override;
    QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override;

    // The pressable areas of a row laid out in `rect`.
    std::vector<ListHotspot> hotspots(const QWidget* view, const QModelIndex& index,
                                      const QRect& rect) const;
    // The spinner's phase for rows being measured or refreshed (0..1).
    void setSpinnerPhase(double phase) { _phase = phase; }

    static constexpr int kSideMargin = 12;
    static constexpr int kGroupGap = 12;

private:
    int layoutRow(QPainter* painter, const QWidget* view, const QModelIndex& index,
                  const QRect& rect, std::vector<ListHotspot>* hotspots, bool hovered) const;
    int layoutHeader(QPainter* painter, const QWidget* view, const SubscriptionServerListModel* m,
                     int row, const QRect& rect, std::vector<ListHotspot>* hotspots) const;
    int layoutServer(QPainter* painter, const QWidget* view, const SubscriptionServerListModel* m,
                     int row, const QRect& rect, std::vector<ListHotspot>* hotspots,
                     bool hovered) const;
    int layoutHeading(QPainter* painter, const QWidget* view, const SubscriptionServerListModel* m,
                      int row, const QRect& rect) const;

    double _phase = 0;
};

// Sets up a list of painted server rows: per-pixel scrolling, no selection of its own, rows
// laid out in batches, transparent over the page.
void configureServerListView(QListView* view);

// Shows the connection status in `label` and has screen readers announce it when it changed.
void showAnnouncedStatus(QLabel* label, const QString& status);

// The subscription and server list: one list view over the model, rows painted by the
// delegate, never one widget per row.
class SubscriptionServerList : public QListView {
    Q_OBJECT
public:
    explicit SubscriptionServerList(SubscriptionServerListModel* model, QWidget* parent = nullptr);

    SubscriptionServerListModel* listModel() const { return _model; }
    ServerListDelegate* delegate() const { return _delegate; }
    // Runs what pressing a hotspot of a row does (tests and keyboard use it too).
    void activate(int row, const QString& action, const QString& url = {});
    // Whether a server row reacts to a press: no operation running, status not busy, listed.
    bool rowSelectable(int row) const;

protected:
    void mousePressEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void contextMenuEvent(QContextMenuEvent* event) override;
    bool viewportEvent(QEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void rowsInserted(const QModelIndex& parent, int start, int end) override;

private:
    void applyCollapse(const QString& groupId);
    void showSubscriptionMenu(int row, const QPoint& at);
    void showServerMenu(int row, const QPoint& at);
    std::optional<ListHotspot> hotspotAt(const QPoint& pos, int* row) const;
    void tick();

    SubscriptionServerListModel* _model;
    ServerListDelegate* _delegate;
    QTimer* _spinner;
    int _pressedRow = -1;
    QString _pressedAction;
};

}  // namespace pyxol

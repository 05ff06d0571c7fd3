/*
 * Declares the home screen and the two panels it holds, the mode choice and the servers. The three
 * classes take the same HomeScreenModel pointer and keep it raw, so the model has to stay valid
 * while they use it. HomePage also keeps pointers to its connection controls, which its getters
 * hand out, and the drag state of the narrow layout's sheet. The sheet's position itself is read
 * from a double outside the page.
 */
#pragma once

#include <QAbstractButton>
#include <QPointer>
#include <QWidget>

#include "app/ui/brand/pyxol_components.h"
#include "app/ui/home_presentation.h"

// Forward declarations are enough while this header handles these types only by pointer; a source
// file that calls into them needs their full headers.
class QPushButton;
class QScrollArea;
class QVariantAnimation;
class QStackedLayout;
class QBoxLayout;
class QVBoxLayout;

namespace pyxol {

class HomeScreenModel;
class SubscriptionServerListModel;
class SubscriptionServerList;
class VpnButton;
class StatusIcon;

// The TUN / proxy choice with its captions, the lock note and the administrator warning.
class ModeSelector : public QWidget {
    Q_OBJECT
public:
    explicit ModeSelector(HomeScreenModel* home, QWidget* parent = nullptr);
    void refresh();
    bool locked() const;
    QAbstractButton* segment(const QString& mode) const;
    bool warningShown() const;

protected:
    void resizeEvent(QResizeEvent* event) override;

private:
    void arrange();
    // None of these pointers has an initialiser, so the constructor must set each one before
    // refresh() or a resize can read it.
    HomeScreenModel* _home;
    QAbstractButton* _tun;
    QAbstractButton* _proxy;
    QBoxLayout* _segments;
    ThemedLabel* _caption;
    ThemedLabel* _ports;
    ThemedLabel* _lockNote;
    Card* _warning;
    QPushButton* _restart;
};

// The servers: an empty-state invitation, or the subscription and server list.
class ServerPanel : public QWidget {
    Q_OBJECT
public:
    ServerPanel(HomeScreenModel* home, SubscriptionServerListModel* list,
                QWidget* parent = nullptr);
    void refresh();
    SubscriptionServerList* list() const { return _list; }
    bool showsEmptyState() const;

private:
    HomeScreenModel* _home;
    QStackedLayout* _stack;
    QWidget* _empty;
    SubscriptionServerList* _list;
};

// The home page, wide (servers left, connection panel right, 6 : 5) or narrow (the hero over a
// draggable server sheet).
class HomePage : public QWidget {
    Q_OBJECT
public:
    HomePage(HomeScreenModel* home, SubscriptionServerListModel* list, bool wide,
             double* sheetFraction, QWidget* parent = nullptr);

    VpnButton* connectButton() const { return _button; }
    QPushButton* slotButton() const { return _slot; }
    QPushButton* measureButton() const { return _measure; }
    ModeSelector* modeSelector() const { return _mode; }
    ServerPanel* serverPanel() const { return _servers; }
    QString statusText() const;
    QString issueText() const;
    // The three figures: latency, received, sent.
    QStringList figures() const;
    bool isWide() const { return _wide; }

    // The narrow sheet.
    double sheetFraction() const { return *_fraction; }
    void setSheetFraction(double fraction, bool animate);
    void releaseSheet(double velocityDown);
    void toggleSheet();
    homeLayout::SheetFractions fractions() const;

    // Jumps every running animation to its end (for pictures).
    void settle();

Q_SIGNALS:
    void pageRequested(int page);

protected:
    void resizeEvent(QResizeEvent* event) override;
    // Qt calls this before the watched object handles the event. Returning true keeps the event
    // from that object, so an event that is only observed here must still return false or go to
    // the base class.
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void refresh();
    void layoutNarrow();
    QWidget* buildConnectionColumn();
    QWidget* buildHero();
    void wireConnectControls();
    void addRoutingLines(QVBoxLayout* column, QWidget* content);

    HomeScreenModel* _home;
    SubscriptionServerListModel* _listModel;
    bool _wide;
    // The page holds no copy of the value. sheetFraction() dereferences this pointer without a
    // null test, so the double must exist whenever that getter is called, and a change made
    // through another pointer to it shows up here at once.
    double* _fraction;
    ModeSelector* _mode = nullptr;
    ServerPanel* _servers = nullptr;
    VpnButton* _button = nullptr;
    QPushButton* _slot = nullptr;
    QPushButton* _measure = nullptr;
    ThemedLabel* _status = nullptr;
    ThemedLabel* _issue = nullptr;
    ThemedLabel* _routing = nullptr;
    QPushButton* _outline = nullptr;
    ThemedLabel* _figureValues[3] = {nullptr, nullptr, nullptr};
    StatusIcon* _statusIcon = nullptr;
    QWidget* _health = nullptr;
    QWidget* _connectionColumn = nullptr;
    // Narrow layout.
    QScrollArea* _upper = nullptr;
    QWidget* _sheet = nullptr;
    QWidget* _handle = nullptr;
    ThemedLabel* _sheetTitle = nullptr;
    QVariantAnimation* _sheetAnimation = nullptr;
    bool _dragging = false;
    double _dragStartY = 0;
    double _dragStartFraction = 0;
    qint64 _lastMoveTime = 0;
    double _lastMoveY = 0;
    double _velocity = 0;
};

}  // namespace pyxol

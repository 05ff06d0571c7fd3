/*
 * Connects the tray icon and its menu with the main window. The owner feeds the connection state
 * in through update(); menu choices and close requests go out as short action names through
 * `_send`. An event filter on the window turns closing into a "close" action until exit() has been
 * called, after which the window may really close.
 */
#include "host/tray_icon.h"

#include <QAction>
#include <QCloseEvent>
#include <QCoreApplication>
#include <QCursor>
#include <QPainter>
#include <QPainterPath>
#include <QPixmap>
#include <QTimer>

namespace pyxol::host {

namespace {

// The program's mark, drawn at the size the tray asks for.
QIcon programIcon() {
    QIcon icon;
    for (int size : {16, 22, 24, 32, 48, 64}) {
        QPixmap pixmap(size, size);
        pixmap.fill(Qt::transparent);
        QPainter painter(&pixmap);
        painter.setRenderHint(QPainter::Antialiasing);
        // The drawing below uses a 40 by 40 grid. At size 16 the factor is 0.4, so the 2.5 wide
        // pen comes out one pixel wide.
        painter.scale(size / 40.0, size / 40.0);
        painter.setPen(Qt::NoPen);
        painter.setBrush(QColor(0x1f, 0x3a, 0x8a));
        painter.drawRoundedRect(QRectF(0, 0, 40, 40), 8, 8);
        // The shield spans y 1 to 31; moved down by 4 it covers 5 to 35 and sits in the middle of
        // the square.
        painter.translate(0, 4);
        QPen pen(Qt::white, 2.5, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin);
        painter.setPen(pen);
        painter.setBrush(Qt::NoBrush);
        QPainterPath shield;
        shield.moveTo(20, 1);
        shield.lineTo(33, 6);
        shield.lineTo(33, 15);
        shield.cubicTo(33, 23, 27.5, 28.5, 20, 31);
        shield.cubicTo(12.5, 28.5, 7, 23, 7, 15);
        shield.lineTo(7, 6);
        shield.closeSubpath();
        painter.drawPath(shield);
        QPainterPath letter;
        letter.moveTo(15, 10);
        letter.lineTo(21.5, 10);
        letter.cubicTo(24.5, 10, 26, 11.8, 26, 14.2);
        letter.cubicTo(26, 16.6, 24.5, 18.4, 21.5, 18.4);
        letter.lineTo(18, 18.4);
        letter.lineTo(18, 23);
        painter.drawPath(letter);
        // Painting has to end before the pixmap is copied into the icon.
        painter.end();
        icon.addPixmap(pixmap);
    }
    return icon;
}

QString text(bool russian, const char* ru, const char* en) {
    return russian ? QString::fromUtf8(ru) : QString::fromUtf8(en);
}

}  // namespace

// The menu is opened by hand on a context click, so it can be built from the state of that moment.
TrayIcon::TrayIcon(QWidget* window, ActionSender send) : _window(window), _send(std::move(send)) {
    _icon.setIcon(programIcon());
    _icon.setToolTip(_tooltip);
    connect(&_icon, &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason r) {
        switch (r) {
            case QSystemTrayIcon::Context:
                showMenu();
                break;
            case QSystemTrayIcon::Trigger:
            case QSystemTrayIcon::DoubleClick:
            case QSystemTrayIcon::MiddleClick:
                show();
                break;
            default:
                break;
        }
    });
    // Qt shows the icon once a tray exists, also when the tray host starts after us.
    _icon.show();
    if (_window)
        _window->installEventFilter(this);
}

TrayIcon::~TrayIcon() {
    if (_window)
        _window->removeEventFilter(this);
    _menu.reset();
    _icon.hide();
}

// The icon counts as visible once show() was called, even with no tray on the desktop. Without the
// second test minimize() could hide the window with no icon to bring it back.
bool TrayIcon::inTray() const {
    return _icon.isVisible() && QSystemTrayIcon::isSystemTrayAvailable();
}

bool TrayIcon::windowShown() const {
    return _window && _window->isVisible() && !_window->isMinimized();
}

// An open menu keeps its old entries, which is why runCommand() looks at the flags again. The
// limit applies to the whole tooltip, including the 8 characters in front of `label`.
void TrayIcon::update(bool connected, bool busy, bool canConnect, const QString& label,
                      bool russian) {
    _connected = connected;
    _busy = busy;
    _canConnect = canConnect;
    _russian = russian;
    _tooltip = (QStringLiteral("Pyxol - ") + label).left(tooltipLimit);
    _icon.setToolTip(_tooltip);
}

void TrayIcon::show() {
    if (!_window)
        return;
    // show() alone would leave a minimised window minimised.
    if (_window->isMinimized())
        _window->showNormal();
    else
        _window->show();
    _window->raise();
    _window->activateWindow();
}

void TrayIcon::minimize() {
    if (!_window)
        return;
    if (inTray())
        _window->hide();
    else
        _window->showMinimized();
}

void TrayIcon::exit() {
    // Must be set before the close arrives, or eventFilter() would turn it into another "close"
    // action.
    _exiting = true;
    if (_window)
        QTimer::singleShot(0, _window, [w = _window] {
            if (w)
                w->close();
        });
}

std::unique_ptr<QMenu> TrayIcon::buildMenu() {
    auto menu = std::make_unique<QMenu>();
    // Taken once for both the label and the action, so the entry does what it said even if the
    // window changes while the menu is open.
    const bool shown = windowShown();
    auto add = [&](int command, const QString& label, bool enabled) {
        QAction* action = menu->addAction(label);
        action->setData(command);
        action->setEnabled(enabled);
        connect(action, &QAction::triggered, this,
                [this, command, shown] { runCommand(command, shown); });
    };
    add(toggleWindow,
        shown ? text(_russian, "Скрыть окно", "Hide window")
              : text(_russian, "Показать окно", "Show window"),
        true);
    menu->addSeparator();
    if (!_connected)
        add(connectCommand, text(_russian, "Подключить", "Connect"), !_busy && _canConnect);
    else
        add(disconnectCommand, text(_russian, "Отключить", "Disconnect"), !_busy);
    menu->addSeparator();
    add(exitCommand, text(_russian, "Выход", "Exit"), true);
    return menu;
}

void TrayIcon::runCommand(int command, bool windowWasShown) {
    switch (command) {
        case toggleWindow:
            if (windowWasShown && _window)
                _window->hide();
            else
                show();
            break;
        case connectCommand:
            // The state may have changed since the menu was built.
            if (!_busy && _canConnect)
                _send("connect");
            break;
        case disconnectCommand:
            if (!_busy)
                _send("disconnect");
            break;
        case exitCommand:
            // Nothing closes here; the window goes once exit() is called.
            _send("exit");
            break;
        default:
            break;
    }
}

void TrayIcon::showMenu() {
    // popup() returns at once, so the menu must live on in `_menu`; the previous one is destroyed
    // here.
    _menu = buildMenu();
    _menu->popup(QCursor::pos());
}

bool TrayIcon::eventFilter(QObject* watched, QEvent* event) {
    if (watched == _window && event->type() == QEvent::Close) {
        if (_exiting) {
            // Let it through: the window closes for good and the program ends.
            Q_EMIT windowClosedForGood();
            return false;
        }
        // A close event starts out accepted, so returning true without ignore() would still close
        // the window.
        event->ignore();
        _send("close");
        return true;
    }
    return QObject::eventFilter(watched, event);
}

}  // namespace pyxol::host

/*
 * Draws the frame of a window that has no system title bar and turns the user's gestures on it
 * into calls to the host. The two buttons send minimise and close directly. Dragging is recognised
 * by an application-wide event filter: a left press on empty space stores its global position, and
 * a later move that goes far enough asks the host once to drag the window. The filter observes
 * without consuming, so widgets get their mouse events as usual.
 */
#include "app/ui/windows_window_frame.h"

#include <QAbstractScrollArea>
#include <QAbstractSpinBox>
#include <QApplication>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QMouseEvent>
#include <QPainter>
#include <QPlainTextEdit>
#include <QPointingDevice>
#include <QSlider>
#include <QTextEdit>
#include <QVBoxLayout>

#include "app/l10n/translation.h"
#include "app/ui/brand/pyxol_components.h"
#include "engine/method_channel.h"
#include "engine/native_contract.h"

namespace pyxol {

namespace {

enum class Glyph { minus, cross };

// A 48 × 36 window button drawn by hand: a minus or a cross, with a hover background.
class FrameButton : public QAbstractButton {
public:
    FrameButton(Glyph glyph, QColor hover, QWidget* parent)
        : QAbstractButton(parent), _glyph(glyph), _hover(hover) {
        // placeButtons reads this width to line the two buttons up, so the size has to be fixed
        // before the frame places them.
        setFixedSize(48, 36);
        setCursor(Qt::ArrowCursor);
        setAttribute(Qt::WA_Hover);
        // A click on a window button leaves the keyboard focus where it was, for example in a text
        // field.
        setFocusPolicy(Qt::NoFocus);
    }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        if (underMouse() || isDown())
            p.fillRect(rect(), _hover);
        const QColor ink = (underMouse() || isDown()) && _glyph == Glyph::cross
                               ? QColor(Qt::white)
                               : palette().color(QPalette::WindowText);
        p.setPen(QPen(ink, 1.2));
        // For the 48 × 36 button the centre is (24, 18), so the minus runs from (19, 18) to (29,
        // 18) and the cross spans (19, 13) to (29, 23).
        const QPointF c = QRectF(rect()).center();
        if (_glyph == Glyph::minus) {
            p.drawLine(QPointF(c.x() - 5, c.y()), QPointF(c.x() + 5, c.y()));
        } else {
            p.drawLine(QPointF(c.x() - 5, c.y() - 5), QPointF(c.x() + 5, c.y() + 5));
            p.drawLine(QPointF(c.x() - 5, c.y() + 5), QPointF(c.x() + 5, c.y() - 5));
        }
    }
    void enterEvent(QEnterEvent* e) override {
        update();
        QAbstractButton::enterEvent(e);
    }
    void leaveEvent(QEvent* e) override {
        update();
        QAbstractButton::leaveEvent(e);
    }

private:
    Glyph _glyph;
    QColor _hover;
};

// Judges one widget alone; pressMayDrag applies it to each ancestor in turn. That is how a press
// on the plain viewport inside a scroll area still counts as interactive: the walk outwards
// reaches the scroll area itself.
bool interactive(const QWidget* w) {
    if (w->property("pyxolInteractive").toBool())
        return true;
    if (qobject_cast<const QAbstractButton*>(w) || qobject_cast<const QLineEdit*>(w) ||
        qobject_cast<const QTextEdit*>(w) || qobject_cast<const QPlainTextEdit*>(w) ||
        qobject_cast<const QAbstractSpinBox*>(w) || qobject_cast<const QComboBox*>(w) ||
        qobject_cast<const QAbstractSlider*>(w) || qobject_cast<const QAbstractScrollArea*>(w))
        return true;
    // Labels with links, and anything that shows the clicking hand.
    if (const auto* label = qobject_cast<const QLabel*>(w)) {
        // Every label accepts link clicks by default; only one that shows a link is interactive.
        if ((label->openExternalLinks() ||
             (label->textInteractionFlags() & Qt::LinksAccessibleByMouse)) &&
            label->textFormat() != Qt::PlainText && label->text().contains(QLatin1String("href")))
            return true;
    }
    // cursor() falls back to the parent's cursor when a widget has none of its own, so the
    // attribute is tested first.
    return w->testAttribute(Qt::WA_SetCursor) && w->cursor().shape() == Qt::PointingHandCursor;
}

}  // namespace

WindowsWindowFrame::WindowsWindowFrame(QWidget* child, Messenger* messenger, QWidget* parent)
    : QWidget(parent), _messenger(messenger), _child(child) {
    setProperty(windowButtonsProperty, true);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    // A null child is allowed and leaves only the buttons; otherwise the layout makes the child a
    // child of this frame.
    if (_child)
        layout->addWidget(_child);
    // A faint tint of the text colour shows up on light and dark backgrounds alike.
    QColor minimizeHover = palette().color(QPalette::WindowText);
    minimizeHover.setAlphaF(0.12f);
    _minimize = new FrameButton(Glyph::minus, minimizeHover, this);
    _close = new FrameButton(Glyph::cross, QColor(0xC4, 0x2B, 0x1C), this);
    _minimize->setObjectName(QStringLiteral("windowMinimizeButton"));
    _close->setObjectName(QStringLiteral("windowCloseButton"));
    _minimize->setToolTip(pyxol::tr(this, QStringLiteral("Свернуть")));
    _close->setToolTip(pyxol::tr(this, QStringLiteral("Закрыть")));
    connect(_minimize, &QAbstractButton::clicked, this,
            [this] { callHost(native::method::windowMinimize); });
    connect(_close, &QAbstractButton::clicked, this,
            [this] { callHost(native::method::windowClose); });
    placeButtons();
    // Presses are delivered to the child's inner widgets rather than to the frame, so the filter
    // has to sit on the application to see them.
    qApp->installEventFilter(this);
}

WindowsWindowFrame::~WindowsWindowFrame() {
    qApp->removeEventFilter(this);
}

void WindowsWindowFrame::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    placeButtons();
}

// The buttons are outside the layout and have to be moved on every resize. In a frame 800 wide,
// close goes to x = 800 - 8 - 48 = 744 and minimise to 744 - 48 = 696. Raising them keeps them
// above the child, which fills the same area.
void WindowsWindowFrame::placeButtons() {
    _close->move(width() - 8 - _close->width(), 8);
    _minimize->move(_close->x() - _minimize->width(), 8);
    _minimize->raise();
    _close->raise();
}

// The guarded pointer becomes null when the messenger is destroyed; from then on calls are dropped
// silently.
void WindowsWindowFrame::callHost(const char* method) {
    if (!_messenger)
        return;
    // The host's answer does not matter here: errors are ignored.
    MethodChannel(_messenger, native::channelName).invokeMethod(method, {}, nullptr);
}

bool WindowsWindowFrame::pressMayDrag(QWidget* widget) const {
    // From the innermost widget outwards: the first interactive one wins; reaching the frame
    // means the press was on empty space.
    for (QWidget* w = widget; w; w = w->parentWidget()) {
        // The frame is recognised before it is tested itself, so its own cursor or properties
        // cannot block dragging.
        if (w == this)
            return true;
        if (interactive(w))
            return false;
    }
    // Reached for a null widget or one outside this frame.
    return false;
}

bool WindowsWindowFrame::eventFilter(QObject* watched, QEvent* event) {
    const auto type = event->type();
    if (type != QEvent::MouseButtonPress && type != QEvent::MouseMove &&
        type != QEvent::MouseButtonRelease && type != QEvent::TouchCancel &&
        type != QEvent::MouseButtonDblClick)
        return false;
    // The application filter also sees events for non-widgets and for other windows. isAncestorOf
    // is false across a window boundary, so dialogs opened over the frame do not drag it.
    auto* receiver = qobject_cast<QWidget*>(watched);
    if (!receiver || (receiver != this && !isAncestorOf(receiver)))
        return false;
    if (type == QEvent::TouchCancel || type == QEvent::MouseButtonRelease ||
        type == QEvent::MouseButtonDblClick) {
        // The second press of a double click arrives as a double-click event, so it disarms the
        // drag instead of starting one.
        _pressedAt.reset();
        return false;
    }
    auto* mouse = static_cast<QMouseEvent*>(event);
    // Only a real mouse counts: touch and pen presses arrive as synthesized mouse events.
    const bool realMouse = mouse->source() == Qt::MouseEventNotSynthesized &&
                           (!mouse->pointingDevice() ||
                            mouse->pointingDevice()->type() == QInputDevice::DeviceType::Mouse);
    if (type == QEvent::MouseButtonPress) {
        // A press travels up the parents that ignore it; judge it by the innermost widget under
        // the pointer every time, so each delivery reaches the same answer.
        _pressedAt.reset();
        QWidget* top = window();
        QWidget* hit = top->childAt(top->mapFromGlobal(mouse->globalPosition().toPoint()));
        if (realMouse && mouse->buttons() == Qt::LeftButton && pressMayDrag(hit ? hit : receiver))
            _pressedAt = mouse->globalPosition();
        return false;
    }
    // A move.
    if (!_pressedAt || !realMouse || mouse->buttons() != Qt::LeftButton)
        return false;
    // From (100, 100) to (103, 104) the distance is hypot(3, 4) = 5, which just reaches the
    // threshold.
    const QPointF d = mouse->globalPosition() - *_pressedAt;
    if (std::hypot(d.x(), d.y()) >= dragDistance) {
        // Cleared before the call so that further moves of the same press do not ask for another
        // drag.
        _pressedAt.reset();
        callHost(native::method::windowDrag);
    }
    return false;
}

}  // namespace pyxol

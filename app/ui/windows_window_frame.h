#pragma once

#include <QAbstractButton>
#include <QPointF>
#include <QPointer>
#include <QWidget>

#include <optional>

namespace pyxol {

class Messenger;

// The window's own frame (the window has no system title bar): the child fills the window, a
// minimise and a close button sit in the top-right corner, and a press on any empty area
// followed by a move of 5 logical pixels drags the window. Presses on anything interactive
// (buttons, links, text fields, lists and other scrolling views, pointing-hand areas, or a
// widget marked with the property "pyxolInteractive") never start a drag.
class WindowsWindowFrame : public QWidget {
    Q_OBJECT
public:
    static constexpr qreal dragDistance = 5.0;

    WindowsWindowFrame(QWidget* child, Messenger* messenger, QWidget* parent = nullptr);
    ~WindowsWindowFrame() override;

    QAbstractButton* minimizeButton() const { return _minimize; }
    QAbstractButton* closeButton() const { return _close; }

    // Whether a press on `widget` (or on anything between it and the frame) may start a drag.
    bool pressMayDrag(QWidget* widget) const;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

private:
    void callHost(const char* method);
    void placeButtons();

    QPointer<Messenger> _messenger;
    QWidget* _child;
    QAbstractButton* _minimize;
    QAbstractButton* _close;
    std::optional<QPointF> _pressedAt;  // global position, logical pixels
};

}  // namespace pyxol

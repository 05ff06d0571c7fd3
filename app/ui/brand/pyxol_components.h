#pragma once

#include <QAbstractButton>
#include <QLabel>
#include <QToolButton>
#include <QWidget>

#include <functional>

#include "app/appearance/pyxol_palette.h"
#include "app/ui/brand/pyxol_icons.h"

class QVBoxLayout;
class QVariantAnimation;
class QPushButton;

namespace pyxol {

// The palette colours a widget can be drawn in; resolved from the palette of its place each
// time the palette changes, so a theme change recolours everything without a rebuild.
enum class Ink {
    text,
    muted,
    primary,
    error,
    warning,
    success,
    onPrimary,
    background,
    surface,
    surfaceAlt,
    border,
    primaryContainer
};
QColor inkColor(const PyxolPalette& palette, Ink ink, double opacity = 1.0);

// A label in a palette colour and the brand font.
class ThemedLabel : public QLabel {
    Q_OBJECT
public:
    ThemedLabel(const QString& text, int pixelSize, QFont::Weight weight = QFont::Normal,
                Ink ink = Ink::text, QWidget* parent = nullptr);
    void setInk(Ink ink, double opacity = 1.0);

protected:
    bool event(QEvent* event) override;

private:
    void applyInk();
    Ink _ink;
    double _opacity = 1.0;
    bool _applying = false;
};

// A rounded panel filled with a palette colour (cards: `surface`, radius 16).
class Card : public QWidget {
    Q_OBJECT
public:
    explicit Card(QWidget* parent = nullptr, Ink fill = Ink::surface, int radius = 16);
    void setFill(Ink fill, double opacity = 1.0);
    void setOutline(bool outline) {
        _outline = outline;
        update();
    }
    QVBoxLayout* column() const { return _column; }

protected:
    void paintEvent(QPaintEvent*) override;

private:
    Ink _fill;
    double _opacity = 1.0;
    int _radius;
    bool _outline = false;
    QVBoxLayout* _column;
};

// Buttons in the product's looks.
QPushButton* makeButton(const QString& text, int kind, QWidget* parent);  // kind: ButtonKind
QPushButton* makeFilledButton(const QString& text, QWidget* parent);
QPushButton* makeOutlinedButton(const QString& text, QWidget* parent);
QPushButton* makeTextButton(const QString& text, QWidget* parent);

// An on/off switch (48 × 28) drawn from the palette of its place: the track in `primary` when on,
// `surfaceAlt` with a `border` outline when off, a focus ring in `primary`, 38% opacity when
// disabled.
class PyxolSwitch : public QAbstractButton {
    Q_OBJECT
public:
    explicit PyxolSwitch(QWidget* parent = nullptr);
    QSize sizeHint() const override { return {48, 28}; }

protected:
    void paintEvent(QPaintEvent*) override;
};

// A round icon button drawn from the palette; recoloured on theme changes.
class IconButton : public QToolButton {
    Q_OBJECT
public:
    IconButton(PyxolIcon icon, const QString& tooltip, QWidget* parent = nullptr,
               Ink ink = Ink::text, int size = 40);
    void setIcon(PyxolIcon icon);
    void setInk(Ink ink);

protected:
    void paintEvent(QPaintEvent*) override;

private:
    PyxolIcon _icon;
    Ink _ink;
};

// A settings block: a caption in `primary` (11, bold, spaced 1) over a `surface` card whose
// rows are separated by thin dividers indented 60.
class SettingsSection : public QWidget {
    Q_OBJECT
public:
    SettingsSection(const QString& caption, QWidget* parent = nullptr);
    void addRow(QWidget* row);

private:
    Card* _card;
    int _rows = 0;
};

// A settings row: a 32 × 32 tinted square with the icon, a title (15, medium), an optional
// subtitle (12, muted) and a trailing element (a chevron by default); clickable with the hand
// pointer when it has an action.
class SettingsRow : public QAbstractButton {
    Q_OBJECT
public:
    SettingsRow(PyxolIcon icon, const QString& title, const QString& subtitle = {},
                QWidget* parent = nullptr, Ink tint = Ink::primary);
    void setTrailing(QWidget* trailing);
    void setAction(std::function<void()> action);
    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent*) override;

private:
    PyxolIcon _icon;
    Ink _tint;
    QString _title;
    QString _subtitle;
    QWidget* _trailing = nullptr;
    bool _hasAction = false;
};

// A block that grows from zero height and fades in when shown, and does the reverse when
// hidden, over 280 ms; while hidden it takes no input and is hidden from screen readers.
class PanelReveal : public QWidget {
    Q_OBJECT
public:
    explicit PanelReveal(QWidget* content, QWidget* parent = nullptr);
    void setRevealed(bool revealed, bool animate = true);
    bool isRevealed() const { return _revealed; }
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override { return {0, 0}; }

private:
    QWidget* _content;
    QVariantAnimation* _animation;
    double _progress = 1.0;
    bool _revealed = true;
};

// Whether the system asks for reduced motion (PYXOL_REDUCED_MOTION=1 for pictures and tests).
bool reducedMotion();

}  // namespace pyxol

namespace pyxol {

// Fills `host` with a frameless, vertically scrolling area that lets the page's background show
// through, and returns the transparent widget it scrolls, for the caller's layout.
QWidget* addTransparentScroll(QWidget* host);

// Set to true on the widget that draws the window's own minimise and close buttons in its
// top-right corner (the main window's frame).
inline constexpr char windowButtonsProperty[] = "pyxolWindowButtons";

// Room kept free for those buttons: `extent` pixels wide (Qt::Horizontal) or high
// (Qt::Vertical) when an ancestor draws them, nothing otherwise (the pictures tool, a page laid
// over a bare window), where it hides itself.
class WindowButtonsRoom : public QWidget {
public:
    WindowButtonsRoom(Qt::Orientation orientation, int extent, QWidget* parent = nullptr);

protected:
    void showEvent(QShowEvent* event) override;

private:
    Qt::Orientation _orientation;
    int _extent;
};

// The frame of a settings-like page: a scrolling column at most `maxWidth` wide, centred, with
// the page's margins. Pages add their sections to column().
class PageFrame : public QWidget {
    Q_OBJECT
public:
    explicit PageFrame(QWidget* parent = nullptr, int maxWidth = 720);
    QVBoxLayout* column() const { return _column; }

protected:
    // For pages built again on every change: drops the previous content (hidden at once,
    // deleted later) and gives a new column for it, `spacing` apart, at the top of the page.
    QVBoxLayout* freshContent(int spacing);
    // The content of the last freshContent(); null before the first.
    QWidget* content() const { return _content; }

private:
    QVBoxLayout* _column;
    QWidget* _content = nullptr;
};

}  // namespace pyxol

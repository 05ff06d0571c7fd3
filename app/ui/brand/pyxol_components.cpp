/*
 * Builds the shared controls of the interface: text, cards, buttons, settings rows, page frames
 * and reveal panels. Colours mostly travel as Ink roles, which inkColor() resolves against the
 * palette PyxolThemeScope gives for the widget. Custom-painted widgets ask for that palette in
 * each paint event, so a repaint picks up a new theme; ThemedLabel writes its colour into its
 * QPalette instead and has to redo this on palette or parent changes. SettingsSection stacks its
 * rows in a Card, and PageFrame puts a page's column inside a scroll area.
 */
#include "app/ui/brand/pyxol_components.h"

#include <QEvent>
#include <QGraphicsOpacityEffect>
#include <QPainter>
#include <QPushButton>
#include <QToolButton>
#include <QVBoxLayout>
#include <QVariantAnimation>

#include "app/appearance/pyxol_ui_theme.h"
#include "app/ui/brand/pyxol_style.h"

namespace pyxol {

// The switch has no default branch, so a new Ink value needs its own case here; without one the
// colour stays default-constructed, which Qt treats as invalid.
QColor inkColor(const PyxolPalette& p, Ink ink, double opacity) {
    QColor c;
    switch (ink) {
        case Ink::text:
            c = p.text();
            break;
        case Ink::muted:
            c = p.muted();
            break;
        case Ink::primary:
            c = p.primary();
            break;
        case Ink::error:
            c = p.error();
            break;
        case Ink::warning:
            c = p.warning();
            break;
        case Ink::success:
            c = p.success();
            break;
        case Ink::onPrimary:
            c = p.onPrimary();
            break;
        case Ink::background:
            c = p.background();
            break;
        case Ink::surface:
            c = p.surface();
            break;
        case Ink::surfaceAlt:
            c = p.surfaceAlt();
            break;
        case Ink::border:
            c = p.border();
            break;
        case Ink::primaryContainer:
            c = p.primaryContainer();
            break;
    }
    // Opacity scales the alpha the palette colour already has instead of replacing it: alpha 0.5
    // with opacity 0.38 gives 0.19. Pass values from 0 to 1.
    c.setAlphaF(c.alphaF() * opacity);
    return c;
}

// Only a value that parses to the integer 1 turns motion off. An unset variable or a word such as
// "true" reads as 0 and leaves animations on. The variable is read again on each call.
bool reducedMotion() {
    return qEnvironmentVariableIntValue("PYXOL_REDUCED_MOTION") == 1;
}

ThemedLabel::ThemedLabel(const QString& text, int pixelSize, QFont::Weight weight, Ink ink,
                         QWidget* parent)
    : QLabel(text, parent), _ink(ink) {
    setFont(PyxolUiTheme::font(pixelSize, weight));
    // Plain text keeps markup in a caption literal: "<b>" appears as typed instead of turning the
    // label into rich text.
    setTextFormat(Qt::PlainText);
    applyInk();
}

void ThemedLabel::setInk(Ink ink, double opacity) {
    _ink = ink;
    _opacity = opacity;
    applyInk();
}

void ThemedLabel::applyInk() {
    // setPalette() delivers a PaletteChange to event() before it returns. The flag makes event()
    // ignore that change; without it the label would call applyInk() from within itself again.
    _applying = true;
    QPalette pal = palette();
    pal.setColor(QPalette::WindowText, inkColor(PyxolThemeScope::palette(this), _ink, _opacity));
    setPalette(pal);
    _applying = false;
}

// A palette change may mean a new theme, and a new parent may bring another theme scope, so both
// resolve the ink again. The event still goes on to QLabel, which needs it for its own updates.
bool ThemedLabel::event(QEvent* event) {
    if (!_applying &&
        (event->type() == QEvent::PaletteChange || event->type() == QEvent::ParentChange))
        applyInk();
    return QLabel::event(event);
}

Card::Card(QWidget* parent, Ink fill, int radius)
    : QWidget(parent), _fill(fill), _radius(radius), _column(new QVBoxLayout(this)) {
    _column->setContentsMargins(16, 16, 16, 16);
    _column->setSpacing(8);
}

void Card::setFill(Ink fill, double opacity) {
    _fill = fill;
    _opacity = opacity;
    update();
}

void Card::paintEvent(QPaintEvent*) {
    const PyxolPalette& p = PyxolThemeScope::palette(this);
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(_outline ? QPen(inkColor(p, Ink::border, 0.6), 1) : Qt::NoPen);
    painter.setBrush(inkColor(p, _fill, _opacity));
    // The half-pixel inset centres the 1-pixel outline on pixel middles: on the left edge it
    // covers x from 0 to 1, so it stays sharp and is not clipped by the widget.
    painter.drawRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), _radius, _radius);
}

// The kind arrives as an int and is cast straight back without a range check, so callers must pass
// a ButtonKind value, as the three wrappers below do.
QPushButton* makeButton(const QString& text, int kind, QWidget* parent) {
    auto* button = new QPushButton(text, parent);
    PyxolStyle::setKind(button, static_cast<ButtonKind>(kind));
    button->setFont(PyxolUiTheme::font(14, QFont::DemiBold));
    return button;
}
QPushButton* makeFilledButton(const QString& text, QWidget* parent) {
    return makeButton(text, int(ButtonKind::filled), parent);
}
QPushButton* makeOutlinedButton(const QString& text, QWidget* parent) {
    return makeButton(text, int(ButtonKind::outlined), parent);
}
QPushButton* makeTextButton(const QString& text, QWidget* parent) {
    return makeButton(text, int(ButtonKind::text), parent);
}

// ---- Switch -----------------------------------------------------------------------------------

PyxolSwitch::PyxolSwitch(QWidget* parent) : QAbstractButton(parent) {
    setCheckable(true);
    setCursor(Qt::PointingHandCursor);
    setFixedSize(48, 28);
    setFocusPolicy(Qt::StrongFocus);
}

void PyxolSwitch::paintEvent(QPaintEvent*) {
    const PyxolPalette& p = PyxolThemeScope::palette(this);
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    if (!isEnabled())
        painter.setOpacity(0.38);
    // At the fixed 48 by 28 size the track is 46 by 22, starting at (1, 3). The knob is then 22 -
    // 6 = 16 wide and sits at x = 4 when off and at 47 - 3 - 16 = 28 when on, 3 pixels from the
    // track's end either way.
    const QRectF track = QRectF(rect()).adjusted(1, 3, -1, -3);
    painter.setPen(isChecked() ? Qt::NoPen : QPen(p.border(), 1.5));
    painter.setBrush(isChecked() ? p.primary() : p.surfaceAlt());
    painter.drawRoundedRect(track, track.height() / 2, track.height() / 2);
    const double d = track.height() - 6;
    const double x = isChecked() ? track.right() - 3 - d : track.left() + 3;
    painter.setPen(Qt::NoPen);
    painter.setBrush(isChecked() ? p.onPrimary() : p.muted());
    painter.drawEllipse(QRectF(x, track.top() + 3, d, d));
    if (hasFocus()) {
        painter.setPen(QPen(p.primary(), 1.5));
        painter.setBrush(Qt::NoBrush);
        painter.drawRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), 14, 14);
    }
}

IconButton::IconButton(PyxolIcon icon, const QString& tooltip, QWidget* parent, Ink ink, int size)
    : QToolButton(parent), _icon(icon), _ink(ink) {
    PyxolStyle::setKind(this, ButtonKind::icon);
    setToolTip(tooltip);
    setAccessibleName(tooltip);
    setFixedSize(size, size);
    setAutoRaise(true);
}

// This stores the icon for paintEvent() and hides the button's inherited setIcon(QIcon), so the
// base class has no icon of its own to draw under it.
void IconButton::setIcon(PyxolIcon icon) {
    _icon = icon;
    update();
}

void IconButton::setInk(Ink ink) {
    _ink = ink;
    update();
}

void IconButton::paintEvent(QPaintEvent* event) {
    QToolButton::paintEvent(event);  // hover and press backgrounds from the style
    QPainter painter(this);
    const PyxolPalette& p = PyxolThemeScope::palette(this);
    // The icon takes 55% of the shorter side and is centred: a 40-pixel button gets a 22-pixel
    // icon with 9 pixels around it.
    const double iconSide = std::min(width(), height()) * 0.55;
    const QRectF box(QRectF(rect()).center() - QPointF(iconSide / 2, iconSide / 2),
                     QSizeF(iconSide, iconSide));
    paintIcon(painter, _icon, box, inkColor(p, _ink, isEnabled() ? 1.0 : 0.38));
}

SettingsSection::SettingsSection(const QString& caption, QWidget* parent)
    : QWidget(parent), _card(new Card(this)) {
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(8);
    auto* label = new ThemedLabel(caption.toUpper(), 11, QFont::Bold, Ink::primary, this);
    QFont f = label->font();
    f.setLetterSpacing(QFont::AbsoluteSpacing, 1);
    label->setFont(f);
    column->addWidget(label);
    // Replaces the 16-pixel margins the Card constructor sets, so rows reach both sides of the
    // card and their hover fill spans its full width.
    _card->column()->setContentsMargins(0, 4, 0, 4);
    _card->column()->setSpacing(0);
    column->addWidget(_card);
}

namespace {
class Divider : public QWidget {
public:
    explicit Divider(QWidget* parent, int indent) : QWidget(parent), _indent(indent) {
        setFixedHeight(1);
    }
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.fillRect(QRect(_indent, 0, width() - _indent, 1),
                         inkColor(PyxolThemeScope::palette(this), Ink::text, 0.07));
    }

private:
    int _indent;
};
}  // namespace

void SettingsSection::addRow(QWidget* row) {
    // The count is tested before it is raised, so the first row gets no divider and three rows get
    // two. The indent of 60 matches the left edge of the text in SettingsRow.
    if (_rows++ > 0)
        _card->column()->addWidget(new Divider(_card, 60));
    row->setParent(_card);
    _card->column()->addWidget(row);
}

SettingsRow::SettingsRow(PyxolIcon icon, const QString& title, const QString& subtitle,
                         QWidget* parent, Ink tint)
    : QAbstractButton(parent), _icon(icon), _tint(tint), _title(title), _subtitle(subtitle) {
    setAccessibleName(title);
    setCursor(Qt::ArrowCursor);
    setFocusPolicy(Qt::NoFocus);
}

void SettingsRow::setTrailing(QWidget* trailing) {
    _trailing = trailing;
    trailing->setParent(this);
    updateGeometry();
}

void SettingsRow::setAction(std::function<void()> action) {
    _hasAction = static_cast<bool>(action);
    setCursor(_hasAction ? Qt::PointingHandCursor : Qt::ArrowCursor);
    setFocusPolicy(_hasAction ? Qt::StrongFocus : Qt::NoFocus);
    // Removes every connection from this row's clicked signal, including those made by other code,
    // so a second action replaces the first instead of running after it. Connect other listeners
    // after calling setAction(). An empty function leaves the row without click, focus or hand
    // cursor.
    disconnect(this, &QAbstractButton::clicked, nullptr, nullptr);
    if (action)
        connect(this, &QAbstractButton::clicked, this, [action] { action(); });
}

QSize SettingsRow::sizeHint() const {
    return {320, _subtitle.isEmpty() ? 56 : 68};
}

void SettingsRow::paintEvent(QPaintEvent*) {
    const PyxolPalette& p = PyxolThemeScope::palette(this);
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    if (_hasAction && (underMouse() || isDown()))
        painter.fillRect(rect(), inkColor(p, Ink::text, isDown() ? 0.06 : 0.03));
    const QRectF square(16, (height() - 32) / 2.0, 32, 32);
    painter.setPen(Qt::NoPen);
    painter.setBrush(inkColor(p, _tint, 0.2));
    painter.drawRoundedRect(square, 8, 8);
    paintIcon(painter, _icon, square.adjusted(6, 6, -6, -6), inkColor(p, _tint));
    // The right edge moves left as things are placed, and the text gets what remains. In a row 320
    // wide with an action and no trailing widget, it starts at 304, the chevron fills 286 to 304,
    // and the text runs from 60 to 278. A trailing widget takes the chevron's place even when the
    // row has an action.
    int right = width() - 16;
    if (_trailing) {
        const QSize s = _trailing->sizeHint();
        _trailing->setGeometry(right - s.width(), (height() - s.height()) / 2, s.width(),
                               s.height());
        right -= s.width() + 8;
    } else if (_hasAction) {
        paintIcon(painter, PyxolIcon::chevronRight, QRectF(right - 18, height() / 2.0 - 9, 18, 18),
                  p.muted());
        right -= 26;
    }
    const QRect textBox(60, 0, right - 60, height());
    painter.setPen(p.text());
    painter.setFont(PyxolUiTheme::font(15, QFont::Medium));
    const QFontMetrics titleMetrics(painter.font());
    if (_subtitle.isEmpty()) {
        painter.drawText(textBox, Qt::AlignVCenter | Qt::AlignLeft,
                         titleMetrics.elidedText(_title, Qt::ElideRight, textBox.width()));
        return;
    }
    // The title box ends 2 pixels below the middle and the subtitle starts 4 below it, so the
    // lines stay 2 pixels apart whatever the title font's height. In a row 68 high these are y =
    // 36 and y = 38.
    const int top = height() / 2 - titleMetrics.height() + 2;
    painter.drawText(QRect(textBox.left(), top, textBox.width(), titleMetrics.height()),
                     Qt::AlignLeft,
                     titleMetrics.elidedText(_title, Qt::ElideRight, textBox.width()));
    painter.setFont(PyxolUiTheme::font(12));
    painter.setPen(p.muted());
    const QFontMetrics subMetrics(painter.font());
    painter.drawText(QRect(textBox.left(), height() / 2 + 4, textBox.width(), subMetrics.height()),
                     Qt::AlignLeft,
                     subMetrics.elidedText(_subtitle, Qt::ElideRight, textBox.width()));
}

PanelReveal::PanelReveal(QWidget* content, QWidget* parent)
    : QWidget(parent), _content(content), _animation(new QVariantAnimation(this)) {
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    content->setParent(this);
    column->addWidget(content);
    _animation->setDuration(280);
    _animation->setEasingCurve(QEasingCurve::InOutCubic);
    auto* effect = new QGraphicsOpacityEffect(this);
    effect->setOpacity(1.0);
    setGraphicsEffect(effect);
    // One progress value drives both opacity and height. At 0.5, content with a height hint of 200
    // is half opaque and capped at 100 pixels; updateGeometry() then makes the parent layout ask
    // for the new size hint.
    connect(_animation, &QVariantAnimation::valueChanged, this, [this, effect](const QVariant& v) {
        _progress = v.toDouble();
        effect->setOpacity(_progress);
        setMaximumHeight(int(_content->sizeHint().height() * _progress));
        updateGeometry();
    });
    // Runs when an animation reaches its end, not when stop() cuts it short. Once open, the height
    // cap is lifted so the content can grow later; once closed, the panel is hidden so it leaves
    // its layout.
    connect(_animation, &QVariantAnimation::finished, this, [this] {
        if (!_revealed)
            hide();
        else
            setMaximumHeight(QWIDGETSIZE_MAX);
    });
}

QSize PanelReveal::sizeHint() const {
    const QSize s = _content->sizeHint();
    return {s.width(), int(s.height() * _progress)};
}

void PanelReveal::setRevealed(bool revealed, bool animate) {
    // A repeated request is dropped only when nothing is running. During an animation it goes on,
    // so a call with animate false can still jump to the end.
    if (revealed == _revealed && _animation->state() != QAbstractAnimation::Running)
        return;
    _revealed = revealed;
    _content->setAttribute(Qt::WA_TransparentForMouseEvents, !revealed);
    setAccessibleName(QString());
    if (revealed)
        show();
    if (!animate || reducedMotion()) {
        // The finished handler does not run on this path, so the final opacity, height and
        // visibility are set here. Stopping first keeps a running animation from overwriting them.
        _animation->stop();
        _progress = revealed ? 1.0 : 0.0;
        static_cast<QGraphicsOpacityEffect*>(graphicsEffect())->setOpacity(_progress);
        setMaximumHeight(revealed ? QWIDGETSIZE_MAX : 0);
        setVisible(revealed);
        return;
    }
    _animation->stop();
    // Starting from the current progress avoids a jump when the direction changes midway: a panel
    // closed at 0.4 fades from 0.4 to 0.
    _animation->setStartValue(_progress);
    _animation->setEndValue(revealed ? 1.0 : 0.0);
    _animation->start();
}

}  // namespace pyxol

#include <QScrollArea>

namespace pyxol {

// The host must not have a layout yet, since this installs one. Callers add their widgets to the
// returned content widget, not to the host.
QWidget* addTransparentScroll(QWidget* host) {
    auto* outer = new QVBoxLayout(host);
    outer->setContentsMargins(0, 0, 0, 0);
    auto* scroll = new QScrollArea(host);
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    scroll->viewport()->setAutoFillBackground(false);
    auto* content = new QWidget(scroll);
    content->setAutoFillBackground(false);
    scroll->setWidget(content);
    outer->addWidget(scroll);
    return content;
}

PageFrame::PageFrame(QWidget* parent, int maxWidth) : QWidget(parent) {
    auto* content = addTransparentScroll(this);
    auto* row = new QHBoxLayout(content);
    row->setContentsMargins(20, 16, 20, 24);
    auto* holder = new QWidget(content);
    holder->setMaximumWidth(maxWidth);
    _column = new QVBoxLayout(holder);
    _column->setContentsMargins(0, 0, 0, 0);
    _column->setSpacing(16);
    // The holder has the only non-zero stretch, so it takes the width first. Once it reaches
    // maxWidth, the two side stretches share the rest and keep it centred.
    row->addStretch(0);
    row->addWidget(holder, 1);
    row->addStretch(0);
}

QVBoxLayout* PageFrame::freshContent(int spacing) {
    if (_content) {
        _content->hide();
        // Deletion waits for the event loop, because a rebuild may be triggered by a signal from a
        // widget inside the old content. Hiding it first takes it out of the layout at once. A
        // layout returned by an earlier call dies with that content, so don't keep it.
        _content->deleteLater();
    }
    _content = new QWidget(this);
    column()->insertWidget(0, _content);
    auto* col = new QVBoxLayout(_content);
    col->setContentsMargins(0, 0, 0, 0);
    col->setSpacing(spacing);
    return col;
}

WindowButtonsRoom::WindowButtonsRoom(Qt::Orientation orientation, int extent, QWidget* parent)
    : QWidget(parent), _orientation(orientation), _extent(extent) {
    setAttribute(Qt::WA_TransparentForMouseEvents);
    setFixedSize(0, 0);
}

// The ancestors are searched at show time, when the widget sits in its real window. The search
// stops at the first one whose property is true; a missing property counts as false. An extent of
// 80 then reserves 80 by 1 horizontally or 1 by 80 vertically.
void WindowButtonsRoom::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    bool framed = false;
    for (QWidget* w = parentWidget(); w && !framed; w = w->parentWidget())
        framed = w->property(windowButtonsProperty).toBool();
    if (!framed) {
        // Hidden, it takes no spacing in its layout either.
        hide();
        return;
    }
    if (_orientation == Qt::Horizontal)
        setFixedSize(_extent, 1);
    else
        setFixedSize(1, _extent);
}

}  // namespace pyxol

/*
 * Paints widgets in the theme's colours on top of the Fusion style and passes whatever it does not
 * handle on to it. Colours are looked up for the widget at the moment of painting, so no colour is
 * kept here. A button's kind lives in a dynamic property that painting, label ink and size
 * calculation read back. polish() installs the style as an event filter, which keeps cursors and
 * menu outlines current until unpolish() removes it. Complex controls take their geometry from
 * subControlRect() and then draw their parts through drawControl() and drawPrimitive(), so size
 * metrics, hit areas and pixels have to agree.
 */
#include "app/ui/brand/pyxol_style.h"

#include <QAbstractButton>
#include <QAbstractScrollArea>
#include <QComboBox>
#include <QDialog>
#include <QEvent>
#include <QLineEdit>
#include <QMenu>
#include <QPainter>
#include <QPainterPath>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScrollBar>
#include <QStyleFactory>
#include <QStyleOption>
#include <QTextEdit>
#include <QToolButton>

#include "app/appearance/pyxol_ui_theme.h"
#include "app/ui/brand/window_outline.h"

namespace pyxol {

namespace {

// Corner radius of menus.
constexpr qreal kMenuRadius = 12;

// Key of the dynamic property that setKind() writes and kind() reads; the value is the enum stored
// as an int.
constexpr const char* kKindProperty = "pyxolButtonKind";

// Looked up again on each call instead of being cached, so a widget that moves to another theme
// scope paints in that scope's colours next time.
const PyxolPalette& paletteOf(const QWidget* widget) {
    return PyxolThemeScope::palette(widget);
}

QColor withAlpha(QColor color, double alpha) {
    color.setAlphaF(color.alphaF() * alpha);
    return color;
}

// An invalid QColor, which is what QColor() gives, switches off that part: no fill or no outline.
// Callers use this for hollow frames and for idle buttons.
void fillRounded(QPainter* painter, const QRectF& rect, qreal radius, const QColor& fill,
                 const QColor& outline = QColor()) {
    painter->save();
    painter->setRenderHint(QPainter::Antialiasing);
    painter->setPen(outline.isValid() ? QPen(outline, 1.0) : Qt::NoPen);
    painter->setBrush(fill.isValid() ? QBrush(fill) : Qt::NoBrush);
    // A one-pixel pen is centred on its path, so the half-pixel inset puts the stroke on whole
    // pixels: the left edge of a rectangle at 0 is stroked from 0 to 1 instead of being blurred
    // across two pixels and partly clipped.
    painter->drawRoundedRect(rect.adjusted(0.5, 0.5, -0.5, -0.5), radius, radius);
    painter->restore();
}

// Called from polish() for the starting state and from eventFilter() on later changes; it replaces
// whatever cursor the widget had.
void updateCursor(QWidget* widget) {
    widget->setCursor(widget->isEnabled() ? Qt::PointingHandCursor : Qt::ArrowCursor);
}

}  // namespace

// QProxyStyle takes ownership of the Fusion style created here, so nothing has to delete it.
PyxolStyle::PyxolStyle() : QProxyStyle(QStyleFactory::create(QStringLiteral("Fusion"))) {}

// May be called at any time, also after the button is shown. The kind decides minimum size as well
// as looks, so the layout is notified as well as a repaint requested.
void PyxolStyle::setKind(QAbstractButton* button, ButtonKind kind) {
    button->setProperty(kKindProperty, static_cast<int>(kind));
    button->updateGeometry();
    button->update();
}

// Accepts null: the property is then invalid, the cast below fails too, and the answer is
// outlined.
ButtonKind PyxolStyle::kind(const QWidget* button) {
    const QVariant value = button ? button->property(kKindProperty) : QVariant();
    if (value.isValid())
        return static_cast<ButtonKind>(value.toInt());
    // Without an explicit kind, tool buttons count as icon buttons and everything else as
    // outlined.
    return qobject_cast<const QToolButton*>(button) ? ButtonKind::icon : ButtonKind::outlined;
}

void PyxolStyle::polish(QWidget* widget) {
    // The base goes first so that the cursor, attributes and palette set below have the last word.
    QProxyStyle::polish(widget);
    if (qobject_cast<QAbstractButton*>(widget) || qobject_cast<QComboBox*>(widget)) {
        // Buttons show the hand while they can be pressed and the arrow while disabled.
        updateCursor(widget);
        // Polishing the same widget twice does no harm, because Qt moves an already installed
        // filter instead of adding a second one.
        widget->installEventFilter(this);
        // Makes Qt repaint the widget when the pointer enters or leaves; without it the hover
        // fills would appear only at some later repaint.
        widget->setAttribute(Qt::WA_Hover);
    }
    // The translucent background lets the corners outside the rounded panel show what lies behind
    // the menu instead of a filled square. The event filter is needed to clip the menu when it is
    // shown or resized.
    if (qobject_cast<QMenu*>(widget)) {
        // Pop-ups are windows of their own: give them the palette of the place they open from.
        widget->setAttribute(Qt::WA_TranslucentBackground);
        widget->setPalette(PyxolThemeScope::theme(widget).qpalette());
        widget->installEventFilter(this);
    }
    // QTipLabel is a private Qt class, so it can be recognised only by its class name and not with
    // qobject_cast.
    if (widget->inherits("QTipLabel")) {
        // Tooltips (the tray icon's too) draw their text in the colours of the panel below.
        widget->setPalette(PyxolThemeScope::theme(widget).qpalette());
    }
}

// Qt ignores the removal when no filter was installed, so widgets that polish() left alone need no
// separate case.
void PyxolStyle::unpolish(QWidget* widget) {
    widget->removeEventFilter(this);
    QProxyStyle::unpolish(widget);
}

// Leaves the application palette to the base style; the theme's colours are applied per widget.
// The override also keeps this overload visible next to polish(QWidget*), which would otherwise
// hide it.
void PyxolStyle::polish(QPalette& palette) {
    QProxyStyle::polish(palette);
}

// Only reacts to events and never swallows one itself: the return value is the base class's.
bool PyxolStyle::eventFilter(QObject* watched, QEvent* event) {
    // The outline is made for one particular size, so it is cut again whenever the menu appears or
    // changes size.
    if (event->type() == QEvent::Show || event->type() == QEvent::Resize) {
        if (auto* menu = qobject_cast<QMenu*>(watched))
            clipToRoundedOutline(menu, kMenuRadius);
    }
    // Qt sends this event after the state has changed, and also to children of a widget that is
    // enabled or disabled, so isEnabled() already gives the new answer.
    if (event->type() == QEvent::EnabledChange) {
        if (auto* widget = qobject_cast<QWidget*>(watched))
            updateCursor(widget);
    }
    return QProxyStyle::eventFilter(watched, event);
}

// A case that returns without drawing suppresses that element on purpose of the look, while only
// the default branch reaches the Fusion drawing.
void PyxolStyle::drawPrimitive(PrimitiveElement element, const QStyleOption* option,
                               QPainter* painter, const QWidget* widget) const {
    const PyxolPalette& p = paletteOf(widget);
    switch (element) {
        case PE_FrameFocusRect: {
            // A focus ring for keyboard users only, in the accent.
            painter->save();
            painter->setRenderHint(QPainter::Antialiasing);
            painter->setPen(QPen(withAlpha(p.primary(), 0.7), 1.5));
            painter->setBrush(Qt::NoBrush);
            // With the one-pixel inset a 1.5-pixel stroke covers 0.25 to 1.75 pixels inside the
            // edge, so the ring is not cut off by the widget's bounds.
            painter->drawRoundedRect(QRectF(option->rect).adjusted(1, 1, -1, -1), 10, 10);
            painter->restore();
            return;
        }
        case PE_PanelLineEdit:
        case PE_FrameLineEdit: {
            // The line edit inside an editable combo box gets no panel of its own, because
            // drawComplexControl() has already drawn the field around it; a second box would show
            // inside the first.
            if (element == PE_PanelLineEdit && widget && widget->parentWidget() &&
                qobject_cast<QComboBox*>(widget->parentWidget()))
                return;
            const bool focused = option->state & State_HasFocus;
            fillRounded(painter, option->rect, pyxolUiStyle::textFieldRadius, p.surfaceAlt(),
                        focused ? p.primary() : p.border());
            return;
        }
        // Only the multi-line text editors get a frame here, and the invalid fill leaves their
        // contents untouched. Any other widget asking for these frames gets nothing.
        case PE_Frame:
        case PE_FrameWindow:
            if (qobject_cast<const QPlainTextEdit*>(widget) ||
                qobject_cast<const QTextEdit*>(widget)) {
                fillRounded(painter, option->rect, pyxolUiStyle::textFieldRadius, QColor(),
                            p.border());
                return;
            }
            return;
        // Uses the same radius as the clipping in eventFilter(), so the drawn border follows the
        // edge of the clipped window. Change both through kMenuRadius.
        case PE_PanelMenu:
        case PE_FrameMenu:
            fillRounded(painter, option->rect, kMenuRadius, p.surface(), p.border());
            return;
        case PE_PanelTipLabel:
            fillRounded(painter, option->rect, 8, p.surface(), p.border());
            return;
        case PE_PanelButtonCommand:
        case PE_PanelButtonTool: {
            const ButtonKind k = kind(widget);
            const bool enabled = option->state & State_Enabled;
            // A checked button looks the same as a pressed one. Below, down is tested before
            // hover, so a pressed button under the pointer gets the stronger shade.
            const bool down = option->state & (State_Sunken | State_On);
            const bool hover = enabled && (option->state & State_MouseOver);
            const QRectF r = option->rect;
            if (k == ButtonKind::filled) {
                // A disabled filled button drops the accent and becomes a faint tint of the text
                // colour, matching the dimmed label that drawControl() sets.
                QColor fill = enabled ? p.primary() : withAlpha(p.text(), 0.12);
                if (down)
                    fill = PyxolPalette::mix(fill, p.text(), 0.15);
                else if (hover)
                    fill = PyxolPalette::mix(fill, p.text(), 0.08);
                fillRounded(painter, r, pyxolUiStyle::buttonRadius, fill);
            } else if (k == ButtonKind::outlined) {
                // Idle outlined buttons get an invalid colour and therefore no fill, so the
                // surface behind them shows through.
                QColor fill = down    ? withAlpha(p.primary(), 0.16)
                              : hover ? withAlpha(p.primary(), 0.08)
                                      : QColor();
                fillRounded(painter, r, pyxolUiStyle::buttonRadius, fill,
                            enabled ? p.border() : withAlpha(p.border(), 0.5));
            } else if (k == ButtonKind::text) {
                // Text buttons have no shape at rest; the tint appears only while they are
                // hovered, pressed or checked.
                if (down || hover)
                    fillRounded(painter, r, pyxolUiStyle::buttonRadius,
                                withAlpha(p.primary(), down ? 0.16 : 0.08));
            } else {
                // The highlight is a circle as wide as the shorter side, centred in the button: on
                // 48 by 40 it is 40 across and starts 4 pixels from the left.
                if (down || hover) {
                    painter->save();
                    painter->setRenderHint(QPainter::Antialiasing);
                    painter->setPen(Qt::NoPen);
                    painter->setBrush(withAlpha(p.text(), down ? 0.14 : 0.08));
                    const qreal side = std::min(r.width(), r.height());
                    painter->drawEllipse(
                        QRectF(r.center().x() - side / 2, r.center().y() - side / 2, side, side));
                    painter->restore();
                }
            }
            return;
        }
        case PE_IndicatorCheckBox: {
            // A rounded box with the muted text colour as its edge, so it reads on every
            // theme; ticked, it fills with the accent and carries a check mark.
            const bool enabled = option->state & State_Enabled;
            const bool on = option->state & State_On;
            // The 18-pixel indicator shrinks to 15, which leaves room for the 1.5-pixel edge
            // inside the rectangle.
            const QRectF r = QRectF(option->rect).adjusted(1.5, 1.5, -1.5, -1.5);
            painter->save();
            painter->setRenderHint(QPainter::Antialiasing);
            const QColor edge = on ? p.primary() : p.muted();
            painter->setPen(QPen(enabled ? edge : withAlpha(edge, 0.5), 1.5));
            painter->setBrush(on ? (enabled ? p.primary() : withAlpha(p.primary(), 0.5))
                                 : QBrush(Qt::NoBrush));
            painter->drawRoundedRect(r, 5, 5);
            if (on) {
                painter->setPen(
                    QPen(p.onPrimary(), 1.8, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
                const qreal w = r.width();
                // The tick is placed in fractions of the width on both axes, which relies on the
                // indicator being square, as pixelMetric() makes it. For a 15-pixel box it runs
                // from (3.6, 7.8) through (6.3, 10.5) to (11.4, 4.8).
                painter->drawPolyline(QPolygonF{{r.left() + w * 0.24, r.top() + w * 0.52},
                                                {r.left() + w * 0.42, r.top() + w * 0.70},
                                                {r.left() + w * 0.76, r.top() + w * 0.32}});
            }
            painter->restore();
            return;
        }
        case PE_IndicatorArrowDown:
        case PE_IndicatorArrowRight:
        case PE_IndicatorArrowLeft:
        case PE_IndicatorArrowUp: {
            painter->save();
            painter->setRenderHint(QPainter::Antialiasing);
            painter->setPen(QPen(p.muted(), 1.6, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
            const QRectF r = QRectF(option->rect).adjusted(4, 4, -4, -4);
            const QPointF c = r.center();
            // Half the chevron's long extent. A 20-pixel square leaves 12 after the inset, so s is
            // 4 and the down arrow runs from (-4, -2) through (0, 2) to (4, -2) around the centre.
            const qreal s = std::min(r.width(), r.height()) / 3;
            QPolygonF chevron;
            if (element == PE_IndicatorArrowDown)
                chevron << c + QPointF(-s, -s / 2) << c + QPointF(0, s / 2)
                        << c + QPointF(s, -s / 2);
            else if (element == PE_IndicatorArrowUp)
                chevron << c + QPointF(-s, s / 2) << c + QPointF(0, -s / 2)
                        << c + QPointF(s, s / 2);
            else if (element == PE_IndicatorArrowRight)
                chevron << c + QPointF(-s / 2, -s) << c + QPointF(s / 2, 0)
                        << c + QPointF(-s / 2, s);
            else
                chevron << c + QPointF(s / 2, -s) << c + QPointF(-s / 2, 0)
                        << c + QPointF(s / 2, s);
            painter->drawPolyline(chevron);
            painter->restore();
            return;
        }
        default:
            QProxyStyle::drawPrimitive(element, option, painter, widget);
    }
}

void PyxolStyle::drawControl(ControlElement element, const QStyleOption* option, QPainter* painter,
                             const QWidget* widget) const {
    const PyxolPalette& p = paletteOf(widget);
    switch (element) {
        case CE_PushButtonLabel: {
            // The option arrives const, so the label colour is changed in a copy that is then
            // handed to the base style.
            auto copy = *qstyleoption_cast<const QStyleOptionButton*>(option);
            const ButtonKind k = kind(widget);
            const bool enabled = option->state & State_Enabled;
            QColor ink = k == ButtonKind::filled ? p.onPrimary()
                         : k == ButtonKind::text ? p.primary()
                                                 : p.text();
            if (!enabled)
                ink = withAlpha(p.text(), 0.38);
            // The base style takes the label colour from the palette group that matches the
            // button's state. Setting the ink for the disabled group as well keeps its own greying
            // from replacing the one chosen here.
            copy.palette.setColor(QPalette::ButtonText, ink);
            copy.palette.setColor(QPalette::Disabled, QPalette::ButtonText, ink);
            QProxyStyle::drawControl(element, &copy, painter, widget);
            return;
        }
        case CE_ShapedFrame:
            // The text editors are scroll areas too, so they are excluded by type; their frame
            // goes on to the base and can reach the PE_Frame case above.
            if (qobject_cast<const QAbstractScrollArea*>(widget) &&
                !qobject_cast<const QPlainTextEdit*>(widget) &&
                !qobject_cast<const QTextEdit*>(widget))
                return;  // scroll areas sit flat on their card
            QProxyStyle::drawControl(element, option, painter, widget);
            return;
        case CE_MenuItem: {
            const auto* item = qstyleoption_cast<const QStyleOptionMenuItem*>(option);
            if (item && item->menuItemType == QStyleOptionMenuItem::Separator) {
                // A one-pixel line inset by 8 on both sides; in the 9-pixel row that
                // sizeFromContents() gives separators it has 4 pixels above and below.
                painter->fillRect(QRect(option->rect.left() + 8, option->rect.center().y(),
                                        option->rect.width() - 16, 1),
                                  withAlpha(p.text(), 0.1));
                return;
            }
            // The highlight needs both flags, so a disabled entry under the pointer stays plain.
            if (item && (option->state & State_Selected) && (option->state & State_Enabled))
                fillRounded(painter, QRectF(option->rect).adjusted(4, 1, -4, -1), 8,
                            withAlpha(p.primary(), 0.14));
            if (item) {
                painter->save();
                painter->setPen((option->state & State_Enabled) ? p.text()
                                                                : withAlpha(p.text(), 0.38));
                painter->setFont(item->font);
                // Qt puts the label and the shortcut into one string separated by a tab, and the
                // first section keeps only the label. The mnemonic flag turns "&" into an
                // underline instead of printing it.
                painter->drawText(option->rect.adjusted(16, 0, -16, 0),
                                  Qt::AlignVCenter | Qt::AlignLeft | Qt::TextShowMnemonic,
                                  item->text.section(QLatin1Char('\t'), 0, 0));
                painter->restore();
                return;
            }
            QProxyStyle::drawControl(element, option, painter, widget);
            return;
        }
        // The bar has no arrow buttons and no visible track, so these parts are left blank.
        case CE_ScrollBarAddPage:
        case CE_ScrollBarSubPage:
        case CE_ScrollBarAddLine:
        case CE_ScrollBarSubLine:
            return;
        case CE_ScrollBarSlider: {
            // Counting the sunken state as hover keeps the handle highlighted while it is dragged
            // with the pointer outside the bar.
            const bool hover = option->state & (State_MouseOver | State_Sunken);
            // Of the 10-pixel bar 4 pixels remain after the inset, giving a radius of 2 and fully
            // rounded ends.
            const QRectF r = QRectF(option->rect).adjusted(3, 3, -3, -3);
            fillRounded(painter, r, std::min(r.width(), r.height()) / 2,
                        withAlpha(p.text(), hover ? 0.35 : 0.2));
            return;
        }
        default:
            QProxyStyle::drawControl(element, option, painter, widget);
    }
}

void PyxolStyle::drawComplexControl(ComplexControl control, const QStyleOptionComplex* option,
                                    QPainter* painter, const QWidget* widget) const {
    // Only the handle is drawn. The copy keeps the whole bar's state flags, so the pointer
    // anywhere over the bar highlights the handle.
    if (control == CC_ScrollBar) {
        const auto* bar = qstyleoption_cast<const QStyleOptionSlider*>(option);
        if (!bar)
            return;
        QStyleOptionSlider copy = *bar;
        copy.rect = subControlRect(control, bar, SC_ScrollBarSlider, widget);
        if (copy.rect.isValid())
            drawControl(CE_ScrollBarSlider, &copy, painter, widget);
        return;
    }
    if (control == CC_Slider) {
        // A thin track, accent up to the handle, and a round accent handle.
        const auto* slider = qstyleoption_cast<const QStyleOptionSlider*>(option);
        // Only horizontal sliders have the custom look, since the geometry below assumes one;
        // vertical ones keep the base drawing.
        if (!slider || slider->orientation != Qt::Horizontal) {
            QProxyStyle::drawComplexControl(control, option, painter, widget);
            return;
        }
        const PyxolPalette& p = paletteOf(widget);
        const QRect handle = subControlRect(control, slider, SC_SliderHandle, widget);
        // QRect::center() names a whole pixel, and the added half moves to that pixel's middle so
        // that the track and handle are placed evenly.
        const double y = option->rect.center().y() + 0.5;
        const double x = handle.center().x() + 0.5;
        const bool enabled = option->state & State_Enabled;
        painter->save();
        painter->setRenderHint(QPainter::Antialiasing);
        painter->setPen(Qt::NoPen);
        painter->setBrush(p.border());
        painter->drawRoundedRect(
            QRectF(option->rect.left() + 2, y - 2, option->rect.width() - 4, 4), 2, 2);
        // This brush paints the travelled part of the track and then also fills the handle, which
        // is drawn last and covers the end of that part.
        painter->setBrush(enabled ? p.primary() : p.muted());
        painter->drawRoundedRect(
            QRectF(option->rect.left() + 2, y - 2, x - option->rect.left() - 2, 4), 2, 2);
        const double radius = 9;
        painter->setPen(QPen(p.surface(), 2));
        painter->drawEllipse(QPointF(x, y), radius, radius);
        // The handle with its 2-pixel edge reaches 10 pixels from the centre and this ring covers
        // 11 to 13, leaving a one-pixel gap between them.
        if (option->state & State_HasFocus) {
            painter->setPen(QPen(PyxolPalette::mix(p.primary(), p.surface(), 0.5), 2));
            painter->setBrush(Qt::NoBrush);
            painter->drawEllipse(QPointF(x, y), radius + 3, radius + 3);
        }
        painter->restore();
        return;
    }
    if (control == CC_ComboBox) {
        const PyxolPalette& p = paletteOf(widget);
        fillRounded(painter, option->rect, pyxolUiStyle::textFieldRadius, p.surfaceAlt(),
                    p.border());
        // Copying into a plain QStyleOption keeps just the common fields, and the arrow needs no
        // more than its rectangle. The combo box's text is drawn separately by Qt as its own
        // control element.
        QStyleOption arrow = *option;
        arrow.rect = subControlRect(control, option, SC_ComboBoxArrow, widget);
        drawPrimitive(PE_IndicatorArrowDown, &arrow, painter, widget);
        return;
    }
    QProxyStyle::drawComplexControl(control, option, painter, widget);
}

// Starts from the base size and only enlarges it, apart from separators, whose height is fixed.
QSize PyxolStyle::sizeFromContents(ContentsType type, const QStyleOption* option, const QSize& size,
                                   const QWidget* widget) const {
    QSize result = QProxyStyle::sizeFromContents(type, option, size, widget);
    if (type == CT_PushButton) {
        const ButtonKind k = kind(widget);
        // Filled and outlined buttons get 32 extra pixels of width, the lighter kinds 16. A text
        // button the base makes 50 by 30 becomes 66 wide and is then raised to 40 high.
        result += QSize(k == ButtonKind::text || k == ButtonKind::icon ? 16 : 32, 0);
        if (k == ButtonKind::filled)
            result = result.expandedTo(pyxolUiStyle::filledButtonMinimum);
        else if (k == ButtonKind::outlined)
            result = result.expandedTo(pyxolUiStyle::outlinedButtonMinimum);
        else
            result = result.expandedTo(QSize(40, 40));
    } else if (type == CT_LineEdit || type == CT_ComboBox) {
        // A zero width sets no lower limit there, so only the height is raised to 44.
        result = result.expandedTo(QSize(0, 44));
    } else if (type == CT_MenuItem) {
        // Items are tall enough to hit; a separator is a thin line between them.
        const auto* item = qstyleoption_cast<const QStyleOptionMenuItem*>(option);
        if (item && item->menuItemType == QStyleOptionMenuItem::Separator)
            result = QSize(result.width(), 9);
        else
            result = QSize(result.width() + 16, std::max(result.height(), 36));
    }
    return result;
}

int PyxolStyle::pixelMetric(PixelMetric metric, const QStyleOption* option,
                            const QWidget* widget) const {
    switch (metric) {
        case PM_ScrollBarExtent:
            return 10;
        // subControlRect() repeats this 32 as a literal when it sizes the handle, so the two have
        // to change together.
        case PM_ScrollBarSliderMin:
            return 32;
        // Keeps the label still while a button is pressed; the press shows only in the fill.
        case PM_ButtonShiftHorizontal:
        case PM_ButtonShiftVertical:
            return 0;
        case PM_DefaultFrameWidth:
            // For line edits the frame width doubles as padding between the border and the text;
            // other widgets need only the one-pixel border.
            return qobject_cast<const QLineEdit*>(widget) ? 8 : 1;
        case PM_MenuPanelWidth:
            return 1;
        // Keeps the first and last entries away from the rounded corners of the menu.
        case PM_MenuVMargin:
            return 6;
        case PM_IndicatorWidth:
        case PM_IndicatorHeight:
            return 18;
        case PM_CheckBoxLabelSpacing:
            return 8;
        default:
            return QProxyStyle::pixelMetric(metric, option, widget);
    }
}

int PyxolStyle::styleHint(StyleHint hint, const QStyleOption* option, const QWidget* widget,
                          QStyleHintReturn* returnData) const {
    switch (hint) {
        // Scroll bars stay visible and take up their own space instead of fading in over the
        // contents.
        case SH_ScrollBar_Transient:
            return 0;
        case SH_DialogButtonBox_ButtonsHaveIcons:
            return 0;
        case SH_ScrollView_FrameOnlyAroundContents:
            return 1;
        default:
            return QProxyStyle::styleHint(hint, option, widget, returnData);
    }
}

// Qt uses these rectangles for hit testing as well as painting, so the scroll bar's handle is
// grabbed exactly where drawComplexControl() draws it.
QRect PyxolStyle::subControlRect(ComplexControl control, const QStyleOptionComplex* option,
                                 SubControl sub, const QWidget* widget) const {
    if (control == CC_ScrollBar) {
        const auto* bar = qstyleoption_cast<const QStyleOptionSlider*>(option);
        if (bar && (sub == SC_ScrollBarAddLine || sub == SC_ScrollBarSubLine))
            return {};
        if (bar && sub == SC_ScrollBarGroove)
            return option->rect;
        if (bar && sub == SC_ScrollBarSlider) {
            const bool horizontal = bar->orientation == Qt::Horizontal;
            const int length = horizontal ? option->rect.width() : option->rect.height();
            const int range = bar->maximum - bar->minimum;
            // The handle's share of the bar equals the page's share of the contents, with a floor
            // of 32. With length 200, range 300 and page step 100 it is 200 * 100 / 400 = 50. With
            // nothing to scroll it fills the bar, which also avoids dividing by zero.
            const int sliderLength = range <= 0 ? length
                                                : std::max(32, int(double(length) * bar->pageStep /
                                                                   double(range + bar->pageStep)));
            // Maps the scroll position to the distance the handle can travel: continuing the
            // example, position 150 of 300 gives (200 - 50) * 0.5 = 75, so the handle covers 75 to
            // 125.
            const int start = range <= 0
                                  ? 0
                                  : int(double(length - sliderLength) *
                                        double(bar->sliderPosition - bar->minimum) / double(range));
            return horizontal ? QRect(option->rect.left() + start, option->rect.top(), sliderLength,
                                      option->rect.height())
                              : QRect(option->rect.left(), option->rect.top() + start,
                                      option->rect.width(), sliderLength);
        }
    }
    return QProxyStyle::subControlRect(control, option, sub, widget);
}

}  // namespace pyxol

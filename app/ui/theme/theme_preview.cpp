/*
 * Draws a miniature window in the colours of a given theme, and a clickable card that frames it
 * with a selection mark, name, subtitle and optional action menu. The miniature builds its palette
 * from its own theme, while the card takes the palette in force around it, so cards for different
 * themes share one look. The card's size hint, resize handling and painting all build on the same
 * padding and preview height, so a change of spacing must reach all three.
 */
#include "app/ui/theme/theme_preview.h"

#include <QMenu>
#include <QPainter>
#include <QPainterPath>

#include "app/appearance/pyxol_palette.h"
#include "app/appearance/pyxol_ui_theme.h"
#include "app/l10n/translation.h"
#include "app/ui/brand/pyxol_components.h"
#include "app/ui/brand/pyxol_icons.h"
#include "app/ui/brand/pyxol_wordmark_widget.h"

namespace pyxol {

namespace {

constexpr int previewHeight = 116;
constexpr int cardPadding = 12;

// Rounds the ends by half the height, giving a pill shape. It leaves the painter with no pen and
// `color` as its brush, so later drawing has to set its own.
void bar(QPainter& painter, const QRectF& box, const QColor& color) {
    painter.setPen(Qt::NoPen);
    painter.setBrush(color);
    painter.drawRoundedRect(box, box.height() / 2, box.height() / 2);
}

// Scales the alpha the colour already has instead of replacing it: 0.4 on an opaque colour gives
// 0.4, on a half-transparent one 0.2.
QColor faded(QColor color, double opacity) {
    color.setAlphaF(color.alphaF() * opacity);
    return color;
}

}  // namespace

ThemePreview::ThemePreview(AppThemeDefinition theme, QWidget* parent)
    : QWidget(parent), _theme(std::move(theme)) {
    setFixedHeight(previewHeight);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    // Lets clicks and hovering pass through to the card underneath, which would otherwise not
    // react over its largest area.
    setAttribute(Qt::WA_TransparentForMouseEvents);
}

void ThemePreview::setTheme(AppThemeDefinition theme) {
    _theme = std::move(theme);
    // A repaint is enough, since paintEvent() derives the palette from _theme each time.
    update();
}

void ThemePreview::paintEvent(QPaintEvent*) {
    const PyxolPalette p(_theme);
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    // Half a pixel inwards, so that the 1 wide outline, centred on its path, falls on whole pixels
    // and is not cut off at the widget's edge.
    const QRectF area = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
    QPainterPath clip;
    clip.addRoundedRect(area, 12, 12);
    painter.setPen(QPen(p.border(), 1));
    painter.setBrush(p.background());
    painter.drawPath(clip);
    // From here on the rounded frame cuts off what is drawn, which trims the square outer corners
    // of the side strip.
    painter.setClipPath(clip);

    // Side strip: logo mark and three menu bars.
    const QRectF strip(area.left(), area.top(), 44, area.height());
    painter.fillRect(strip, p.surface());
    paintLogoMark(painter, QRectF(strip.left() + 10, strip.top() + 12, 24, 18), _theme,
                  PyxolPalette::toArgb(p.surface()));
    bar(painter, QRectF(strip.left() + 10, strip.top() + 44, 24, 6), p.primary());
    bar(painter, QRectF(strip.left() + 10, strip.top() + 58, 20, 6), faded(p.muted(), 0.4));
    bar(painter, QRectF(strip.left() + 10, strip.top() + 72, 22, 6), faded(p.muted(), 0.4));

    // Content: a title bar, a card with the accent icon and two lines, a button.
    const double left = strip.right() + 12;
    // A 240 wide card leaves the preview 216, so this gives 215.5 - 12 - 56.5 = 147. The floor of
    // 40 keeps very narrow previews from getting tiny or negative widths.
    const double width = std::max(40.0, area.right() - 12 - left);
    bar(painter, QRectF(left, area.top() + 12, width * 0.55, 8), p.text());
    const QRectF card(left, area.top() + 28, width, 44);
    painter.setPen(Qt::NoPen);
    painter.setBrush(p.surface());
    painter.drawRoundedRect(card, 8, 8);
    paintIcon(painter, PyxolIcon::globe, QRectF(card.left() + 8, card.top() + 10, 24, 24),
              p.primary(), 1.8);
    // The 52 is 40 for the icon's column on the left plus 12 of margin on the right: a 147 wide
    // card leaves 95, and this line takes 76 of it.
    bar(painter, QRectF(card.left() + 40, card.top() + 12, (card.width() - 52) * 0.8, 7), p.text());
    bar(painter, QRectF(card.left() + 40, card.top() + 25, (card.width() - 52) * 0.55, 7),
        faded(p.muted(), 0.5));
    bar(painter, QRectF(left, area.bottom() - 30, width, 18), p.primary());
}

// The preview is built from the member _theme because the parameter has already been moved from,
// so _theme must be declared before _preview in the class.
ThemePreviewCard::ThemePreviewCard(AppThemeDefinition theme, QString name, QString subtitle,
                                   bool selected, QWidget* parent)
    : QAbstractButton(parent),
      _theme(std::move(theme)),
      _name(std::move(name)),
      _subtitle(std::move(subtitle)),
      _selected(selected),
      _preview(new ThemePreview(_theme, this)) {
    setCursor(Qt::PointingHandCursor);
    setFocusPolicy(Qt::StrongFocus);
    setCheckable(false);
    setAccessibleName(_name);
    setAccessibleDescription(_subtitle);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    setSelected(selected);
}

// Painting reads _selected, not Qt's checked state. A click toggles the checked state of a
// checkable button by itself, so the click's receiver has to call this again to bring the two back
// in step.
void ThemePreviewCard::setSelected(bool selected) {
    _selected = selected;
    // Screen readers hear the selection through the checked state.
    setCheckable(true);
    setChecked(selected);
    update();
}

void ThemePreviewCard::setActions(std::vector<Action> actions) {
    _actions = std::move(actions);
    // The button is made once, with the first non-empty list. Later calls need only replace
    // _actions, because the menu is built from it at each click.
    if (_actions.empty() || _menu)
        return;
    auto* button =
        new IconButton(PyxolIcon::moreVertical, pyxol::tr(this, QStringLiteral("Действия с темой")),
                       this, Ink::muted, 36);
    button->setObjectName(QStringLiteral("themeActions"));
    // The menu opens without a nested event loop, so the window keeps running while it is open.
    connect(button, &QAbstractButton::clicked, this, [this, button] {
        auto* menu = new QMenu(this);
        menu->setObjectName(QStringLiteral("themeActionsMenu"));
        // Each click makes a new menu, which would otherwise pile up as a child of the card.
        menu->setAttribute(Qt::WA_DeleteOnClose);
        for (const Action& action : _actions) {
            // Copied so that the menu entry does not depend on _actions, which setActions() may
            // replace while the menu is open.
            auto run = action.run;
            menu->addAction(action.label, this, [run] {
                // Calling an empty std::function would throw, so an action without a handler does
                // nothing.
                if (run)
                    run();
            });
        }
        menu->popup(button->mapToGlobal(QPoint(0, button->height())));
    });
    _menu = button;
    // Places the new button at once, as no resize may follow. Passing null works because the
    // handler ignores its event.
    resizeEvent(nullptr);
}

QSize ThemePreviewCard::sizeHint() const {
    const QFontMetrics name(PyxolUiTheme::font(14, QFont::DemiBold));
    const QFontMetrics sub(PyxolUiTheme::font(12));
    // Adds up what paintEvent() stacks: 12 + 116 + 10 + 2 + 12 = 152 plus the heights of the two
    // text lines, so the fonts must match those used there.
    return {240, cardPadding + previewHeight + 10 + name.height() + 2 + sub.height() + cardPadding};
}

void ThemePreviewCard::resizeEvent(QResizeEvent*) {
    _preview->setGeometry(cardPadding, cardPadding, width() - 2 * cardPadding, previewHeight);
    if (_menu)
        _menu->move(width() - cardPadding - _menu->width() + 6, cardPadding + previewHeight + 4);
}

void ThemePreviewCard::paintEvent(QPaintEvent*) {
    const PyxolPalette& p = PyxolThemeScope::palette(this);
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const double outline = _selected ? 2 : 1;
    // Inset by half the outline, 1 when selected and 0.5 otherwise, so the stroke stays inside the
    // widget.
    const QRectF box =
        QRectF(rect()).adjusted(outline / 2, outline / 2, -outline / 2, -outline / 2);
    painter.setPen(_selected ? QPen(p.primary(), 2) : QPen(inkColor(p, Ink::border, 0.5), 1));
    painter.setBrush(underMouse() ? PyxolPalette::mix(p.surface(), p.text(), 0.03) : p.surface());
    painter.drawRoundedRect(box, 16, 16);
    if (hasFocus()) {
        painter.setPen(QPen(inkColor(p, Ink::primary, 0.6), 1.5, Qt::DashLine));
        painter.setBrush(Qt::NoBrush);
        // Moving in by 3 takes the corner radius from 16 to 13, which keeps the focus ring
        // parallel to the outline.
        painter.drawRoundedRect(box.adjusted(3, 3, -3, -3), 13, 13);
    }

    // The mark, the name and the subtitle under the preview.
    const int top = cardPadding + previewHeight + 10;
    const QRectF mark(cardPadding, top + 2, 18, 18);
    if (_selected) {
        painter.setPen(Qt::NoPen);
        painter.setBrush(p.primary());
        painter.drawEllipse(mark);
        paintIcon(painter, PyxolIcon::check, mark.adjusted(3, 3, -3, -3), p.onPrimary(), 2.0);
    } else {
        painter.setPen(QPen(p.muted(), 1.6));
        painter.setBrush(Qt::NoBrush);
        painter.drawEllipse(mark.adjusted(1, 1, -1, -1));
    }
    const int textLeft = cardPadding + 28;
    // The text ends before the menu button if there is one: a 240 wide card with a 36 wide button
    // gives 192, leaving 192 - 40 = 152 before the name and subtitle are elided.
    const int textRight = width() - cardPadding - (_menu ? _menu->width() : 0);
    const QFont nameFont = PyxolUiTheme::font(14, QFont::DemiBold);
    const QFont subFont = PyxolUiTheme::font(12);
    const QFontMetrics nm(nameFont);
    const QFontMetrics sm(subFont);
    painter.setFont(nameFont);
    painter.setPen(p.text());
    painter.drawText(QRect(textLeft, top, textRight - textLeft, nm.height()),
                     Qt::AlignLeft | Qt::AlignVCenter,
                     nm.elidedText(_name, Qt::ElideRight, textRight - textLeft));
    painter.setFont(subFont);
    painter.setPen(_selected ? p.primary() : p.muted());
    painter.drawText(QRect(textLeft, top + nm.height() + 2, textRight - textLeft, sm.height()),
                     Qt::AlignLeft | Qt::AlignVCenter,
                     sm.elidedText(_subtitle, Qt::ElideRight, textRight - textLeft));
}

}  // namespace pyxol

/*
 * Shows subscription groups and their servers as one list and turns pointer, keyboard and menu
 * input into calls on the home model's actions. The delegate has one layout routine per row kind,
 * run without a painter to measure, with a hotspot vector to collect clickable areas, or with a
 * painter to draw, so heights, click areas and pixels follow the same arithmetic. The view finds
 * the hotspot under the pointer and passes its action name to activate(). Row visibility is copied
 * from the model on construction, insertion and collapse. A timer advances one spinner phase
 * shared by the rows.
 */
#include "app/ui/brand/subscription_server_list.h"

#include <QAccessible>
#include <QContextMenuEvent>
#include <QDateTime>
#include <QFile>
#include <QHelpEvent>
#include <QKeyEvent>
#include <QLabel>
#include <QMenu>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QScrollBar>
#include <QSvgRenderer>
#include <QTextLayout>
#include <QTimer>
#include <QToolTip>

#include <cmath>
#include <unordered_map>
#include <vector>

#include "app/appearance/pyxol_ui_theme.h"
#include "app/base/subscription_metadata.h"
#include "app/data/server_presentation.h"
#include "app/l10n/translation.h"
#include "app/ui/brand/pyxol_icons.h"
#include "app/ui/home_screen_model.h"

namespace pyxol {

namespace {

using Model = SubscriptionServerListModel;

// Multiplies the alpha the colour already has, so a half-transparent border scaled by 0.5 ends at
// a quarter.
QColor alpha(QColor c, double a) {
    c.setAlphaF(c.alphaF() * a);
    return c;
}

// The standard accents the list uses for latency and errors; darker shades on light themes so
// that they stay readable.
QColor accentGreen(const PyxolPalette& p) {
    // A QColor built from such a number ignores the alpha byte and is opaque, so six hex digits
    // are enough.
    return p.isLight() ? QColor(0x1E8E4F) : QColor(0x67DC95);
}
// Latencies from 150 up to 399 ms.
QColor accentAmber(const PyxolPalette& p) {
    return p.isLight() ? QColor(0x9A6700) : QColor(0xFFC107);
}
// Used for latencies of 400 ms and more and also for a subscription's refresh error.
QColor accentOrange(const PyxolPalette& p) {
    return p.isLight() ? QColor(0xC25100) : QColor(0xFF9800);
}
// Used for servers that timed out or are unavailable, which have no number to show.
QColor accentRed(const PyxolPalette& p) {
    return p.isLight() ? QColor(0xC62828) : QColor(0xFF6B6B);
}

// The lines `text` wraps into at `width`, at most `maxLines` (the last one elided). Rows are
// painted again on every scroll step and hover; their texts rarely change, so the wrapped
// lines are kept for the most recent texts instead of being laid out on each paint.
const std::vector<QString>& wrappedLines(const QString& text, const QFont& font, int width,
                                         int maxLines) {
    // Holds everything that affects where lines break. Colour and alignment are left out because
    // they do not, so differently coloured copies of a text share one entry. Anything new that
    // changes the wrapping has to be added here and in the hash.
    struct Key {
        QString text;
        QString font;
        int width = 0;
        int maxLines = 0;
        bool operator==(const Key&) const = default;
    };
    struct KeyHash {
        std::size_t operator()(const Key& k) const {
            return qHashMulti(0, k.text, k.font, k.width, k.maxLines);
        }
    };
    // Shared by every list in the process and used without a lock, so it belongs to the GUI
    // thread. The returned reference points into this map and lasts only until a later call clears
    // it; use it up before asking for another text.
    static std::unordered_map<Key, std::vector<QString>, KeyHash> cache;
    constexpr std::size_t limit = 8192;
    Key key{text, font.key(), width, maxLines};
    if (auto found = cache.find(key); found != cache.end())
        return found->second;
    if (cache.size() >= limit)
        cache.clear();  // a fresh start is cheaper than bookkeeping for the rare overflow

    const QFontMetrics fm(font);
    QTextLayout layout(text, font);
    QTextOption option;
    // Breaks between words where possible and inside a word otherwise, so a long address without
    // spaces still stays within the width.
    option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    layout.setTextOption(option);
    layout.beginLayout();
    std::vector<QString> lines;
    while (true) {
        QTextLine line = layout.createLine();
        if (!line.isValid())
            break;
        // Setting the width is what decides how much text the line takes, so textLength() below is
        // meaningful only after it.
        line.setLineWidth(width);
        // The last allowed line takes the entire rest of the text, not just its own share, and the
        // elision then cuts it to the width. With maxLines 2 the first line is stored as wrapped
        // and the second ends in an ellipsis if more text remains. simplified() turns line breaks
        // in that rest into spaces.
        if (int(lines.size()) + 1 == maxLines) {
            lines.push_back(
                fm.elidedText(text.mid(line.textStart()).simplified(), Qt::ElideRight, width));
            break;
        }
        lines.push_back(text.mid(line.textStart(), line.textLength()).trimmed());
    }
    layout.endLayout();
    return cache.emplace(std::move(key), std::move(lines)).first->second;
}

// Lays out `text` wrapped to `width` in at most `maxLines` lines (the last one elided); draws it
// when a painter is given. Returns the height used.
int textBlock(QPainter* painter, const QString& text, const QFont& font, const QColor& color,
              const QRect& box, int maxLines, Qt::Alignment align = Qt::AlignLeft) {
    // An empty text or a box without width takes no height. The box's height is never read, which
    // is why many callers pass 0 for it.
    if (text.isEmpty() || box.width() <= 0)
        return 0;
    const QFontMetrics fm(font);
    const std::vector<QString>& lines = wrappedLines(text, font, box.width(), maxLines);
    // Drawing and the returned height both use this spacing, so a measuring call and a painting
    // call agree: three lines at 15 pixels give 45 either way.
    const int lineHeight = fm.lineSpacing();
    if (painter) {
        painter->save();
        painter->setFont(font);
        painter->setPen(color);
        for (std::size_t i = 0; i < lines.size(); ++i) {
            painter->drawText(
                QRect(box.left(), box.top() + int(i) * lineHeight, box.width(), lineHeight),
                int(align | Qt::AlignVCenter), lines[i]);
        }
        painter->restore();
    }
    return int(lines.size()) * lineHeight;
}

// Draws a line icon from a picture made once per icon, size, colour, sub-pixel offset and pixel
// ratio: every row of a long list shows the same few icons, and stroking their paths again for
// each row of each scroll step is most of what painting a page costs.
void paintRowIcon(QPainter& painter, PyxolIcon icon, const QRectF& box, const QColor& color) {
    // The ratio is part of the key, so a window moved to a screen with another scale gets newly
    // drawn pictures instead of stretched ones.
    const qreal ratio = painter.device() ? painter.device()->devicePixelRatioF() : 1.0;
    // Splits the position into a whole pixel and a remainder. The picture is placed at the whole
    // pixel and the remainder is painted into it, so it is not resampled: a left edge of 10.5
    // becomes origin 10 and offset 0.5.
    const QPointF origin(std::floor(box.left()), std::floor(box.top()));
    const QPointF offset = box.topLeft() - origin;
    // Offsets are rounded to quarter pixels, so 0.5 is stored as 2 and nearly equal positions
    // share a picture. The colour goes in with its alpha.
    const QString key = QStringLiteral("%1:%2x%3:%4:%5,%6:%7")
                            .arg(int(icon))
                            .arg(box.width())
                            .arg(box.height())
                            .arg(color.rgba())
                            .arg(qRound(offset.x() * 4))
                            .arg(qRound(offset.y() * 4))
                            .arg(ratio);
    static QHash<QString, QPixmap> pictures;
    auto found = pictures.find(key);
    if (found == pictures.end()) {
        // Emptying the whole table bounds its size; it has to happen before the insert below,
        // which sets the iterator again.
        if (pictures.size() > 256)
            pictures.clear();
        // Rounds up so that the offset fits and adds a spare pixel for soft edges: 22 wide at
        // offset 0.5 gives 24.
        const QSize size(int(std::ceil(offset.x() + box.width())) + 1,
                         int(std::ceil(offset.y() + box.height())) + 1);
        QPixmap picture(size * ratio);
        // Lets the code below draw in logical units although the picture has size times ratio
        // device pixels.
        picture.setDevicePixelRatio(ratio);
        // A new QPixmap has undefined contents, so it has to be cleared before an icon with
        // see-through parts is drawn.
        picture.fill(Qt::transparent);
        QPainter pen(&picture);
        pen.setRenderHints(painter.renderHints());
        paintIcon(pen, icon, QRectF(offset, box.size()), color);
        // Painting has to be finished before the picture is copied into the table.
        pen.end();
        found = pictures.insert(key, picture);
    }
    painter.drawPixmap(origin, *found);
}

// The phase runs from 0 to 1 for one full turn.
void drawSpinner(QPainter* painter, const QRectF& box, const QColor& color, double phase) {
    painter->save();
    painter->setRenderHint(QPainter::Antialiasing);
    QPen pen(color, 2);
    pen.setCapStyle(Qt::RoundCap);
    painter->setPen(pen);
    // Qt counts arc angles in sixteenths of a degree, counterclockwise. The minus sign makes the
    // arc turn clockwise: phase 0.25 starts it at -90 degrees. The arc itself spans 270 degrees.
    painter->drawArc(box.adjusted(1, 1, -1, -1), int(-phase * 360 * 16), 270 * 16);
    painter->restore();
}

void drawIconButton(QPainter* painter, const QRectF& box, PyxolIcon icon, const QColor& color,
                    bool enabled) {
    // Layout code calls this in the measuring pass too, where there is no painter, so its callers
    // need no check of their own.
    if (!painter)
        return;
    // The icon takes 55% of the shorter side, about 20 pixels in a 36-pixel button, while the
    // whole box stays clickable.
    const double side = std::min(box.width(), box.height()) * 0.55;
    paintIcon(*painter, icon,
              QRectF(box.center() - QPointF(side / 2, side / 2), QSizeF(side, side)),
              enabled ? color : alpha(color, 0.38));
}

QString twoDigits(int v) {
    return QStringLiteral("%1").arg(v, 2, 10, QLatin1Char('0'));
}

// Converts to the user's local time first, so the day can differ from the UTC one; the order is
// day, month, year, then hour and minute.
QString headerTime(const QDateTime& utc) {
    const QDateTime local = utc.toLocalTime();
    return twoDigits(local.date().day()) + QLatin1Char('.') + twoDigits(local.date().month()) +
           QLatin1Char('.') + QString::number(local.date().year()) + QLatin1Char(' ') +
           twoDigits(local.time().hour()) + QLatin1Char(':') + twoDigits(local.time().minute());
}

// Common form for buttons from the two sources read by buttonsFor(). The width mode "full" beats
// the number, and with neither the label decides the width.
struct ButtonSpec {
    QString label;
    QString url;
    QString style;  // "filled", "text", anything else outlined
    QString icon;
    QString widthMode;
    std::optional<double> width;
};

// A non-empty button list in the experience replaces the subscription's own buttons completely.
// There is no mixing and no falling back, even if none of its entries turns out usable.
std::vector<ButtonSpec> buttonsFor(const nlohmann::json& experience,
                                   const SubscriptionRecord* record) {
    std::vector<ButtonSpec> out;
    // A missing key or a value that is not a string gives an empty text, where a direct get()
    // would throw.
    auto text = [](const nlohmann::json& o, const char* key) {
        const auto it = o.find(key);
        return it != o.end() && it->is_string() ? QString::fromStdString(it->get<std::string>())
                                                : QString();
    };
    const auto exp = experience.find("buttons");
    if (exp != experience.end() && exp->is_array() && !exp->empty()) {
        for (const auto& b : *exp) {
            if (!b.is_object())
                continue;
            ButtonSpec spec;
            spec.label = text(b, "label");
            spec.url = text(b, "url");
            spec.style = text(b, "style");
            spec.icon = text(b, "icon");
            // The width may be a number of pixels or a word naming a mode; other types are ignored
            // and leave the natural width.
            const auto w = b.find("width");
            if (w != b.end() && w->is_number())
                spec.width = w->get<double>();
            else if (w != b.end() && w->is_string())
                spec.widthMode = QString::fromStdString(w->get<std::string>());
            // A button without a label would be an empty box, so it is dropped.
            if (!spec.label.isEmpty())
                out.push_back(spec);
        }
        return out;
    }
    // A group without a subscription record has no metadata to read buttons from.
    if (!record)
        return out;
    for (const SubscriptionButton& b : SubscriptionMetadata(record->metadata).buttons()) {
        ButtonSpec spec;
        spec.label = QString::fromStdString(b.text);
        spec.url = QString::fromStdString(b.url);
        spec.style = QString::fromStdString(b.variant);
        spec.icon = QString::fromStdString(b.icon);
        spec.width = b.width;
        spec.widthMode = QString::fromStdString(b.widthMode);
        out.push_back(spec);
    }
    return out;
}

}  // namespace

ServerListDelegate::ServerListDelegate(QObject* parent) : QStyledItemDelegate(parent) {}

// Runs the same layout as paint() with no painter, so the reserved height is the painted one. The
// width matters because texts wrap; 400 stands in when the option has none yet.
QSize ServerListDelegate::sizeHint(const QStyleOptionViewItem& option,
                                   const QModelIndex& index) const {
    const int width = option.rect.width() > 0 ? option.rect.width() : 400;
    const int height =
        layoutRow(nullptr, option.widget, index, QRect(0, 0, width, 0), nullptr, false);
    return {width, height};
}

void ServerListDelegate::paint(QPainter* painter, const QStyleOptionViewItem& option,
                               const QModelIndex& index) const {
    // The layout functions change pen, brush, font and clip freely, so the painter's state is put
    // back here once for the whole row.
    painter->save();
    painter->setRenderHint(QPainter::Antialiasing);
    layoutRow(painter, option.widget, index, option.rect, nullptr,
              option.state & QStyle::State_MouseOver);
    painter->restore();
}

// The areas are in the coordinates of the given rectangle, so pass the row's current visual
// rectangle and do not keep the result across a scroll, resize or model change.
std::vector<ListHotspot> ServerListDelegate::hotspots(const QWidget* view, const QModelIndex& index,
                                                      const QRect& rect) const {
    std::vector<ListHotspot> out;
    layoutRow(nullptr, view, index, rect, &out, false);
    return out;
}

// Common entry for measuring, hit testing and painting. An index of another model or a row out of
// range takes no height and draws nothing.
int ServerListDelegate::layoutRow(QPainter* painter, const QWidget* view, const QModelIndex& index,
                                  const QRect& rect, std::vector<ListHotspot>* hotspots,
                                  bool hovered) const {
    const auto* m = qobject_cast<const Model*>(index.model());
    if (!m || index.row() < 0 || index.row() >= m->rowCount())
        return 0;
    // The margins are taken off here, so the row layouts can treat their rectangle as the full
    // width of the card.
    const QRect inner = rect.adjusted(kSideMargin, 0, -kSideMargin, 0);
    switch (m->row(index.row()).kind) {
        case Model::RowKind::header:
            return layoutHeader(painter, view, m, index.row(), inner, hotspots);
        case Model::RowKind::heading:
            return layoutHeading(painter, view, m, index.row(), inner);
        case Model::RowKind::server:
            return layoutServer(painter, view, m, index.row(), inner, hotspots, hovered);
    }
    return 0;
}

// Stacks the card's parts from top to bottom by advancing y. Each step has to advance y by the
// same amount with and without a painter, or the drawn card would no longer match the measured
// row.
int ServerListDelegate::layoutHeader(QPainter* painter, const QWidget* view, const Model* m,
                                     int row, const QRect& rect,
                                     std::vector<ListHotspot>* hotspots) const {
    const PyxolPalette& p = PyxolThemeScope::palette(view);
    const Model::Row& r = m->row(row);
    // Null for the group of servers that came without a subscription; that group gets no menu, no
    // refresh button and none of the parts below the title.
    const SubscriptionRecord* record = m->subscriptionAt(row);
    HomeScreenModel* home = m->home();
    const QString groupId = r.groupId;
    const bool collapsed = m->isCollapsed(groupId);
    // No rows show below a collapsed or empty group, so its card has to close itself with rounded
    // bottom corners and leave the gap to the next group.
    const bool closed = collapsed || r.groupEmpty;
    const nlohmann::json experience = record ? home->experience(groupId) : nlohmann::json::object();
    const SubscriptionMetadata metadata(record ? record->metadata : nlohmann::json::object());
    // Does nothing in the measuring and painting passes, so the layout can register areas without
    // asking which pass it is in. Where areas overlap, the one added first wins the click.
    auto add = [&](QRectF box, QString action, QString tooltip, QString url = {},
                   bool enabled = true) {
        if (hotspots)
            hotspots->push_back(
                {box, std::move(action), std::move(tooltip), std::move(url), enabled});
    };
    auto expText = [&](const char* key) {
        const auto it = experience.find(key);
        return it != experience.end() && it->is_string()
                   ? QString::fromStdString(it->get<std::string>()).trimmed()
                   : QString();
    };

    const int pad = 14;
    // The first row sits close to the top of the list; later groups keep the full gap, which
    // belongs to the header row's own height.
    const int top = rect.top() + (row == 0 ? 4 : kGroupGap);
    int y = top + pad;
    const int left = rect.left() + pad;
    const int right = rect.right() - pad;
    const int contentWidth = right - left;

    // Everything is measured first when painting, so the card can be drawn behind it; the
    // measuring pass runs the same code without a painter.
    QPainter* pen = painter;
    // The background has to be painted before the texts but needs their total height, so the
    // function calls itself without a painter. That inner call skips this branch, so it goes only
    // one level deep.
    if (painter) {
        const int height = layoutHeader(nullptr, view, m, row, rect, nullptr);
        // The row of a closed card includes half a group gap below it, which is taken off here so
        // that the card does not cover the gap.
        const int bottomGap = closed ? kGroupGap / 2 : 0;
        QRectF card(rect.left() + 0.5, top + 0.5, rect.width() - 1,
                    rect.top() + height - top - bottomGap - 0.5);
        QPainterPath path;
        const double radius = 16;
        if (closed) {
            path.addRoundedRect(card, radius, radius);
        } else {
            // An open card has round corners only at the top; its sides run straight down into the
            // rows beneath. The arcs sweep clockwise, the first from the left side to the top.
            path.moveTo(card.left(), card.bottom());
            path.lineTo(card.left(), card.top() + radius);
            path.arcTo(QRectF(card.left(), card.top(), 2 * radius, 2 * radius), 180, -90);
            path.lineTo(card.right() - radius, card.top());
            path.arcTo(QRectF(card.right() - 2 * radius, card.top(), 2 * radius, 2 * radius), 90,
                       -90);
            path.lineTo(card.right(), card.bottom());
            path.closeSubpath();
        }
        painter->setPen(QPen(alpha(p.border(), 0.5), 1));
        painter->setBrush(p.surfaceAlt());
        painter->drawPath(path);
    }

    // 1. Toggle, title, actions.
    const QRectF toggle(left, y, 36, 36);
    add(toggle, QStringLiteral("toggle"),
        pyxol::tr(view, collapsed ? QStringLiteral("Развернуть подписку")
                                  : QStringLiteral("Свернуть подписку")));
    // A logo takes the chevron's place, but the area toggles the group either way.
    const QImage logo = record ? home->logo(groupId) : QImage();
    if (pen) {
        if (!logo.isNull()) {
            pen->save();
            QPainterPath clip;
            clip.addRoundedRect(toggle, 8, 8);
            pen->setClipPath(clip);
            pen->drawImage(toggle, logo);
            pen->restore();
        } else {
            pen->save();
            // Moving the origin to the middle of the box first makes the rotation turn the icon
            // about its own centre. A collapsed group shows it a quarter turn counterclockwise.
            pen->translate(toggle.center());
            pen->rotate(collapsed ? -90 : 0);
            paintIcon(*pen, PyxolIcon::chevronDown, QRectF(-10, -10, 20, 20), p.text());
            pen->restore();
        }
    }
    // Buttons are placed from right to left, 36 wide with 2 between them, and the first one added
    // ends up outermost. With the right edge at 400 they start at 364, 326 and 288.
    int actionsLeft = right;
    auto action = [&](PyxolIcon icon, const QString& name, const QString& tooltip, bool enabled,
                      bool spinning = false) {
        const QRectF box(actionsLeft - 36, y, 36, 36);
        actionsLeft -= 38;
        add(box, name, tooltip, {}, enabled);
        if (!pen)
            return;
        if (spinning)
            drawSpinner(pen, box.adjusted(10, 10, -10, -10), p.primary(), _phase);
        else
            drawIconButton(pen, box, icon, p.text(), enabled);
    };
    if (record)
        action(PyxolIcon::moreVertical, QStringLiteral("menu"),
               pyxol::tr(view, QStringLiteral("Меню подписки")), true);
    action(PyxolIcon::speed, QStringLiteral("ping"),
           pyxol::tr(view, QStringLiteral("Пинг подписки")), true);
    if (record) {
        // While the source is refreshing, the button shows a spinner and its area is disabled, so
        // a second refresh cannot be started from here.
        const bool refreshing = home->refreshingSources().contains(groupId);
        action(PyxolIcon::refresh, QStringLiteral("refresh"),
               pyxol::tr(view, QStringLiteral("Обновить подписку")), !refreshing, refreshing);
    }
    const QString title = record ? QString::fromStdString(record->displayTitle())
                                 : pyxol::tr(view, QStringLiteral("Импортированные серверы"));
    const int titleLeft = left + 36 + 10;
    // The title gets what the buttons left over, so this line has to come after the action() calls
    // above. The height of 0 is fine because textBlock() ignores it.
    const QRect titleBox(titleLeft, y, actionsLeft - titleLeft, 0);
    int titleHeight =
        textBlock(nullptr, title, PyxolUiTheme::font(16, QFont::Bold), p.text(), titleBox, 2);
    QString updated;
    if (record && record->lastValidAt)
        updated = headerTime(*record->lastValidAt);
    const int updatedHeight =
        updated.isEmpty() ? 0 : QFontMetrics(PyxolUiTheme::font(10)).lineSpacing();
    const int blockHeight = titleHeight + updatedHeight;
    // Centres title and time against the 36-pixel buttons: a block of 32 starts 2 pixels down, and
    // a taller one starts level with the buttons and lets the row grow.
    const int titleTop = y + std::max(0, (36 - blockHeight) / 2);
    if (pen) {
        textBlock(pen, title, PyxolUiTheme::font(16, QFont::Bold), p.text(),
                  QRect(titleBox.left(), titleTop, titleBox.width(), titleHeight), 2);
        if (!updated.isEmpty())
            textBlock(pen, updated, PyxolUiTheme::font(10), alpha(p.text(), 0.6),
                      QRect(titleBox.left(), titleTop + titleHeight, titleBox.width(), 0), 1);
    }
    // The title area toggles like the icon does; its tooltip is empty, so none is shown.
    add(QRectF(titleBox.left(), titleTop, titleBox.width(), blockHeight), QStringLiteral("toggle"),
        {});
    y += std::max(36, blockHeight) + 10;

    if (record) {
        // 2. Information strip: website, usage bar, expiry, support.
        const bool narrow = contentWidth < 340;
        const QFont small = PyxolUiTheme::font(10);
        const auto expire = metadata.expire();
        QString expiry;
        // The value is in seconds since the epoch; zero or a missing value means there is no end
        // date to show.
        if (expire && *expire > 0) {
            const QDate d = QDateTime::fromSecsSinceEpoch(*expire).toLocalTime().date();
            expiry = pyxol::tr(view, QStringLiteral("до {0}.{1}.{2}"),
                               {twoDigits(d.day()), twoDigits(d.month()), d.year()});
        }
        const int expiryWidth =
            expiry.isEmpty() ? 0 : QFontMetrics(small).horizontalAdvance(expiry) + 8;
        // On a narrow card the date moves to a second line under the bar, which costs 18 more
        // pixels.
        const int stripHeight = narrow && !expiry.isEmpty() ? 58 : 40;
        const QRectF strip(left, y, contentWidth, stripHeight);
        if (pen) {
            pen->setPen(Qt::NoPen);
            pen->setBrush(alpha(p.primary(), 0.05));
            pen->drawRoundedRect(strip, 10, 10);
        }
        const auto website = metadata.website();
        const auto websiteTitle = metadata.websiteTitle();
        const QRectF webBox(left + 2, y + 4, 32, 32);
        // The area is added even without an address, only disabled, so that the tooltip still
        // appears while a click does nothing.
        add(webBox, QStringLiteral("website"),
            websiteTitle ? QString::fromStdString(*websiteTitle)
                         : pyxol::tr(view, QStringLiteral("Сайт провайдера")),
            website ? QString::fromStdString(*website) : QString(), website.has_value());
        drawIconButton(pen, webBox, PyxolIcon::info, p.primary(), website.has_value());
        const auto support = metadata.support();
        const QRectF supportBox(right - 34, y + 4, 32, 32);
        // Only chooses the icon; a click opens the support address whatever the result.
        const bool telegram =
            support && QString::fromStdString(*support).contains(QStringLiteral("t.me"));
        add(supportBox, QStringLiteral("support"), pyxol::tr(view, QStringLiteral("Поддержка")),
            support ? QString::fromStdString(*support) : QString(), support.has_value());
        drawIconButton(pen, supportBox, telegram ? PyxolIcon::send : PyxolIcon::headset,
                       p.primary(), support.has_value());
        const double barLeft = webBox.right() + 6;
        // On a wide card the date stands between bar and support button, so its width is reserved
        // here. For a content width of 400 and a date of 90 the bar gets 400 - 40 - 40 - 90 = 230.
        const double barRight = supportBox.left() - 6 - (narrow ? 0 : expiryWidth);
        const QRectF bar(barLeft, y + 9, std::max(40.0, barRight - barLeft), 22);
        if (pen) {
            QString text;
            // A negative fraction means that no share is known, and the bar then stays unfilled.
            double fraction = -1;
            const auto download = metadata.download();
            const auto upload = metadata.upload();
            // Either number is enough, the missing one counting as zero. With neither, the bar
            // shows how many servers the group has.
            if (download || upload) {
                const std::int64_t used = download.value_or(0) + upload.value_or(0);
                const auto total = metadata.total();
                // A total of zero is treated like a missing one: no limit, shown as the infinity
                // sign and without a fill.
                const bool bounded = total && *total > 0;
                text = formatHeaderSize(view, used) + QStringLiteral(" / ") +
                       (bounded ? formatHeaderSize(view, *total) : QStringLiteral("∞"));
                // 3 units down and 1 up out of 8 fill half the bar; usage beyond the total is held
                // at a full bar.
                if (bounded)
                    fraction = std::clamp(double(used) / double(*total), 0.0, 1.0);
            } else {
                text = pyxol::tr(view, QStringLiteral("{0} серверов"), {r.serverCount});
            }
            pen->setPen(QPen(alpha(p.primary(), 0.25), 1));
            pen->setBrush(Qt::NoBrush);
            pen->drawRoundedRect(bar, 11, 11);
            if (fraction > 0) {
                pen->save();
                // The fill is a plain rectangle, so the clip is what gives it the bar's rounded
                // ends.
                QPainterPath clip;
                clip.addRoundedRect(bar, 11, 11);
                pen->setClipPath(clip);
                pen->fillRect(QRectF(bar.left(), bar.top(), bar.width() * fraction, bar.height()),
                              alpha(p.primary(), 0.12));
                pen->restore();
            }
            pen->setFont(small);
            pen->setPen(p.muted());
            pen->drawText(
                bar, Qt::AlignCenter,
                QFontMetrics(small).elidedText(text, Qt::ElideRight, int(bar.width()) - 12));
            if (!expiry.isEmpty()) {
                const QRectF expiryBox = narrow ? QRectF(barLeft, y + 36, bar.width(), 16)
                                                : QRectF(bar.right() + 6, y + 9, expiryWidth, 22);
                pen->drawText(expiryBox,
                              Qt::AlignVCenter | (narrow ? Qt::AlignHCenter : Qt::AlignLeft),
                              expiry);
            }
        }
        y += stripHeight + 10;

        // 3. Tagline.
        const QString tagline = expText("tagline");
        if (!tagline.isEmpty()) {
            // textBlock() returns the same height whether or not it draws, so y advances alike in
            // the measuring and painting passes.
            y += textBlock(pen, tagline, PyxolUiTheme::font(13, QFont::DemiBold), p.text(),
                           QRect(left, y, contentWidth, 0), 3) +
                 8;
        }
        // 4. The first provider announcement.
        const auto anns = experience.find("announcements");
        if (anns != experience.end() && anns->is_array()) {
            // Stops after the first entry that is an object; entries of other types are passed
            // over. An announcement without text still gets its caption and button.
            for (const auto& a : *anns) {
                if (!a.is_object())
                    continue;
                const auto textIt = a.find("text");
                const QString body = textIt != a.end() && textIt->is_string()
                                         ? QString::fromStdString(textIt->get<std::string>())
                                         : QString();
                const bool pinned = a.value("pinned", false) == true;
                const bool critical = a.contains("priority") && a["priority"] == "critical";
                const QString caption =
                    pyxol::tr(view, critical ? QStringLiteral("Важное уведомление")
                                             : QStringLiteral("Объявление провайдера"));
                const int boxTop = y;
                // The text starts to the right of the icon and below 10 pixels of padding and the
                // 16-pixel caption line.
                const QRect bodyBox(left + 40, boxTop + 10 + 16, contentWidth - 52, 0);
                const int bodyHeight =
                    textBlock(nullptr, body, PyxolUiTheme::font(13), p.text(), bodyBox, 6);
                const int buttonHeight = 36;
                // Padding, caption, body, gap, button and bottom padding: a body of 30 gives 10 +
                // 16 + 30 + 4 + 36 + 6 = 102.
                const int boxHeight = 10 + 16 + bodyHeight + 4 + buttonHeight + 6;
                if (pen) {
                    pen->setPen(Qt::NoPen);
                    pen->setBrush(alpha(p.text(), 0.05));
                    pen->drawRoundedRect(QRectF(left, boxTop, contentWidth, boxHeight), 12, 12);
                    paintIcon(*pen, pinned ? PyxolIcon::pin : PyxolIcon::megaphone,
                              QRectF(left + 12, boxTop + 10, 18, 18),
                              critical ? p.warning() : p.primary());
                    textBlock(pen, caption, PyxolUiTheme::font(11, QFont::Bold), p.text(),
                              QRect(left + 40, boxTop + 10, contentWidth - 52, 16), 1);
                    textBlock(pen, body, PyxolUiTheme::font(13), p.text(), bodyBox, 6);
                }
                const QString all = pyxol::tr(view, QStringLiteral("Все объявления"));
                const int allWidth =
                    QFontMetrics(PyxolUiTheme::font(13, QFont::DemiBold)).horizontalAdvance(all) +
                    24;
                // The button hangs below the body, so its click area depends on the measured body
                // height and would drift from the drawn label if the two used different limits.
                const QRectF allBox(left + 32, boxTop + 10 + 16 + bodyHeight + 4, allWidth,
                                    buttonHeight);
                add(allBox, QStringLiteral("announcements"), all);
                if (pen) {
                    pen->setFont(PyxolUiTheme::font(13, QFont::DemiBold));
                    pen->setPen(p.primary());
                    pen->drawText(allBox, Qt::AlignCenter, all);
                }
                y += boxHeight + 8;
                break;
            }
        }
        // 5. Cover pictures are drawn only once the provider service hands them over.
        // 6. Description.
        const QString description = expText("description");
        if (!description.isEmpty()) {
            y += textBlock(pen, description, PyxolUiTheme::font(12), p.muted(),
                           QRect(left, y, contentWidth, 0), 6) +
                 8;
        }
        // 7. The subscription's own announcement.
        const auto announce = metadata.announce();
        if (announce && !announce->empty()) {
            const QString text = QString::fromStdString(*announce);
            const QRect box(left + 10, y + 8, contentWidth - 20, 0);
            // Measured before drawing because the tinted box goes behind the text and has to be 16
            // higher than it.
            const int h = textBlock(nullptr, text, PyxolUiTheme::font(11), p.text(), box, 6);
            if (pen) {
                pen->setPen(Qt::NoPen);
                pen->setBrush(alpha(p.primary(), 0.06));
                pen->drawRoundedRect(QRectF(left, y, contentWidth, h + 16), 10, 10);
                textBlock(pen, text, PyxolUiTheme::font(11), alpha(p.text(), 0.8),
                          QRect(box.left(), box.top(), box.width(), h), 6, Qt::AlignHCenter);
            }
            y += h + 16 + 8;
        }
        // 8. Buttons, wrapping with spacing 8.
        const std::vector<ButtonSpec> buttons = buttonsFor(experience, record);
        if (!buttons.empty()) {
            const QFont font = PyxolUiTheme::font(13, QFont::DemiBold);
            const QFontMetrics fm(font);
            // x and lineTop mark where the next button goes; lineHeight collects the tallest
            // button of the current line, because labels of two lines make some buttons higher.
            int x = left;
            int lineTop = y;
            int lineHeight = 0;
            for (const ButtonSpec& b : buttons) {
                const bool hasIcon = b.icon != QLatin1String("none");
                // Label, 32 of padding and 26 for an icon with its gap, at most 280, so that one
                // long label does not take a wide card's whole line.
                const int natural =
                    std::min(280, fm.horizontalAdvance(b.label) + 32 + (hasIcon ? 26 : 0));
                int w = natural;
                // The mode "full" goes before a given number, and a number is held between 0 and
                // the content width.
                if (b.widthMode == QLatin1String("full"))
                    w = contentWidth;
                else if (b.width)
                    w = std::clamp(int(*b.width), 0, contentWidth);
                w = std::min(w, contentWidth);
                // Starts a new line when the button would pass the right edge, but never before
                // the first button of a line. At width 300, a button of 150 leaves x at 158, so
                // one of 160 wraps.
                if (x > left && x + w > left + contentWidth) {
                    x = left;
                    lineTop += lineHeight + 8;
                    lineHeight = 0;
                }
                const int labelWidth = w - 24 - (hasIcon ? 26 : 0);
                // The height follows from the wrapped label, so it is measured before the click
                // area and outline are built; 44 is the least height.
                const int labelHeight =
                    textBlock(nullptr, b.label, font, p.text(), QRect(0, 0, labelWidth, 0), 2);
                const int h = std::max(44, labelHeight + 16);
                const QRectF box(x, lineTop, w, h);
                // The address serves as the tooltip too, so the user can see where the button
                // leads before pressing it.
                add(box, QStringLiteral("link"), b.url, b.url);
                if (pen) {
                    QColor ink = p.text();
                    // The style sets the ink along with the shape: a filled button needs the
                    // colour meant for text on the accent, a text button uses the accent itself.
                    if (b.style == QLatin1String("filled")) {
                        pen->setPen(Qt::NoPen);
                        pen->setBrush(p.primary());
                        ink = p.onPrimary();
                    } else if (b.style == QLatin1String("text")) {
                        pen->setPen(Qt::NoPen);
                        pen->setBrush(Qt::NoBrush);
                        ink = p.primary();
                    } else {
                        pen->setPen(QPen(p.border(), 1));
                        pen->setBrush(Qt::NoBrush);
                    }
                    pen->drawRoundedRect(box.adjusted(0.5, 0.5, -0.5, -0.5), 12, 12);
                    double textLeft = box.left() + 12;
                    if (hasIcon) {
                        // An icon name that is not one of these three shows the external-link
                        // icon; only "none" leaves the icon out.
                        PyxolIcon icon = b.icon == QLatin1String("support")   ? PyxolIcon::headset
                                         : b.icon == QLatin1String("account") ? PyxolIcon::person
                                         : b.icon == QLatin1String("payment") ? PyxolIcon::card
                                                                              : PyxolIcon::external;
                        paintIcon(*pen, icon, QRectF(textLeft, box.center().y() - 9, 18, 18), ink);
                        textLeft += 26;
                    }
                    textBlock(pen, b.label, font, ink,
                              QRect(int(textLeft), int(box.center().y()) - labelHeight / 2,
                                    labelWidth, labelHeight),
                              2, Qt::AlignHCenter);
                }
                x += w + 8;
                lineHeight = std::max(lineHeight, h);
            }
            // The last line's height is added only here, since the loop moves lineTop on just when
            // it wraps.
            y = lineTop + lineHeight + 10;
        }
        // 9. The refresh error.
        const QString error = home->refreshErrors().value(groupId);
        if (!error.isEmpty()) {
            y += textBlock(pen, error, PyxolUiTheme::font(11), accentOrange(p),
                           QRect(left, y, contentWidth, 0), 3) +
                 8;
        }
    }
    int bottom = y + (record ? 2 : 0);
    // A closed card gets 4 more pixels inside its border and half a group gap below it; the
    // painting branch above subtracts that half gap again, so the two have to match.
    if (closed)
        bottom += kGroupGap / 2 + 4;
    return bottom - rect.top();
}

// Draws a tinted strip between the servers of a group. Title and description come from the row's
// profile, so a heading row must have one.
int ServerListDelegate::layoutHeading(QPainter* painter, const QWidget* view, const Model* m,
                                      int row, const QRect& rect) const {
    const PyxolPalette& p = PyxolThemeScope::palette(view);
    const ProfileRecord* profile = m->profileAt(row);
    const QString title = QString::fromStdString(profile->title);
    const QString description =
        profile->description ? QString::fromStdString(*profile->description).trimmed() : QString();
    // 14 pixels of padding on either side; measuring and drawing use the same width so that the
    // lines break alike.
    const int width = rect.width() - 28;
    const int titleHeight = textBlock(nullptr, title, PyxolUiTheme::font(13, QFont::Bold), p.text(),
                                      QRect(0, 0, width, 0), 2);
    const int descriptionHeight = description.isEmpty()
                                      ? 0
                                      : textBlock(nullptr, description, PyxolUiTheme::font(12),
                                                  p.muted(), QRect(0, 0, width, 0), 2);
    const int height = 10 + titleHeight + descriptionHeight + 10;
    // The group's last row carries half a group gap under its painted part, so the gap scrolls and
    // hides together with the row.
    const bool last = m->row(row).lastInGroup;
    if (painter) {
        // The tint is mixed with the surface colour beforehand because the view paints no
        // background of its own that it could lie on.
        painter->fillRect(QRect(rect.left(), rect.top(), rect.width(), height),
                          PyxolPalette::compositeOver(alpha(p.primary(), 0.06), p.surface()));
        painter->fillRect(QRect(rect.left(), rect.top() + height - 1, rect.width(), 1),
                          alpha(p.border(), 0.5));
        painter->fillRect(QRect(rect.left(), rect.top(), 1, height), alpha(p.border(), 0.5));
        // QRect::right() is the last column inside the rectangle, so this line stays within the
        // row.
        painter->fillRect(QRect(rect.right(), rect.top(), 1, height), alpha(p.border(), 0.5));
        textBlock(painter, title, PyxolUiTheme::font(13, QFont::Bold), p.text(),
                  QRect(rect.left() + 14, rect.top() + 10, width, titleHeight), 2);
        if (!description.isEmpty())
            textBlock(
                painter, description, PyxolUiTheme::font(12), p.muted(),
                QRect(rect.left() + 14, rect.top() + 10 + titleHeight, width, descriptionHeight),
                2);
    }
    return height + (last ? kGroupGap / 2 : 0);
}

// The height is fixed at 64 whatever the texts are, so measuring a server row needs no text layout
// and stays cheap in long lists.
int ServerListDelegate::layoutServer(QPainter* painter, const QWidget* view, const Model* m,
                                     int row, const QRect& rect, std::vector<ListHotspot>* hotspots,
                                     bool hovered) const {
    const ProfileRecord* profile = m->profileAt(row);
    HomeScreenModel* home = m->home();
    const bool last = m->row(row).lastInGroup;
    const int height = 64;
    const QRectF box(rect.left() + 0.5, rect.top(), rect.width() - 1, height);
    // A 36-pixel square centred in the row, 14 + 36 + 14 = 64. The latency area and label are
    // placed from its left edge.
    const QRectF chevron(box.right() - 40, box.top() + 14, 36, 36);
    if (hotspots) {
        hotspots->push_back({chevron,
                             QStringLiteral("json"),
                             pyxol::tr(view, QStringLiteral("Открыть JSON")),
                             {},
                             true});
        // The latency label only explains itself; pressing it selects like the rest of the row.
        hotspots->push_back({QRectF(chevron.left() - 76, box.top(), 72, height),
                             QStringLiteral("select"),
                             pyxol::tr(view, QStringLiteral("TCP-пинг")),
                             {},
                             true});
    }
    const int total = height + (last ? kGroupGap / 2 : 0);
    // Leaves before the colour, flag and latency lookups, which only painting needs.
    if (!painter)
        return total;

    const PyxolPalette& p = PyxolThemeScope::palette(view);
    const QString id = QString::fromStdString(profile->id);
    const bool selected = home->state().shownSelectedId() == id;
    QColor fill = p.surface();
    // Selection goes before hover, so the selected row keeps its colour under the pointer.
    if (selected)
        fill = PyxolPalette::compositeOver(alpha(p.primary(), 0.10), fill);
    else if (hovered)
        fill = PyxolPalette::compositeOver(alpha(p.text(), 0.03), fill);
    QPainterPath path;
    // The last row closes the group's card: straight top, round bottom corners, drawn clockwise
    // from the top left.
    if (last) {
        const double r = 16;
        path.moveTo(box.left(), box.top());
        path.lineTo(box.right(), box.top());
        path.lineTo(box.right(), box.bottom() - r);
        path.arcTo(QRectF(box.right() - 2 * r, box.bottom() - 2 * r, 2 * r, 2 * r), 0, -90);
        path.lineTo(box.left() + r, box.bottom());
        path.arcTo(QRectF(box.left(), box.bottom() - 2 * r, 2 * r, 2 * r), 270, -90);
        path.closeSubpath();
        painter->setPen(QPen(alpha(p.border(), 0.5), 1));
        painter->setBrush(fill);
        painter->drawPath(path);
    } else {
        // A plain row: filled, with one-pixel lines on its top and sides (the next row's top
        // line closes it), all as rectangle fills: stroking an outline for every row on every
        // scroll step was most of what painting a page cost.
        const QRect area(rect.left(), rect.top(), rect.width(), height);
        const QColor line = alpha(p.border(), 0.5);
        painter->fillRect(area, fill);
        painter->fillRect(QRect(area.left(), area.top(), area.width(), 1), line);
        // The side lines start one pixel lower because the line colour is translucent, and
        // painting the corner twice would leave a darker dot.
        painter->fillRect(QRect(area.left(), area.top() + 1, 1, area.height() - 1), line);
        painter->fillRect(QRect(area.right(), area.top() + 1, 1, area.height() - 1), line);
    }

    // Flag or globe.
    const ServerLabel label = serverLabel(profile->title);
    const QRectF flagBox(box.left() + 14, box.center().y() - 12, 32, 24);
    bool drewFlag = false;
    if (label.flagCode) {
        // Flag pictures are looked up once per code; a missing one shows the globe.
        static QHash<QString, std::shared_ptr<QSvgRenderer>> flags;
        const QString code = QString::fromStdString(*label.flagCode);
        // A code without a usable picture is stored with a null renderer, so the resource is not
        // searched again on each repaint.
        auto it = flags.find(code);
        if (it == flags.end()) {
            const QString path = QStringLiteral(":/flags/") + code + QStringLiteral(".svg");
            std::shared_ptr<QSvgRenderer> renderer;
            if (QFile::exists(path)) {
                renderer = std::make_shared<QSvgRenderer>(path);
                // A file that exists but does not parse is treated like a missing one.
                if (!renderer->isValid())
                    renderer.reset();
            }
            it = flags.insert(code, renderer);
        }
        if (*it) {
            painter->save();
            QPainterPath clip;
            clip.addRoundedRect(flagBox, 4, 4);
            painter->setClipPath(clip);
            (*it)->render(painter, flagBox);
            painter->restore();
            drewFlag = true;
        }
    }
    // Reached when the title yields no flag code as well as when the code has no picture.
    if (!drewFlag)
        paintRowIcon(*painter, PyxolIcon::globe,
                     QRectF(flagBox.center() - QPointF(11, 11), QSizeF(22, 22)), p.muted());

    // Latency label.
    const QString revision = QString::fromStdString(profile->revisionId());
    const QFont latencyFont = PyxolUiTheme::font(13, QFont::DemiBold);
    QString latencyText;
    QColor latencyInk;
    // A running measurement goes before an older result: the spinner replaces the text until the
    // revision leaves the measuring set.
    bool spinning = home->measuring().contains(revision);
    if (!spinning) {
        const auto result = home->latencyOf(revision);
        // The dash in faint ink stands for servers without a result, and an unsupported outcome
        // leaves it as it is.
        latencyInk = alpha(p.text(), 0.6);
        latencyText = QStringLiteral("—");
        if (result) {
            switch (result->outcome) {
                case LatencyView::Outcome::measured:
                    latencyText = pyxol::tr(view, QStringLiteral("{0} мс"), {result->milliseconds});
                    // 149 ms is green, 150 and 399 are amber, 400 is orange.
                    latencyInk = result->milliseconds < 150   ? accentGreen(p)
                                 : result->milliseconds < 400 ? accentAmber(p)
                                                              : accentOrange(p);
                    break;
                case LatencyView::Outcome::timeout:
                    latencyText = pyxol::tr(view, QStringLiteral("Тайм-аут"));
                    latencyInk = accentRed(p);
                    break;
                case LatencyView::Outcome::unavailable:
                    latencyText = pyxol::tr(view, QStringLiteral("Недоступен"));
                    latencyInk = accentRed(p);
                    break;
                case LatencyView::Outcome::unsupported:
                    break;
            }
        }
    }
    const int latencyWidth =
        spinning ? 18 : QFontMetrics(latencyFont).horizontalAdvance(latencyText) + 4;
    // The right edge stays 6 pixels from the chevron and the box grows to the left, so latencies
    // line up down the list and a longer text takes its room from the title.
    const QRectF latencyBox(chevron.left() - 6 - latencyWidth, box.top(), latencyWidth, height);
    if (spinning) {
        drawSpinner(painter, QRectF(latencyBox.left(), box.center().y() - 9, 18, 18), p.primary(),
                    _phase);
    } else {
        painter->setFont(latencyFont);
        painter->setPen(latencyInk);
        painter->drawText(latencyBox, Qt::AlignVCenter | Qt::AlignRight, latencyText);
    }
    paintRowIcon(*painter, PyxolIcon::chevronRight, chevron.adjusted(9, 9, -9, -9), p.muted());

    // Title and subtitle.
    const int textLeft = int(flagBox.right()) + 12;
    // What remains between flag and latency, less a 10-pixel gap, so the title is elided before it
    // can run into the number.
    const int textWidth = int(latencyBox.left()) - 10 - textLeft;
    QString subtitle;
    // A description replaces the tags; they are joined only when it is missing or empty.
    if (profile->description && !profile->description->empty()) {
        subtitle = QString::fromStdString(*profile->description);
    } else {
        QStringList tags;
        for (const std::string& tag : profile->tags())
            tags << QString::fromStdString(tag);
        subtitle = tags.join(QStringLiteral(" / "));
    }
    const QString connected = home->connectedRevisionId();
    // Matches any revision of this profile, so the mark stays after an edit. The colon ends the
    // id: without it, id "a1" would also match a connected "a12:3".
    const bool isConnected = !connected.isEmpty() && connected.startsWith(id + QLatin1Char(':'));
    const QFont titleFont = PyxolUiTheme::font(16, QFont::DemiBold);
    const QString title = QString::fromStdString(label.label);
    const bool secondLine = !subtitle.isEmpty() || isConnected;
    // The title may wrap to two lines only when nothing is shown beneath it, so the contents stay
    // within the fixed row height.
    const int titleLines = secondLine ? 1 : 2;
    const int titleHeight =
        textBlock(nullptr, title, titleFont, p.text(), QRect(0, 0, textWidth, 0), titleLines);
    const int subHeight = secondLine ? 16 : 0;
    // Centres both lines together: a title of 20 with 16 below it makes 36, which starts 14 pixels
    // from the top of a 64-pixel row.
    const int top = int(box.center().y()) - (titleHeight + subHeight) / 2;
    textBlock(painter, title, titleFont, p.text(), QRect(textLeft, top, textWidth, titleHeight),
              titleLines);
    if (secondLine) {
        // The connected mark comes first and is drawn in full; the subtitle starts after it and is
        // elided to the width that is left.
        int x = textLeft;
        if (isConnected) {
            const QString mark = pyxol::tr(view, QStringLiteral("Подключён"));
            const QFont markFont = PyxolUiTheme::font(11, QFont::DemiBold);
            painter->setFont(markFont);
            painter->setPen(p.primary());
            const int w = QFontMetrics(markFont).horizontalAdvance(mark);
            painter->drawText(QRect(x, top + titleHeight, w, subHeight), Qt::AlignVCenter, mark);
            x += w + 8;
        }
        if (!subtitle.isEmpty()) {
            const QFont subFont = PyxolUiTheme::font(12);
            painter->setFont(subFont);
            painter->setPen(alpha(p.text(), 0.7));
            painter->drawText(QRect(x, top + titleHeight, textLeft + textWidth - x, subHeight),
                              Qt::AlignVCenter,
                              QFontMetrics(subFont).elidedText(subtitle, Qt::ElideRight,
                                                               textLeft + textWidth - x));
        }
    }
    return total;
}

// --- The view ---

void configureServerListView(QListView* view) {
    // Headers, headings and servers differ in height, so the view may not take one row's size for
    // the others.
    view->setUniformItemSizes(false);
    // Header cards can be tall, and scrolling by whole items would make the list jump over them.
    view->setVerticalScrollMode(QAbstractItemView::ScrollPerPixel);
    view->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    // The highlighted server comes from the home state, not from Qt's selection. The view's
    // current index still exists and serves the keyboard.
    view->setSelectionMode(QAbstractItemView::NoSelection);
    view->setResizeMode(QListView::Adjust);
    // Lays out 200 rows at a time and returns to the event loop in between, so a very long list
    // does not block the window.
    view->setLayoutMode(QListView::Batched);
    view->setBatchSize(200);
    view->setFrameShape(QFrame::NoFrame);
    // Without tracking, moves arrive only while a button is held, and the hand cursor could not
    // follow the pointer.
    view->setMouseTracking(true);
    view->viewport()->setAutoFillBackground(false);
    view->setAutoFillBackground(false);
}

// Sets a status text and tells assistive technology about it. An unchanged text is skipped, so
// repeated updates are not announced again.
void showAnnouncedStatus(QLabel* label, const QString& status) {
    if (label->text() == status)
        return;
    label->setText(status);
    label->setAccessibleName(status);
    // The event is sent after the accessible name is set, so a screen reader that asks for the
    // name gets the new one.
    QAccessibleEvent event(label, QAccessible::NameChanged);
    QAccessible::updateAccessibility(&event);
}

// Delegate and timer are children of the view and are deleted with it; the model comes from the
// caller and is kept as a plain pointer that must stay valid.
SubscriptionServerList::SubscriptionServerList(SubscriptionServerListModel* model, QWidget* parent)
    : QListView(parent),
      _model(model),
      _delegate(new ServerListDelegate(this)),
      _spinner(new QTimer(this)) {
    setObjectName(QStringLiteral("serverList"));
    setModel(model);
    setItemDelegate(_delegate);
    configureServerListView(this);
    setSpacing(0);
    setAccessibleName(QStringLiteral("servers"));
    connect(model, &SubscriptionServerListModel::collapseChanged, this,
            &SubscriptionServerList::applyCollapse);
    // Rows that are already in the model do not pass through rowsInserted(), so their collapsed
    // state is applied here.
    for (int i = 0; i < model->rowCount(); ++i)
        setRowHidden(i, model->isHiddenRow(i));
    // Spinners of rows being measured or refreshed turn while any is shown.
    _spinner->setInterval(60);
    connect(_spinner, &QTimer::timeout, this, &SubscriptionServerList::tick);
    // The timer runs for as long as the view exists; tick() returns early when nothing is in
    // progress.
    _spinner->start();
}

void SubscriptionServerList::tick() {
    HomeScreenModel* home = _model->home();
    if (home->measuring().isEmpty() && home->refreshingSources().isEmpty())
        return;
    // The phase comes from the clock and not from a counter, so a late tick does not slow the
    // spinner. One turn takes 900 ms: 225 ms into a turn the phase is 0.25.
    const double phase = std::fmod(QDateTime::currentMSecsSinceEpoch() / 900.0, 1.0);
    _delegate->setSpinnerPhase(phase);
    viewport()->update();
}

// Copies the model's current visibility to the rows, so the model has to have changed its state
// before it emits the signal.
void SubscriptionServerList::applyCollapse(const QString& groupId) {
    const int header = _model->rowOfGroup(groupId);
    if (header < 0)
        return;
    // A group's rows follow its header without interruption, so the walk ends at the first row of
    // another group or at the next header.
    for (int i = header + 1; i < _model->rowCount(); ++i) {
        if (_model->row(i).groupId != groupId ||
            _model->row(i).kind == SubscriptionServerListModel::RowKind::header)
            break;
        const bool hidden = _model->isHiddenRow(i);
        // Rows already in the right state are skipped to spare the view needless layout work.
        if (isRowHidden(i) != hidden)
            setRowHidden(i, hidden);
    }
}

// The base class goes first so that the view knows the new rows. They start out visible, so rows
// arriving in a collapsed group have to be hidden here.
void SubscriptionServerList::rowsInserted(const QModelIndex& parent, int start, int end) {
    QListView::rowsInserted(parent, start, end);
    for (int i = start; i <= end; ++i)
        setRowHidden(i, _model->isHiddenRow(i));
}

void SubscriptionServerList::resizeEvent(QResizeEvent* event) {
    QListView::resizeEvent(event);
    // Heights of the provider cards depend on the width.
    scheduleDelayedItemsLayout();
}

// Reports two things: the row under the point, or -1 outside the rows, and the area within it. No
// area with a valid row means the plain part of that row. The areas are worked out anew on each
// call, so they match the current scroll position and data.
std::optional<ListHotspot> SubscriptionServerList::hotspotAt(const QPoint& pos, int* row) const {
    const QModelIndex index = indexAt(pos);
    if (row)
        *row = index.isValid() ? index.row() : -1;
    if (!index.isValid())
        return std::nullopt;
    const QRect rect = visualRect(index);
    for (const ListHotspot& h : _delegate->hotspots(this, index, rect)) {
        if (h.rect.contains(pos))
            return h;
    }
    return std::nullopt;
}

// Decides both whether a click selects and whether the hand cursor shows. Row -1 is accepted and
// gives false.
bool SubscriptionServerList::rowSelectable(int row) const {
    const HomeScreenModel* home = _model->home();
    if (row < 0 || row >= _model->rowCount() ||
        _model->row(row).kind != SubscriptionServerListModel::RowKind::server)
        return false;
    const HomeScreenState& s = home->state();
    // No selection while an operation runs or the state is busy, or when no handler is set;
    // activate() relies on this last test and calls selectServer without one of its own.
    if (s.operationBusy || s.busy() || !home->actions.selectServer)
        return false;
    return home->listed(*_model->profileAt(row));
}

// Carries out an action named by a hotspot or the keyboard. Names that do not fit the row, and
// actions whose handler is not set, do nothing, so callers may pass them without checking.
void SubscriptionServerList::activate(int row, const QString& action, const QString& url) {
    if (row < 0 || row >= _model->rowCount())
        return;
    HomeScreenModel* home = _model->home();
    const auto& a = home->actions;
    const SubscriptionServerListModel::Row& r = _model->row(row);
    const SubscriptionRecord* record = _model->subscriptionAt(row);
    const ProfileRecord* profile = _model->profileAt(row);
    if (action == QLatin1String("toggle")) {
        _model->toggleGroup(r.groupId);
    } else if (action == QLatin1String("refresh") && record && a.subscriptionAction) {
        a.subscriptionAction(QStringLiteral("refresh"), *record);
    } else if (action == QLatin1String("ping") && a.pingGroup) {
        // An empty optional stands for the group of servers that has no subscription.
        a.pingGroup(record ? std::optional<std::string>(record->id) : std::nullopt);
    } else if (action == QLatin1String("menu") && record) {
        // Opened from the button there is no pointer position passed along, so the menu is placed
        // at the row's top right corner, near the button.
        showSubscriptionMenu(row,
                             viewport()->mapToGlobal(visualRect(_model->index(row)).topRight()));
    } else if (action == QLatin1String("announcements") && record && a.subscriptionAction) {
        // The button for all announcements uses the same "provider" action as the menu entries
        // below.
        a.subscriptionAction(QStringLiteral("provider"), *record);
    } else if ((action == QLatin1String("website") || action == QLatin1String("support") ||
                action == QLatin1String("link")) &&
               !url.isEmpty() && a.openLink) {
        a.openLink(url);
    } else if (action == QLatin1String("json") && profile && a.serverAction) {
        a.serverAction(QStringLiteral("json"), *profile);
    } else if (action == QLatin1String("select") && profile && rowSelectable(row)) {
        a.selectServer(*profile);
    }
}

// A left press only notes what was hit; the action runs on release. Other buttons keep the base
// behaviour.
void SubscriptionServerList::mousePressEvent(QMouseEvent* event) {
    if (event->button() != Qt::LeftButton) {
        QListView::mousePressEvent(event);
        return;
    }
    int row = -1;
    const auto hotspot = hotspotAt(event->position().toPoint(), &row);
    _pressedRow = row;
    // An enabled area gives its action, a disabled one an empty name that blocks the click, and
    // the rest of the row selects. Without the empty name, pressing a disabled button would select
    // the row beneath it.
    _pressedAction =
        hotspot ? (hotspot->enabled ? hotspot->action : QString()) : QStringLiteral("select");
    // Moves the keyboard position to the pressed row, so that Enter and the arrow keys go on from
    // there.
    if (row >= 0)
        setCurrentIndex(_model->index(row));
    event->accept();
}

void SubscriptionServerList::mouseReleaseEvent(QMouseEvent* event) {
    if (event->button() != Qt::LeftButton) {
        QListView::mouseReleaseEvent(event);
        return;
    }
    int row = -1;
    const auto hotspot = hotspotAt(event->position().toPoint(), &row);
    const QString action =
        hotspot ? (hotspot->enabled ? hotspot->action : QString()) : QStringLiteral("select");
    // Row and action both have to match the press, so sliding off a button before letting go
    // cancels it. Outside the rows the action is "select" with row -1, which activate() rejects.
    if (row == _pressedRow && action == _pressedAction && !action.isEmpty())
        activate(row, action, hotspot ? hotspot->url : QString());
    _pressedRow = -1;
    event->accept();
}

void SubscriptionServerList::mouseMoveEvent(QMouseEvent* event) {
    int row = -1;
    const auto hotspot = hotspotAt(event->position().toPoint(), &row);
    // Over an area its enabled flag decides; elsewhere the hand appears only if a click would
    // select the server.
    const bool hand = hotspot ? hotspot->enabled : rowSelectable(row);
    viewport()->setCursor(hand ? Qt::PointingHandCursor : Qt::ArrowCursor);
    // The base class still needs the move for its own hover tracking, which gives paint() the
    // mouse-over state.
    QListView::mouseMoveEvent(event);
}

void SubscriptionServerList::keyPressEvent(QKeyEvent* event) {
    const QModelIndex current = currentIndex();
    // The keyboard reaches only the main action: a header toggles and a server is selected. On a
    // heading "select" has no effect, because rowSelectable() accepts server rows only.
    if (current.isValid() && (event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter ||
                              event->key() == Qt::Key_Space)) {
        const auto kind = _model->row(current.row()).kind;
        activate(current.row(), kind == SubscriptionServerListModel::RowKind::header
                                    ? QStringLiteral("toggle")
                                    : QStringLiteral("select"));
        return;
    }
    QListView::keyPressEvent(event);
}

// Headings and groups without a subscription have no menu; the check here also guarantees the
// record that showSubscriptionMenu() dereferences.
void SubscriptionServerList::contextMenuEvent(QContextMenuEvent* event) {
    const QModelIndex index = indexAt(event->pos());
    if (!index.isValid())
        return;
    const auto kind = _model->row(index.row()).kind;
    if (kind == SubscriptionServerListModel::RowKind::server)
        showServerMenu(index.row(), event->globalPos());
    else if (kind == SubscriptionServerListModel::RowKind::header &&
             _model->subscriptionAt(index.row()))
        showSubscriptionMenu(index.row(), event->globalPos());
}

// Menus open without a nested event loop: the controller, its timers and the list go on while a
// menu is open, and the chosen entry acts when it is triggered. An operation that started in the
// meantime wins over the choice.
void SubscriptionServerList::showSubscriptionMenu(int row, const QPoint& at) {
    // A copy, because the menu stays open while the model may change or drop the row; the handler
    // below keeps its own copy too. The row must belong to a subscription.
    const SubscriptionRecord record = *_model->subscriptionAt(row);
    HomeScreenModel* home = _model->home();
    const QString id = QString::fromStdString(record.id);
    auto* menu = new QMenu(this);
    menu->setObjectName(QStringLiteral("subscriptionMenu"));
    // The menu deletes itself on closing; otherwise each opening would leave one more child on the
    // list.
    menu->setAttribute(Qt::WA_DeleteOnClose);
    auto entry = [&](const QString& text, const QString& action) {
        menu->addAction(pyxol::tr(this, text))->setData(action);
    };
    entry(QStringLiteral("Настройки подписки"), QStringLiteral("options"));
    entry(QStringLiteral("Переименовать"), QStringLiteral("rename"));
    // Both entries send the same "provider" action; they differ in their condition and label.
    if (home->providerOffersSources(id))
        entry(QStringLiteral("Выбрать источник"), QStringLiteral("provider"));
    if (home->providerKnows(id))
        entry(QStringLiteral("Провайдер"), QStringLiteral("provider"));
    entry(QStringLiteral("Удалить"), QStringLiteral("delete"));
    // Using the view as context drops the connection if the view is destroyed first. The handler
    // is looked up when an entry is chosen, not when the menu opens.
    connect(menu, &QMenu::triggered, this, [home, record](QAction* item) {
        if (home->actions.subscriptionAction)
            home->actions.subscriptionAction(item->data().toString(), record);
    });
    // Returns at once, so nothing after this call may assume that a choice was made.
    menu->popup(at);
}

void SubscriptionServerList::showServerMenu(int row, const QPoint& at) {
    // Copied for the same reason as the subscription record: a refresh may replace the profile
    // while the menu is open.
    const ProfileRecord profile = *_model->profileAt(row);
    HomeScreenModel* home = _model->home();
    auto* menu = new QMenu(this);
    menu->setObjectName(QStringLiteral("serverMenu"));
    menu->setAttribute(Qt::WA_DeleteOnClose);
    auto entry = [&](const QString& text, const QString& action) {
        QAction* item = menu->addAction(pyxol::tr(this, text));
        item->setData(action);
        // During an operation only viewing the JSON stays available, since the other entries start
        // work of their own.
        item->setEnabled(!home->state().operationBusy || action == QLatin1String("json"));
    };
    entry(QStringLiteral("Открыть JSON"), QStringLiteral("json"));
    entry(QStringLiteral("Пинг"), QStringLiteral("ping"));
    entry(QStringLiteral("Переименовать"), QStringLiteral("rename"));
    // The first revision has nothing before it to go back to.
    if (profile.revision > 1)
        entry(QStringLiteral("Предыдущая версия"), QStringLiteral("rollback"));
    entry(QStringLiteral("Удалить"), QStringLiteral("delete"));
    connect(menu, &QMenu::triggered, this, [home, profile](QAction* item) {
        const QString action = item->data().toString();
        // The entries were enabled or disabled when the menu opened, so the state is tested again
        // at the moment of choice.
        if (home->state().operationBusy && action != QLatin1String("json"))
            return;
        if (home->actions.serverAction)
            home->actions.serverAction(action, profile);
    });
    menu->popup(at);
}

// Tooltips belong to areas inside a row, so they are resolved here from the same hotspots as the
// clicks.
bool SubscriptionServerList::viewportEvent(QEvent* event) {
    if (event->type() == QEvent::ToolTip) {
        auto* help = static_cast<QHelpEvent*>(event);
        int row = -1;
        const auto hotspot = hotspotAt(help->pos(), &row);
        // Disabled areas show their tooltip too. Where there is none, a tooltip left from a
        // neighbouring area is hidden.
        if (hotspot && !hotspot->tooltip.isEmpty())
            QToolTip::showText(help->globalPos(), hotspot->tooltip, viewport());
        else
            QToolTip::hideText();
        // Marks the event as handled, so the view's standard tooltip handling does not run as
        // well.
        return true;
    }
    // No more moves arrive once the pointer has left, so a hand cursor set over a button is reset
    // here.
    if (event->type() == QEvent::Leave)
        viewport()->setCursor(Qt::ArrowCursor);
    return QListView::viewportEvent(event);
}

}  // namespace pyxol

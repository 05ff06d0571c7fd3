/*
 * Draws the detailed home page: a status card with the connect controls above a server list that
 * can be narrowed to one group. Everything shown is read from the HomeScreenModel, whose signals
 * trigger the repaints, and user choices leave through the callbacks in its `actions` or through
 * `perform`, so a click marks nothing by itself. The list model holds row numbers into the model's
 * profile list, the delegate paints those rows, and the list view reuses the delegate's rectangles
 * for hit testing, so drawing and clicking must change together. The functions in detailedRules
 * turn a state into wording and into the one action the main button may take. The page joins the
 * parts, keeps the chosen group in a string its caller supplies and limits the card's height.
 */
#include "app/ui/brand/detailed_home.h"

#include <QAccessible>
#include <QBoxLayout>
#include <QComboBox>
#include <QContextMenuEvent>
#include <QFile>
#include <QHelpEvent>
#include <QLabel>
#include <QMenu>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QPushButton>
#include <QScrollArea>
#include <QStackedLayout>
#include <QSvgRenderer>
#include <QTimer>
#include <QToolTip>

#include "app/appearance/pyxol_ui_theme.h"
#include "app/data/server_presentation.h"
#include "app/l10n/translation.h"
#include "app/ui/brand/home_page.h"
#include "app/ui/brand/pyxol_components.h"
#include "app/ui/brand/pyxol_icons.h"
#include "app/ui/brand/subscription_server_list.h"
#include "app/ui/home_screen_model.h"

namespace pyxol {

namespace {

// Scales the colour's own opacity instead of replacing it: a colour already at 0.5 given 0.6 ends
// at 0.3.
QColor alpha(QColor c, double a) {
    c.setAlphaF(c.alphaF() * a);
    return c;
}

// The card painted inside a row is 9 pixels lower than this, so 83. Title and both text lines have
// to fit in it.
constexpr int kServerRowHeight = 92;
// Shared by the rows and by the page's card and group row, which keeps their left and right edges
// in line.
constexpr int kSideMargin = 12;

// A flag picture (24 × 18, rounded corners) for a two-letter code, made once per code and pixel
// ratio; a code without a picture gives a null pixmap.
QPixmap flagPicture(const QString& code, qreal ratio) {
    // The cache lives as long as the program and is never emptied; it grows by one entry for each
    // code and pixel ratio asked for.
    static QHash<QString, QPixmap> flags;
    const QString key = code + QLatin1Char('@') + QString::number(ratio);
    const auto found = flags.constFind(key);
    if (found != flags.constEnd())
        return *found;
    QPixmap picture;
    const QString path = QStringLiteral(":/flags/") + code + QStringLiteral(".svg");
    if (QFile::exists(path)) {
        QSvgRenderer renderer(path);
        if (renderer.isValid()) {
            // Allocated in device pixels, 36 × 27 at ratio 1.5. With the ratio set before the
            // painter is opened, the drawing below can stay in logical 24 × 18 coordinates.
            picture = QPixmap(QSize(24, 18) * ratio);
            picture.setDevicePixelRatio(ratio);
            // A new pixmap has undefined content, and the corners outside the clip are never
            // painted, so they must be cleared first.
            picture.fill(Qt::transparent);
            QPainter painter(&picture);
            painter.setRenderHint(QPainter::Antialiasing);
            QPainterPath clip;
            clip.addRoundedRect(QRectF(0, 0, 24, 18), 3, 3);
            painter.setClipPath(clip);
            renderer.render(&painter, QRectF(0, 0, 24, 18));
        }
    }
    // A null picture is stored too, so a code without a usable file costs one lookup and not one
    // for each repaint.
    flags.insert(key, picture);
    return picture;
}

// Gives the time of day only, in the user's time zone; a result from yesterday looks the same as
// one from today.
QString localTime(const QDateTime& at) {
    return at.toLocalTime().toString(QStringLiteral("HH:mm:ss"));
}

// The restoration message of the issue line, when a switch tried to restore the previous
// configuration.
std::optional<QString> restorationText(const HomeScreenState& s) {
    // The text is chosen by where the restoration stands: still busy, then running again, and
    // otherwise failed. Busy has to be asked first, since the outcome is not settled until then.
    // The caller translates the returned text.
    if (!s.status || !s.status->restorationAttempted())
        return std::nullopt;
    if (s.busy())
        return QStringLiteral(
            "Переключение не удалось. Восстанавливается предыдущая конфигурация…");
    if (s.running())
        return QStringLiteral("Восстановлена предыдущая конфигурация.");
    return QStringLiteral("Не удалось восстановить предыдущую конфигурацию.");
}

}  // namespace

// --- Rules ---

namespace detailedRules {

// The order of the checks is the rule: the first match wins, so a recovering tunnel is reported as
// such even while it counts as running. The text comes back untranslated and DetailedCard::refresh
// translates it.
QString statusText(const HomeScreenState& s) {
    const bool running = s.running();
    if (s.status && s.status->state() == QLatin1String("recovering"))
        return QStringLiteral("Восстановление подключения…");
    // The disconnecting flag counts only while something runs; left set after the tunnel has gone,
    // it does not produce this text.
    if (running && s.disconnecting)
        return QStringLiteral("Отключение…");
    // The status is read here without a check, so running() must imply that a status exists. A
    // running proxy gets its own wording because its scope is narrower than a connection's.
    if (running)
        return s.status->scope() == QLatin1String("proxy") ? QStringLiteral("Прокси запущен")
                                                           : QStringLiteral("Подключено");
    // Both failure states need active protection to be named here; without it they go on to the
    // checks below.
    if (s.status &&
        (s.status->state() == QLatin1String("protected_failure") ||
         s.status->state() == QLatin1String("error")) &&
        s.status->protectionActive())
        return QStringLiteral("Сбой · защита активна");
    // Nothing runs: the disconnect, connect and operation flags say nothing about the tunnel.
    if (s.busy())
        return QStringLiteral("Подключение…");
    // A missing status and an explicit "unknown" are treated alike: neither is enough to claim
    // that the connection is off.
    if (!s.status || s.status->state() == QLatin1String("unknown"))
        return QStringLiteral("Состояние не подтверждено");
    return QStringLiteral("Отключено");
}

// One rule serves two callers: refresh enables the button by it and the click handler performs
// what it returns, so the button cannot offer one thing and do another. Any work in progress gives
// none, even while running.
ConnectAction buttonAction(const HomeScreenState& s) {
    if (s.operationBusy || s.selecting || s.busy())
        return ConnectAction::none;
    if (s.running())
        return ConnectAction::disconnect;
    // Missing capabilities count the same as an unavailable runtime, so connecting is not offered
    // before they are known.
    if (s.canConnectSelection && s.capabilities && s.capabilities->runtimeAvailable())
        return ConnectAction::connect;
    return ConnectAction::none;
}

// A profile that is no longer listed shows the removal note in place of its revision number. The
// active suffix is independent of that, so a removed server that is still connected carries both
// texts.
QString versionLine(const QObject* context, const HomeScreenModel& home,
                    const ProfileRecord& profile) {
    QString line =
        home.listed(profile)
            ? pyxol::tr(context, QStringLiteral("Версия {0}"), {qlonglong(profile.revision)})
            : pyxol::tr(context, QStringLiteral("Удалён из текущей подписки"));
    const HomeScreenState& s = home.state();
    // Compares the revision id and not the profile id: if revision 2 is connected and the profile
    // has moved on to revision 3, the card is not marked active.
    if (s.running() && s.status->pathConfirmed() &&
        s.status->profileRevisionId() == QString::fromStdString(profile.revisionId()))
        line += pyxol::tr(context, QStringLiteral(" · активен"));
    return line;
}

// A running measurement hides the previous result, and a missing result is worded differently from
// a failed one. A finished measurement reads like "TCP: 42 мс · 14:03:07".
QString latencyLine(const QObject* context, const HomeScreenModel& home,
                    const ProfileRecord& profile) {
    const QString revision = QString::fromStdString(profile.revisionId());
    if (home.measuring().contains(revision))
        return pyxol::tr(context, QStringLiteral("TCP: измерение…"));
    const auto result = home.latencyOf(revision);
    if (!result)
        return pyxol::tr(context, QStringLiteral("TCP: не измерено"));
    QString value;
    switch (result->outcome) {
        case LatencyView::Outcome::measured:
            value = pyxol::tr(context, QStringLiteral("{0} мс"), {result->milliseconds});
            break;
        case LatencyView::Outcome::timeout:
            value = pyxol::tr(context, QStringLiteral("тайм-аут"));
            break;
        case LatencyView::Outcome::unavailable:
            value = pyxol::tr(context, QStringLiteral("недоступно"));
            break;
        case LatencyView::Outcome::unsupported:
            value = pyxol::tr(context, QStringLiteral("нет однозначной TCP-цели"));
            break;
    }
    QString line = QStringLiteral("TCP: ") + value;
    // Without a valid time the line ends after the value, with no dangling separator.
    if (result->at.isValid())
        line += QStringLiteral(" · ") + localTime(result->at);
    return line;
}

}  // namespace detailedRules

// --- Model ---

DetailedServerListModel::DetailedServerListModel(HomeScreenModel* home, QObject* parent)
    : QAbstractListModel(parent), _home(home) {
    // New sources may change which profiles exist and their order, so the rows are built anew. The
    // latency and measuring signals below name a single revision and repaint just its row.
    connect(home, &HomeScreenModel::sourcesChanged, this, &DetailedServerListModel::rebuild);
    connect(home, &HomeScreenModel::latencyChanged, this,
            &DetailedServerListModel::revisionChanged);
    connect(home, &HomeScreenModel::measuringChanged, this,
            &DetailedServerListModel::revisionChanged);
    // This signal names no row, so the whole range is repainted. The guard matters because an
    // empty list has no first or last index to report.
    connect(home, &HomeScreenModel::latencyRowsChanged, this, [this] {
        if (!_rows.empty())
            Q_EMIT dataChanged(index(0), index(int(_rows.size()) - 1));
    });
    connect(home, &HomeScreenModel::stateChanged, this, &DetailedServerListModel::stateChanged);
    // These three remember what the rows were last painted with. They are filled before any signal
    // arrives, so that stateChanged has something to compare against.
    _shownSelected = home->state().shownSelectedId();
    _connected = home->connectedRevisionId();
    _operationBusy = home->state().operationBusy;
    rebuild();
}

// The list is flat: a valid parent is a row, and rows have no children.
int DetailedServerListModel::rowCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : int(_rows.size());
}

// Supplies only the title, for display and screen readers; the delegate fetches the whole record
// through profileAt. An invalid index has row -1 and yields an empty value.
QVariant DetailedServerListModel::data(const QModelIndex& index, int role) const {
    const ProfileRecord* profile = profileAt(index.row());
    if (!profile)
        return {};
    if (role == Qt::DisplayRole || role == Qt::AccessibleTextRole)
        return QString::fromStdString(profile->title);
    return {};
}

// Translates a visible row into a position in the full profile list. With rows {0, 3, 4}, row 1 is
// profile 3. The pointer leads into the list held by `_profiles`, so it must not be kept across a
// rebuild; openMenu takes a copy for that reason.
const ProfileRecord* DetailedServerListModel::profileAt(int row) const {
    if (row < 0 || row >= int(_rows.size()) || !_profiles)
        return nullptr;
    return &(*_profiles)[std::size_t(_rows[std::size_t(row)])];
}

// Searches the visible rows only, so a profile hidden by the filter gives -1 just like an unknown
// one.
int DetailedServerListModel::rowOfProfile(const QString& profileId) const {
    const std::string id = profileId.toStdString();
    for (std::size_t i = 0; i < _rows.size(); ++i) {
        if ((*_profiles)[std::size_t(_rows[i])].id == id)
            return int(i);
    }
    return -1;
}

// The single test for whether a row may be chosen, shared by clicks, keys, the hover tint and the
// pointer shape. It also checks that the callback is set, which lets selectRow call it directly.
bool DetailedServerListModel::selectable(int row) const {
    const ProfileRecord* profile = profileAt(row);
    return profile && !profile->isGroup && !_home->state().operationBusy &&
           _home->actions.selectServer && _home->listed(*profile);
}

// Setting the same filter again does nothing, because a model reset would make the view drop its
// current index.
void DetailedServerListModel::setFilter(const QString& filter) {
    if (filter == _filter)
        return;
    _filter = filter;
    rebuild();
}

// Takes the profile list afresh and works out which entries pass the filter. `_profiles`, `_rows`
// and `_rowByRevision` belong together: rows are positions in that very list, so replacing one
// without the others would show or select the wrong server.
void DetailedServerListModel::rebuild() {
    beginResetModel();
    _profiles = _home->profileList();
    _rows.clear();
    _rowByRevision.clear();
    // Only subscriptions that still exist keep their group; servers of a deleted one count as
    // hand-added, like the main list shows them.
    QSet<QString> known;
    for (const SubscriptionRecord& record : _home->subscriptions())
        known.insert(QString::fromStdString(record.id));
    // Converted once before the loop, since profiles store their source as a std::string.
    const std::string wanted = _filter.toStdString();
    for (std::size_t i = 0; i < _profiles->size(); ++i) {
        const ProfileRecord& profile = (*_profiles)[i];
        // The absent source is tested first, so the id is read only when there is one. The filter
        // below relies on the same fact: it reads the source only after `local` has turned out
        // false.
        const bool local =
            !profile.source || !known.contains(QString::fromStdString(*profile.source));
        // For example, with subscription "s1" chosen, a profile from "s1" stays and one from "s2"
        // goes. A profile whose subscription no longer exists appears under the hand-added group
        // and under all servers.
        const bool keep = _filter.isEmpty() ||
                          (_filter == kLocalGroup ? local : (!local && *profile.source == wanted));
        if (!keep)
            continue;
        // Must come before the push_back, because the current size is the row this profile is
        // about to take: with two rows kept so far it is recorded as row 2. Group headings have no
        // latency or active mark to update and are left out.
        if (!profile.isGroup)
            _rowByRevision.insert(QString::fromStdString(profile.revisionId()), int(_rows.size()));
        _rows.push_back(int(i));
    }
    endResetModel();
}

// An id that is filtered out, unknown or belongs to a heading finds no row and is ignored.
void DetailedServerListModel::revisionChanged(const QString& revisionId) {
    const int row = _rowByRevision.value(revisionId, -1);
    if (row >= 0)
        Q_EMIT dataChanged(index(row), index(row));
}

// No selection is given as an empty id, which is dropped before searching the rows.
void DetailedServerListModel::repaintProfile(const QString& profileId) {
    if (profileId.isEmpty())
        return;
    const int row = rowOfProfile(profileId);
    if (row >= 0)
        Q_EMIT dataChanged(index(row), index(row));
}

// Compares the new state with what was last painted and repaints only the rows that differ,
// because the state can change often while the list mostly stays the same.
void DetailedServerListModel::stateChanged() {
    const HomeScreenState& s = _home->state();
    const QString shown = s.shownSelectedId();
    if (shown != _shownSelected) {
        // The old row is repainted as well as the new one; otherwise two cards would keep a filled
        // radio mark.
        repaintProfile(_shownSelected);
        _shownSelected = shown;
        repaintProfile(shown);
    }
    // The active mark follows the connected revision and its confirmed path.
    const QString connected =
        s.running() && s.status->pathConfirmed() ? s.status->profileRevisionId() : QString();
    // When the path loses its confirmation the id becomes empty, which counts as a change and
    // removes the active mark from the old row.
    if (connected != _connected) {
        revisionChanged(_connected);
        _connected = connected;
        revisionChanged(connected);
    }
    if (s.operationBusy != _operationBusy) {
        // Every card's radio mark and menu button follow.
        _operationBusy = s.operationBusy;
        if (!_rows.empty())
            Q_EMIT dataChanged(index(0), index(int(_rows.size()) - 1));
    }
}

// --- Delegate ---

QRectF DetailedServerDelegate::cardRect(const QRect& row) {
    // The half pixels put the one-pixel outline on pixel centres, which keeps it sharp. A 400 × 92
    // row at the origin gives a card from 12.5 to 387.5 across and from 4.5 to 87.5 down.
    return QRectF(row.left() + kSideMargin + 0.5, row.top() + 4.5,
                  row.width() - 2 * kSideMargin - 1, row.height() - 9);
}

// The area is 40 × 40 although the ring drawn in it is 18 wide. It serves the tooltip and fixes
// where the text begins; a click anywhere outside the menu area selects.
QRectF DetailedServerDelegate::radioRect(const QRect& row) {
    const QRectF card = cardRect(row);
    return {card.left() + 6, card.center().y() - 20, 40, 40};
}

// Ends 4 pixels inside the card's right edge: with a card reaching to 387.5 it spans 343.5 to
// 383.5. Painting, clicks, the pointer shape and the tooltip all take it from here.
QRectF DetailedServerDelegate::menuRect(const QRect& row) {
    const QRectF card = cardRect(row);
    return {card.right() - 44, card.center().y() - 20, 40, 40};
}

// The cast below is unchecked, so this delegate may only serve a view set directly on a
// DetailedServerListModel; a proxy model in between would break it.
QSize DetailedServerDelegate::sizeHint(const QStyleOptionViewItem& option,
                                       const QModelIndex& index) const {
    const auto* model = static_cast<const DetailedServerListModel*>(index.model());
    const ProfileRecord* profile = model->profileAt(index.row());
    // The option can arrive without a width before the view is laid out, so a nominal 360 stands
    // in.
    const int width = option.rect.width() > 0 ? option.rect.width() : 360;
    if (profile && profile->isGroup) {
        // An empty description counts as none here and in paint. The two tests must agree, or the
        // heading's text would not fit its height.
        const bool described = profile->description && !profile->description->empty();
        return {width, described ? 60 : 40};
    }
    return {width, kServerRowHeight};
}

// Paints either a group heading or a server card. Both paths end in restore, matching the save, so
// that pens, fonts and hints do not leak into the next row.
void DetailedServerDelegate::paint(QPainter* painter, const QStyleOptionViewItem& option,
                                   const QModelIndex& index) const {
    const auto* model = static_cast<const DetailedServerListModel*>(index.model());
    const ProfileRecord* profile = model->profileAt(index.row());
    if (!profile)
        return;
    const QWidget* view = option.widget;
    const PyxolPalette& p = PyxolThemeScope::palette(view);
    const HomeScreenModel& home = *model->home();
    const QRect rect = option.rect;
    painter->save();
    painter->setRenderHint(QPainter::Antialiasing);
    if (profile->isGroup) {
        // A provider's heading: title and description on primary at 6%, a line below.
        const QRect box(rect.left() + kSideMargin, rect.top() + 4, rect.width() - 2 * kSideMargin,
                        rect.height() - 8);
        painter->fillRect(box, alpha(p.primary(), 0.06));
        painter->fillRect(QRect(box.left(), box.bottom(), box.width(), 1), alpha(p.border(), 0.5));
        const QFont titleFont = PyxolUiTheme::font(13, QFont::Bold);
        const QFontMetrics tm(titleFont);
        painter->setFont(titleFont);
        painter->setPen(p.text());
        const bool described = profile->description && !profile->description->empty();
        // With a description the title takes a strip at the top, leaving room below; without one
        // it gets the full box and is centred in it.
        const QRect titleBox(box.left() + 14, box.top() + (described ? 6 : 0), box.width() - 28,
                             described ? tm.height() + 2 : box.height());
        painter->drawText(titleBox, Qt::AlignLeft | Qt::AlignVCenter,
                          tm.elidedText(QString::fromStdString(profile->title), Qt::ElideRight,
                                        titleBox.width()));
        if (described) {
            const QFont f = PyxolUiTheme::font(12);
            painter->setFont(f);
            painter->setPen(p.muted());
            // Line breaks in the description are collapsed by simplified(), since only one line of
            // 18 pixels is available, and the rest is elided.
            painter->drawText(QRect(titleBox.left(), titleBox.bottom() + 2, titleBox.width(), 18),
                              Qt::AlignLeft | Qt::AlignVCenter,
                              QFontMetrics(f).elidedText(
                                  QString::fromStdString(*profile->description).simplified(),
                                  Qt::ElideRight, titleBox.width()));
        }
        painter->restore();
        return;
    }

    const bool selected = home.state().shownSelectedId() == QString::fromStdString(profile->id);
    const bool hovered = option.state & QStyle::State_MouseOver;
    const QRectF card = cardRect(rect);
    // Tints are blended onto the surface colour to give a solid fill. Selection outranks hover,
    // and a row that cannot be chosen gets no hover tint, so the tint signals that a click will
    // work.
    QColor fill = p.surface();
    if (selected)
        fill = PyxolPalette::compositeOver(alpha(p.primary(), 0.10), fill);
    else if (hovered && model->selectable(index.row()))
        fill = PyxolPalette::compositeOver(alpha(p.text(), 0.04), fill);
    painter->setPen(QPen(selected ? alpha(p.primary(), 0.6) : alpha(p.border(), 0.6), 1));
    painter->setBrush(fill);
    painter->drawRoundedRect(card, 14, 14);

    // The radio mark: a ring, filled for the shown selected server.
    const QRectF radio = radioRect(rect);
    const QRectF ring(radio.center() - QPointF(9, 9), QSizeF(18, 18));
    const bool enabled = model->selectable(index.row()) || selected;
    // An unselected ring fades to half strength when its server cannot be chosen, for instance
    // during an operation.
    const QColor ringColor = selected ? p.primary() : alpha(p.muted(), enabled ? 1.0 : 0.5);
    painter->setPen(QPen(ringColor, 2));
    painter->setBrush(Qt::NoBrush);
    painter->drawEllipse(ring);
    if (selected) {
        painter->setPen(Qt::NoPen);
        painter->setBrush(p.primary());
        painter->drawEllipse(QRectF(radio.center() - QPointF(5, 5), QSizeF(10, 10)));
    }

    // Title and the two lines.
    const QRectF menu = menuRect(rect);
    // The text column lies between the radio area and the menu button. In a 400-pixel row at the
    // origin it starts at 62 and is 275 wide.
    const int left = int(radio.right()) + 4;
    const int width = int(menu.left()) - 6 - left;
    const QFont titleFont = PyxolUiTheme::font(15, QFont::DemiBold);
    const QFont lineFont = PyxolUiTheme::font(12);
    const QFontMetrics tm(titleFont);
    const QFontMetrics lm(lineFont);
    // The three lines are centred as one block. With a title height of 20 and a line height of 16
    // the block is 20 + 4 + 32 + 2 = 58, so in a row at the origin, centred at 46, it starts at
    // 17.
    const int blockHeight = tm.height() + 4 + 2 * lm.height() + 2;
    int y = int(card.center().y()) - blockHeight / 2;
    // The flag emoji of the title becomes its picture, as in the main list.
    const ServerLabel label = serverLabel(profile->title);
    int titleLeft = left;
    if (label.flagCode) {
        const QPixmap flag = flagPicture(QString::fromStdString(*label.flagCode),
                                         painter->device()->devicePixelRatioF());
        // A code without a picture reserves no space, and the title keeps the left edge of the
        // lines below it.
        if (!flag.isNull()) {
            painter->drawPixmap(QPointF(left, y + (tm.height() - 18) / 2.0), flag);
            // The flag's 24 pixels plus a gap of 8. The same shift is taken off the title's width,
            // so it still ends before the menu button: a start of 62 and width of 275 become 94
            // and 243.
            titleLeft += 24 + 8;
        }
    }
    painter->setFont(titleFont);
    painter->setPen(p.text());
    painter->drawText(QRect(titleLeft, y, width - (titleLeft - left), tm.height()),
                      Qt::AlignLeft | Qt::AlignVCenter,
                      tm.elidedText(QString::fromStdString(label.label), Qt::ElideRight,
                                    width - (titleLeft - left)));
    y += tm.height() + 4;
    painter->setFont(lineFont);
    // Tests the same condition as versionLine, so the warning colour goes with the removal text.
    const bool removed = !home.listed(*profile);
    painter->setPen(removed ? p.warning() : p.muted());
    painter->drawText(
        QRect(left, y, width, lm.height()), Qt::AlignLeft | Qt::AlignVCenter,
        lm.elidedText(detailedRules::versionLine(view, home, *profile), Qt::ElideRight, width));
    y += lm.height() + 2;
    painter->setPen(p.muted());
    painter->drawText(
        QRect(left, y, width, lm.height()), Qt::AlignLeft | Qt::AlignVCenter,
        lm.elidedText(detailedRules::latencyLine(view, home, *profile), Qt::ElideRight, width));

    // The menu button.
    const bool menuEnabled = !home.state().operationBusy;
    // The inset leaves a 20-pixel icon in the 40-pixel click area. The faded colour is only a
    // hint; openMenu makes its own check for a running operation.
    paintIcon(*painter, PyxolIcon::moreVertical, menu.adjusted(10, 10, -10, -10),
              menuEnabled ? p.muted() : alpha(p.text(), 0.3), 2.0);
    painter->restore();
}

// --- List ---

DetailedServerList::DetailedServerList(DetailedServerListModel* model, QWidget* parent)
    : QListView(parent), _model(model) {
    setObjectName(QStringLiteral("detailedServerList"));
    setModel(model);
    // A view does not take ownership of its delegate, so the list is made its parent to have it
    // deleted along with it.
    setItemDelegate(new DetailedServerDelegate(this));
    configureServerListView(this);
    setAccessibleName(pyxol::tr(this, QStringLiteral("Серверы")));
}

// Only asks for the selection. The radio mark moves later, when the model reports a new state and
// the list model repaints the two rows.
void DetailedServerList::selectRow(int row) {
    const ProfileRecord* profile = _model->profileAt(row);
    if (!profile || !_model->selectable(row))
        return;
    _model->home()->actions.selectServer(*profile);
}

// Returns null when the row is out of range, a heading or blocked by an operation. Otherwise the
// menu is already on screen and deletes itself when closed, so the returned pointer must not be
// kept beyond that.
QMenu* DetailedServerList::openMenu(int row, const QPoint& globalPos) {
    const ProfileRecord* found = _model->profileAt(row);
    HomeScreenModel* home = _model->home();
    if (!found || found->isGroup || home->state().operationBusy)
        return nullptr;
    // A copy, because the list may be rebuilt while the menu is open, which would leave the
    // pointer dangling.
    const ProfileRecord profile = *found;
    auto* menu = new QMenu(this);
    menu->setObjectName(QStringLiteral("detailedServerMenu"));
    menu->setAttribute(Qt::WA_DeleteOnClose);
    // The untranslated action name travels as the entry's data and is what the callback receives;
    // the visible text can change freely, the name cannot.
    auto entry = [&](const QString& text, const QString& action) {
        menu->addAction(pyxol::tr(this, text))->setData(action);
    };
    entry(QStringLiteral("Переименовать"), QStringLiteral("rename"));
    entry(QStringLiteral("Измерить TCP-задержку"), QStringLiteral("ping"));
    // Revision 1 has nothing before it to go back to.
    if (profile.revision > 1)
        entry(QStringLiteral("Предыдущая версия"), QStringLiteral("rollback"));
    entry(QStringLiteral("Удалить"), QStringLiteral("delete"));
    // The menu stays open while the controller goes on; an operation that started meanwhile
    // wins over the choice.
    connect(menu, &QMenu::triggered, this, [home, profile](QAction* action) {
        if (home->state().operationBusy || !home->actions.serverAction)
            return;
        home->actions.serverAction(action->data().toString(), profile);
    });
    // Unlike exec, popup returns at once and the event loop keeps running, so the choice arrives
    // through the signal connected above.
    menu->popup(globalPos);
    return menu;
}

// Left presses do not reach QListView, so a click does not move the view's current index. The row
// and whether the press was on the menu button are noted here, and the release decides what
// happens.
void DetailedServerList::mousePressEvent(QMouseEvent* event) {
    if (event->button() != Qt::LeftButton) {
        QListView::mousePressEvent(event);
        return;
    }
    const QModelIndex index = indexAt(event->position().toPoint());
    _pressedRow = index.isValid() ? index.row() : -1;
    _pressedMenu = index.isValid() &&
                   DetailedServerDelegate::menuRect(visualRect(index)).contains(event->position());
    event->accept();
}

// Acts only if the button is released on the same row and in the same part of it as it was
// pressed. Pressing the menu button of row 2 and letting go over its title does nothing, which
// lets the user back out.
void DetailedServerList::mouseReleaseEvent(QMouseEvent* event) {
    if (event->button() != Qt::LeftButton) {
        QListView::mouseReleaseEvent(event);
        return;
    }
    const QModelIndex index = indexAt(event->position().toPoint());
    const int row = index.isValid() ? index.row() : -1;
    const bool onMenu =
        index.isValid() &&
        DetailedServerDelegate::menuRect(visualRect(index)).contains(event->position());
    if (row >= 0 && row == _pressedRow && onMenu == _pressedMenu) {
        if (onMenu) {
            const QRectF menu = DetailedServerDelegate::menuRect(visualRect(index));
            // The menu opens at the button's lower left corner, converted from viewport to screen
            // coordinates.
            openMenu(row, viewport()->mapToGlobal(menu.bottomLeft().toPoint()));
        } else {
            selectRow(row);
        }
    }
    // Forgets the press, so a later release without its own press matches no row.
    _pressedRow = -1;
    event->accept();
}

void DetailedServerList::mouseMoveEvent(QMouseEvent* event) {
    const QModelIndex index = indexAt(event->position().toPoint());
    bool hand = false;
    if (index.isValid()) {
        // The two parts of a card follow different rules: a removed server cannot be selected, yet
        // its menu still opens. A heading shows the plain arrow in both.
        hand =
            DetailedServerDelegate::menuRect(visualRect(index)).contains(event->position())
                ? !_model->home()->state().operationBusy && !_model->profileAt(index.row())->isGroup
                : _model->selectable(index.row());
    }
    viewport()->setCursor(hand ? Qt::PointingHandCursor : Qt::ArrowCursor);
    QListView::mouseMoveEvent(event);
}

// Enter, Return and Space do what a click on the card does, and the Menu key replaces the menu
// button. Other keys go to the base class, which moves the current row that these act on.
void DetailedServerList::keyPressEvent(QKeyEvent* event) {
    const QModelIndex current = currentIndex();
    if (current.isValid() && (event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter ||
                              event->key() == Qt::Key_Space)) {
        selectRow(current.row());
        return;
    }
    if (current.isValid() && event->key() == Qt::Key_Menu) {
        // A key press has no pointer position, so the menu opens at the middle of the row.
        openMenu(current.row(), viewport()->mapToGlobal(visualRect(current).center()));
        return;
    }
    QListView::keyPressEvent(event);
}

void DetailedServerList::contextMenuEvent(QContextMenuEvent* event) {
    const QModelIndex index = indexAt(event->pos());
    // A context click opens the menu from anywhere in the row, not just over the button.
    if (index.isValid())
        openMenu(index.row(), event->globalPos());
}

// Tooltips are answered here because they depend on the part of the card under the pointer, which
// an item role cannot tell. Returning true keeps the base class from handling the same event
// again.
bool DetailedServerList::viewportEvent(QEvent* event) {
    if (event->type() == QEvent::ToolTip) {
        auto* help = static_cast<QHelpEvent*>(event);
        const QModelIndex index = indexAt(help->pos());
        QString tip;
        if (index.isValid() && !_model->profileAt(index.row())->isGroup) {
            const QRect rect = visualRect(index);
            if (DetailedServerDelegate::radioRect(rect).contains(help->pos()))
                tip = pyxol::tr(this, QStringLiteral("Выбрать сервер"));
            else if (DetailedServerDelegate::menuRect(rect).contains(help->pos()))
                tip = pyxol::tr(this, QStringLiteral("Меню"));
        }
        // Hiding explicitly removes a tip left over from a neighbouring part that has one.
        if (tip.isEmpty())
            QToolTip::hideText();
        else
            QToolTip::showText(help->globalPos(), tip, viewport());
        return true;
    }
    // Moves end at the edge of the viewport, so the hand shape is reset here; the event still goes
    // on to the base class.
    if (event->type() == QEvent::Leave)
        viewport()->setCursor(Qt::ArrowCursor);
    return QListView::viewportEvent(event);
}

// --- Card ---

namespace {

// The line starts empty, and refresh fills it and decides whether it shows. The text can be
// selected with the mouse so that a state or error code can be copied.
ThemedLabel* addLine(QVBoxLayout* column, QWidget* parent, const char* name, int size = 12,
                     Ink ink = Ink::muted) {
    auto* label = new ThemedLabel({}, size, QFont::Normal, ink, parent);
    label->setObjectName(QString::fromLatin1(name));
    label->setWordWrap(true);
    label->setTextInteractionFlags(Qt::TextSelectableByMouse);
    column->addWidget(label);
    return label;
}

}  // namespace

// Builds the widgets in the order they appear and leaves changing texts and visibility to refresh
// and refreshProvider. Click handlers look at the state again and at whether their callback is
// set, since callbacks are optional.
DetailedCard::DetailedCard(HomeScreenModel* home, QWidget* parent) : QWidget(parent), _home(home) {
    setObjectName(QStringLiteral("detailedCard"));
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    auto* card = new Card(this);
    card->setOutline(true);
    outer->addWidget(card);
    QVBoxLayout* column = card->column();
    column->setContentsMargins(16, 16, 16, 16);
    column->setSpacing(8);

    _mode = new ModeSelector(home, card);
    column->addWidget(_mode);

    _provider = new QWidget(card);
    _provider->setObjectName(QStringLiteral("detailedProvider"));
    auto* providerRow = new QHBoxLayout(_provider);
    providerRow->setContentsMargins(0, 6, 0, 0);
    providerRow->setSpacing(12);
    _providerLogo = new QLabel(_provider);
    _providerLogo->setFixedSize(48, 48);
    providerRow->addWidget(_providerLogo);
    _providerName = new ThemedLabel({}, 16, QFont::DemiBold, Ink::text, _provider);
    _providerName->setWordWrap(true);
    providerRow->addWidget(_providerName, 1);
    column->addWidget(_provider);

    _status = addLine(column, card, "statusText", 20, Ink::text);
    _status->setFont(PyxolUiTheme::font(20, QFont::Bold));
    _scope = addLine(column, card, "scopeLine");
    _restoration = addLine(column, card, "restorationLine");
    _stateLine = addLine(column, card, "stateLine");
    _error = addLine(column, card, "errorLine", 12, Ink::error);
    _code = addLine(column, card, "controllerCode");
    _probes = addLine(column, card, "probesHint", 12, Ink::warning);
    _probes->setText(
        pyxol::tr(this, QStringLiteral("Для проверки Интернета настройте две контрольные точки.")));
    _routing = addLine(column, card, "routingSummary");

    _rules = makeTextButton({}, card);
    _rules->setObjectName(QStringLiteral("ruleOutline"));
    connect(_rules, &QPushButton::clicked, this, [this] {
        if (_home->actions.ruleOutline)
            _home->actions.ruleOutline();
    });
    column->addWidget(_rules, 0, Qt::AlignLeft);

    _main = makeFilledButton({}, card);
    _main->setObjectName(QStringLiteral("detailedConnect"));
    _main->setMinimumHeight(48);
    column->addSpacing(4);
    column->addWidget(_main);
    // The action is worked out at the click and not remembered from the last refresh, so it fits
    // the state at that moment.
    connect(_main, &QPushButton::clicked, this,
            [this] { _home->perform(detailedRules::buttonAction(_home->state())); });
    _cancel = makeTextButton(pyxol::tr(this, QStringLiteral("Отменить")), card);
    _cancel->setObjectName(QStringLiteral("detailedCancel"));
    connect(_cancel, &QPushButton::clicked, this, [this] {
        // The same rule decides whether the button is visible, so a click that comes too late is
        // dropped.
        if (homeRules::cancelOffered(_home->state()) && _home->actions.cancel)
            _home->actions.cancel();
    });
    column->addWidget(_cancel, 0, Qt::AlignHCenter);
    _connectSelected =
        makeOutlinedButton(pyxol::tr(this, QStringLiteral("Подключить выбранный сервер")), card);
    _connectSelected->setObjectName(QStringLiteral("detailedConnectSelected"));
    connect(_connectSelected, &QPushButton::clicked, this, [this] {
        if (!_home->state().operationBusy && _home->actions.connectSelected)
            _home->actions.connectSelected();
    });
    column->addWidget(_connectSelected);

    _announcements = new QWidget(card);
    _announcements->setObjectName(QStringLiteral("detailedAnnouncements"));
    auto* announcements = new QVBoxLayout(_announcements);
    announcements->setContentsMargins(0, 4, 0, 0);
    announcements->setSpacing(6);
    column->addWidget(_announcements);

    connect(home, &HomeScreenModel::stateChanged, this, &DetailedCard::refresh);
    connect(home, &HomeScreenModel::sourcesChanged, this, &DetailedCard::refreshProvider);
    // The signal names a subscription; a new logo or name for one that is not displayed needs no
    // work.
    connect(home, &HomeScreenModel::decorationChanged, this, [this](const QString& id) {
        if (id == _providerSource)
            refreshProvider();
    });
    // The signals report later changes only, so the first filling is done by hand.
    refresh();
    refreshProvider();
}

QString DetailedCard::statusText() const {
    return _status->text();
}

// Asks isHidden and not isVisible: the latter is false for as long as the window itself is not
// shown, which would make the result empty.
QStringList DetailedCard::lines() const {
    QStringList out;
    for (ThemedLabel* label :
         {_status, _scope, _restoration, _stateLine, _error, _code, _probes, _routing}) {
        if (!label->isHidden())
            out << label->text();
    }
    return out;
}

// Rewrites each line from the current state, setting text and visibility together, so nothing from
// an earlier state stays on view. It runs on every state change and must stay cheap.
void DetailedCard::refresh() {
    const HomeScreenState& s = _home->state();
    const QString status = pyxol::tr(this, detailedRules::statusText(s));
    showAnnouncedStatus(_status, status);
    const QString unconfirmed = pyxol::tr(this, QStringLiteral("не подтверждена"));
    // A known scope is shown as the raw word from the status, such as "proxy"; a missing or
    // unknown one becomes the translated "not confirmed".
    const QString scope =
        s.status && s.status->scope() != QLatin1String("unknown") ? s.status->scope() : unconfirmed;
    const QString protection = s.status && s.status->protectionActive()
                                   ? pyxol::tr(this, QStringLiteral("активна"))
                                   : unconfirmed;
    _scope->setText(
        pyxol::tr(this, QStringLiteral("Область: {0} · защита: {1}"), {scope, protection}));
    const auto restoration = restorationText(s);
    _restoration->setText(restoration ? pyxol::tr(this, *restoration) : QString());
    _restoration->setVisible(restoration.has_value());
    // Without a status the old text remains in the label, but the next line hides it.
    if (s.status)
        _stateLine->setText(pyxol::tr(this,
                                      QStringLiteral("Состояние: {0} · поколение {1} · сеть {2}"),
                                      {s.status->state(), qlonglong(s.status->generation()),
                                       qlonglong(s.status->networkEpoch())}));
    _stateLine->setVisible(s.status.has_value());
    const auto code = s.status ? s.status->safeErrorCode() : std::nullopt;
    // A cancelled operation is not shown as an error: this one flag suppresses both the
    // description and the code line.
    const bool showCode = code && *code != QLatin1String("cancelled");
    _error->setText(showCode ? s.errorDescription.value_or(QString()) : QString());
    // A code may come without a description; then only the code line below appears.
    _error->setVisible(showCode && !_error->text().isEmpty());
    _code->setText(showCode ? pyxol::tr(this, QStringLiteral("Код контроллера: {0}"), {*code})
                            : QString());
    _code->setVisible(showCode);
    _probes->setVisible(!s.probesConfigured);
    _routing->setText(s.routingSummary.value_or(QString()));
    _routing->setVisible(s.routingSummary.has_value());
    _rules->setText(pyxol::tr(this, s.running() ? QStringLiteral("Применённые правила")
                                                : QStringLiteral("Сохранённые правила")));
    // Kept visible while running even if there is no summary, because the applied rules can still
    // be opened.
    _rules->setVisible(s.running() || s.routingSummary.has_value());

    const bool running = s.running();
    // The label follows running, while whether it can be pressed follows buttonAction. A running
    // tunnel with an operation under way therefore shows "Отключить", greyed out.
    _main->setText(
        pyxol::tr(this, running ? QStringLiteral("Отключить") : QStringLiteral("Подключить")));
    _main->setAccessibleName(_main->text());
    _main->setIcon(makeIcon(running ? PyxolIcon::stop : PyxolIcon::power,
                            PyxolThemeScope::palette(this).onPrimary(), 20));
    _main->setEnabled(detailedRules::buttonAction(s) != ConnectAction::none);
    _cancel->setVisible(homeRules::cancelOffered(s));
    // Offered only when the running connection is not the selected server; in other cases the main
    // button is enough.
    _connectSelected->setVisible(running && s.selectionDiffers);
    _connectSelected->setEnabled(!s.operationBusy);
    // The displayed provider and the consent to announcements are part of the state too, so a
    // state change has to reach this part.
    refreshProvider();
}

// Fills the logo, name and announcements of one subscription. `_providerSource` is set first
// because the lookups below use it and the decorationChanged handler compares against it.
void DetailedCard::refreshProvider() {
    const HomeScreenState& s = _home->state();
    const ProfileRecord* current = _home->currentProfile();
    // The controller's displayed provider (the connected profile's subscription while
    // connected, else the selected one's), else the shown profile's subscription.
    _providerSource = s.provider                   ? s.provider->subscriptionId
                      : current && current->source ? QString::fromStdString(*current->source)
                                                   : QString();
    // With no subscription this stays a null value, and the is_object tests below then skip the
    // name and the announcements.
    const nlohmann::json experience =
        _providerSource.isEmpty() ? nlohmann::json() : _home->experience(_providerSource);
    // The content is checked for presence and type before it is read, since get<std::string>
    // throws on any other type. A name of blanks becomes empty through trimmed().
    const auto nameIt = experience.is_object() ? experience.find("displayName") : experience.end();
    const QString name = nameIt != experience.end() && nameIt->is_string()
                             ? QString::fromStdString(nameIt->get<std::string>()).trimmed()
                             : QString();
    const QImage logo = _providerSource.isEmpty() ? QImage() : _home->logo(_providerSource);
    _providerName->setText(name);
    if (!logo.isNull()) {
        const qreal ratio = devicePixelRatioF();
        // Scaled to device pixels and then marked with the ratio, so it stays sharp. At ratio 1.5
        // a 200 × 100 logo becomes 72 × 36 pixels and is shown as 48 × 24.
        QPixmap pixmap = QPixmap::fromImage(logo.scaled(
            int(48 * ratio), int(48 * ratio), Qt::KeepAspectRatio, Qt::SmoothTransformation));
        pixmap.setDevicePixelRatio(ratio);
        _providerLogo->setPixmap(pixmap);
    } else {
        _providerLogo->clear();
    }
    _providerLogo->setVisible(!logo.isNull());
    // Either a name or a logo is enough to show the row; with neither it takes no space.
    _provider->setVisible(!name.isEmpty() || !logo.isNull());

    // The first two announcements, when the user agreed to see them.
    QStringList texts;
    if (s.announcementsConsent && experience.is_object()) {
        const auto anns = experience.find("announcements");
        if (anns != experience.end() && anns->is_array()) {
            for (const auto& a : *anns) {
                // Counts accepted texts and not entries, so an entry without a text does not use
                // up one of the two places.
                if (texts.size() == 2)
                    break;
                const auto text = a.is_object() ? a.find("text") : a.end();
                if (a.is_object() && text != a.end() && text->is_string())
                    texts << QString::fromStdString(text->get<std::string>());
            }
        }
    }
    auto* layout = static_cast<QVBoxLayout*>(_announcements->layout());
    const auto shown = _announcements->findChildren<ThemedLabel*>();
    QStringList shownTexts;
    for (ThemedLabel* label : shown)
        shownTexts << label->text();
    // Labels are rebuilt only when the texts differ. This method runs on every state change, and
    // recreating them each time would force a new layout for nothing.
    if (shownTexts != texts) {
        // Deleted at once and not with deleteLater: the labels found among the children are the
        // record of what is shown, so old ones still waiting to be deleted would be counted next
        // time.
        qDeleteAll(shown);
        for (const QString& text : texts) {
            auto* label = new ThemedLabel(text, 13, QFont::Normal, Ink::text, _announcements);
            label->setWordWrap(true);
            layout->addWidget(label);
        }
    }
    _announcements->setVisible(!texts.isEmpty());
}

// --- Page ---

DetailedHomePage::DetailedHomePage(HomeScreenModel* home, QString* group, QWidget* parent)
    : QWidget(parent), _home(home), _group(group) {
    // The string behind `group` belongs to the caller and must outlive the page. It is read to
    // restore the choice and written when the user picks another group or the chosen one
    // disappears.
    setObjectName(QStringLiteral("detailedHomePage"));
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 8, 0, 0);
    column->setSpacing(8);

    // The card scrolls on its own when it would take more than about half of the page, so that
    // the list always keeps room.
    auto* scroll = new QScrollArea(this);
    scroll->setObjectName(QStringLiteral("detailedCardScroll"));
    // Lets the holder follow the width of the scroll area, so the card's texts wrap instead of
    // running off to the side, where no scroll bar is offered.
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    scroll->viewport()->setAutoFillBackground(false);
    auto* holder = new QWidget(scroll);
    holder->setAutoFillBackground(false);
    auto* holderColumn = new QVBoxLayout(holder);
    holderColumn->setContentsMargins(kSideMargin, 0, kSideMargin, 0);
    _card = new DetailedCard(home, holder);
    holderColumn->addWidget(_card);
    scroll->setWidget(holder);
    _cardScroll = scroll;
    column->addWidget(scroll);

    auto* groupRow = new QHBoxLayout();
    groupRow->setContentsMargins(kSideMargin + 4, 0, kSideMargin, 0);
    groupRow->setSpacing(10);
    auto* caption = new ThemedLabel(pyxol::tr(this, QStringLiteral("Группа")), 13, QFont::DemiBold,
                                    Ink::text, this);
    groupRow->addWidget(caption);
    _groups = new QComboBox(this);
    _groups->setObjectName(QStringLiteral("groupChoice"));
    _groups->setAccessibleName(caption->text());
    // Sizes the box by the minimum length set below and not by its longest entry, so a long
    // subscription title cannot widen the page.
    _groups->setSizeAdjustPolicy(QComboBox::AdjustToMinimumContentsLengthWithIcon);
    _groups->setMinimumContentsLength(12);
    caption->setBuddy(_groups);
    groupRow->addWidget(_groups, 1);
    column->addLayout(groupRow);

    _model = new DetailedServerListModel(home, this);
    auto* lower = new QWidget(this);
    _stack = new QStackedLayout(lower);
    _list = new DetailedServerList(_model, lower);
    _empty = new QWidget(lower);
    auto* emptyColumn = new QVBoxLayout(_empty);
    emptyColumn->setContentsMargins(24, 24, 24, 24);
    auto* note = new ThemedLabel(
        pyxol::tr(this, QStringLiteral("Добавьте подписку, ссылку сервера или FullJSON.")), 14,
        QFont::Normal, Ink::muted, _empty);
    note->setObjectName(QStringLiteral("detailedEmpty"));
    note->setWordWrap(true);
    note->setAlignment(Qt::AlignHCenter);
    emptyColumn->addWidget(note);
    emptyColumn->addStretch(1);
    _stack->addWidget(_list);
    _stack->addWidget(_empty);
    column->addWidget(lower, 1);

    // Needs `_model` to exist already, because a remembered group that is gone makes it reset the
    // model's filter.
    fillGroups();
    // This signal comes only from a choice by the user, so filling the box or setting its index in
    // code does not write to the group.
    connect(_groups, &QComboBox::activated, this, [this](int index) {
        *_group = _groups->itemData(index).toString();
        // The rows are rebuilt before this returns, so refreshEmpty sees the new count.
        _model->setFilter(*_group);
        refreshEmpty();
    });
    // The list model connected to the same signal in its constructor, and slots run in the order
    // they were connected. Its rows are therefore already new when refreshEmpty counts them;
    // connecting this before creating the model would count the old ones.
    connect(home, &HomeScreenModel::sourcesChanged, this, [this] {
        fillGroups();
        refreshEmpty();
    });
    // The card's height follows the lines it shows.
    _card->installEventFilter(this);
    // Applies the group remembered from before, or the fallback that fillGroups has just written.
    _model->setFilter(*_group);
    refreshEmpty();
}

// Rebuilds the choices from the current subscriptions and puts the selection back. The blocker
// keeps the box silent until the method ends, as clearing and refilling change the current entry
// several times.
void DetailedHomePage::fillGroups() {
    QSignalBlocker block(_groups);
    _groups->clear();
    _groups->addItem(pyxol::tr(this, QStringLiteral("Все серверы")),
                     DetailedServerListModel::kAllGroups);
    _groups->addItem(pyxol::tr(this, QStringLiteral("Добавлены вручную")),
                     DetailedServerListModel::kLocalGroup);
    for (const SubscriptionRecord& record : _home->subscriptions())
        _groups->addItem(QString::fromStdString(record.displayTitle()),
                         QString::fromStdString(record.id));
    // Found again by id, so the choice survives a renamed or reordered subscription.
    int index = _groups->findData(*_group);
    if (index < 0) {
        // The chosen subscription is gone: back to every server.
        *_group = DetailedServerListModel::kAllGroups;
        // The entry for all servers is added first, so it is at index 0.
        index = 0;
        _model->setFilter(*_group);
    }
    _groups->setCurrentIndex(index);
}

bool DetailedHomePage::showsEmptyNote() const {
    return _stack->currentWidget() == _empty;
}

// Goes by the visible rows, so the note also appears when servers exist but the chosen group has
// none. The cast gives both branches the common type QWidget*.
void DetailedHomePage::refreshEmpty() {
    _stack->setCurrentWidget(_model->rowCount() == 0 ? _empty : static_cast<QWidget*>(_list));
}

// The filter sees the request before the card has handled it, so measuring now would give the old
// height; the zero timer waits until the event is done. The event is passed on, because the card
// needs it for its own layout.
bool DetailedHomePage::eventFilter(QObject* watched, QEvent* event) {
    if (watched == _card && event->type() == QEvent::LayoutRequest)
        QTimer::singleShot(0, this, &DetailedHomePage::placeCard);
    return QWidget::eventFilter(watched, event);
}

// Gives the card the height it wants, up to 55 percent of the page but at least 160. On a page 800
// high the limit is 440: a card wanting 600 may get between 160 and 440 and scrolls, while one
// wanting 100 is fixed at 102. The minimum never exceeds the maximum.
void DetailedHomePage::placeCard() {
    QWidget* holder = static_cast<QScrollArea*>(_cardScroll)->widget();
    // Before the first layout the width can be tiny, and wrapping the texts to it would ask for an
    // enormous height.
    const int width = std::max(_cardScroll->width(), 200);
    // The lines wrap, so their height depends on the width; the plain size hint is used only when
    // the layout does not report that.
    const int wanted =
        holder->hasHeightForWidth() ? holder->heightForWidth(width) : holder->sizeHint().height();
    _cardScroll->setMaximumHeight(std::min(wanted + 2, std::max(160, height() * 55 / 100)));
    _cardScroll->setMinimumHeight(std::min(wanted + 2, 160));
}

// Both dimensions matter: a new width wraps the card's texts differently, and a new height moves
// the limit.
void DetailedHomePage::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    placeCard();
}

}  // namespace pyxol

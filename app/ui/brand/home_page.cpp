/*
 * Builds the home page in a wide and a narrow arrangement and keeps it in step with a shared
 * HomeScreenModel. The wide page sets the server panel beside a connection column; the narrow one
 * sets a scrolled hero above a server sheet that can be dragged or toggled. Model signals lead to
 * refresh methods that derive texts, visibility and enabled states from the current state, and
 * clicks go back through the model. The sheet's size is one fraction of the page height, held by
 * the caller and reached through a pointer; drags and animation steps write it and then call
 * layoutNarrow() to place both parts.
 */
#include "app/ui/brand/home_page.h"

#include <QAccessible>
#include <QBoxLayout>
#include <QDateTime>
#include <QEvent>
#include <QLinearGradient>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QPushButton>
#include <QScrollArea>
#include <QStackedLayout>
#include <QVariantAnimation>

#include "app/appearance/pyxol_ui_theme.h"
#include "app/l10n/translation.h"
#include "app/ui/brand/pyxol_icons.h"
#include "app/ui/brand/pyxol_style.h"
#include "app/ui/brand/subscription_server_list.h"
#include "app/ui/brand/vpn_button.h"
#include "app/ui/home_screen_model.h"

namespace pyxol {

namespace {

// Scales the colour's existing alpha instead of replacing it, so an already translucent theme
// colour stays proportionally lighter: 0.5 scaled by 0.6 gives 0.3.
QColor alpha(QColor c, double a) {
    c.setAlphaF(c.alphaF() * a);
    return c;
}

// One segment of the mode choice.
class SegmentButton : public QAbstractButton {
public:
    // Checkable but in no exclusive group, so a click toggles only this button;
    // ModeSelector::refresh() is what keeps exactly one of the two segments checked.
    SegmentButton(const QString& text, QWidget* parent) : QAbstractButton(parent) {
        setText(text);
        setCheckable(true);
        setAccessibleName(text);
        setFont(PyxolUiTheme::font(14, QFont::DemiBold));
        setCursor(Qt::PointingHandCursor);
        setFocusPolicy(Qt::StrongFocus);
        setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    }
    QSize sizeHint() const override {
        // The 64 extra pixels leave room for the check mark and side padding, so checking a
        // segment does not change its hint: a 60 pixel text asks for 124 either way.
        return {QFontMetrics(font()).horizontalAdvance(text()) + 64, 44};
    }
    QSize minimumSizeHint() const override { return {80, 44}; }

protected:
    // Keeps the pointing hand for a segment that can be pressed; a locked mode disables both
    // segments and brings the plain arrow back.
    void changeEvent(QEvent* e) override {
        if (e->type() == QEvent::EnabledChange)
            setCursor(isEnabled() ? Qt::PointingHandCursor : Qt::ArrowCursor);
        QAbstractButton::changeEvent(e);
    }
    void paintEvent(QPaintEvent*) override {
        const PyxolPalette& p = PyxolThemeScope::palette(this);
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        // The half pixel inset puts the centre of the 1 pixel outline on pixel centres, so it
        // stays sharp under antialiasing and is not cut at the widget's edge.
        const QRectF r = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
        QColor fill = isChecked() ? p.primaryContainer() : p.surfaceAlt();
        QColor line = isChecked() ? p.primary() : p.border();
        QColor ink = isChecked() ? p.primary() : p.muted();
        // Only ink and outline fade when disabled. The fill still follows the checked state, so
        // the locked mode remains readable.
        if (!isEnabled()) {
            ink = alpha(p.text(), 0.38);
            line = alpha(line, 0.6);
        }
        painter.setPen(QPen(line, 1));
        painter.setBrush(fill);
        painter.drawRoundedRect(r, 12, 12);
        const QFontMetrics fm(font());
        const int textWidth = fm.horizontalAdvance(text());
        // The 16 pixel mark and a 6 pixel gap count as part of the centred content. With a 40
        // pixel text, the content starts 31 pixels left of centre when checked and 20 when not.
        const int checkWidth = isChecked() ? 22 : 0;
        const double left = r.center().x() - (textWidth + checkWidth) / 2.0;
        if (isChecked())
            paintIcon(painter, PyxolIcon::check, QRectF(left, r.center().y() - 8, 16, 16), ink,
                      2.0);
        painter.setFont(font());
        painter.setPen(ink);
        painter.drawText(QRectF(left + checkWidth, r.top(), textWidth + 2, r.height()),
                         Qt::AlignVCenter | Qt::AlignLeft, text());
        // The widget paints itself completely, so it must draw its own keyboard focus ring, here
        // inside the outline.
        if (hasFocus()) {
            painter.setPen(QPen(alpha(p.primary(), 0.7), 1.5));
            painter.setBrush(Qt::NoBrush);
            painter.drawRoundedRect(r.adjusted(2, 2, -2, -2), 10, 10);
        }
    }
};

// The status card's icon: two-way arrows in proxy mode, else a shield, dimmed when off.
class StatusIconWidget : public QWidget {
public:
    explicit StatusIconWidget(QWidget* parent) : QWidget(parent) { setFixedSize(44, 44); }
    // Stores both flags and schedules a repaint; the mode picks the icon, while the connected flag
    // picks only the strength of the colours.
    void setLook(bool proxy, bool connected) {
        _proxy = proxy;
        _connected = connected;
        update();
    }

protected:
    void paintEvent(QPaintEvent*) override {
        const PyxolPalette& p = PyxolThemeScope::palette(this);
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        painter.setPen(Qt::NoPen);
        painter.setBrush(alpha(p.primary(), _connected ? 0.18 : 0.08));
        painter.drawRoundedRect(QRectF(rect()), 12, 12);
        const QColor ink = _connected ? p.primary() : alpha(p.muted(), 0.7);
        paintIcon(painter, _proxy ? PyxolIcon::swap : PyxolIcon::shield,
                  QRectF(rect()).adjusted(10, 10, -10, -10), ink, 2.0);
    }

private:
    bool _proxy = false;
    bool _connected = false;
};

// The right column of the wide home page: a diagonal gradient with a border line on its left.
class ConnectionBackground : public QWidget {
public:
    explicit ConnectionBackground(QWidget* parent) : QWidget(parent) {}

protected:
    // The border line is filled after the gradient, which covers the whole rect and would
    // otherwise paint over it.
    void paintEvent(QPaintEvent*) override {
        const PyxolPalette& p = PyxolThemeScope::palette(this);
        QPainter painter(this);
        QLinearGradient g(rect().topLeft(), rect().bottomRight());
        g.setColorAt(0, p.primaryContainer());
        g.setColorAt(0.5, p.surfaceAlt());
        g.setColorAt(1, p.backgroundSecondary());
        painter.fillRect(rect(), g);
        painter.fillRect(QRect(0, 0, 1, height()), p.border());
    }
};

// The narrow server sheet: surface with rounded top corners (22) and a handle.
class SheetBackground : public QWidget {
public:
    explicit SheetBackground(QWidget* parent) : QWidget(parent) {}

protected:
    void paintEvent(QPaintEvent*) override {
        const PyxolPalette& p = PyxolThemeScope::palette(this);
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        QPainterPath path;
        // The path reaches 30 pixels below the widget, more than the corner radius of 22, so the
        // lower curves and the bottom outline are clipped away. In a 100 pixel high sheet they
        // would start at 108, leaving only the top corners round.
        path.addRoundedRect(QRectF(rect()).adjusted(0, 0, 0, 30), 22, 22);
        painter.setPen(QPen(alpha(p.border(), 0.6), 1));
        painter.setBrush(p.surface());
        painter.drawPath(path);
    }
};

// The strip that resizes the sheet. It only paints itself and takes focus; HomePage::eventFilter
// handles its mouse and key events.
class SheetHandle : public QWidget {
public:
    explicit SheetHandle(QWidget* parent) : QWidget(parent) {
        setFixedHeight(24);
        setCursor(Qt::SizeVerCursor);
        // Without a focus policy the handle would get no key events, and Space and Return could
        // not toggle the sheet.
        setFocusPolicy(Qt::StrongFocus);
    }

protected:
    void paintEvent(QPaintEvent*) override {
        const PyxolPalette& p = PyxolThemeScope::palette(this);
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        painter.setPen(Qt::NoPen);
        painter.setBrush(alpha(p.text(), 0.25));
        // A 36 by 4 bar centred in both directions: 18 is half its width, and 10 pixels stay free
        // above and below it in the 24 pixel strip.
        painter.drawRoundedRect(QRectF(width() / 2.0 - 18, 10, 36, 4), 2, 2);
    }
};

// An icon button for the connection's health that replaces its icon with a turning arc while the
// look is progress.
class HealthButton : public IconButton {
public:
    explicit HealthButton(QWidget* parent) : IconButton(PyxolIcon::info, {}, parent, Ink::warning) {
        setObjectName(QStringLiteral("healthButton"));
    }
    void setLook(HomeScreenState::Health look, const QString& label) {
        _look = look;
        // The button shows no text, so the label serves both as its tooltip and as the name given
        // to assistive tools.
        setToolTip(label);
        setAccessibleName(label);
        switch (look) {
            case HomeScreenState::Health::reachable:
                setIcon(PyxolIcon::globe);
                setInk(Ink::success);
                break;
            case HomeScreenState::Health::verified:
                setIcon(PyxolIcon::verifiedShield);
                setInk(Ink::success);
                break;
            // Also reached for progress, where the icon set here is not seen because paintEvent()
            // draws the arc in its place.
            default:
                setIcon(PyxolIcon::info);
                setInk(Ink::warning);
        }
        update();
    }

protected:
    void paintEvent(QPaintEvent* e) override {
        // Looks other than progress use the normal icon painting, which also ends the animation,
        // since only the arc branch asks for another repaint.
        if (_look != HomeScreenState::Health::progress) {
            IconButton::paintEvent(e);
            return;
        }
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        QPen pen(PyxolThemeScope::palette(this).primary(), 2);
        pen.setCapStyle(Qt::RoundCap);
        painter.setPen(pen);
        const QRectF box(QRectF(rect()).center() - QPointF(9, 9), QSizeF(18, 18));
        // Takes the angle from the clock, so no timer or frame counter is kept: one turn lasts 900
        // ms, and 450 ms into it the phase is 180 degrees.
        const int phase = int(QDateTime::currentMSecsSinceEpoch() % 900 * 360 / 900);
        // QPainter measures arcs in sixteenths of a degree and counts anticlockwise, so the
        // negative start angle makes the 270 degree arc turn clockwise.
        painter.drawArc(box, -phase * 16, 270 * 16);
        // Schedules the next frame from within the current one. The loop runs only while paint
        // events arrive and the look stays progress.
        update();
    }

private:
    HomeScreenState::Health _look = HomeScreenState::Health::warning;
};

}  // namespace

// Gives the widget a name in the pyxol namespace itself, which a header can declare, unlike its
// base in the unnamed namespace. It adds no behaviour.
class StatusIcon : public StatusIconWidget {
public:
    using StatusIconWidget::StatusIconWidget;
};

// --- Mode selector ---

ModeSelector::ModeSelector(HomeScreenModel* home, QWidget* parent) : QWidget(parent), _home(home) {
    // Creates the labels empty or unconditionally visible; the refresh() at the end of the
    // constructor sets the texts and hides what does not apply, so it must run after every widget
    // exists.
    setObjectName(QStringLiteral("modeSelector"));
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(6);
    _tun = new SegmentButton(QStringLiteral("TUN"), this);
    _tun->setObjectName(QStringLiteral("modeTun"));
    _proxy = new SegmentButton(pyxol::tr(this, QStringLiteral("Прокси")), this);
    _proxy->setObjectName(QStringLiteral("modeProxy"));
    _segments = new QBoxLayout(QBoxLayout::LeftToRight);
    _segments->setSpacing(8);
    _segments->addWidget(_tun);
    _segments->addWidget(_proxy);
    column->addLayout(_segments);
    _caption = new ThemedLabel({}, 13, QFont::Bold, Ink::primary, this);
    _caption->setWordWrap(true);
    _ports = new ThemedLabel({}, 12, QFont::Normal, Ink::muted, this);
    _ports->setWordWrap(true);
    _lockNote = new ThemedLabel(pyxol::tr(this, QStringLiteral("Для смены режима отключите VPN")),
                                12, QFont::Normal, Ink::muted, this);
    _lockNote->setWordWrap(true);
    column->addWidget(_caption);
    column->addWidget(_ports);
    column->addWidget(_lockNote);
    _warning = new Card(this, Ink::warning, 12);
    _warning->setObjectName(QStringLiteral("tunWarning"));
    _warning->setFill(Ink::warning, 0.12);
    auto* warningText = new ThemedLabel(
        pyxol::tr(this,
                  QStringLiteral("TUN работает только от имени администратора. Перезапустите Pyxol "
                                 "с повышенными правами или выберите «Прокси».")),
        12, QFont::Normal, Ink::warning, _warning);
    warningText->setWordWrap(true);
    _warning->column()->setContentsMargins(12, 10, 12, 10);
    _warning->column()->addWidget(warningText);
    _restart = makeOutlinedButton(
        pyxol::tr(this, QStringLiteral("Перезапустить с правами администратора")), _warning);
    _restart->setObjectName(QStringLiteral("restartElevated"));
    _warning->column()->addWidget(_restart);
    column->addWidget(_warning);
    // The lock is read again at the click, so the decision rests on the model's present state and
    // not on when the button was last enabled.
    connect(_tun, &QAbstractButton::clicked, this, [this] {
        if (_home->actions.changeMode && !locked())
            _home->actions.changeMode(QStringLiteral("tun"));
        // Qt has already toggled the clicked button by now. Reading the state back undoes this
        // when the mode did not change; otherwise a click on the active segment would leave it
        // unchecked.
        refresh();
    });
    connect(_proxy, &QAbstractButton::clicked, this, [this] {
        if (_home->actions.changeMode && !locked())
            _home->actions.changeMode(QStringLiteral("proxy"));
        refresh();
    });
    connect(_restart, &QPushButton::clicked, this, [this] {
        if (_home->actions.restartElevated)
            _home->actions.restartElevated();
    });
    connect(home, &HomeScreenModel::stateChanged, this, &ModeSelector::refresh);
    refresh();
}

bool ModeSelector::locked() const {
    return _home->state().modeLocked();
}

// A mode other than "proxy" maps to the TUN segment, the same reading that refresh() uses.
QAbstractButton* ModeSelector::segment(const QString& mode) const {
    return mode == QLatin1String("proxy") ? _proxy : _tun;
}

bool ModeSelector::warningShown() const {
    // Asks whether the warning was explicitly hidden, not whether it is on screen, so the answer
    // also holds while the page itself is not shown.
    return !_warning->isHidden();
}

// Redraws the selector from the model alone. It can run at any time and any number of times, as it
// keeps nothing from the previous state.
void ModeSelector::refresh() {
    const HomeScreenState& s = _home->state();
    const bool proxy = s.shownWindowsMode == QLatin1String("proxy");
    _tun->setChecked(!proxy);
    _proxy->setChecked(proxy);
    const bool lock = s.modeLocked();
    _tun->setEnabled(!lock);
    _proxy->setEnabled(!lock);
    const QString modeWord =
        proxy ? pyxol::tr(this, QStringLiteral("прокси")) : QStringLiteral("TUN");
    _caption->setText(homeRules::vpnStatus(s) == VpnStatus::connected
                          ? pyxol::tr(this, QStringLiteral("Активный режим: {0}"), {modeWord})
                          : pyxol::tr(this, QStringLiteral("Режим подключения: {0}"), {modeWord}));
    _ports->setText(proxy ? QStringLiteral("SOCKS5 127.0.0.1:10808 · HTTP 127.0.0.1:10809")
                          : pyxol::tr(this, QStringLiteral("TUN · весь трафик устройства")));
    // The note tells the user to disconnect, so it appears only when there is something to
    // disconnect. A lock while disconnected just disables the segments.
    _lockNote->setVisible(lock && homeRules::vpnStatus(s) != VpnStatus::disconnected);
    // The warning follows the mode shown: TUN without administrator rights.
    const bool elevatedFalse =
        s.capabilities && s.capabilities->elevated() && !*s.capabilities->elevated();
    // Needs a definite "not elevated" answer: missing capabilities or an unknown elevation show no
    // warning, and neither does proxy mode.
    _warning->setVisible(!proxy && elevatedFalse);
    _restart->setEnabled(!lock);
}

void ModeSelector::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    arrange();
}

void ModeSelector::arrange() {
    // Below 280 pixels the segments are stacked: at 279 they stand one above the other, at 280
    // side by side.
    const auto direction = width() < 280 ? QBoxLayout::TopToBottom : QBoxLayout::LeftToRight;
    if (_segments->direction() != direction)
        _segments->setDirection(direction);
}

// --- Server panel ---

ServerPanel::ServerPanel(HomeScreenModel* home, SubscriptionServerListModel* list, QWidget* parent)
    : QWidget(parent), _home(home) {
    setObjectName(QStringLiteral("serverPanel"));
    _stack = new QStackedLayout(this);
    _stack->setContentsMargins(0, 0, 0, 0);
    // The empty state and the list are both built once and live in the stack; refresh() only
    // switches between them.
    _empty = new QWidget(this);
    _empty->setObjectName(QStringLiteral("serversEmpty"));
    auto* column = new QVBoxLayout(_empty);
    column->setContentsMargins(24, 24, 24, 24);
    column->setSpacing(10);
    column->addStretch(1);
    auto* icon = new IconButton(PyxolIcon::link, {}, _empty, Ink::primary, 56);
    icon->setEnabled(true);
    // The icon is mere decoration here. It stays enabled to keep its normal colour, while mouse
    // and keyboard focus pass it by.
    icon->setAttribute(Qt::WA_TransparentForMouseEvents);
    icon->setFocusPolicy(Qt::NoFocus);
    column->addWidget(icon, 0, Qt::AlignHCenter);
    auto* title = new ThemedLabel(pyxol::tr(this, QStringLiteral("Добавьте свою подписку")), 18,
                                  QFont::Bold, Ink::text, _empty);
    title->setAlignment(Qt::AlignHCenter);
    title->setWordWrap(true);
    column->addWidget(title);
    auto* hint = new ThemedLabel(
        pyxol::tr(this, QStringLiteral("Вставьте ссылку, полученную у VPN-провайдера.")), 13,
        QFont::Normal, Ink::muted, _empty);
    hint->setAlignment(Qt::AlignHCenter);
    hint->setWordWrap(true);
    column->addWidget(hint);
    auto* add = makeFilledButton(pyxol::tr(this, QStringLiteral("Добавить подписку")), _empty);
    add->setObjectName(QStringLiteral("emptyAddSubscription"));
    // The action is an optional callback; while none is set, the click does nothing.
    connect(add, &QPushButton::clicked, this, [this] {
        if (_home->actions.addSubscription)
            _home->actions.addSubscription();
    });
    column->addSpacing(6);
    column->addWidget(add, 0, Qt::AlignHCenter);
    column->addStretch(2);
    _list = new SubscriptionServerList(list, this);
    _stack->addWidget(_empty);
    _stack->addWidget(_list);
    // Only a change of sources can make the panel empty or fill it, so the more frequent state
    // changes are not followed here.
    connect(home, &HomeScreenModel::sourcesChanged, this, &ServerPanel::refresh);
    refresh();
}

bool ServerPanel::showsEmptyState() const {
    return _stack->currentWidget() == _empty;
}

void ServerPanel::refresh() {
    // Decides by the profiles of the whole model, so the invitation to add a subscription appears
    // only when there are no servers at all.
    _stack->setCurrentWidget(_home->profiles().empty() ? _empty : static_cast<QWidget*>(_list));
}

// --- Home page ---

HomePage::HomePage(HomeScreenModel* home, SubscriptionServerListModel* list, bool wide,
                   double* sheetFraction, QWidget* parent)
    : QWidget(parent), _home(home), _listModel(list), _wide(wide), _fraction(sheetFraction) {
    setObjectName(QStringLiteral("homePage"));
    // The arrangement is fixed for the page's lifetime. Each branch creates its own widgets, and
    // later methods test _wide or a pointer before using what only one branch has.
    if (wide) {
        auto* row = new QHBoxLayout(this);
        row->setContentsMargins(0, 0, 0, 0);
        row->setSpacing(0);
        auto* left = new QWidget(this);
        auto* leftColumn = new QVBoxLayout(left);
        leftColumn->setContentsMargins(20, 18, 20, 20);
        leftColumn->setSpacing(12);
        auto* header = new QHBoxLayout();
        header->addWidget(new ThemedLabel(pyxol::tr(this, QStringLiteral("Серверы")), 22,
                                          QFont::Bold, Ink::text, left));
        header->addStretch(1);
        auto* add = new IconButton(PyxolIcon::plus,
                                   pyxol::tr(this, QStringLiteral("Добавить подписку")), left);
        add->setObjectName(QStringLiteral("addSubscription"));
        auto* manage = new IconButton(
            PyxolIcon::more, pyxol::tr(this, QStringLiteral("Управление подписками")), left);
        manage->setObjectName(QStringLiteral("manageSubscriptions"));
        connect(add, &QAbstractButton::clicked, this, [this] {
            if (_home->actions.addSubscription)
                _home->actions.addSubscription();
        });
        // Page changes are left to whoever owns this page; the signal carries only the page's
        // index.
        connect(manage, &QAbstractButton::clicked, this, [this] { Q_EMIT pageRequested(1); });
        header->addWidget(add);
        header->addWidget(manage);
        leftColumn->addLayout(header);
        auto* card = new Card(left);
        card->setOutline(true);
        card->column()->setContentsMargins(0, 8, 0, 8);
        _servers = new ServerPanel(home, list, card);
        card->column()->addWidget(_servers);
        leftColumn->addWidget(card, 1);
        // The stretch factors share the width 6 to 5, so 1100 pixels become about 600 for the
        // servers and 500 for the connection column, as far as minimum sizes allow.
        row->addWidget(left, 6);
        _connectionColumn = buildConnectionColumn();
        row->addWidget(_connectionColumn, 5);
    } else {
        _upper = new QScrollArea(this);
        _upper->setObjectName(QStringLiteral("homeUpper"));
        _upper->setWidgetResizable(true);
        _upper->setFrameShape(QFrame::NoFrame);
        _upper->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
        _upper->viewport()->setAutoFillBackground(false);
        _upper->setWidget(buildHero());
        // Must follow setWidget(), because QScrollArea turns background filling on for the widget
        // it receives.
        _upper->widget()->setAutoFillBackground(false);
        _sheet = new SheetBackground(this);
        _sheet->setObjectName(QStringLiteral("serverSheet"));
        auto* sheetColumn = new QVBoxLayout(_sheet);
        sheetColumn->setContentsMargins(0, 0, 0, 0);
        sheetColumn->setSpacing(0);
        _handle = new SheetHandle(_sheet);
        _handle->setObjectName(QStringLiteral("sheetHandle"));
        // Sends the handle's events through HomePage::eventFilter, since dragging changes the
        // whole page's geometry and not just the handle.
        _handle->installEventFilter(this);
        sheetColumn->addWidget(_handle);
        _sheetTitle = new ThemedLabel(pyxol::tr(this, QStringLiteral("Мои подписки")), 15,
                                      QFont::Bold, Ink::text, _sheet);
        _sheetTitle->setAlignment(Qt::AlignHCenter);
        _sheetTitle->setCursor(Qt::PointingHandCursor);
        _sheetTitle->installEventFilter(this);
        sheetColumn->addWidget(_sheetTitle);
        _servers = new ServerPanel(home, list, _sheet);
        sheetColumn->addWidget(_servers, 1);
        _sheetAnimation = new QVariantAnimation(this);
        _sheetAnimation->setDuration(280);
        _sheetAnimation->setEasingCurve(QEasingCurve::InOutCubic);
        // Each animation step stores the fraction before laying out, so the caller's value stays
        // current and an interrupted animation can go on from where it stopped.
        connect(_sheetAnimation, &QVariantAnimation::valueChanged, this, [this](const QVariant& v) {
            *_fraction = v.toDouble();
            layoutNarrow();
        });
    }
    // Connected after both branches, because refresh() uses the button, status, slot and issue
    // widgets without null checks.
    connect(home, &HomeScreenModel::stateChanged, this, &HomePage::refresh);
    // The card shows the current server's figures only: other rows' results leave it alone (a
    // run over thousands of servers would redraw it for each).
    auto concernsCard = [this](const QString& revisionId) {
        // A revision id is matched by its profile id and the colon after it, so that selecting
        // "a1" does not also match "a12:3". While running, the connected revision counts too, as
        // it may differ from the selected server; running() is tested before status is
        // dereferenced.
        const HomeScreenState& s = _home->state();
        if (revisionId.startsWith(s.selectedId + QLatin1Char(':')) ||
            (s.running() && revisionId == s.status->profileRevisionId()))
            refresh();
    };
    connect(home, &HomeScreenModel::latencyChanged, this, concernsCard);
    connect(home, &HomeScreenModel::measuringChanged, this, concernsCard);
    // These two signals are not tied to the server on the card, so they refresh it without the
    // filter above.
    connect(home, &HomeScreenModel::latencyRowsChanged, this, &HomePage::refresh);
    connect(home, &HomeScreenModel::sourcesChanged, this, &HomePage::refresh);
    refresh();
}

// Builds the wide page's right column. The status icon, health button, figures and measure button
// are created only here, which is why refresh() checks each of them for null.
QWidget* HomePage::buildConnectionColumn() {
    auto* background = new ConnectionBackground(this);
    background->setObjectName(QStringLiteral("connectionPanel"));
    auto* content = addTransparentScroll(background);
    auto* column = new QVBoxLayout(content);
    column->setContentsMargins(24, 20, 24, 24);
    column->setSpacing(14);
    // The status card starts below the window's own minimise and close buttons.
    column->addWidget(new WindowButtonsRoom(Qt::Vertical, 18, content));

    // 1. Status card.
    auto* statusCard = new Card(content);
    auto* statusRow = new QHBoxLayout();
    statusCard->column()->addLayout(statusRow);
    _statusIcon = new StatusIcon(statusCard);
    statusRow->addWidget(_statusIcon);
    statusRow->addSpacing(6);
    _status = new ThemedLabel({}, 20, QFont::Bold, Ink::text, statusCard);
    _status->setObjectName(QStringLiteral("statusText"));
    _status->setWordWrap(true);
    statusRow->addWidget(_status, 1);
    _health = new HealthButton(statusCard);
    connect(static_cast<HealthButton*>(_health), &QAbstractButton::clicked, this, [this] {
        if (_home->actions.openHealth)
            _home->actions.openHealth();
    });
    statusRow->addWidget(_health);
    column->addWidget(statusCard);

    // 2. Figures.
    auto* figures = new Card(content);
    figures->setObjectName(QStringLiteral("figures"));
    auto* figureRow = new QHBoxLayout();
    figureRow->setSpacing(8);
    figures->column()->addLayout(figureRow);
    const QString captions[3] = {pyxol::tr(this, QStringLiteral("Задержка TCP")),
                                 pyxol::tr(this, QStringLiteral("Получено")),
                                 pyxol::tr(this, QStringLiteral("Отправлено"))};
    // The order of the cells matters: refresh() writes latency to index 0, received bytes to 1 and
    // sent bytes to 2, and figures() returns them in that order.
    for (int i = 0; i < 3; ++i) {
        auto* cell = new QVBoxLayout();
        cell->setSpacing(2);
        auto* caption = new ThemedLabel(captions[i], 12, QFont::Normal, Ink::muted, figures);
        caption->setWordWrap(true);
        _figureValues[i] =
            new ThemedLabel(QStringLiteral("—"), 17, QFont::DemiBold, Ink::text, figures);
        cell->addWidget(caption);
        cell->addWidget(_figureValues[i]);
        figureRow->addLayout(cell, 1);
    }
    column->addWidget(figures);

    // 3. Mode selector.
    _mode = new ModeSelector(_home, content);
    column->addWidget(_mode);

    // 4-7. Button, slot, measure, issue line.
    column->addSpacing(6);
    _button = new VpnButton(content);
    column->addWidget(_button, 0, Qt::AlignHCenter);
    _slot = makeTextButton({}, content);
    _slot->setObjectName(QStringLiteral("connectSlot"));
    column->addWidget(_slot, 0, Qt::AlignHCenter);
    _measure =
        makeOutlinedButton(pyxol::tr(this, QStringLiteral("Измерить задержку сервера")), content);
    _measure->setObjectName(QStringLiteral("measureServer"));
    column->addWidget(_measure);
    _issue = new ThemedLabel({}, 13, QFont::Normal, Ink::muted, content);
    _issue->setObjectName(QStringLiteral("issueLine"));
    _issue->setWordWrap(true);
    column->addWidget(_issue);
    addRoutingLines(column, content);
    column->addStretch(1);

    // Needs _button and _slot to exist, as it connects their signals.
    wireConnectControls();
    connect(_measure, &QPushButton::clicked, this, [this] {
        if (_home->actions.measureCurrent)
            _home->actions.measureCurrent();
    });
    return background;
}

// Builds the narrow page's upper part, with the issue line on top and no figures, health or
// measure controls. It fills the same shared fields as the wide column, so one refresh() serves
// both.
QWidget* HomePage::buildHero() {
    // Parented at once: its texts find the interface language through their parents.
    auto* content = new QWidget(this);
    auto* column = new QVBoxLayout(content);
    column->setContentsMargins(20, 12, 20, 16);
    column->setSpacing(12);
    _issue = new ThemedLabel({}, 13, QFont::Normal, Ink::muted, content);
    _issue->setObjectName(QStringLiteral("issueLine"));
    _issue->setWordWrap(true);
    _issue->setAlignment(Qt::AlignHCenter);
    column->addWidget(_issue);
    _mode = new ModeSelector(_home, content);
    // At most 520 wide and centred; the row keeps its height following the wrapped texts.
    auto* modeRow = new QHBoxLayout();
    modeRow->addStretch(1);
    _mode->setMaximumWidth(520);
    _mode->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    // The large stretch gives the selector almost the whole row until it reaches its maximum
    // width; the space beyond that goes equally to both sides.
    modeRow->addWidget(_mode, 100);
    modeRow->addStretch(1);
    column->addLayout(modeRow);
    _status = new ThemedLabel({}, 26, QFont::Bold, Ink::text, content);
    _status->setObjectName(QStringLiteral("statusText"));
    _status->setAlignment(Qt::AlignHCenter);
    _status->setWordWrap(true);
    column->addWidget(_status);
    auto* arrow = new IconButton(PyxolIcon::arrowDown, {}, content, Ink::primary, 28);
    arrow->setAttribute(Qt::WA_TransparentForMouseEvents);
    arrow->setFocusPolicy(Qt::NoFocus);
    column->addWidget(arrow, 0, Qt::AlignHCenter);
    _button = new VpnButton(content);
    column->addWidget(_button, 0, Qt::AlignHCenter);
    _slot = makeTextButton({}, content);
    _slot->setObjectName(QStringLiteral("connectSlot"));
    column->addWidget(_slot, 0, Qt::AlignHCenter);
    addRoutingLines(column, content);
    column->addStretch(1);
    wireConnectControls();
    return content;
}

// The detailed layout's routing summary and the button that opens the rules outline.
void HomePage::addRoutingLines(QVBoxLayout* column, QWidget* content) {
    _routing = new ThemedLabel({}, 12, QFont::Normal, Ink::muted, content);
    _routing->setObjectName(QStringLiteral("routingSummary"));
    _routing->setWordWrap(true);
    // Both routing widgets start hidden, and refresh() shows them only when the state carries a
    // routing summary.
    _routing->hide();
    column->addWidget(_routing);
    _outline = makeTextButton({}, content);
    _outline->setObjectName(QStringLiteral("ruleOutline"));
    _outline->hide();
    connect(_outline, &QPushButton::clicked, this, [this] {
        if (_home->actions.ruleOutline)
            _home->actions.ruleOutline();
    });
    column->addWidget(_outline, 0, Qt::AlignHCenter);
}

// The big button and the text button under it act on the state they show when clicked.
void HomePage::wireConnectControls() {
    // The action is worked out from the state at the click, by the same rule that refresh() uses
    // to enable the button.
    connect(_button, &QAbstractButton::clicked, this,
            [this] { _home->perform(homeRules::connectAction(_home->state())); });
    // Tests cancelling before connecting the selected server, the order in which refresh() labels
    // the button, so the click matches the text shown.
    connect(_slot, &QPushButton::clicked, this, [this] {
        const HomeScreenState& s = _home->state();
        if (homeRules::cancelOffered(s) && _home->actions.cancel)
            _home->actions.cancel();
        else if (homeRules::connectSelectedOffered(s) && _home->actions.connectSelected)
            _home->actions.connectSelected();
    });
}

QString HomePage::statusText() const {
    return _status ? _status->text() : QString();
}
QString HomePage::issueText() const {
    // A hidden line counts as no issue and gives an empty string.
    return _issue && !_issue->isHidden() ? _issue->text() : QString();
}
QStringList HomePage::figures() const {
    QStringList out;
    // Cells that were not built are skipped, so the narrow page returns an empty list.
    for (auto* label : _figureValues) {
        if (label)
            out << label->text();
    }
    return out;
}

// Rewrites the whole page from the current state. Widgets that exist in one arrangement only are
// guarded by null checks; the others are taken for granted.
void HomePage::refresh() {
    const HomeScreenState& s = _home->state();
    const QString status = pyxol::tr(this, homeRules::statusText(s));
    showAnnouncedStatus(_status, status);
    const VpnStatus look = homeRules::vpnStatus(s);
    _button->setStatus(look);
    // The button is disabled when a click would have no action to perform.
    _button->setEnabled(homeRules::connectAction(s) != ConnectAction::none);
    if (homeRules::cancelOffered(s)) {
        _slot->setText(pyxol::tr(this, QStringLiteral("Отменить")));
        _slot->setVisible(true);
    } else if (homeRules::connectSelectedOffered(s)) {
        _slot->setText(pyxol::tr(this, QStringLiteral("Подключить выбранный сервер")));
        _slot->setVisible(true);
    } else {
        // With neither choice on offer the button is hidden and keeps its old text, which is
        // replaced before it is shown again.
        _slot->setVisible(false);
    }
    const auto issue = homeRules::issueLine(this, s);
    _issue->setText(issue.value_or(QString()));
    _issue->setVisible(issue.has_value());
    if (_routing && _outline) {
        _routing->setText(s.routingSummary.value_or(QString()));
        _routing->setVisible(s.routingSummary.has_value());
        // While running the rules in force are those applied at connect time, so the button names
        // them as applied; otherwise it names the saved ones.
        _outline->setText(pyxol::tr(this, s.running() ? QStringLiteral("Применённые правила")
                                                      : QStringLiteral("Сохранённые правила")));
        _outline->setVisible(s.routingSummary.has_value());
    }
    if (_statusIcon)
        _statusIcon->setLook(s.shownWindowsMode == QLatin1String("proxy"), s.running());
    if (_health) {
        _health->setVisible(homeRules::healthButtonShown(s));
        static_cast<HealthButton*>(_health)->setLook(s.health, s.healthLabel);
    }
    // May be null when there is no current server; the latency then stays a dash and measuring is
    // disabled.
    const ProfileRecord* current = _home->currentProfile();
    if (_figureValues[0]) {
        QString latency = QStringLiteral("—");
        if (current) {
            const auto result = _home->latencyOf(QString::fromStdString(current->revisionId()));
            // Only a finished measurement gives a number, such as 42 followed by the unit; a
            // missing result or another outcome keeps the dash.
            if (result && result->outcome == LatencyView::Outcome::measured)
                latency = pyxol::tr(this, QStringLiteral("{0} мс"), {result->milliseconds});
        }
        _figureValues[0]->setText(latency);
        const bool running = s.running();
        // The status is read only while running. Otherwise an absent value is passed on, so the
        // figure does not show traffic of an ended connection.
        _figureValues[1]->setText(
            formatTrafficFigure(this, running ? s.status->tunBytesRead() : std::nullopt));
        _figureValues[2]->setText(
            formatTrafficFigure(this, running ? s.status->tunBytesWritten() : std::nullopt));
    }
    if (_measure) {
        const bool measuring =
            current && _home->measuring().contains(QString::fromStdString(current->revisionId()));
        // Needs a current server, no measurement of that revision already under way, and a
        // callback to start one.
        _measure->setEnabled(current && !measuring && _home->actions.measureCurrent);
    }
    // Before the first layout the column may have no width, so 400 stands in until resizeEvent()
    // supplies the real one.
    if (_wide && _connectionColumn)
        _button->setDiameter(homeLayout::wideButtonSize(
            _connectionColumn->width() > 0 ? _connectionColumn->width() : 400));
}

// Brings running animations to their end state at once.
void HomePage::settle() {
    _button->settle();
    if (_sheetAnimation && _sheetAnimation->state() == QAbstractAnimation::Running)
        _sheetAnimation->setCurrentTime(_sheetAnimation->duration());
}

homeLayout::SheetFractions HomePage::fractions() const {
    // The height is at least 1, so a page that has not been laid out yet does not pass zero into
    // the calculation.
    return homeLayout::sheetFractions(std::max(height(), 1), false);
}

// The single entry for moving the sheet: limits the target to the allowed range, then jumps to it
// or animates towards it. The wide page has no sheet and returns at once.
void HomePage::setSheetFraction(double fraction, bool animate) {
    if (_wide)
        return;
    const auto f = fractions();
    fraction = std::clamp(fraction, f.minimum, f.maximum);
    // A drag must follow the pointer without delay, and reduced motion asks for no animation, so
    // both take the direct path.
    if (!animate || reducedMotion() || _dragging) {
        // A running animation has to stop first, or its next step would overwrite the fraction set
        // here.
        _sheetAnimation->stop();
        *_fraction = fraction;
        layoutNarrow();
        return;
    }
    _sheetAnimation->stop();
    // Starts from the present fraction, so a new target given in mid-animation turns the sheet
    // round without a jump.
    _sheetAnimation->setStartValue(*_fraction);
    _sheetAnimation->setEndValue(fraction);
    _sheetAnimation->start();
}

// Takes the speed in pixels per second, positive downwards, and lets it and the present fraction
// decide where the sheet comes to rest.
void HomePage::releaseSheet(double velocityDown) {
    setSheetFraction(homeLayout::settleFraction(*_fraction, velocityDown, fractions()), true);
}

void HomePage::toggleSheet() {
    const auto f = fractions();
    // A collapsed sheet opens to the preferred size, not to its maximum; a sheet at any other size
    // collapses to the minimum.
    setSheetFraction(homeLayout::sheetCollapsed(*_fraction, f) ? f.preferred : f.minimum, true);
}

void HomePage::layoutNarrow() {
    if (_wide || !_sheet)
        return;
    const auto f = fractions();
    // Limits a local copy and leaves the stored fraction alone, so a size that does not fit a
    // small window returns when the window grows again.
    const double fraction = std::clamp(*_fraction, f.minimum, f.maximum);
    // Rounds down and gives the remainder to the upper part, so no gap appears: a height of 801 at
    // 0.5 gives a sheet of 400 and an upper part of 401.
    const int sheetHeight = int(height() * fraction);
    _upper->setGeometry(0, 0, width(), height() - sheetHeight);
    _sheet->setGeometry(0, height() - sheetHeight, width(), sheetHeight);
    const bool collapsed = homeLayout::sheetCollapsed(fraction, f);
    // A collapsed sheet has no useful room for the list, so the panel is hidden rather than
    // squeezed.
    _servers->setVisible(!collapsed);
    const double titleOpacity = homeLayout::sheetTitleOpacity(fraction, f);
    // The title fades with the sheet's size and is hidden when practically transparent, which also
    // stops it from taking clicks.
    _sheetTitle->setVisible(titleOpacity > 0.01);
    _sheetTitle->setInk(Ink::text, titleOpacity);
    _handle->setAccessibleName(collapsed ? pyxol::tr(this, QStringLiteral("Развернуть серверы"))
                                         : pyxol::tr(this, QStringLiteral("Свернуть серверы")));
    // The 40 pixels are the hero's left and right margins of 20 each. A 400 pixel wide page leaves
    // 360, and the button size is worked out from 384.
    const int available = std::max(width() - 40, 0);
    _button->setDiameter(homeLayout::narrowButtonSize(height(), available + 24, false));
}

// The narrow page has no layout manager for its two parts, so every resize must place them by
// hand.
void HomePage::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    if (_wide)
        _button->setDiameter(homeLayout::wideButtonSize(_connectionColumn->width()));
    else
        layoutNarrow();
}

bool HomePage::eventFilter(QObject* watched, QEvent* event) {
    // The title reacts to the release alone and cannot be dragged; a click on it toggles the
    // sheet.
    if (watched == _sheetTitle && event->type() == QEvent::MouseButtonRelease) {
        toggleSheet();
        return true;
    }
    if (watched != _handle)
        return QWidget::eventFilter(watched, event);
    switch (event->type()) {
        case QEvent::MouseButtonPress: {
            auto* e = static_cast<QMouseEvent*>(event);
            _dragging = false;
            // Uses global coordinates because the handle moves with the sheet, so a position
            // relative to the handle would shift during the drag itself.
            _dragStartY = e->globalPosition().y();
            _dragStartFraction = *_fraction;
            _lastMoveY = _dragStartY;
            _lastMoveTime = QDateTime::currentMSecsSinceEpoch();
            _velocity = 0;
            return true;
        }
        case QEvent::MouseMove: {
            auto* e = static_cast<QMouseEvent*>(event);
            const double y = e->globalPosition().y();
            // Movement under 4 pixels still counts as a click. Once a drag has begun the test no
            // longer applies, so the sheet can also be moved back to its starting point.
            if (!_dragging && std::abs(y - _dragStartY) < 4)
                return true;
            _dragging = true;
            const qint64 now = QDateTime::currentMSecsSinceEpoch();
            // Two moves within the same millisecond keep the previous speed, which avoids a
            // division by zero. Moving 12 pixels down in 16 ms gives 750 pixels per second.
            if (now > _lastMoveTime)
                _velocity = (y - _lastMoveY) * 1000.0 / double(now - _lastMoveTime);
            _lastMoveY = y;
            _lastMoveTime = now;
            // Measured from the start of the drag, so rounding does not add up. On an 800 pixel
            // page, 80 pixels down from a fraction of 0.5 gives 0.4, as dragging down shrinks the
            // sheet.
            const double delta = (y - _dragStartY) / std::max(height(), 1);
            setSheetFraction(_dragStartFraction - delta, false);
            return true;
        }
        case QEvent::MouseButtonRelease: {
            if (_dragging) {
                // Cleared before releaseSheet(), because setSheetFraction() jumps instead of
                // animating while a drag is marked as active.
                _dragging = false;
                releaseSheet(_velocity);
            } else {
                // A press that never became a drag acts as a click on the handle.
                toggleSheet();
            }
            return true;
        }
        case QEvent::KeyPress: {
            auto* e = static_cast<QKeyEvent*>(event);
            // Gives keyboard users the same toggle as a click. Other keys are passed on, so Tab
            // still moves the focus.
            if (e->key() == Qt::Key_Space || e->key() == Qt::Key_Return) {
                toggleSheet();
                return true;
            }
            break;
        }
        default:
            break;
    }
    return QWidget::eventFilter(watched, event);
}

}  // namespace pyxol

/*
 * Lays a dark layer with a card over the shell and leads the user through a list of steps, each
 * lighting a control that is looked up by object name. Moving to a step fills the card at once and
 * queues a search on the event loop; the search rebuilds the list, finds the control, sets the
 * spotlight and places the card again. An event filter on the shell queues the same search when
 * the frame is resized, laid out anew or given a child. An accessibility factory narrows what is
 * found under the shell while the tour shows. Finishing hides the layer, emits the signal once and
 * defers its own deletion.
 */
#include "app/ui/tour/guided_tour.h"

#include <QAccessible>
#include <QAccessibleWidget>
#include <QBoxLayout>
#include <QEvent>
#include <QKeyEvent>
#include <QPainter>
#include <QPainterPath>
#include <QPushButton>
#include <QScrollArea>
#include <QTimer>

#include "app/appearance/pyxol_ui_theme.h"
#include "app/l10n/translation.h"
#include "app/ui/brand/pyxol_components.h"
#include "app/ui/brand/pyxol_shell.h"

namespace pyxol {

namespace {

// Tour identifiers and the object names their controls carry in the frame.
const std::pair<const char*, const char*> targetNames[] = {
    {"tour-add", "addSubscription"},
    {"add-subscription", "emptyAddSubscription"},
    {"tour-servers", "serverPanel"},
    {"home-server-list", "serverList"},
    {"server-panel", "serverSheet"},
    {"windows-connection-mode", "modeSelector"},
    {"desktop-connect", "connectButton"},
    {"vpn-connect-button", "connectButton"},
    {"desktop-appearance", "desktop-appearance"},
    {"desktop-nav-2", "nav2"},
    {"tour-menu", "menuButton"},
};

// Several identifiers may map to one object name. An identifier that is not in the table is
// returned as it is, so a step can also name a control directly.
QString objectNameOf(const QString& target) {
    for (const auto& [id, name] : targetNames) {
        if (target == QLatin1String(id))
            return QString::fromLatin1(name);
    }
    return target;
}

// Tests a widget before its descendants, so an outer match wins over an inner one. A hidden widget
// is skipped with its whole subtree, as are separate windows; the tour itself is skipped so that
// its own card can never be lit. The starting widget is not tested.
QWidget* findDepthFirst(QWidget* widget, const QString& name) {
    for (QObject* child : widget->children()) {
        auto* w = qobject_cast<QWidget*>(child);
        if (!w || w->isWindow() || !w->isVisible() || qobject_cast<GuidedTour*>(w))
            continue;
        if (w->objectName() == name)
            return w;
        if (QWidget* found = findDepthFirst(w, name))
            return found;
    }
    return nullptr;
}

// While a tour shows, assistive technology finds under the frame only the tour: its card and
// the control in the spotlight. The controls under the veil take no taps and no focus, and a
// screen reader must not walk into them either.
GuidedTour* showingTour(const QWidget* shell) {
    for (QObject* child : shell->children()) {
        auto* tour = qobject_cast<GuidedTour*>(child);
        // A finished tour stays a child of the shell until its deferred deletion runs, so being a
        // child is not enough to count.
        if (tour && tour->showing() && tour->isVisible())
            return tour;
    }
    return nullptr;
}

// The four overrides must agree with each other: while a tour shows there is one child, the tour
// at index 0, and every other object has index -1. Without a tour each call falls through to the
// ordinary widget behaviour.
class ShellAccessible : public QAccessibleWidget {
public:
    explicit ShellAccessible(QWidget* shell) : QAccessibleWidget(shell, QAccessible::Client) {}

    int childCount() const override {
        return showingTour(widget()) ? 1 : QAccessibleWidget::childCount();
    }
    QAccessibleInterface* child(int index) const override {
        if (GuidedTour* tour = showingTour(widget()))
            return index == 0 ? QAccessible::queryAccessibleInterface(tour) : nullptr;
        return QAccessibleWidget::child(index);
    }
    int indexOfChild(const QAccessibleInterface* child) const override {
        if (GuidedTour* tour = showingTour(widget()))
            return child && child->object() == tour ? 0 : -1;
        return QAccessibleWidget::indexOfChild(child);
    }
    QAccessibleInterface* childAt(int x, int y) const override {
        if (GuidedTour* tour = showingTour(widget())) {
            QAccessibleInterface* layer = QAccessible::queryAccessibleInterface(tour);
            return layer && layer->rect().contains(x, y) ? layer : nullptr;
        }
        return QAccessibleWidget::childAt(x, y);
    }
};

// Presents the lit control as one more child after the layer's own, although its real parent is
// elsewhere in the frame. If the layer has one child of its own, that is index 0 and the control
// is index 1. The count, the lookup by index and the reverse lookup all rest on this order and
// must change together.
class TourAccessible : public QAccessibleWidget {
public:
    explicit TourAccessible(GuidedTour* tour) : QAccessibleWidget(tour, QAccessible::Pane) {}

    GuidedTour* tour() const { return static_cast<GuidedTour*>(widget()); }
    QWidget* target() const { return tour()->spotlightTarget(); }

    int childCount() const override { return QAccessibleWidget::childCount() + (target() ? 1 : 0); }
    QAccessibleInterface* child(int index) const override {
        const int own = QAccessibleWidget::childCount();
        if (index == own && target())
            return QAccessible::queryAccessibleInterface(target());
        return QAccessibleWidget::child(index);
    }
    int indexOfChild(const QAccessibleInterface* child) const override {
        if (child && target() && child->object() == target())
            return QAccessibleWidget::childCount();
        return QAccessibleWidget::indexOfChild(child);
    }
    QAccessibleInterface* childAt(int x, int y) const override {
        // The layer's own children are asked first, so the card wins where it covers the lit
        // control.
        if (QAccessibleInterface* own = QAccessibleWidget::childAt(x, y))
            return own;
        if (QWidget* control = target()) {
            QAccessibleInterface* spotlit = QAccessible::queryAccessibleInterface(control);
            if (spotlit && spotlit->rect().contains(x, y))
                return spotlit;
        }
        return nullptr;
    }
};

// Qt passes the class name from the meta-object, namespace included, so renaming or moving either
// class means changing its string here. Returning null leaves the object to other factories and to
// Qt's default interface.
QAccessibleInterface* tourAccessibility(const QString& key, QObject* object) {
    if (key == QLatin1String("pyxol::PyxolShell") && object && object->isWidgetType())
        return new ShellAccessible(static_cast<QWidget*>(object));
    if (key == QLatin1String("pyxol::GuidedTour") && object && object->isWidgetType())
        return new TourAccessible(static_cast<GuidedTour*>(object));
    return nullptr;
}

// Installed before any window exists, so that no shell has a plain interface already.
const bool tourAccessibilityInstalled = [] {
    QAccessible::installFactory(&tourAccessibility);
    return true;
}();

constexpr double veilOpacity = 0.74;
// Keep this greater than layerInset: search() widens the box by the one and then cuts it by the
// other, and the difference keeps a strip visible for a control that barely enters the layer.
constexpr double spotlightMargin = 6;
constexpr double layerInset = 4;
constexpr double spotlightRadius = 14;

}  // namespace

// The targets of a step are in order of preference. The two layouts give lists of different
// length, and search() compares the lengths to notice that the layout has switched, so a change
// that makes them equal would break that check.
std::vector<TourStep> guidedTourSteps(bool wide) {
    std::vector<TourStep> steps;
    steps.push_back({QStringLiteral("Добавьте подписку"),
                     QStringLiteral("Получите ссылку у своего VPN-провайдера и добавьте её здесь. "
                                    "Приложение загрузит список доступных серверов."),
                     {QStringLiteral("tour-add"), QStringLiteral("add-subscription"),
                      QStringLiteral("tour-servers")}});
    steps.push_back(
        {QStringLiteral("Выберите сервер"),
         QStringLiteral("В списке подписки можно выбрать сервер, посмотреть задержку и обновить "
                        "список. До добавления подписки этот раздел будет пустым."),
         {QStringLiteral("tour-servers"), QStringLiteral("home-server-list"),
          QStringLiteral("server-panel")}});
    // This build offers both connection modes, as the Windows one does.
    steps.push_back({QStringLiteral("Режим подключения"),
                     QStringLiteral("TUN направляет трафик устройства через VPN и требует прав "
                                    "администратора. Прокси работает без них, но используется "
                                    "только приложениями, настроенными на прокси."),
                     {QStringLiteral("windows-connection-mode")}});
    steps.push_back({QStringLiteral("Подключение и отключение"),
                     QStringLiteral("После выбора сервера нажмите эту кнопку, чтобы подключиться. "
                                    "Повторное нажатие отключает VPN. Во время подключения "
                                    "дождитесь завершения операции."),
                     {QStringLiteral("desktop-connect"), QStringLiteral("vpn-connect-button")}});
    if (wide)
        steps.push_back({QStringLiteral("Оформление приложения"),
                         QStringLiteral("Здесь можно выбрать светлую или тёмную тему, создать "
                                        "свою палитру и применить тему из подписки."),
                         {QStringLiteral("desktop-appearance")}});
    steps.push_back(
        {QStringLiteral("Настройки и помощь"),
         wide ? QStringLiteral("В настройках доступны подписки, маршрутизация, обновления и "
                               "диагностика. Нажмите «Как пользоваться», чтобы пройти этот тур "
                               "ещё раз.")
              : QStringLiteral("Меню открывает настройки, подписки и помощь. Пункт «Как "
                               "пользоваться» запускает этот тур повторно."),
         {QStringLiteral("desktop-nav-2"), QStringLiteral("tour-menu")}});
    return steps;
}

// Only descendants of the root are considered, and a null root gives null.
QWidget* findTourTarget(QWidget* root, const QString& target) {
    return root ? findDepthFirst(root, objectNameOf(target)) : nullptr;
}

// The shell must not be null, since its size is read here. The card is built in full before
// showStep(), which writes to its labels and buttons, and the layer is shown before the reorder
// event, because showingTour() counts only a visible tour.
GuidedTour::GuidedTour(PyxolShell* shell) : QWidget(shell), _shell(shell) {
    setObjectName(QStringLiteral("guidedTour"));
    (void)tourAccessibilityInstalled;
    setFocusPolicy(Qt::StrongFocus);
    setGeometry(shell->rect());
    _card = new Card(this);
    _card->setObjectName(QStringLiteral("tourCard"));
    _card->setOutline(true);
    _card->setAccessibleName(pyxol::tr(shell, QStringLiteral("Тур по приложению")));
    auto* scroll = new QScrollArea(_card);
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    scroll->viewport()->setAutoFillBackground(false);
    auto* content = new QWidget(scroll);
    _content = content;
    auto* column = new QVBoxLayout(content);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(10);
    auto* head = new QHBoxLayout();
    // A button used as a picture: it lets the mouse through and takes no focus, so it cannot be
    // pressed or reached with Tab.
    auto* compass = new IconButton(PyxolIcon::globe, {}, content, Ink::primary, 28);
    compass->setAttribute(Qt::WA_TransparentForMouseEvents);
    compass->setFocusPolicy(Qt::NoFocus);
    head->addWidget(compass);
    _counter = new ThemedLabel({}, 13, QFont::DemiBold, Ink::muted, content);
    _counter->setObjectName(QStringLiteral("tourCounter"));
    head->addWidget(_counter, 1);
    _skip = makeTextButton(pyxol::tr(shell, QStringLiteral("Пропустить")), content);
    _skip->setObjectName(QStringLiteral("tourSkip"));
    head->addWidget(_skip);
    column->addLayout(head);
    _title = new ThemedLabel({}, 20, QFont::DemiBold, Ink::text, content);
    _title->setObjectName(QStringLiteral("tourTitle"));
    _title->setWordWrap(true);
    column->addWidget(_title);
    _body = new ThemedLabel({}, 14, QFont::Normal, Ink::muted, content);
    _body->setObjectName(QStringLiteral("tourBody"));
    _body->setWordWrap(true);
    column->addWidget(_body);
    auto* buttons = new QHBoxLayout();
    buttons->addStretch(1);
    _back = makeOutlinedButton(pyxol::tr(shell, QStringLiteral("Назад")), content);
    _back->setObjectName(QStringLiteral("tourBack"));
    _next = makeFilledButton({}, content);
    _next->setObjectName(QStringLiteral("tourNext"));
    buttons->addWidget(_back);
    buttons->addWidget(_next);
    column->addLayout(buttons);
    scroll->setWidget(content);
    // QScrollArea::setWidget() turns the background fill on, so it has to be switched off after
    // that call for the card's colour to show through.
    content->setAutoFillBackground(false);
    _card->column()->setContentsMargins(18, 16, 18, 16);
    _card->column()->addWidget(scroll);
    connect(_skip, &QPushButton::clicked, this, &GuidedTour::finish);
    connect(_back, &QPushButton::clicked, this, &GuidedTour::previous);
    connect(_next, &QPushButton::clicked, this, &GuidedTour::next);
    shell->installEventFilter(this);
    rebuildSteps();
    _step = 0;
    show();
    raise();
    // Screen readers now find only the tour under the frame.
    QAccessibleEvent covered(shell, QAccessible::ObjectReorder);
    QAccessible::updateAccessibility(&covered);
    showStep();
}

QWidget* GuidedTour::card() const {
    return _card;
}

void GuidedTour::rebuildSteps() {
    _steps = guidedTourSteps(_shell && _shell->isWide());
    // Keeps the position valid when the list shrinks: index 5, the last of six wide steps, becomes
    // 4, the last of five narrow ones. The upper bound is never negative because the list always
    // has at least five steps.
    _step = std::clamp(_step, 0, int(_steps.size()) - 1);
}

// Shows the current step without waiting for its control. The old spotlight is dropped, which puts
// the card at the bottom centre until search() finds the new one. If nothing is found, that
// placement stays.
void GuidedTour::showStep() {
    const TourStep& step = _steps[std::size_t(_step)];
    const int count = int(_steps.size());
    _counter->setText(pyxol::tr(this, QStringLiteral("{0} из {1}"),
                                {QString::number(_step + 1), QString::number(count)}));
    _title->setText(pyxol::tr(this, step.title));
    _body->setText(pyxol::tr(this, step.body));
    _back->setEnabled(_step > 0);
    _next->setText(_step == count - 1 ? pyxol::tr(this, QStringLiteral("Готово"))
                                      : pyxol::tr(this, QStringLiteral("Далее")));
    // The title widget is the same at every step, so the change of its text is announced to
    // assistive technology explicitly.
    QAccessibleEvent announce(_title, QAccessible::NameChanged);
    QAccessible::updateAccessibility(&announce);
    _spotlight.reset();
    placeCard();
    update();
    // Going back to the first step disables the button that was just pressed, so focus is given to
    // one that is enabled at every step.
    _next->setFocus();
    scheduleSearch();
}

void GuidedTour::next() {
    if (_step >= int(_steps.size()) - 1) {
        finish();
        return;
    }
    ++_step;
    showStep();
}

void GuidedTour::previous() {
    if (_step == 0)
        return;
    --_step;
    showStep();
}

// The flag is set first: it makes a second call harmless, stops a queued search from doing
// anything, and lets the accessibility classes see the plain frame again by the time the reorder
// event is sent. Deletion is deferred because this can run inside the click of a button that the
// tour owns.
void GuidedTour::finish() {
    if (_finished)
        return;
    _finished = true;
    _spotlightTarget = nullptr;
    hide();
    if (_shell) {
        QAccessibleEvent uncovered(_shell.data(), QAccessible::ObjectReorder);
        QAccessible::updateAccessibility(&uncovered);
    }
    Q_EMIT finished();
    deleteLater();
}

// Merges a burst of requests, such as the many events of a window being dragged to a new size,
// into one search. The timer is bound to this object, so it does not fire after the tour is
// destroyed.
void GuidedTour::scheduleSearch() {
    if (_searchPending)
        return;
    _searchPending = true;
    // After the next frame: the controls have their final places then.
    QTimer::singleShot(0, this, [this] {
        // Cleared before the search, because the search may call showStep(), which has to be able
        // to queue another one.
        _searchPending = false;
        search();
    });
}

// Finds the first usable target of the current step and updates the spotlight. It rebuilds the
// steps each time, since the shell may have switched layout since the last run.
void GuidedTour::search() {
    if (!_shell || _finished)
        return;
    const int count = int(_steps.size());
    rebuildSteps();
    // A different count means the texts and the counter on the card are out of date. showStep()
    // refreshes them and queues a new search, which then finds the counts equal and goes on.
    if (int(_steps.size()) != count) {
        showStep();
        return;
    }
    // A rebuilt frame puts its new pages above the veil: the tour stays on top.
    setGeometry(_shell->rect());
    raise();
    std::optional<QRectF> found;
    QWidget* spotlit = nullptr;
    const QRectF layer(rect());
    for (const QString& target : _steps[std::size_t(_step)].targets) {
        QWidget* control = findTourTarget(_shell, target);
        // A visible control may still have no area before it is laid out; the next target is tried
        // instead.
        if (!control || control->width() <= 0 || control->height() <= 0)
            continue;
        // The control's corner is mapped first to the shell and then to this layer, as the two are
        // not in one parent chain below the shell.
        const QRectF box(mapFrom(_shell, control->mapTo(_shell, QPoint(0, 0))),
                         QSizeF(control->size()));
        // Touching edges do not count as overlapping.
        if (!(box.left() < layer.right() && box.right() > layer.left() &&
              box.top() < layer.bottom() && box.bottom() > layer.top()))
            continue;
        // A control 40 by 40 at the layer's corner grows to the range -6 to 46 and is cut to 4 to
        // 46, so the outline stays inside the window. One that enters the right edge by a single
        // pixel still leaves a strip 3 wide.
        found = box.adjusted(-spotlightMargin, -spotlightMargin, spotlightMargin, spotlightMargin)
                    .intersected(layer.adjusted(layerInset, layerInset, -layerInset, -layerInset));
        spotlit = control;
        break;
    }
    // Compared apart from the rectangle below: another control may take the very same place, which
    // changes what a screen reader finds but not what is drawn.
    if (spotlit != _spotlightTarget) {
        _spotlightTarget = spotlit;
        // What a screen reader finds under the frame changed.
        QAccessibleEvent changed(this, QAccessible::ObjectReorder);
        QAccessible::updateAccessibility(&changed);
    }
    // With the rectangle unchanged, the card is already in place from showStep() or the event
    // filter.
    if (found == _spotlight)
        return;
    _spotlight = found;
    placeCard();
    update();
}

// Sizes the card first, then puts it beside the spotlight if there is room, or else in the half of
// the window away from it. Without a spotlight it sits at the bottom centre. A window 360 wide
// gives a card of 328.
void GuidedTour::placeCard() {
    const int width = std::clamp(this->width() - 32, 0, 400);
    _card->setFixedWidth(width);
    // As high as its text needs at this width, at most the window less 40; the rest scrolls.
    QLayout* content = _content->layout();
    // The 36 is the card's two side margins of 18, and the 34 below covers its 16 above and 16
    // below plus 2. Both must follow the margins set in the constructor.
    const int inner = content->hasHeightForWidth() ? content->heightForWidth(width - 36)
                                                   : content->sizeHint().height();
    _card->setFixedHeight(std::max(0, std::min(inner + 34, this->height() - 40)));
    int x = (this->width() - width) / 2;
    bool beside = false;
    if (_spotlight) {
        const double right = this->width() - _spotlight->right();
        // A card needs its own width, a gap of 16 and 16 left over. In a window 1000 wide with a
        // spotlight ending at 500, the 500 free are enough for 400 + 32, so the card runs from 516
        // to 916. The right side is tried before the left.
        if (right >= width + 32) {
            x = int(_spotlight->right()) + 16;
            beside = true;
        } else if (_spotlight->left() >= width + 32) {
            x = int(_spotlight->left()) - width - 16;
            beside = true;
        }
    }
    const bool top = beside || (_spotlight && _spotlight->center().y() > this->height() / 2.0);
    const int y = top ? 20 : this->height() - _card->height() - 20;
    _card->move(x, y);
}

// The rounded hole is cut out of the veil rather than painted, so the live control shows through.
// The hole is only visual: the layer still receives the clicks there.
void GuidedTour::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    QPainterPath veil;
    veil.addRect(QRectF(rect()));
    if (_spotlight) {
        QPainterPath hole;
        hole.addRoundedRect(*_spotlight, spotlightRadius, spotlightRadius);
        veil = veil.subtracted(hole);
    }
    // The alpha is cut to a whole number: 255 * 0.74 = 188.7 gives 188.
    painter.fillPath(veil, QColor(0, 0, 0, int(255 * veilOpacity)));
    if (_spotlight) {
        painter.setPen(QPen(PyxolThemeScope::palette(this).primary(), 2));
        painter.setBrush(Qt::NoBrush);
        painter.drawRoundedRect(*_spotlight, spotlightRadius, spotlightRadius);
    }
}

// A key that the focused button ignores travels up through its parents and arrives here, so Escape
// works wherever focus is on the card.
void GuidedTour::keyPressEvent(QKeyEvent* event) {
    if (event->key() == Qt::Key_Escape || event->key() == Qt::Key_Back) {
        finish();
        return;
    }
    QWidget::keyPressEvent(event);
}

void GuidedTour::mousePressEvent(QMouseEvent* event) {
    // Taps on the veil do nothing, and nothing under it gets them.
    event->accept();
}

// Qt hands a child's Tab request up through its parents to this override. Returning true, even
// with nothing to focus, ends the search there and keeps focus from moving on to the shell.
bool GuidedTour::focusNextPrevChild(bool next) {
    // Keyboard focus stays on the card's buttons.
    QList<QWidget*> order;
    for (QWidget* w : {static_cast<QWidget*>(_skip), static_cast<QWidget*>(_back),
                       static_cast<QWidget*>(_next)}) {
        if (w->isEnabled())
            order.append(w);
    }
    if (order.isEmpty())
        return true;
    const int at = int(order.indexOf(focusWidget()));
    const int count = int(order.size());
    // Steps around a ring of the enabled buttons. With all three enabled and focus on the last,
    // forward gives (2 + 1) % 3 = 0 and backward (2 + 2) % 3 = 1. Focus elsewhere counts as index
    // 0.
    order[((at < 0 ? 0 : at) + (next ? 1 : count - 1)) % count]->setFocus(Qt::TabFocusReason);
    return true;
}

// Only watches: the base call lets the shell handle the event as usual. The filter runs before the
// shell does, so its children may still have their old places; the layer and card are fitted at
// once, and the search for the control waits for the event loop.
bool GuidedTour::eventFilter(QObject* watched, QEvent* event) {
    // The shell is this layer's parent; compared by address, as it may be going away.
    if (watched == parent() && !_finished &&
        (event->type() == QEvent::Resize || event->type() == QEvent::LayoutRequest ||
         event->type() == QEvent::ChildAdded)) {
        setGeometry(parentWidget()->rect());
        raise();
        placeCard();
        scheduleSearch();
    }
    return QWidget::eventFilter(watched, event);
}

}  // namespace pyxol

/*
 * Builds the window's frame around one of four pages and swaps the whole frame out whenever the
 * page, the layout width or the banner text changes. Navigation clicks, the back action and
 * resizes first write the shared ShellState or _wide, then call rebuild(), which deletes the old
 * widgets and reads those values to create new ones. What must survive a rebuild therefore lives
 * outside the page widgets, in ShellState and HomeScreenModel. The settings drawer and the pushed
 * pages are direct children of the shell, outside its layout, so they are placed by hand after
 * each resize and rebuild.
 */
#include "app/ui/brand/pyxol_shell.h"

#include <QBoxLayout>
#include <QKeyEvent>
#include <QPainter>
#include <QPropertyAnimation>
#include <QPushButton>
#include <QTimer>

#include "app/appearance/appearance_controller.h"
#include "app/appearance/pyxol_ui_theme.h"
#include "app/base/app_identity.h"
#include "app/l10n/localized_theme_name.h"
#include "app/l10n/translation.h"
#include "app/ui/brand/detailed_home.h"
#include "app/ui/brand/home_page.h"
#include "app/ui/brand/pyxol_components.h"
#include "app/ui/brand/pyxol_wordmark_widget.h"
#include "app/ui/brand/subscriptions_page.h"
#include "app/ui/home_presentation.h"
#include "app/ui/home_screen_model.h"
#include "app/ui/settings/settings_page.h"
#include "app/ui/tour/guided_tour.h"

namespace pyxol {

namespace {

// Indexed by ShellState::page, so the order must match buildPage() and the icon array in
// buildSideBar(). The literals are UTF-8 and double as translation keys, so they pass through
// QString::fromUtf8 and tr where they are used.
const char* const kPageNames[] = {"Главная", "Подписки", "Настройки", "Расширенные настройки"};

// A navigation entry of the side bar: highlighted with primaryContainer and primary text when
// its page is shown.
class NavEntry : public QAbstractButton {
public:
    // Whether the entry is current is fixed here, with no setter: a page change rebuilds the frame
    // and creates new entries.
    NavEntry(PyxolIcon icon, const QString& text, bool current, QWidget* parent)
        : QAbstractButton(parent), _icon(icon), _current(current) {
        setText(text);
        setAccessibleName(text);
        setCursor(Qt::PointingHandCursor);
        setFocusPolicy(Qt::StrongFocus);
        setFont(PyxolUiTheme::font(14, QFont::DemiBold));
        setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    }
    // The text width is that of an entry in the side bar: 216 wide less two margins of 12 gives
    // 192, and paintEvent() keeps 52 of that for the icon and padding, leaving 140. A 20 pixel
    // line gives max(44, 40) = 44, two such lines give 60.
    QSize sizeHint() const override {
        const QFontMetrics fm(font());
        const QRect box =
            fm.boundingRect(QRect(0, 0, 216 - 24 - 52, 200), Qt::TextWordWrap, text());
        return {192, std::max(44, box.height() + 20)};
    }

protected:
    void paintEvent(QPaintEvent*) override {
        const PyxolPalette& p = PyxolThemeScope::palette(this);
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        if (_current || underMouse()) {
            painter.setPen(Qt::NoPen);
            painter.setBrush(_current ? p.primaryContainer() : inkColor(p, Ink::text, 0.05));
            painter.drawRoundedRect(QRectF(rect()), 12, 12);
        }
        const QColor ink = _current ? p.primary() : p.text();
        // The 20 pixel icon is centred on the entry's height: at a height of 44 it starts at 22 -
        // 10 = 12, also when the text wraps to more lines.
        paintIcon(painter, _icon, QRectF(14, height() / 2.0 - 10, 20, 20), ink);
        painter.setPen(ink);
        painter.setFont(font());
        painter.drawText(QRect(46, 0, width() - 52, height()),
                         Qt::AlignVCenter | Qt::AlignLeft | Qt::TextWordWrap, text());
        if (hasFocus()) {
            painter.setPen(QPen(inkColor(p, Ink::primary, 0.7), 1.5));
            painter.setBrush(Qt::NoBrush);
            // Inset by one pixel because the pen is centred on the outline; half of its 1.5 width
            // would otherwise be clipped at the widget's edge. The radius shrinks from 12 to 11 to
            // stay parallel to the filled shape.
            painter.drawRoundedRect(QRectF(rect()).adjusted(1, 1, -1, -1), 11, 11);
        }
    }

private:
    PyxolIcon _icon;
    bool _current;
};

// Side bar and bars: a background colour with a border line on one side.
class Bar : public QWidget {
public:
    enum class Line { right, bottom, top, none };
    // A transparent bar skips its background fill but still draws its border line, so whatever
    // lies behind it shows through.
    Bar(QWidget* parent, Line line, Ink fill = Ink::background, bool transparent = false)
        : QWidget(parent), _line(line), _fill(fill), _transparent(transparent) {}

protected:
    void paintEvent(QPaintEvent*) override {
        const PyxolPalette& p = PyxolThemeScope::palette(this);
        QPainter painter(this);
        if (!_transparent)
            painter.fillRect(rect(), inkColor(p, _fill));
        const QColor line = p.border();
        switch (_line) {
            case Line::right:
                // The line lies inside the widget, on its last pixel column, and child widgets
                // that reach that edge would cover it.
                painter.fillRect(QRect(width() - 1, 0, 1, height()), line);
                break;
            case Line::bottom:
                painter.fillRect(QRect(0, height() - 1, width(), 1), line);
                break;
            case Line::top:
                painter.fillRect(QRect(0, 0, width(), 1), line);
                break;
            case Line::none:
                break;
        }
    }

private:
    Line _line;
    Ink _fill;
    bool _transparent;
};

// The side bar's theme entry: "Тема" and, below it, the active theme's name (two lines at most).
class ThemeEntry : public QAbstractButton {
public:
    // Another theme may have a longer name that needs a second line, so a change asks the layout
    // for the size again as well as repainting.
    ThemeEntry(AppearanceController* appearance, QWidget* parent)
        : QAbstractButton(parent), _appearance(appearance) {
        setCursor(Qt::PointingHandCursor);
        setFocusPolicy(Qt::StrongFocus);
        setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
        connect(appearance, &AppearanceController::changed, this, [this] {
            updateGeometry();
            update();
        });
        setAccessibleName(pyxol::tr(this, QStringLiteral("Тема")));
    }
    // The height is 8 above and 8 below, the caption, a gap of 2 and one or two name lines. A name
    // measured at 60 with a line spacing of 20 counts as 3 lines and is cut to 2. An empty name
    // still reserves one line, and the inner max avoids division by zero.
    QSize sizeHint() const override {
        const QFontMetrics caption(PyxolUiTheme::font(12));
        const QFontMetrics name(PyxolUiTheme::font(14, QFont::DemiBold));
        const int lines = std::min(
            2, name.boundingRect(QRect(0, 0, 216 - 24 - 52, 400), Qt::TextWordWrap, themeName())
                       .height() /
                   std::max(1, name.lineSpacing()));
        return {192, 16 + caption.height() + 2 + std::max(1, lines) * name.lineSpacing()};
    }

protected:
    // The controller is held weakly, so once it is gone the entry falls back to a general label
    // instead of reading a dead object.
    QString themeName() const {
        return _appearance ? localizedThemeName(this, _appearance->active())
                           : pyxol::tr(this, QStringLiteral("Оформление"));
    }
    void paintEvent(QPaintEvent*) override {
        const PyxolPalette& p = PyxolThemeScope::palette(this);
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        if (underMouse()) {
            painter.setPen(Qt::NoPen);
            painter.setBrush(inkColor(p, Ink::text, 0.05));
            painter.drawRoundedRect(QRectF(rect()), 12, 12);
        }
        paintIcon(painter, PyxolIcon::palette, QRectF(14, 10, 20, 20), p.primary());
        const QFont captionFont = PyxolUiTheme::font(12);
        const QFont nameFont = PyxolUiTheme::font(14, QFont::DemiBold);
        const QFontMetrics cm(captionFont);
        const QFontMetrics nm(nameFont);
        painter.setFont(captionFont);
        painter.setPen(p.muted());
        painter.drawText(QRect(46, 8, width() - 52, cm.height()), Qt::AlignLeft | Qt::AlignVCenter,
                         pyxol::tr(this, QStringLiteral("Тема")));
        painter.setFont(nameFont);
        painter.setPen(p.text());
        // Two lines at most; a longer name ends in an ellipsis.
        const QRect nameBox(46, 8 + cm.height() + 2, width() - 52, 2 * nm.lineSpacing());
        QString name = themeName();
        // boundingRect() reports the height the wrapped text needs even when it exceeds the box,
        // which is what reveals an overflow.
        if (nm.boundingRect(nameBox, Qt::TextWordWrap, name).height() > nameBox.height()) {
            // Removes one UTF-16 unit at a time and measures with the ellipsis included, since the
            // ellipsis itself can push a word onto a third line. The loop stops at one unit, so
            // some of the name is left even in a very narrow entry.
            while (name.size() > 1 &&
                   nm.boundingRect(nameBox, Qt::TextWordWrap, name + QStringLiteral("…")).height() >
                       nameBox.height())
                name.chop(1);
            name += QStringLiteral("…");
        }
        painter.drawText(nameBox, Qt::AlignLeft | Qt::AlignTop | Qt::TextWordWrap, name);
        if (hasFocus()) {
            painter.setPen(QPen(inkColor(p, Ink::primary, 0.7), 1.5));
            painter.setBrush(Qt::NoBrush);
            painter.drawRoundedRect(QRectF(rect()).adjusted(1, 1, -1, -1), 11, 11);
        }
    }

private:
    QPointer<AppearanceController> _appearance;
};

// A secondary page over the whole frame: the page gradient, a title bar with a back button, and
// the page.
class PushedPage : public QWidget {
public:
    // Without a title the page draws its own header (the settings-side pages).
    PushedPage(QWidget* page, const std::optional<QString>& title, PyxolShell* shell)
        : QWidget(shell), _page(page) {
        // The page becomes a child of this holder in both branches below, so deleting the holder
        // deletes the page too.
        setObjectName(QStringLiteral("pushedPage"));
        auto* column = new QVBoxLayout(this);
        column->setContentsMargins(0, 0, 0, 0);
        column->setSpacing(0);
        // The early return leaves out the bar and its back button; such a page can then be closed
        // through its own header, the back key or PyxolShell::popPage().
        if (!title) {
            page->setParent(this);
            column->addWidget(page, 1);
            return;
        }
        auto* bar = new QWidget(this);
        bar->setFixedHeight(56);
        auto* row = new QHBoxLayout(bar);
        row->setContentsMargins(8, 4, 8, 4);
        row->setSpacing(6);
        auto* back =
            new IconButton(PyxolIcon::back, pyxol::tr(shell, QStringLiteral("Назад")), bar);
        back->setObjectName(QStringLiteral("backButton"));
        // Goes through the shell's back() rather than popping directly, so a showing tour ends
        // first, just as with the system back action.
        connect(back, &QAbstractButton::clicked, shell, [shell] { shell->back(); });
        row->addWidget(back);
        auto* heading = new ThemedLabel(*title, 18, QFont::Bold, Ink::text, bar);
        heading->setObjectName(QStringLiteral("pageTitle"));
        row->addWidget(heading, 1);
        column->addWidget(bar);
        page->setParent(this);
        column->addWidget(page, 1);
    }
    // Null once the page has been destroyed on its own while the holder still exists.
    QWidget* page() const { return _page; }

protected:
    void paintEvent(QPaintEvent*) override {
        const PyxolPalette& p = PyxolThemeScope::palette(this);
        QPainter painter(this);
        QLinearGradient gradient(0, 0, 0, height());
        gradient.setColorAt(0, p.background());
        gradient.setColorAt(1, p.backgroundSecondary());
        painter.fillRect(rect(), gradient);
    }

private:
    QPointer<QWidget> _page;
};

// The height of 17 is 8 pixels of space, a 1 pixel line and 8 more of space. In the side bar's 192
// pixel column the line runs from x = 8 for 176 pixels.
class Divider : public QWidget {
public:
    explicit Divider(QWidget* parent) : QWidget(parent) { setFixedHeight(17); }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.fillRect(QRect(8, 8, width() - 16, 1),
                         inkColor(PyxolThemeScope::palette(this), Ink::border));
    }
};

}  // namespace

// The model, the list and the state are borrowed: they are neither reparented nor deleted here.
// The model and the state are dereferenced without a check, so they must be non-null and outlive
// the shell.
PyxolShell::PyxolShell(HomeScreenModel* home, SubscriptionServerListModel* list, ShellState* state,
                       QWidget* parent)
    : QWidget(parent), _home(home), _list(list), _state(state) {
    setObjectName(QStringLiteral("shell"));
    setFocusPolicy(Qt::StrongFocus);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    // The shell has not been laid out yet, so its own width says little; the parent's width is the
    // better first guess. resizeEvent() corrects it and rebuilds if the real width falls on the
    // other side of the limit.
    _wide = homeLayout::isWide(parent ? parent->width() : width());
    // The settings switch "Подробный интерфейс" changes the representation from inside the
    // drawer: the frame is built again after the click has finished, not under it.
    connect(home, &HomeScreenModel::stateChanged, this, [this] {
        // stateChanged reports every kind of change, so most calls end here. The queued flag folds
        // several changes in one turn of the event loop into a single rebuild.
        if (detailedLayout() == _builtDetailed || _rebuildQueued)
            return;
        _rebuildQueued = true;
        QTimer::singleShot(0, this, [this] {
            _rebuildQueued = false;
            // Checked again because the switch may have been flipped back, or another rebuild may
            // have run, before the timer fired.
            if (detailedLayout() != _builtDetailed)
                rebuild();
        });
    });
    rebuild();
}

// A wide window ignores the representation setting, so flipping the switch there causes no rebuild
// until the window becomes narrow.
bool PyxolShell::detailedLayout() const {
    return !_wide && _home->state().representation == QLatin1String("detailed");
}

// Deletes the old frame at once, so pointers taken earlier from homePage(), detailedHomePage(),
// currentPage() or drawer() dangle after this call and must be fetched again. Pushed pages are
// kept.
void PyxolShell::rebuild() {
    _built = true;
    delete _content;
    _content = nullptr;
    _homePage = nullptr;
    _detailedPage = nullptr;
    _pageWidget = nullptr;
    // Remembered so that the stateChanged handler can tell whether the frame on screen still
    // matches the model.
    _builtDetailed = detailedLayout();
    delete _drawer;  // its animation goes with it
    _drawer = nullptr;
    _drawerAnimation = nullptr;

    _content = new QWidget(this);
    auto* row = new QHBoxLayout(_content);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(0);
    if (_wide)
        row->addWidget(buildSideBar());
    auto* column = new QVBoxLayout();
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);
    row->addLayout(column, 1);
    // A wide home page needs no title bar because the side bar already carries the wordmark and
    // the navigation. Narrow windows need it on the home page too, for the menu button.
    if (!_wide || _state->page != 0)
        column->addWidget(buildTitleBar());
    if (_banner)
        column->addWidget(buildBanner());
    if (_state->page != 0) {
        // The screen-level error message above pages 1 to 3.
        auto* error = new ThemedLabel({}, 13, QFont::Normal, Ink::error, _content);
        error->setObjectName(QStringLiteral("pageError"));
        error->setWordWrap(true);
        error->setContentsMargins(20, 10, 20, 0);
        auto show = [error, this] {
            const auto& message = _home->state().message;
            error->setText(message.value_or(QString()));
            error->setVisible(message && !message->isEmpty());
        };
        // Run once by hand, since the signal only announces later changes and a message may
        // already be set. The label is the connection's context, so the connection ends when a
        // rebuild deletes it.
        show();
        connect(_home, &HomeScreenModel::stateChanged, error, show);
        column->addWidget(error);
    }
    _pageWidget = buildPage(_state->page, _content);
    column->addWidget(_pageWidget, 1);
    // Page 3 has no entry in the bottom navigation, so none could be highlighted there; its title
    // bar leads back to page 2.
    if (_builtDetailed && _state->page <= 2)
        column->addWidget(buildBottomNavigation());
    // The cast relies on the constructor having installed a QVBoxLayout as the shell's layout.
    static_cast<QVBoxLayout*>(layout())->addWidget(_content);
    // A layout shows late-added children only on the next turn of the event loop; the frame is
    // complete at once.
    _content->setVisible(true);

    if (!_wide) {
        // The settings drawer: covers the window and slides in from the right.
        _drawer = new Bar(this, Bar::Line::none, Ink::background);
        _drawer->setObjectName(QStringLiteral("settingsDrawer"));
        auto* drawerColumn = new QVBoxLayout(_drawer);
        drawerColumn->setContentsMargins(0, 0, 0, 0);
        auto* header = new Bar(_drawer, Bar::Line::bottom, Ink::background, true);
        auto* headerRow = new QHBoxLayout(header);
        headerRow->setContentsMargins(16, 8, 8, 8);
        headerRow->addWidget(new ThemedLabel(pyxol::tr(this, QStringLiteral("Настройки")), 18,
                                             QFont::Bold, Ink::text, header));
        headerRow->addStretch(1);
        auto* close = new IconButton(PyxolIcon::close,
                                     pyxol::tr(this, QStringLiteral("Закрыть меню")), header);
        close->setObjectName(QStringLiteral("closeDrawer"));
        connect(close, &QAbstractButton::clicked, this, &PyxolShell::closeDrawer);
        headerRow->addWidget(close);
        drawerColumn->addWidget(header);
        drawerColumn->addWidget(new SettingsPage(_home, _drawer), 1);
        // Owned by the drawer and reused for both directions; openDrawer() and closeDrawer() set
        // its end points each time.
        _drawerAnimation = new QPropertyAnimation(_drawer, "pos", _drawer);
        _drawerAnimation->setDuration(220);
        _drawerAnimation->setEasingCurve(QEasingCurve::OutCubic);
        // The same signal ends both slides, so the flag tells them apart: after opening, the
        // drawer stays; after closing, it is hidden.
        connect(_drawerAnimation, &QPropertyAnimation::finished, this, [this] {
            if (!_state->drawerOpen && _drawer)
                _drawer->hide();
        });
        // An open drawer comes back open after a rebuild, for example on a language change or when
        // its own settings switch changes the layout, and placeDrawer() puts it in position
        // without sliding again.
        _drawer->setVisible(_state->drawerOpen);
        placeDrawer();
        _drawer->raise();
    }
    // Comes after the drawer has been raised, so that pushed pages end up above both the new
    // content and the drawer.
    placePushedPages();
}

QWidget* PyxolShell::buildSideBar() {
    auto* bar = new Bar(_content, Bar::Line::right);
    bar->setObjectName(QStringLiteral("sideBar"));
    // Both sizeHint() methods above derive their text width from 216 and the side margins of 12;
    // change these together or the wrapped text will be measured wrongly.
    bar->setFixedWidth(216);
    auto* column = new QVBoxLayout(bar);
    column->setContentsMargins(12, 20, 12, 16);
    column->setSpacing(4);
    auto* wordmark = new PyxolWordmarkWidget(PyxolThemeScope::palette(this), bar);
    column->addWidget(wordmark, 0, Qt::AlignLeft);
    column->addSpacing(20);
    const PyxolIcon icons[] = {PyxolIcon::home, PyxolIcon::subscriptions, PyxolIcon::settings,
                               PyxolIcon::tune};
    for (int page = 0; page < 4; ++page) {
        if (page == 3)
            column->addWidget(new Divider(bar));
        auto* entry =
            new NavEntry(icons[page], pyxol::tr(this, QString::fromUtf8(kPageNames[page])),
                         page == _state->page, bar);
        entry->setObjectName(QStringLiteral("nav%1").arg(page));
        connect(entry, &QAbstractButton::clicked, this, [this, page] {
            // A wide frame has no drawer widget, so this only clears an open flag left in the
            // state. It must come before setPage(), whose rebuild reads that state.
            closeDrawer();
            setPage(page);
        });
        column->addWidget(entry);
    }
    // Without an appearance controller in scope there is no theme to name, and the entry is left
    // out.
    if (AppearanceController* appearance = AppAppearanceScope::find(this)) {
        column->addSpacing(8);
        auto* theme = new ThemeEntry(appearance, bar);
        theme->setObjectName(QStringLiteral("desktop-appearance"));
        connect(theme, &QAbstractButton::clicked, this, &PyxolShell::appearanceRequested);
        column->addWidget(theme);
    }
    column->addStretch(1);
    auto* version = new ThemedLabel(pyxol::tr(this, QStringLiteral("Версия {0}"), {appVersion()}),
                                    12, QFont::Normal, Ink::text, bar);
    version->setInk(Ink::text, 0.38);
    version->setObjectName(QStringLiteral("versionLine"));
    column->addWidget(version);
    return bar;
}

// Pages 1 to 3 get a back button and their name; the home page gets the version, the wordmark, the
// health button and the menu button. Which one is built is decided once per rebuild, from the
// state's page.
QWidget* PyxolShell::buildTitleBar() {
    auto* bar = new Bar(_content, Bar::Line::none, Ink::background, true);
    bar->setObjectName(QStringLiteral("titleBar"));
    bar->setFixedHeight(56);
    auto* row = new QHBoxLayout(bar);
    row->setContentsMargins(8, 4, 8, 4);
    row->setSpacing(6);
    if (_state->page != 0) {
        auto* back = new IconButton(PyxolIcon::back, pyxol::tr(this, QStringLiteral("Назад")), bar);
        back->setObjectName(QStringLiteral("backButton"));
        connect(back, &QAbstractButton::clicked, this, [this] { this->back(); });
        row->addWidget(back);
        auto* title = new ThemedLabel(pyxol::tr(this, QString::fromUtf8(kPageNames[_state->page])),
                                      18, QFont::Bold, Ink::text, bar);
        title->setObjectName(QStringLiteral("pageTitle"));
        row->addWidget(title, 1);
    } else {
        auto* version =
            new ThemedLabel(QStringLiteral("v") + appVersion(), 12, QFont::Normal, Ink::muted, bar);
        version->setMinimumWidth(48);
        row->addWidget(version);
        row->addStretch(1);
        auto* wordmark = new PyxolWordmarkWidget(PyxolThemeScope::palette(this), bar);
        wordmark->setFixedHeight(36);
        wordmark->setFixedWidth(130);
        row->addWidget(wordmark);
        row->addStretch(1);
        auto* health = new IconButton(PyxolIcon::info, {}, bar, Ink::warning);
        health->setObjectName(QStringLiteral("titleHealthButton"));
        connect(health, &QAbstractButton::clicked, this, [this] {
            // The action is an optional callback, and calling an empty one would throw.
            if (_home->actions.openHealth)
                _home->actions.openHealth();
        });
        // Reachable shows the globe and verified the shield, both in the success colour; any other
        // health shows the info icon in the warning colour. The label is both tooltip and
        // accessible name because the button has no text.
        auto look = [health, this] {
            const HomeScreenState& s = _home->state();
            const bool ok = s.health == HomeScreenState::Health::reachable ||
                            s.health == HomeScreenState::Health::verified;
            health->setIcon(s.health == HomeScreenState::Health::reachable ? PyxolIcon::globe
                            : s.health == HomeScreenState::Health::verified
                                ? PyxolIcon::verifiedShield
                                : PyxolIcon::info);
            health->setInk(ok ? Ink::success : Ink::warning);
            health->setToolTip(s.healthLabel);
            health->setAccessibleName(s.healthLabel);
            health->setVisible(homeRules::healthButtonShown(s));
        };
        // Applied at once, as the button is created without a tooltip and must match the current
        // state before the first signal arrives.
        look();
        connect(_home, &HomeScreenModel::stateChanged, health, look);
        row->addWidget(health);
        auto* menu = new IconButton(PyxolIcon::menu, pyxol::tr(this, QStringLiteral("Меню")), bar);
        menu->setObjectName(QStringLiteral("menuButton"));
        connect(menu, &QAbstractButton::clicked, this, &PyxolShell::openDrawer);
        row->addWidget(menu);
    }
    // The window's own minimise and close buttons sit at the bar's right end.
    row->addWidget(new WindowButtonsRoom(Qt::Horizontal, 104, bar));
    return bar;
}

QWidget* PyxolShell::buildBottomNavigation() {
    auto* bar = new Bar(_content, Bar::Line::top);
    bar->setObjectName(QStringLiteral("bottomNavigation"));
    auto* row = new QHBoxLayout(bar);
    row->setContentsMargins(8, 6, 8, 6);
    const std::pair<PyxolIcon, const char*> entries[] = {{PyxolIcon::servers, "Серверы"},
                                                         {PyxolIcon::subscriptions, "Подписки"},
                                                         {PyxolIcon::settings, "Настройки"}};
    // The index is also the page number passed to setPage(), so the entries must follow the order
    // of pages 0 to 2. The home page is named after its server list here, unlike in kPageNames.
    for (int page = 0; page < 3; ++page) {
        auto* entry = new NavEntry(entries[page].first,
                                   pyxol::tr(this, QString::fromUtf8(entries[page].second)),
                                   page == _state->page, bar);
        connect(entry, &QAbstractButton::clicked, this, [this, page] { setPage(page); });
        row->addWidget(entry);
    }
    return bar;
}

// Reads _banner without a check, so call it only while a banner is set, as rebuild() does. It
// returns a holder around the card, which gives the card its outer margins in the page column.
QWidget* PyxolShell::buildBanner() {
    auto* banner = new Card(_content, Ink::primaryContainer, 12);
    banner->setObjectName(QStringLiteral("updateBanner"));
    auto* row = new QHBoxLayout();
    banner->column()->setContentsMargins(16, 8, 8, 8);
    banner->column()->addLayout(row);
    const QString text = _banner->downloaded
                             ? pyxol::tr(this, QStringLiteral("Обновление готово к установке"))
                             : pyxol::tr(this, QStringLiteral("Доступна новая версия Pyxol {0}"),
                                         {_banner->version});
    auto* icon = new IconButton(PyxolIcon::arrowDown, {}, banner, Ink::primary, 32);
    // An icon button used as a plain picture: it takes neither clicks nor keyboard focus.
    icon->setAttribute(Qt::WA_TransparentForMouseEvents);
    icon->setFocusPolicy(Qt::NoFocus);
    row->addWidget(icon);
    auto* label = new ThemedLabel(text, 14, QFont::DemiBold, Ink::text, banner);
    label->setWordWrap(true);
    row->addWidget(label, 1);
    auto* update = makeFilledButton(pyxol::tr(this, QStringLiteral("Обновить")), banner);
    update->setEnabled(!_banner->busy);
    // Looks up the callback at click time instead of capturing it. setUpdateBanner() can replace
    // the banner without a rebuild, and the existing button then runs the new callback.
    connect(update, &QPushButton::clicked, this, [this] {
        if (_banner && _banner->update)
            _banner->update();
    });
    // A weak pointer, which becomes null when a rebuild deletes this banner, so setUpdateBanner()
    // can test whether a button exists.
    _bannerButton = update;
    row->addWidget(update);
    auto* holder = new QWidget(_content);
    auto* margins = new QVBoxLayout(holder);
    margins->setContentsMargins(16, 8, 16, 4);
    margins->addWidget(banner);
    return holder;
}

// The page is parented to the content widget and dies with it. Both home pages receive the address
// of a field in the shell state, which outlives them, so the group choice or sheet position is
// there for the next one.
QWidget* PyxolShell::buildPage(int page, QWidget* parent) {
    switch (page) {
        case 1:
            return new SubscriptionsPage(_home, parent);
        case 2:
            return new SettingsPage(_home, parent);
        case 3:
            return new AdvancedSettingsPage(_home, parent);
        default: {
            if (detailedLayout()) {
                _detailedPage = new DetailedHomePage(_home, &_state->detailedGroup, parent);
                return _detailedPage;
            }
            _homePage = new HomePage(_home, _list, _wide, &_state->sheetFraction, parent);
            connect(_homePage, &HomePage::pageRequested, this, &PyxolShell::setPage);
            return _homePage;
        }
    }
}

// Out-of-range numbers are clamped, so 7 becomes 3 and -1 becomes 0. The state is written before
// rebuild(), which reads it, and the signal comes last so that receivers find the new page in
// place. Pushed pages stay on top.
void PyxolShell::setPage(int page) {
    page = std::clamp(page, 0, 3);
    if (page == _state->page)
        return;
    _state->page = page;
    rebuild();
    Q_EMIT pageChanged(page);
}

// Each call undoes one step, topmost layer first. From page 3 with one pushed page, the first call
// pops it, the second shows page 2, the third shows page 0, and the fourth emits leaveRequested
// and returns false.
bool PyxolShell::back() {
    if (_home->state().tourShowing) {
        // Back while the tour shows ends the tour and goes nowhere.
        for (auto* tour : findChildren<GuidedTour*>(QString(), Qt::FindDirectChildrenOnly))
            tour->finish();
        return true;
    }
    if (pushedPageCount() > 0) {
        popPage();
        return true;
    }
    if (_state->drawerOpen) {
        closeDrawer();
        return true;
    }
    switch (_state->page) {
        case 3:
            setPage(2);
            return true;
        case 1:
        case 2:
            setPage(0);
            return true;
        default:
            Q_EMIT leaveRequested();
            return false;
    }
}

// The holder is added to the stack and shown explicitly, since a child created under a visible
// parent stays hidden. It takes the focus so that keys go to it rather than the covered page;
// those it leaves unhandled travel up to the shell's keyPressEvent().
void PyxolShell::pushPage(QWidget* page, const QString& title) {
    auto* holder = new PushedPage(page, title, this);
    _pushed.emplace_back(holder);
    holder->setGeometry(rect());
    holder->show();
    holder->raise();
    holder->setFocus();
}

void PyxolShell::pushFramedPage(QWidget* page, bool slide) {
    auto* holder = new PushedPage(page, std::nullopt, this);
    _pushed.emplace_back(holder);
    holder->setGeometry(rect());
    holder->show();
    holder->raise();
    holder->setFocus();
    // Without a slide the holder is already at its final place, set by the geometry above.
    if (!slide || reducedMotion())
        return;
    // In from the right edge; placePushedPages() puts it straight when the window resizes.
    auto* animation = new QPropertyAnimation(holder, "pos", holder);
    animation->setDuration(300);
    animation->setEasingCurve(QEasingCurve::InOutCubic);
    animation->setStartValue(QPoint(width(), 0));
    animation->setEndValue(QPoint(0, 0));
    // Moved out of view before the animation starts, so that the page is not painted at its final
    // place first.
    holder->move(width(), 0);
    // The animation deletes itself when it ends or is stopped, so no pointer to it is kept;
    // placePushedPages() finds it as a child of the holder.
    animation->start(QAbstractAnimation::DeleteWhenStopped);
}

void PyxolShell::popPage() {
    // Entries whose widget was destroyed elsewhere are dropped first, so the last entry is a live
    // page and not a null pointer.
    std::erase_if(_pushed, [](const QPointer<QWidget>& p) { return p.isNull(); });
    if (_pushed.empty())
        return;
    QWidget* top = _pushed.back();
    _pushed.pop_back();
    top->hide();
    // Deleted later because the call may come from the page's own back button, whose click is
    // still being handled. Hiding it first makes it disappear at once.
    top->deleteLater();
    setFocus();
}

void PyxolShell::closePushedPages() {
    // Ends because each popPage() removes one live entry, the same kind that pushedPageCount()
    // counts.
    while (pushedPageCount() > 0)
        popPage();
}

int PyxolShell::pushedPageCount() const {
    return int(std::count_if(_pushed.begin(), _pushed.end(),
                             [](const QPointer<QWidget>& p) { return !p.isNull(); }));
}

// Returns the caller's page, not the holder around it. The cast holds because only the two push
// methods add to _pushed, and both add a PushedPage.
QWidget* PyxolShell::topPushedPage() const {
    for (auto it = _pushed.rbegin(); it != _pushed.rend(); ++it) {
        if (*it)
            return static_cast<PushedPage*>(static_cast<QWidget*>(*it))->page();
    }
    return nullptr;
}

// Goes from the bottom of the stack to the top, so raising each page in turn keeps their order.
void PyxolShell::placePushedPages() {
    for (const QPointer<QWidget>& page : _pushed) {
        if (!page)
            continue;
        // A running slide would overwrite the position on its next step, so it is stopped before
        // the geometry is set. Only direct children are searched, which leaves the animations
        // inside the page itself alone.
        for (auto* animation :
             page->findChildren<QPropertyAnimation*>(QString(), Qt::FindDirectChildrenOnly))
            animation->stop();
        page->setGeometry(rect());
        page->raise();
    }
}

// The size follows the shell at once, but the position is left to a running slide. At rest, in a
// 400 pixel wide shell, the drawer sits at x = 0 when open and x = 400, just outside, when closed.
void PyxolShell::placeDrawer() {
    if (!_drawer || !_drawerAnimation)
        return;
    _drawer->resize(size());
    if (_drawerAnimation->state() != QAbstractAnimation::Running)
        _drawer->move(_state->drawerOpen ? 0 : width(), 0);
}

void PyxolShell::openDrawer() {
    if (_wide || !_drawer || _state->drawerOpen)
        return;
    _state->drawerOpen = true;
    _drawer->show();
    _drawer->raise();
    // Stops a closing slide that may still be running; the drawer then opens from the right edge
    // again.
    _drawerAnimation->stop();
    _drawerAnimation->setStartValue(QPoint(width(), 0));
    _drawerAnimation->setEndValue(QPoint(0, 0));
    _drawerAnimation->setDuration(reducedMotion() ? 0 : 220);
    _drawerAnimation->start();
}

// The flag changes before the slide starts, because the finished handler reads it to decide on
// hiding the drawer. The drawer stays visible until then.
void PyxolShell::closeDrawer() {
    if (!_state->drawerOpen)
        return;
    _state->drawerOpen = false;
    if (!_drawer)
        return;
    _drawerAnimation->stop();
    // Starts from the current position, so closing a half-open drawer does not jump: at x = 150 in
    // a 400 pixel shell it slides from 150 to 400.
    _drawerAnimation->setStartValue(_drawer->pos());
    _drawerAnimation->setEndValue(QPoint(width(), 0));
    // A duration of 0 takes the drawer to its end position without visible movement.
    _drawerAnimation->setDuration(reducedMotion() ? 0 : 220);
    _drawerAnimation->start();
}

void PyxolShell::setUpdateBanner(std::optional<UpdateBanner> banner) {
    // A phase starting or ending only enables or disables the button; the frame stays as it is.
    const bool sameText = _banner && banner && _banner->version == banner->version &&
                          _banner->downloaded == banner->downloaded;
    _banner = std::move(banner);
    // Both conditions are needed: with equal texts but no button on screen, only a rebuild can
    // show the banner. An empty banner also leads to the rebuild, which removes the old one.
    if (sameText && _bannerButton) {
        _bannerButton->setEnabled(!_banner->busy);
        return;
    }
    rebuild();
}

// Jumping to the end time finishes the slide normally, so the finished handler still hides a
// closing drawer; stop() would leave it halfway.
void PyxolShell::settle() {
    if (_drawerAnimation && _drawerAnimation->state() == QAbstractAnimation::Running)
        _drawerAnimation->setCurrentTime(_drawerAnimation->duration());
    if (_homePage)
        _homePage->settle();
    placePushedPages();
}

void PyxolShell::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    const bool wide = homeLayout::isWide(width());
    // Only crossing the width limit rebuilds; other resizes leave the frame to its layouts. _wide
    // is set first because rebuild() and detailedLayout() read it.
    if (wide != _wide) {
        _wide = wide;
        // Wide frames have no drawer, and a flag left set would make it reappear open when the
        // window is narrowed again.
        if (wide)
            _state->drawerOpen = false;
        rebuild();
    }
    placeDrawer();
    placePushedPages();
}

// Escape acts as back only when there is a page, pushed page or drawer to leave. On the bare home
// page it goes to the base class, so it does not ask to leave the application, while the back key
// does.
void PyxolShell::keyPressEvent(QKeyEvent* event) {
    if (event->key() == Qt::Key_Back ||
        (event->key() == Qt::Key_Escape && (_state->page != 0 || pushedPageCount() > 0)) ||
        (event->key() == Qt::Key_Escape && _state->drawerOpen)) {
        back();
        return;
    }
    QWidget::keyPressEvent(event);
}

}  // namespace pyxol

/*
 * Provides the frame shared by full pages, a header over a centred body, along with cards, an
 * empty state and the function that opens a page. The constructor makes just the frame; the first
 * show calls the subclass's build(), and a language change empties the body and calls it again. A
 * page leaves through dismiss(), by its back button or Escape, and the hide that follows emits
 * closed(). The _shown and _closed flags keep the first build and that signal to one time each,
 * with the destructor as the last place to send it.
 */
#include "app/ui/settings/kornvel_page.h"

#include <QBoxLayout>
#include <QKeyEvent>
#include <QPainter>
#include <QPushButton>
#include <QScrollArea>

#include "app/appearance/pyxol_ui_theme.h"
#include "app/l10n/app_language_controller.h"
#include "app/l10n/translation.h"
#include "app/ui/brand/pyxol_shell.h"
#include "app/ui/windows_window_frame.h"

namespace pyxol {

namespace {

// The widest a page's content gets on a wide window; cards stay readable.
constexpr int kBodyMaxWidth = 760;

// Starts at the widget itself and climbs through its parents. Null comes back for a null widget
// and for a page laid over a window without a shell; callers use that to choose between the two
// ways of showing a page.
PyxolShell* shellOf(QWidget* widget) {
    for (QWidget* w = widget; w; w = w->parentWidget()) {
        if (auto* shell = qobject_cast<PyxolShell*>(w))
            return shell;
    }
    return nullptr;
}

// A 48 px icon on a circle tinted with the primary colour.
class EmptyIcon : public QWidget {
public:
    EmptyIcon(PyxolIcon icon, QWidget* parent) : QWidget(parent), _icon(icon) {
        setFixedSize(96, 96);
    }

protected:
    // The 48 px icon sits in the middle of the 96 px circle: 24 + 48 + 24.
    void paintEvent(QPaintEvent*) override {
        const PyxolPalette& p = PyxolThemeScope::palette(this);
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        painter.setPen(Qt::NoPen);
        painter.setBrush(inkColor(p, Ink::primary, 0.08));
        painter.drawEllipse(QRectF(rect()));
        paintIcon(painter, _icon, QRectF(24, 24, 48, 48), p.primary());
    }

private:
    PyxolIcon _icon;
};

}  // namespace

// Content is not built here, because a virtual call from a constructor would not reach the
// subclass. The header runs from left to right: back button, balance, title, actions, action
// spacer, frame spacer. The title alone has stretch and takes the free width.
KornvelPage::KornvelPage(const QString& title, bool scrollable, QWidget* parent)
    : QWidget(parent), _title(title), _scrollable(scrollable) {
    setObjectName(QStringLiteral("kornvelPage"));
    setFocusPolicy(Qt::StrongFocus);
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);

    auto* header = new QWidget(this);
    header->setObjectName(QStringLiteral("kornvelHeader"));
    header->setMinimumHeight(60);
    _header = new QHBoxLayout(header);
    _header->setContentsMargins(8, 8, 8, 4);
    _header->setSpacing(4);
    auto* back = new IconButton(PyxolIcon::back, pyxol::tr(this, QStringLiteral("Назад")), header);
    back->setObjectName(QStringLiteral("kornvelBack"));
    connect(back, &QAbstractButton::clicked, this, &KornvelPage::dismiss);
    _header->addWidget(back);
    // Room on the left as wide as the right-hand side, so the title sits in the middle.
    auto* balance = new QWidget(header);
    balance->setObjectName(QStringLiteral("kornvelBalance"));
    _header->addWidget(balance);
    auto* heading = _heading = new ThemedLabel(title, 22, QFont::Bold, Ink::text, header);
    heading->setObjectName(QStringLiteral("kornvelTitle"));
    heading->setAlignment(Qt::AlignCenter);
    heading->setWordWrap(true);
    heading->setMinimumWidth(60);
    _header->addWidget(heading, 1);
    _actionSpacer = new QWidget(header);
    _actionSpacer->setFixedSize(48, 1);
    _header->addWidget(_actionSpacer);
    // Stays hidden until showEvent() finds a window frame around the page; it then keeps 88 px
    // free at the right end of the header.
    _frameSpacer = new QWidget(header);
    _frameSpacer->setFixedSize(88, 1);
    _frameSpacer->hide();
    _header->addWidget(_frameSpacer);
    column->addWidget(header);

    QWidget* area = nullptr;
    if (scrollable) {
        auto* scroll = new QWidget(this);
        area = addTransparentScroll(scroll);
        column->addWidget(scroll, 1);
    } else {
        area = new QWidget(this);
        column->addWidget(area, 1);
    }
    auto* holder = new QWidget(area);
    holder->setObjectName(QStringLiteral("kornvelBody"));
    // The side stretches have factor 0 and the holder has 1, so the holder grows first. Once it
    // reaches its maximum, the rest is shared by the sides: an area 1000 px wide gives 760 for the
    // content and 120 on each side.
    holder->setMaximumWidth(kBodyMaxWidth);
    _body = new QVBoxLayout(holder);
    _body->setContentsMargins(0, 4, 0, 0);
    _body->setSpacing(0);
    auto* row = new QHBoxLayout(area);
    row->setContentsMargins(0, 0, 0, scrollable ? 24 : 0);
    row->addStretch(0);
    // A scrolling body keeps its natural height at the top; a fixed one fills the page.
    if (scrollable)
        row->addWidget(holder, 1, Qt::AlignTop);
    else
        row->addWidget(holder, 1);
    row->addStretch(0);
    // Keeps the two sides of the title equally wide.
    balance->setFixedSize(_actionSpacer->width(), 1);
}

// Covers a page destroyed without a counted hide, such as one that was never shown. The subclass
// part is already gone here, so a handler of closed() must not use it.
KornvelPage::~KornvelPage() {
    if (!_closed) {
        _closed = true;
        Q_EMIT closed();
    }
}

void KornvelPage::hideEvent(QHideEvent* event) {
    QWidget::hideEvent(event);
    // Leaving the page hides it or its holder (the shell pops it, or dismiss()); a hidden or
    // minimised window does not count.
    QWidget* top = window();
    // A page that is a window itself counts hides asked for by the program; minimising comes from
    // the window system and is spontaneous. For a page inside a window, isVisibleTo() turns false
    // when the page or a holder below the window was hidden, but stays true when just the window
    // was.
    if (_shown && !_closed && (top == this ? !event->spontaneous() : !isVisibleTo(top))) {
        _closed = true;
        Q_EMIT closed();
    }
}

// Keeps the source text, not the translation, so that retranslate() can start from it again.
void KornvelPage::setTitle(const QString& title) {
    _title = title;
    _heading->setText(pyxol::tr(this, title));
}

void KornvelPage::retranslate() {
    _heading->setText(pyxol::tr(this, _title));
    if (!_builds)
        return;
    // The change may come from a control on the page itself: its old body goes later.
    while (QLayoutItem* item = _body->takeAt(0)) {
        // The widget leaves the page at once, so a search by object name during build() finds the
        // new one. Its deletion waits for the event loop, as the signal being handled may come
        // from it.
        if (QWidget* w = item->widget()) {
            w->hide();
            w->setParent(nullptr);
            w->deleteLater();
        }
        delete item;
    }
    build();
}

// Actions stand before the action spacer in the order they were added. With a spacing of 4, one
// action 40 px wide gives 44, and 44 - 40 - 4 leaves a balance of 0; two such actions give 88 and
// a balance of 44. A narrower action would make it negative, hence the lower limit of 0.
void KornvelPage::addAction(QWidget* action) {
    action->setParent(_header->parentWidget());
    _header->insertWidget(_header->indexOf(_actionSpacer), action);
    ++_actions;
    _actionSpacer->hide();
    // The left side matches the actions' width, less the back button.
    int width = 0;
    for (int i = _header->indexOf(_actionSpacer) - _actions; i < _header->indexOf(_actionSpacer);
         ++i) {
        if (QWidget* w = _header->itemAt(i)->widget())
            width += w->sizeHint().width() + _header->spacing();
    }
    if (auto* balance = _header->parentWidget()->findChild<QWidget*>(
            QStringLiteral("kornvelBalance"), Qt::FindDirectChildrenOnly))
        balance->setFixedSize(std::max(0, width - 40 - _header->spacing()), 1);
}

// Tries the cases in order: the shell's top page is popped by the shell; a page in a holder inside
// the shell takes the holder with it; any other page removes itself. Hiding comes before
// deleteLater(), so closed() goes out while the page is still whole.
void KornvelPage::dismiss() {
    if (PyxolShell* shell = shellOf(this)) {
        if (shell->topPushedPage() == this) {
            shell->popPage();
            return;
        }
        if (parentWidget() && parentWidget() != shell) {
            parentWidget()->hide();
            parentWidget()->deleteLater();
            return;
        }
    }
    hide();
    deleteLater();
}

void KornvelPage::paintEvent(QPaintEvent*) {
    const PyxolPalette& p = PyxolThemeScope::palette(this);
    QPainter painter(this);
    QLinearGradient gradient(0, 0, 0, height());
    gradient.setColorAt(0, p.background());
    gradient.setColorAt(1, p.backgroundSecondary());
    painter.fillRect(rect(), gradient);
}

void KornvelPage::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    // The subclass is complete by now, so its own build() is called. Later shows skip this part,
    // which also keeps the language connection single.
    if (!_shown) {
        _shown = true;
        _heading->setText(pyxol::tr(this, _title));
        build();
        if (AppLanguageController* language = AppLanguageScope::find(this))
            connect(language, &AppLanguageController::choiceChanged, this,
                    &KornvelPage::retranslate);
    }
    // The window draws its own minimise and close buttons in the top-right corner.
    bool framed = false;
    // Looked up at each show, because the page may have been given another parent since the last
    // one.
    for (QWidget* w = parentWidget(); w; w = w->parentWidget()) {
        if (qobject_cast<WindowsWindowFrame*>(w))
            framed = true;
    }
    _frameSpacer->setVisible(framed);
}

void KornvelPage::keyPressEvent(QKeyEvent* event) {
    // Inside the shell, Escape reaches the shell's back action; laid over a bare window it ends
    // here.
    if (event->key() == Qt::Key_Escape && !shellOf(this)) {
        dismiss();
        return;
    }
    // The base class leaves the key unaccepted, so it goes on to the parent widgets.
    QWidget::keyPressEvent(event);
}

// The outer widget carries the margins, so cards can be added to the body without spacing: two in
// a row stand 12 px apart, 6 from each.
KornvelCard::KornvelCard(QWidget* parent) : QWidget(parent), _card(new Card(this)) {
    setObjectName(QStringLiteral("kornvelCard"));
    auto* margins = new QVBoxLayout(this);
    margins->setContentsMargins(16, 6, 16, 6);
    margins->addWidget(_card);
}

// The equal stretches above and below hold the group in the middle of the page. Title and text go
// to the labels as given, so callers pass them already translated.
KornvelEmpty::KornvelEmpty(PyxolIcon icon, const QString& title, const QString& text,
                           QWidget* parent)
    : QWidget(parent) {
    setObjectName(QStringLiteral("kornvelEmpty"));
    QWidget* content = addTransparentScroll(this);
    _column = new QVBoxLayout(content);
    _column->setContentsMargins(32, 24, 32, 24);
    _column->setSpacing(12);
    _column->addStretch(1);
    _column->addWidget(new EmptyIcon(icon, content), 0, Qt::AlignHCenter);
    _column->addSpacing(8);
    auto* heading = new ThemedLabel(title, 22, QFont::Bold, Ink::text, content);
    heading->setObjectName(QStringLiteral("kornvelEmptyTitle"));
    heading->setAlignment(Qt::AlignCenter);
    heading->setWordWrap(true);
    _column->addWidget(heading);
    auto* body = new ThemedLabel(text, 14, QFont::Normal, Ink::muted, content);
    body->setObjectName(QStringLiteral("kornvelEmptyText"));
    body->setAlignment(Qt::AlignCenter);
    body->setWordWrap(true);
    body->setMaximumWidth(420);
    _column->addWidget(body, 0, Qt::AlignHCenter);
    _column->addStretch(1);
}

// Creates the button at the first call; later calls change its text and return the same one, so
// connections made on it remain. The column starts with 6 items, the last being the stretch: the
// spacing goes in at 5, the button at 6, and the stretch moves to 7, still at the end.
QPushButton* KornvelEmpty::setButton(const QString& text) {
    if (!_button) {
        _button = makeFilledButton(text, _column->parentWidget());
        _button->setObjectName(QStringLiteral("kornvelEmptyButton"));
        _column->insertSpacing(_column->count() - 1, 8);
        _column->insertWidget(_column->count() - 1, _button, 0, Qt::AlignHCenter);
    } else {
        _button->setText(text);
    }
    return _button;
}

// Takes over the page. In a shell it is pushed there; with no window at all it becomes its own
// window, deleted on closing; otherwise it covers the whole window of the context. A null context
// is allowed and leads to the second case.
void openKornvelPage(QWidget* context, KornvelPage* page) {
    if (PyxolShell* shell = shellOf(context)) {
        shell->pushFramedPage(page, true);
        page->setFocus();
        return;
    }
    QWidget* window = context ? context->window() : nullptr;
    if (!window) {
        page->setAttribute(Qt::WA_DeleteOnClose);
        page->show();
        return;
    }
    page->setParent(window);
    page->setGeometry(window->rect());
    // Needed after setParent(), which hides a widget. The focus set below lets Escape reach the
    // page's keyPressEvent().
    page->show();
    page->raise();
    page->setFocus();
    // Follows the window's size while it is laid over it.
    class Follow : public QObject {
    public:
        // A child of the page, so it is deleted with it, and Qt then drops the event filter from
        // the window.
        Follow(QWidget* page, QWidget* window) : QObject(page), _page(page) {
            window->installEventFilter(this);
        }
        bool eventFilter(QObject*, QEvent* event) override {
            if (event->type() == QEvent::Resize)
                _page->setGeometry(_page->parentWidget()->rect());
            // The event is passed on, so the window still handles its own resize.
            return false;
        }

    private:
        QWidget* _page;
    };
    new Follow(page, window);
}

}  // namespace pyxol

/*
 * Shows the active theme, the built-in themes, the user's own and those offered by subscriptions
 * as cards to apply, edit or delete. rebuild() reads everything from the appearance controller,
 * and a press changes nothing on the page itself: it starts a task of the controller, whose
 * changed signal brings the next rebuild. Applying first passes through a confirmation, and
 * editing through a page pushed on the shell. All three kinds of change end in store(), which runs
 * the task and shows its failure as a message.
 */
#include "app/ui/theme/appearance_page.h"

#include <QBoxLayout>
#include <QDateTime>
#include <QPainter>
#include <QPushButton>
#include <QTimer>

#include "app/appearance/appearance_controller.h"
#include "app/appearance/pyxol_ui_theme.h"
#include "app/appearance/theme_offer_prompt.h"
#include "app/base/errors.h"
#include "app/l10n/localized_theme_name.h"
#include "app/l10n/translation.h"
#include "app/ui/brand/pyxol_shell.h"
#include "app/ui/run_detached.h"
#include "app/ui/theme/theme_editor_page.h"
#include "app/ui/theme/theme_grid.h"
#include "app/ui/theme/theme_offer_dialogs.h"
#include "app/ui/theme/theme_preview.h"
#include "app/ui/theme/transient_message.h"

namespace pyxol {

namespace {

ThemedLabel* sectionCaption(const QString& text, QWidget* parent) {
    auto* label = new ThemedLabel(text, 11, QFont::Bold, Ink::primary, parent);
    QFont font = label->font();
    font.setLetterSpacing(QFont::AbsoluteSpacing, 1);
    label->setFont(font);
    return label;
}

// A note standing in for an empty section: a title and a line of text.
Card* emptyNote(const QString& title, const QString& text, QWidget* parent) {
    auto* card = new Card(parent);
    card->setOutline(true);
    card->column()->addWidget(new ThemedLabel(title, 15, QFont::DemiBold, Ink::text, card));
    auto* body = new ThemedLabel(text, 13, QFont::Normal, Ink::muted, card);
    body->setWordWrap(true);
    card->column()->addWidget(body);
    return card;
}

// The palette icon on primaryContainer.
class PaletteBadge : public QWidget {
public:
    explicit PaletteBadge(QWidget* parent) : QWidget(parent) { setFixedSize(44, 44); }

protected:
    void paintEvent(QPaintEvent*) override {
        const PyxolPalette& p = PyxolThemeScope::palette(this);
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        painter.setPen(Qt::NoPen);
        painter.setBrush(p.primaryContainer());
        painter.drawRoundedRect(QRectF(rect()), 12, 12);
        // A 24-pixel icon in the 44-pixel square, 10 in from each side.
        paintIcon(painter, PyxolIcon::palette, QRectF(10, 10, 24, 24), p.primary());
    }
};

// The current-theme card: its button sits beside the text from 600 wide, else below it.
class CurrentThemeCard : public Card {
public:
    CurrentThemeCard(const QString& name, QWidget* parent) : Card(parent) {
        setObjectName(QStringLiteral("currentThemeCard"));
        _row = new QBoxLayout(QBoxLayout::LeftToRight);
        _row->setSpacing(14);
        auto* head = new QHBoxLayout();
        head->setSpacing(14);
        head->addWidget(new PaletteBadge(this), 0, Qt::AlignTop);
        auto* texts = new QVBoxLayout();
        texts->setSpacing(2);
        texts->addWidget(new ThemedLabel(pyxol::tr(parent, QStringLiteral("Текущая тема")), 12,
                                         QFont::Normal, Ink::muted, this));
        auto* title = new ThemedLabel(name, 18, QFont::Bold, Ink::text, this);
        title->setObjectName(QStringLiteral("currentThemeName"));
        title->setWordWrap(true);
        texts->addWidget(title);
        head->addLayout(texts, 1);
        _row->addLayout(head, 1);
        create = makeFilledButton(pyxol::tr(parent, QStringLiteral("Создать свою тему")), this);
        create->setObjectName(QStringLiteral("createTheme"));
        _row->addWidget(create, 0, Qt::AlignVCenter);
        column()->addLayout(_row);
    }
    // Open to the page, which connects its own handler to the button.
    QPushButton* create;

protected:
    void resizeEvent(QResizeEvent* event) override {
        Card::resizeEvent(event);
        // At 600 the button is beside the text; at 599 it is below, aligned left. Both settings
        // are touched only when the direction changes, because setting them makes the layout run
        // again.
        const auto direction = width() >= 600 ? QBoxLayout::LeftToRight : QBoxLayout::TopToBottom;
        if (_row->direction() != direction) {
            _row->setDirection(direction);
            _row->setAlignment(
                create, direction == QBoxLayout::LeftToRight ? Qt::AlignVCenter : Qt::AlignLeft);
        }
    }

private:
    QBoxLayout* _row;
};

}  // namespace

AppearancePage::AppearancePage(AppearanceController* appearance, PyxolShell* shell, QWidget* parent)
    : PageFrame(parent, 1024), _appearance(appearance), _shell(shell) {
    setObjectName(QStringLiteral("appearancePage"));
    // The presenter is shared with confirmations, which may still hold it after the page is gone,
    // so its callback tests a guarded pointer instead of using the page directly.
    QPointer<AppearancePage> self(this);
    _presenter = std::make_shared<WidgetThemeOfferPresenter>(this, [self](QString message) {
        if (self)
            showTransientMessage(self, pyxol::tr(self, message));
    });
    // Rebuilt on the next turn of the event loop: a change often comes from a tap on a card
    // that the rebuild replaces.
    if (_appearance)
        connect(_appearance, &AppearanceController::changed, this, [this] {
            // Several changes in one turn lead to a single rebuild. The flag is cleared before
            // rebuild() runs, so a change reported during it queues another. The page is the
            // timer's context: if it is destroyed first, the call is dropped.
            if (_rebuildPending)
                return;
            _rebuildPending = true;
            QTimer::singleShot(0, this, [this] {
                _rebuildPending = false;
                rebuild();
            });
        });
    rebuild();
}

AppearancePage::~AppearancePage() = default;

// Makes a theme that differs from the given one in id and name. The id is the time in milliseconds
// times 1000, so 1700000000000 gives "user-1700000000000000". The new id makes an edited preset a
// theme of the user's and leaves the preset as it was.
AppThemeDefinition AppearancePage::userCopy(const AppThemeDefinition& theme, const QString& name) {
    AppThemeDefinition::Changes change;
    change.id = QStringLiteral("user-") +
                QString::number(QDateTime::currentDateTimeUtc().toMSecsSinceEpoch() * 1000);
    change.name = name;
    return theme.copyWith(change);
}

void AppearancePage::rebuild() {
    delete _content;
    _content = new QWidget(this);
    auto* column = new QVBoxLayout(_content);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(14);
    AppearanceController* appearance = _appearance;
    // Without a controller the page is an empty widget.
    if (!appearance) {
        this->column()->insertWidget(0, _content);
        return;
    }
    const AppThemeDefinition active = appearance->active();
    const std::optional<std::string> sourceId = appearance->sourceId();

    auto* current = new CurrentThemeCard(localizedThemeName(this, active), _content);
    // Reads the active theme at the press, so the copy starts from the theme in use at that
    // moment.
    connect(current->create, &QPushButton::clicked, this, [this] {
        if (_appearance)
            openEditor(
                userCopy(_appearance->active(), pyxol::tr(this, QStringLiteral("Моя тема"))));
    });
    column->addWidget(current);

    // The selected card shows "Включена" in place of its usual subtitle.
    auto themeCard = [&](const AppThemeDefinition& theme, const QString& subtitle, bool selected,
                         QWidget* parent) {
        return new ThemePreviewCard(
            theme, localizedThemeName(this, theme),
            selected ? pyxol::tr(this, QStringLiteral("Включена")) : subtitle, selected, parent);
    };

    // Built-in themes.
    column->addSpacing(6);
    column->addWidget(sectionCaption(pyxol::tr(this, QStringLiteral("ТЕМЫ ПРИЛОЖЕНИЯ")), _content));
    auto* presets = new ThemeGrid(_content);
    presets->setObjectName(QStringLiteral("presetThemes"));
    for (const AppThemeDefinition& theme : AppThemeDefinition::presets()) {
        // A theme that came from a subscription has a source id. Then no built-in card is marked,
        // even if the ids match, and the mark is left to the offered themes below. The user's
        // themes follow the same rule.
        const bool selected = !sourceId && active.id() == theme.id();
        auto* card =
            themeCard(theme, pyxol::tr(this, QStringLiteral("Тема приложения")), selected, presets);
        card->setObjectName(QStringLiteral("theme-") + theme.id());
        // The theme is captured by value, since the handler runs after this loop. No source is
        // passed, as the theme comes from no subscription.
        connect(card, &QAbstractButton::clicked, this,
                [this, theme] { applyTheme(theme, std::nullopt); });
        const QString name = localizedThemeName(this, theme);
        // A built-in theme is edited as a copy under its localized name, so saving creates a user
        // theme.
        card->setActions({{pyxol::tr(this, QStringLiteral("Настроить тему")),
                           [this, theme, name] { openEditor(userCopy(theme, name)); }}});
        presets->addCard(card);
    }
    column->addWidget(presets);

    // The user's themes.
    column->addSpacing(6);
    column->addWidget(sectionCaption(pyxol::tr(this, QStringLiteral("МОИ ТЕМЫ")), _content));
    std::vector<AppThemeDefinition> mine;
    for (const AppThemeDefinition& theme : appearance->themes()) {
        // Themes with a built-in id already have their card in the section above.
        if (!AppThemeDefinition::isPresetId(theme.id()))
            mine.push_back(theme);
    }
    if (mine.empty()) {
        column->addWidget(emptyNote(
            pyxol::tr(this, QStringLiteral("Соберите свою палитру")),
            pyxol::tr(this, QStringLiteral("Измените цвета любой темы. Результат можно сохранить "
                                           "и поделиться им.")),
            _content));
    } else {
        auto* grid = new ThemeGrid(_content);
        grid->setObjectName(QStringLiteral("userThemes"));
        for (const AppThemeDefinition& theme : mine) {
            const bool selected = !sourceId && active.id() == theme.id();
            auto* card =
                themeCard(theme, pyxol::tr(this, QStringLiteral("Своя палитра")), selected, grid);
            card->setObjectName(QStringLiteral("theme-") + theme.id());
            connect(card, &QAbstractButton::clicked, this,
                    [this, theme] { applyTheme(theme, std::nullopt); });
            const QString id = theme.id();
            // The user's own theme goes to the editor as it is, so it keeps its id, unlike a
            // built-in one.
            card->setActions({{pyxol::tr(this, QStringLiteral("Настроить тему")),
                               [this, theme] { openEditor(theme); }},
                              {pyxol::tr(this, QStringLiteral("Удалить тему")), [this, id] {
                                   if (!_appearance)
                                       return;
                                   store(_appearance->deleteCustomAsync(id));
                               }}});
            grid->addCard(card);
        }
        column->addWidget(grid);
    }

    // Themes offered by subscriptions.
    column->addSpacing(6);
    column->addWidget(
        sectionCaption(pyxol::tr(this, QStringLiteral("ТЕМЫ ИЗ ПОДПИСОК")), _content));
    if (appearance->offers().empty()) {
        column->addWidget(emptyNote(
            pyxol::tr(this, QStringLiteral("Пока нет предложений")),
            pyxol::tr(this, QStringLiteral("Когда подписка предложит тему, она появится здесь. "
                                           "Вы сами решаете, применять её или нет.")),
            _content));
    } else {
        auto* grid = new ThemeGrid(_content);
        grid->setObjectName(QStringLiteral("offeredThemes"));
        int index = 0;
        for (const SubscriptionThemeOffer& offer : appearance->offers()) {
            // Judged by the theme and its source together, so the subscription counts as well as
            // the theme.
            const bool selected = offer.isApplied(active, sourceId);
            auto* card = themeCard(offer.theme(), offer.subscriptionName(), selected, grid);
            card->setObjectName(QStringLiteral("offer%1").arg(index++));
            // Copied out of the offer, because the controller's list may change before the card is
            // pressed. The source goes along to applyAsync.
            const AppThemeDefinition theme = offer.theme();
            const std::string source = offer.subscriptionId();
            connect(card, &QAbstractButton::clicked, this,
                    [this, theme, source] { applyTheme(theme, source); });
            grid->addCard(card);
        }
        column->addWidget(grid);
    }
    this->column()->insertWidget(0, _content);
    // The stretch is added on the first full build; later ones find it still in the column, and
    // the count is 2.
    if (this->column()->count() == 1)
        this->column()->addStretch(1);
}

// Has to be called from inside a catch block: the bare throw raises the current exception again to
// sort it by type, and with none in flight it would end the program. Any other type keeps the
// general message set beforehand.
void AppearancePage::reportFailure() {
    // Format, argument and state errors carry their own (Russian) message.
    QString message = pyxol::tr(this, QStringLiteral("Не удалось сохранить тему"));
    try {
        throw;
    } catch (const FormatError& e) {
        message = pyxol::tr(this, QString::fromUtf8(e.what()));
    } catch (const ArgumentError& e) {
        message = pyxol::tr(this, QString::fromUtf8(e.what()));
    } catch (const StateError& e) {
        message = pyxol::tr(this, QString::fromUtf8(e.what()));
    } catch (...) {
    }
    showTransientMessage(this, message);
}

// Takes over the task and runs it apart from the caller. The lambda captures nothing: task and
// page are parameters, kept in the coroutine's frame while it waits. If the page is gone by the
// time the task fails, the failure is not shown.
void AppearancePage::store(QCoro::Task<void> change) {
    // Written in the background: the window stays responsive while the vault is written, and
    // the theme changes once it is stored.
    runDetached([](QCoro::Task<void> change, QPointer<AppearancePage> self) -> QCoro::Task<void> {
        try {
            co_await std::move(change);
        } catch (...) {
            if (self)
                self->reportFailure();
        }
    }(std::move(change), this));
}

// Asks for confirmation and then stores the theme that comes back, which is the one applied, not
// the argument. An empty answer changes nothing. The source passes through untouched, so the
// controller learns which subscription the theme came from, or that there was none.
void AppearancePage::applyTheme(const AppThemeDefinition& theme,
                                std::optional<std::string> source) {
    QPointer<AppearancePage> self(this);
    auto confirming = confirmThemeSelection(theme, _presenter);
    QCoro::connect(std::move(confirming), this,
                   [self, source](std::optional<AppThemeDefinition> chosen) {
                       if (!self || !chosen || !self->_appearance)
                           return;
                       self->store(self->_appearance->applyAsync(*chosen, source));
                   });
}

ThemeEditorPage* AppearancePage::openEditor(const AppThemeDefinition& theme) {
    // Made inside this page so that its texts take the interface language; the shell then
    // takes it over.
    auto* editor = new ThemeEditorPage(theme, this);
    QPointer<AppearancePage> self(this);
    QPointer<PyxolShell> shell = _shell;
    // The editor's page is popped with or without a result, even if this page is gone. Only a
    // result is saved, and only while both this page and the controller exist.
    editor->onFinished = [self, shell](std::optional<AppThemeDefinition> result) {
        if (shell)
            shell->popPage();
        if (!self || !result || !self->_appearance)
            return;
        self->store(self->_appearance->saveCustomAsync(*result));
    };
    // Without a shell the editor is not pushed and remains a child of this page.
    if (_shell)
        _shell->pushPage(editor, pyxol::tr(this, QStringLiteral("Редактор темы")));
    return editor;
}

}  // namespace pyxol

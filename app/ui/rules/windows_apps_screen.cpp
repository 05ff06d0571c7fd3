/*
 * Builds the screen that gives single programs a route of their own: a form on top and a card per
 * rule below. The state lives in a WindowsAppsModel held by shared pointer. Handlers change the
 * model and, where the widgets must change too, call refresh(), which builds the whole content
 * again from it. Names come from typing, a file or the running programs and stay in the model
 * until save() starts the write. Code that waits holds the model and a guarded pointer to the
 * screen, since the screen may be destroyed meanwhile.
 */
#include "app/ui/rules/windows_apps_screen.h"

#include <QFileDialog>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QLineEdit>
#include <QPainter>
#include <QPointer>
#include <QPushButton>
#include <QVBoxLayout>

#include <qcoro/qcorotask.h>

#include "app/appearance/pyxol_ui_theme.h"
#include "app/l10n/translation.h"
#include "app/ui/brand/pyxol_dialog.h"
#include "app/ui/rules/rules_widgets.h"
#include "app/ui/rules/running_apps_dialog.h"
#include "app/ui/rules/windows_apps_model.h"
#include "app/ui/run_detached.h"

namespace pyxol {

namespace {

// The application mark of a rule card.
class AppMark : public QWidget {
public:
    explicit AppMark(QWidget* parent) : QWidget(parent) { setFixedSize(36, 36); }

protected:
    // The palette is looked up at each paint, so a repaint after a theme change uses the new
    // colour. The icon takes 20 px of the 36 px square, with 8 px left on each side (8 + 20 + 8).
    void paintEvent(QPaintEvent*) override {
        const PyxolPalette& p = PyxolThemeScope::palette(this);
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        QColor tint = p.primary();
        tint.setAlphaF(0.12);
        painter.setPen(Qt::NoPen);
        painter.setBrush(tint);
        painter.drawRoundedRect(QRectF(rect()), 10, 10);
        paintIcon(painter, PyxolIcon::servers, QRectF(8, 8, 20, 20), p.primary());
    }
};

// Labels in the order of routeValues: the first belongs to "direct", the second to "proxy".
// ChoiceSegments gets both lists side by side, so a change of order in one must be made in the
// other.
QStringList routeLabels(const QObject* context) {
    return {pyxol::tr(context, QStringLiteral("Напрямую, без VPN")),
            pyxol::tr(context, QStringLiteral("Через VPN"))};
}

const QStringList routeValues = {QStringLiteral("direct"), QStringLiteral("proxy")};

}  // namespace

// A null routing is allowed: typed names and files still work, and fromRunning() answers with an
// error text. The mode is taken once here, so the notice does not follow a switch made while the
// screen is open.
WindowsAppsScreen::WindowsAppsScreen(ProfileRepository& profiles, bool proxyModeSelected,
                                     WindowsAppRouting* routing, Hooks hooks, QWidget* parent)
    : PageFrame(parent, 860),
      _model(std::make_shared<WindowsAppsModel>(profiles)),
      _proxyMode(proxyModeSelected),
      _routing(routing),
      _hooks(std::move(hooks)) {
    setObjectName(QStringLiteral("windowsAppsScreen"));
    refresh();
    column()->addStretch(1);
}

WindowsAppsScreen::~WindowsAppsScreen() = default;

void WindowsAppsScreen::refresh() {
    // Read first, because the name field is replaced below. The flag is used at the end to move
    // the focus into the new field.
    const bool hadFocus = _name && _name->hasFocus();
    auto* layout = freshContent(12);
    WindowsAppsModel& model = *_model;

    auto* intro = new Card(content());
    intro->column()->addWidget(
        new ThemedLabel(pyxol::tr(this, QStringLiteral("Маршрутизация приложений")), 18,
                        QFont::Bold, Ink::text, intro));
    auto* text = new ThemedLabel(pyxol::tr(this, WindowsAppsModel::introText()), 14, QFont::Normal,
                                 Ink::muted, intro);
    text->setWordWrap(true);
    intro->column()->addWidget(text);
    auto* mode = new ThemedLabel(
        pyxol::tr(this, _proxyMode ? QStringLiteral("Сейчас выбран «Прокси». Эти правила начнут "
                                                    "работать после переключения на TUN.")
                                   : QStringLiteral("Правила работают в режиме TUN. После "
                                                    "сохранения переподключите VPN.")),
        13, QFont::Medium, _proxyMode ? Ink::warning : Ink::muted, intro);
    mode->setObjectName(QStringLiteral("appsModeNotice"));
    mode->setWordWrap(true);
    intro->column()->addWidget(mode);
    layout->addWidget(intro);

    auto* add = new Card(content());
    add->column()->setSpacing(10);
    add->column()->addWidget(new ThemedLabel(pyxol::tr(this, QStringLiteral("Добавить приложение")),
                                             16, QFont::DemiBold, Ink::text, add));
    add->column()->addWidget(
        new ThemedLabel(pyxol::tr(this, QStringLiteral("Маршрут нового приложения")), 13,
                        QFont::Medium, Ink::muted, add));
    auto* route = new ChoiceSegments(routeLabels(this), routeValues, add);
    route->setObjectName(QStringLiteral("newRoute"));
    // Set before the signal is connected, so filling the control does not write back into the
    // model.
    route->setValue(model.newAction());
    connect(route, &ChoiceSegments::valueChanged, this,
            [this](const QString& value) { _model->setNewAction(value); });
    add->column()->addWidget(route);
    // The field starts from the text kept in the model, and edits go back there, so a half-typed
    // name survives a redraw.
    _name = new QLineEdit(model.nameInput(), add);
    _name->setObjectName(QStringLiteral("appName"));
    _name->setPlaceholderText(WindowsAppsModel::nameHint());
    _name->setAccessibleName(pyxol::tr(this, QStringLiteral("Имя приложения")));
    _name->setToolTip(_name->accessibleName());
    connect(_name, &QLineEdit::textChanged, this,
            [this](const QString& text) { _model->setNameInput(text); });
    connect(_name, &QLineEdit::returnPressed, this, [this] { addTyped(); });
    add->column()->addWidget(new ThemedLabel(pyxol::tr(this, QStringLiteral("Имя приложения")), 13,
                                             QFont::Medium, Ink::muted, add));
    add->column()->addWidget(_name);
    auto* buttons = new QHBoxLayout();
    buttons->setSpacing(8);
    auto* addButton = makeFilledButton(pyxol::tr(this, QStringLiteral("Добавить")), add);
    addButton->setObjectName(QStringLiteral("appAdd"));
    connect(addButton, &QPushButton::clicked, this, [this] { addTyped(); });
    buttons->addWidget(addButton);
    auto* running = makeOutlinedButton(
        pyxol::tr(this, model.loadingRunning() ? QStringLiteral("Загрузка…")
                                               : QStringLiteral("Из запущенных")),
        add);
    running->setObjectName(QStringLiteral("appFromRunning"));
    // Off while a list is being taken. fromRunning() checks the same state itself, since it is
    // public and can be called without the button.
    running->setEnabled(!model.loadingRunning());
    connect(running, &QPushButton::clicked, this,
            [this] { QCoro::connect(fromRunning(), this, [] {}); });
    buttons->addWidget(running);
    auto* file = makeOutlinedButton(pyxol::tr(this, WindowsAppsModel::chooseFileLabel()), add);
    file->setObjectName(QStringLiteral("appChooseFile"));
    connect(file, &QPushButton::clicked, this, [this] { chooseFile(); });
    buttons->addWidget(file);
    buttons->addStretch(1);
    add->column()->addLayout(buttons);
    layout->addWidget(add);

    if (!model.error().isEmpty()) {
        auto* error = new ThemedLabel(pyxol::tr(this, model.shownError()), 13, QFont::Medium,
                                      Ink::error, content());
        error->setObjectName(QStringLiteral("appsError"));
        error->setWordWrap(true);
        layout->addWidget(error);
    }

    auto* count = new ThemedLabel(
        pyxol::tr(this, QStringLiteral("Правила: {0}"), {int(model.rules().size())}), 14,
        QFont::DemiBold, Ink::text, content());
    count->setObjectName(QStringLiteral("appsCount"));
    layout->addWidget(count);

    if (model.rules().empty()) {
        auto* none = new Card(content());
        auto* label = new ThemedLabel(
            pyxol::tr(this, QStringLiteral("Особых правил пока нет. Все приложения используют "
                                           "обычную маршрутизацию.")),
            14, QFont::Normal, Ink::muted, none);
        label->setWordWrap(true);
        none->column()->addWidget(label);
        layout->addWidget(none);
    }
    for (const WindowsProcessRule& rule : model.rules()) {
        auto* card = new Card(content());
        // Makes a card findable by its rule: a rule named "chat.exe" gives "appRule-chat.exe".
        card->setObjectName(QStringLiteral("appRule-") + rule.name());
        auto* top = new QHBoxLayout();
        top->setSpacing(12);
        top->addWidget(new AppMark(card));
        auto* name = new ThemedLabel(rule.name(), 15, QFont::DemiBold, Ink::text, card);
        name->setWordWrap(true);
        top->addWidget(name, 1);
        auto* remove = new IconButton(PyxolIcon::close,
                                      pyxol::tr(this, QStringLiteral("Удалить {0}"), {rule.name()}),
                                      card, Ink::muted, 36);
        remove->setObjectName(QStringLiteral("appDelete"));
        // The handlers keep their own copy of the name. rule is a reference into the model's list,
        // which remove() changes and which may be different by the time of the click.
        const QString ruleName = rule.name();
        connect(remove, &QAbstractButton::clicked, this, [this, ruleName] {
            _model->remove(ruleName);
            refresh();
        });
        top->addWidget(remove);
        card->column()->addLayout(top);
        auto* action = new ChoiceSegments(routeLabels(this), routeValues, card);
        action->setObjectName(QStringLiteral("appRoute"));
        action->setValue(rule.action());
        // No redraw here: the control already shows the chosen value, so just the model is told.
        connect(action, &ChoiceSegments::valueChanged, this,
                [this, ruleName](const QString& value) { _model->setAction(ruleName, value); });
        card->column()->addWidget(action);
        layout->addWidget(card);
    }

    auto* save = makeFilledButton(pyxol::tr(this, QStringLiteral("Сохранить правила")), content());
    save->setObjectName(QStringLiteral("appsSave"));
    save->setEnabled(!model.saving());
    // The class name is needed: inside refresh() the local button called save hides the method.
    connect(save, &QPushButton::clicked, this, [this] { WindowsAppsScreen::save(); });
    layout->addWidget(save, 0, Qt::AlignRight);
    // Without this, a redraw while the user is typing would take the cursor away.
    if (hadFocus)
        _name->setFocus();
}

// Takes the text from the field again, so a direct call works on what is visible. refresh()
// replaces _name, so the focus has to be set after it, on the new field.
void WindowsAppsScreen::addTyped() {
    _model->setNameInput(_name->text());
    _model->addTyped();
    refresh();
    _name->setFocus();
}

// Cancelling leaves path empty and the screen as it is. An exception from the picker becomes an
// error text that tells the user to type the name.
void WindowsAppsScreen::chooseFile() {
    std::optional<QString> path;
    try {
        if (_hooks.chooseFile) {
            path = _hooks.chooseFile(this);
        } else {
            const QString suffix = WindowsProcessRule::executableSuffix();
            // A suffix of ".exe" gives the filter "*.exe"; with no suffix the filter stays empty
            // and files of any kind are listed.
            const QString filter = suffix.isEmpty() ? QString() : QStringLiteral("*") + suffix;
            const QString chosen = QFileDialog::getOpenFileName(this, QString(), QString(), filter);
            if (!chosen.isEmpty())
                path = chosen;
        }
    } catch (...) {
        _model->setError(QStringLiteral("Не удалось открыть выбор файла. Введите имя вручную."));
        refresh();
        return;
    }
    if (!path)
        return;
    // The folder is dropped: "C:/Tools/chat.exe" is added as "chat.exe".
    _model->add(QFileInfo(*path).fileName());
    refresh();
}

QCoro::Task<void> WindowsAppsScreen::fromRunning() {
    if (_model->loadingRunning())
        co_return;
    if (!_routing) {
        _model->setError(WindowsAppsModel::listFailedText());
        refresh();
        co_return;
    }
    // What is needed after the wait is copied into locals of the coroutine. The model stays alive
    // through its shared pointer, and self turns null if the screen is destroyed.
    QPointer<WindowsAppsScreen> self(this);
    auto model = _model;
    auto hooks = _hooks;
    // The closure is a local of fromRunning(), so its captures last until the await below has
    // ended. Taking the list may need time, so self is checked before anything is shown; without a
    // screen the answer is none.
    auto choose = [self, hooks](QStringList names) -> QCoro::Task<std::optional<QString>> {
        if (!self)
            co_return std::nullopt;
        if (hooks.chooseRunning) {
            auto asking = hooks.chooseRunning(self, names);
            co_return co_await std::move(asking);
        }
        auto* dialog = new RunningAppsDialog(self, names);
        // The choice is read after the dialog has closed, so closing must not delete it. The guard
        // covers a dialog destroyed while open; the result is then none.
        dialog->setAttribute(Qt::WA_DeleteOnClose, false);
        QPointer<RunningAppsDialog> guard(dialog);
        auto showing = showDialog(dialog);
        co_await std::move(showing);
        std::optional<QString> chosen;
        if (guard) {
            chosen = guard->chosen();
            guard->deleteLater();
        }
        co_return chosen;
    };
    // A QCoro task starts running when it is called, up to its first wait. The redraw therefore
    // comes between the start and the await.
    auto running = model->addFromRunning(*_routing, choose);
    // Draw "Загрузка…" while the list is taken.
    refresh();
    co_await std::move(running);
    if (self)
        self->refresh();
}

// A call during a running write does nothing. The lambda captures nothing and takes its values as
// parameters, because parameters live in the coroutine's frame, while captures would be gone with
// the temporary closure at the end of the statement.
void WindowsAppsScreen::save() {
    if (_model->saving())
        return;
    // Written in the background; the model stays alive with the write even if the screen goes.
    runDetached([](QPointer<WindowsAppsScreen> self,
                   [[maybe_unused]] std::shared_ptr<WindowsAppsModel> model,
                   QCoro::Task<bool> saving) -> QCoro::Task<void> {
        const bool saved = co_await std::move(saving);
        if (!self)
            co_return;
        // A failed write keeps the screen open and redraws it; the hooks run after a successful
        // one.
        if (!saved) {
            self->refresh();
            co_return;
        }
        if (self->_hooks.onSaved)
            self->_hooks.onSaved();
        // Checked again, because onSaved may have destroyed the screen.
        if (self && self->_hooks.close)
            self->_hooks.close();
    }(this, _model, _model->save()));
    refresh();
}

}  // namespace pyxol

/*
 * Builds the settings, advanced settings and language pages as columns of rows whose values are
 * read while the rows are made. The two settings pages update nothing in place: when a change they
 * follow is reported, rebuild() deletes the content widget and makes it anew. Each keeps the state
 * values it last showed in a dynamic property, so that other state changes cost no rebuild. A
 * press on a row runs a function of the home model, asks something of the shell or opens a page;
 * on the language page it starts a storing task whose failure is shown as a message.
 */
#include "app/ui/settings/settings_page.h"

#include <QBoxLayout>
#include <QPainter>

#include "app/appearance/appearance_controller.h"
#include "app/appearance/pyxol_ui_theme.h"
#include "app/base/app_identity.h"
#include "app/l10n/app_language_controller.h"
#include "app/l10n/localized_theme_name.h"
#include "app/l10n/translation.h"
#include "app/platform/windows_close_behavior.h"
#include "app/ui/brand/pyxol_shell.h"
#include "app/ui/home_dialogs.h"
#include "app/ui/home_screen_model.h"
#include "app/ui/run_detached.h"
#include "app/ui/theme/transient_message.h"

namespace pyxol {

namespace {

// Walks up from the widget itself to the nearest shell. Rows call it at the press and not at the
// build, so the page need not be inside a shell when it is built. With no shell above, the result
// is null and the press does nothing.
PyxolShell* shellAbove(QWidget* widget) {
    for (QWidget* w = widget; w; w = w->parentWidget()) {
        if (auto* shell = qobject_cast<PyxolShell*>(w))
            return shell;
    }
    return nullptr;
}

// A row that runs `action` when it is installed and is inactive otherwise.
SettingsRow* actionRow(SettingsSection* section, const QString& name, PyxolIcon icon,
                       const QString& title, const QString& subtitle, std::function<void()> action,
                       Ink tint = Ink::primary) {
    auto* row = new SettingsRow(icon, title, subtitle, section, tint);
    row->setObjectName(name);
    // An empty function is not installed at all: calling one would throw std::bad_function_call.
    if (action)
        row->setAction(std::move(action));
    section->addRow(row);
    return row;
}

// Runs a model action looked up when the row is pressed (the model's actions may be installed
// after the page was built).
std::function<void()> modelAction(HomeScreenModel* home,
                                  std::function<void()> HomeScreenModel::Actions::*member) {
    // The member is tested at two moments. Empty now, it gives an empty function, and actionRow
    // leaves the row without an action until the next rebuild. Set now, it is read again at each
    // press, so a replaced action is picked up and a cleared one is skipped. The model is held by
    // plain pointer and has to outlive the row.
    if (!(home->actions.*member))
        return nullptr;
    return [home, member] {
        if (home->actions.*member)
            (home->actions.*member)();
    };
}

// The mark at the end of a language row. It only paints: its state is fixed when it is made, so
// showing another choice takes a new mark. It handles no mouse events, so a press on it passes to
// the row behind it.
class RadioMark : public QWidget {
public:
    RadioMark(bool on, QWidget* parent) : QWidget(parent), _on(on) { setFixedSize(22, 22); }
    QSize sizeHint() const override { return {22, 22}; }

protected:
    void paintEvent(QPaintEvent*) override {
        const PyxolPalette& p = PyxolThemeScope::palette(this);
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        painter.setPen(QPen(_on ? p.primary() : p.muted(), 2));
        painter.setBrush(Qt::NoBrush);
        // The 2-pixel pen is centred on the circle's edge, so the ring covers 1 to 21 of the 22
        // pixels and is not clipped. The dot below spans 6 to 16, leaving 3 pixels between it and
        // the ring.
        painter.drawEllipse(QRectF(2, 2, 18, 18));
        if (_on) {
            painter.setPen(Qt::NoPen);
            painter.setBrush(p.primary());
            painter.drawEllipse(QRectF(6, 6, 10, 10));
        }
    }

private:
    bool _on;
};

// Language names are given in their own language and not translated, so readers find theirs
// whatever the interface shows. Any other value, "system" or an unknown one, reads as the system's
// language. The context is used just for that last case, which is why LanguagePage can pass null
// for "ru" and "en".
QString languageValue(const QObject* context, const QString& choice) {
    if (choice == QLatin1String("ru"))
        return QStringLiteral("Русский");
    if (choice == QLatin1String("en"))
        return QStringLiteral("English");
    return pyxol::tr(context, QStringLiteral("Как в системе"));
}

}  // namespace

// ---- Settings -------------------------------------------------------------------------------

SettingsPage::SettingsPage(HomeScreenModel* home, QWidget* parent)
    : PageFrame(parent), _home(home) {
    setObjectName(QStringLiteral("settingsPage"));
    rebuild();
    // The rows show preferences: build again when one of them changes.
    connect(home, &HomeScreenModel::stateChanged, this, [this] {
        // closeBehavior is the one value of the home state that this page shows. While it equals
        // the recorded one, the rows stay as they are.
        const QString closing = _home->state().closeBehavior;
        if (property("closeBehavior").toString() != closing)
            rebuild();
    });
    // The appearance row shows the active theme's name, so each reported change of appearance
    // rebuilds the page.
    if (AppearanceController* appearance = AppAppearanceScope::find(parent))
        connect(appearance, &AppearanceController::changed, this, &SettingsPage::rebuild);
}

void SettingsPage::rebuild() {
    // Deleting the old content also takes it out of the frame's column, so the new one can go in
    // at index 0. On the first call the pointer is null and the delete does nothing.
    delete _content;
    _content = new QWidget(this);
    // Recorded for the comparison in the constructor's handler, which would otherwise take an
    // unchanged value for a new one.
    setProperty("closeBehavior", _home->state().closeBehavior);
    auto* column = new QVBoxLayout(_content);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(16);
    // The row handlers capture the page by plain pointer. That holds because the rows sit inside
    // the page and are destroyed with it.
    QWidget* page = this;
    QWidget* context = parentWidget() ? parentWidget() : this;

    auto* general = new SettingsSection(pyxol::tr(context, QStringLiteral("ОСНОВНОЕ")), _content);
    general->setObjectName(QStringLiteral("generalSection"));
    if (AppLanguageController* language = AppLanguageScope::find(context)) {
        // The controller is guarded because it may be destroyed while the row still exists; the
        // press then does nothing. A new language page is made at each press and handed to
        // openKornvelPage without a parent.
        QPointer<AppLanguageController> guarded(language);
        actionRow(general, QStringLiteral("languageRow"), PyxolIcon::globe,
                  pyxol::tr(context, QStringLiteral("Язык приложения")),
                  languageValue(context, language->choice()), [page, guarded] {
                      if (guarded)
                          openKornvelPage(page, new LanguagePage(guarded));
                  });
    }
    if (AppearanceController* appearance = AppAppearanceScope::find(context)) {
        actionRow(general, QStringLiteral("appearanceRow"), PyxolIcon::palette,
                  pyxol::tr(context, QStringLiteral("Оформление и темы")),
                  localizedThemeName(context, appearance->active()), [page] {
                      if (PyxolShell* shell = shellAbove(page))
                          Q_EMIT shell->appearanceRequested();
                  });
    }
    // The stored name is turned into a behavior, the behavior into a text, and that text is
    // translated. This is the value the constructor's handler watches.
    actionRow(general, QStringLiteral("closeBehaviorRow"), PyxolIcon::power,
              pyxol::tr(context, QStringLiteral("При закрытии окна")),
              pyxol::tr(context, windowsCloseBehaviorText(
                                     windowsCloseBehaviorFromName(_home->state().closeBehavior))),
              modelAction(_home, &HomeScreenModel::Actions::chooseCloseBehavior));
    actionRow(general, QStringLiteral("subscriptionsRow"), PyxolIcon::subscriptions,
              pyxol::tr(context, QStringLiteral("Подписки")),
              pyxol::tr(context, QStringLiteral("Серверы, пинг и обновление")), [page] {
                  // Page numbers are the shell's: 1 for the subscriptions, 3 for the advanced page
                  // opened further down, while this page is 2. The drawer is closed in the same
                  // press, so it does not stay open over the page switched to.
                  if (PyxolShell* shell = shellAbove(page)) {
                      shell->closeDrawer();
                      shell->setPage(1);
                  }
              });
    actionRow(general, QStringLiteral("howToUse"), PyxolIcon::info,
              pyxol::tr(context, QStringLiteral("Как пользоваться")), {}, [page] {
                  if (PyxolShell* shell = shellAbove(page))
                      Q_EMIT shell->tourRequested();
              });
    column->addWidget(general);

    auto* management =
        new SettingsSection(pyxol::tr(context, QStringLiteral("УПРАВЛЕНИЕ")), _content);
    management->setObjectName(QStringLiteral("managementSection"));
    actionRow(management, QStringLiteral("tunnelingRow"), PyxolIcon::shield,
              pyxol::tr(context, QStringLiteral("Туннелирование")),
              pyxol::tr(context, QStringLiteral("Маршрутизация и защита")),
              modelAction(_home, &HomeScreenModel::Actions::openTunneling));
    actionRow(management, QStringLiteral("rulesRow"), PyxolIcon::route,
              pyxol::tr(context, QStringLiteral("Правила маршрутизации")),
              pyxol::tr(context, QStringLiteral("Ваши сайты и IP-адреса")),
              modelAction(_home, &HomeScreenModel::Actions::editRules));
    actionRow(management, QStringLiteral("appsRow"), PyxolIcon::apps,
              pyxol::tr(context, QStringLiteral("Приложения")),
              pyxol::tr(context, QStringLiteral("Правила для приложений в режиме TUN")),
              modelAction(_home, &HomeScreenModel::Actions::openApps));
    actionRow(management, QStringLiteral("logsRow"), PyxolIcon::terminal,
              pyxol::tr(context, QStringLiteral("Журнал и диагностика")), {},
              modelAction(_home, &HomeScreenModel::Actions::openLogs));
    actionRow(management, QStringLiteral("advancedRow"), PyxolIcon::tune,
              pyxol::tr(context, QStringLiteral("Расширенные настройки")), {}, [page] {
                  if (PyxolShell* shell = shellAbove(page)) {
                      shell->closeDrawer();
                      shell->setPage(3);
                  }
              });
    column->addWidget(management);

    auto* other = new SettingsSection(pyxol::tr(context, QStringLiteral("ДРУГОЕ")), _content);
    other->setObjectName(QStringLiteral("otherSection"));
    actionRow(other, QStringLiteral("updatesRow"), PyxolIcon::arrowDown,
              pyxol::tr(context, QStringLiteral("Обновления приложения")),
              pyxol::tr(context, QStringLiteral("Проверка новых версий Pyxol")),
              modelAction(_home, &HomeScreenModel::Actions::openUpdates));
    actionRow(other, QStringLiteral("aboutRow"), PyxolIcon::info,
              pyxol::tr(context, QStringLiteral("О pyxol")), {},
              modelAction(_home, &HomeScreenModel::Actions::openAbout));
    actionRow(other, QStringLiteral("privacyRow"), PyxolIcon::verifiedShield,
              pyxol::tr(context, QStringLiteral("Конфиденциальность")), {},
              modelAction(_home, &HomeScreenModel::Actions::openPrivacy));
    actionRow(other, QStringLiteral("repairRow"), PyxolIcon::wrench,
              pyxol::tr(context, QStringLiteral("Восстановление сети")), {},
              modelAction(_home, &HomeScreenModel::Actions::repairNetwork), Ink::warning);
    column->addWidget(other);

    auto* version = new ThemedLabel(QStringLiteral("pyxol ") + appVersion(), 12, QFont::Normal,
                                    Ink::text, _content);
    version->setInk(Ink::text, 0.38);
    version->setObjectName(QStringLiteral("settingsVersion"));
    column->addWidget(version);
    this->column()->insertWidget(0, _content);
    // The stretch that keeps the content at the top is added once. On the first build the column
    // was empty, so the count is 1 after the insert; on a rebuild the old stretch is still there,
    // the count is 2 and no second one follows.
    if (this->column()->count() == 1)
        this->column()->addStretch(1);
}

// ---- Advanced -------------------------------------------------------------------------------

AdvancedSettingsPage::AdvancedSettingsPage(HomeScreenModel* home, QWidget* parent)
    : PageFrame(parent), _home(home) {
    setObjectName(QStringLiteral("advancedSettingsPage"));
    rebuild();
    connect(home, &HomeScreenModel::stateChanged, this, [this] {
        const HomeScreenState& s = _home->state();
        // Joins the watched values into one string, for instance "detailed|proxy|1|1|0". The two
        // texts go in with a single arg() call, so a place marker inside the first could not be
        // filled by the second; the flags become 1 or 0. Missing capabilities count the same as an
        // unavailable runtime.
        const QString key = QStringLiteral("%1|%2|%3|%4|%5")
                                .arg(s.representation, s.shownWindowsMode)
                                .arg(s.announcementsConsent)
                                .arg(s.capabilities && s.capabilities->runtimeAvailable())
                                .arg(s.operationBusy);
        if (property("shown").toString() != key)
            rebuild();
    });
    // Not filtered by the key: the subscriptions are no part of it, yet they decide whether the
    // announcements row is there.
    connect(home, &HomeScreenModel::sourcesChanged, this, &AdvancedSettingsPage::rebuild);
}

void AdvancedSettingsPage::rebuild() {
    delete _content;
    _content = new QWidget(this);
    const HomeScreenState& s = _home->state();
    // Has to stay the same expression as the key in the constructor. If the formats differed, no
    // comparison would match and every stateChanged would rebuild the page.
    setProperty("shown", QStringLiteral("%1|%2|%3|%4|%5")
                             .arg(s.representation, s.shownWindowsMode)
                             .arg(s.announcementsConsent)
                             .arg(s.capabilities && s.capabilities->runtimeAvailable())
                             .arg(s.operationBusy));
    auto* column = new QVBoxLayout(_content);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(16);
    QWidget* context = parentWidget() ? parentWidget() : this;
    HomeScreenModel* home = _home;

    auto* interfaceSection =
        new SettingsSection(pyxol::tr(context, QStringLiteral("ИНТЕРФЕЙС")), _content);
    interfaceSection->setObjectName(QStringLiteral("interfaceSection"));
    {
        auto* row = new SettingsRow(
            PyxolIcon::tune, pyxol::tr(context, QStringLiteral("Подробный интерфейс")),
            pyxol::tr(context, QStringLiteral("Дополнительные сведения о подключении")),
            interfaceSection);
        row->setObjectName(QStringLiteral("detailedRow"));
        auto* toggle = new PyxolSwitch(row);
        toggle->setObjectName(QStringLiteral("detailedSwitch"));
        toggle->setAccessibleName(pyxol::tr(context, QStringLiteral("Подробный интерфейс")));
        // Set before connecting. Besides, clicked reports presses and not setChecked, so building
        // the switch never calls the model.
        toggle->setChecked(s.representation == QLatin1String("detailed"));
        // The action is looked up at the click, as it may be empty. When it changes the
        // representation in the state, the key changes too and the page is rebuilt from the new
        // value.
        connect(toggle, &QAbstractButton::clicked, this, [home](bool on) {
            if (home->actions.setDetailedInterface)
                home->actions.setDetailedInterface(on);
        });
        row->setTrailing(toggle);
        interfaceSection->addRow(row);
    }
    // One known subscription is enough. With three records of which the second is known, the value
    // goes false, true, and stays true without asking about the third. With no subscriptions the
    // announcements row is left out.
    bool providerData = false;
    for (const SubscriptionRecord& record : _home->subscriptions())
        providerData = providerData || _home->providerKnows(QString::fromStdString(record.id));
    if (providerData) {
        auto* row = new SettingsRow(
            PyxolIcon::megaphone, pyxol::tr(context, QStringLiteral("Объявления провайдеров")),
            pyxol::tr(context, QStringLiteral("Дополнительные объявления от backend")),
            interfaceSection);
        row->setObjectName(QStringLiteral("announcementsRow"));
        auto* toggle = new PyxolSwitch(row);
        toggle->setObjectName(QStringLiteral("announcementsSwitch"));
        toggle->setAccessibleName(pyxol::tr(context, QStringLiteral("Объявления провайдеров")));
        toggle->setChecked(s.announcementsConsent);
        connect(toggle, &QAbstractButton::clicked, this, [home](bool on) {
            if (home->actions.setAnnouncementsConsent)
                home->actions.setAnnouncementsConsent(on);
        });
        row->setTrailing(toggle);
        interfaceSection->addRow(row);
    }
    column->addWidget(interfaceSection);

    auto* connection =
        new SettingsSection(pyxol::tr(context, QStringLiteral("ПОДКЛЮЧЕНИЕ")), _content);
    connection->setObjectName(QStringLiteral("connectionSection"));
    {
        // Any mode other than "proxy", an empty one included, shows the TUN chain. That chain
        // consists of technical names, so it is not translated.
        auto* chain = new ThemedLabel(s.shownWindowsMode == QLatin1String("proxy")
                                          ? pyxol::tr(context, QStringLiteral("Прокси → Xray"))
                                          : QStringLiteral("TUN → sing-box → Xray"),
                                      14, QFont::Normal, Ink::muted, connection);
        chain->setObjectName(QStringLiteral("connectionChain"));
        chain->setContentsMargins(16, 12, 16, 12);
        connection->addRow(chain);
    }
    column->addWidget(connection);

    // The rules pages' rows: shown once their actions are installed.
    if (_home->actions.openTunneling || _home->actions.editRules) {
        // Here a row without an action is left out, where the settings page would show it
        // inactive, and the outer test keeps a bare section title from appearing. The tests are
        // made at build, so an action installed later shows after the next rebuild.
        auto* routing =
            new SettingsSection(pyxol::tr(context, QStringLiteral("МАРШРУТИЗАЦИЯ")), _content);
        routing->setObjectName(QStringLiteral("advancedRoutingSection"));
        if (_home->actions.openTunneling)
            actionRow(routing, QStringLiteral("advancedTunnelingRow"), PyxolIcon::shield,
                      pyxol::tr(context, QStringLiteral("Туннелирование")),
                      pyxol::tr(context, QStringLiteral("Маршрутизация и защита")),
                      modelAction(_home, &HomeScreenModel::Actions::openTunneling));
        if (_home->actions.editRules)
            actionRow(routing, QStringLiteral("advancedRulesRow"), PyxolIcon::route,
                      pyxol::tr(context, QStringLiteral("Правила маршрутизации")),
                      pyxol::tr(context, QStringLiteral("Ваши сайты и IP-адреса")),
                      modelAction(_home, &HomeScreenModel::Actions::editRules));
        column->addWidget(routing);
    }

    auto* checks = new SettingsSection(
        pyxol::tr(context, QStringLiteral("ПРОВЕРКА И ВОССТАНОВЛЕНИЕ")), _content);
    checks->setObjectName(QStringLiteral("checksSection"));
    // The rows of this section are added without a test: one whose action is not installed is
    // still shown, and a press on it runs nothing.
    actionRow(checks, QStringLiteral("probesRow"), PyxolIcon::verifiedShield,
              pyxol::tr(context, QStringLiteral("Контрольные точки")),
              pyxol::tr(context, QStringLiteral("DNS и HTTPS для проверки туннеля")),
              modelAction(_home, &HomeScreenModel::Actions::configureProbes));
    actionRow(checks, QStringLiteral("advancedLogsRow"), PyxolIcon::terminal,
              pyxol::tr(context, QStringLiteral("Журнал")), {},
              modelAction(_home, &HomeScreenModel::Actions::openLogs));
    actionRow(checks, QStringLiteral("advancedRepairRow"), PyxolIcon::wrench,
              pyxol::tr(context, QStringLiteral("Восстановление сети")), {},
              modelAction(_home, &HomeScreenModel::Actions::repairNetwork), Ink::warning);
    actionRow(checks, QStringLiteral("releaseRow"), PyxolIcon::unlock,
              pyxol::tr(context, QStringLiteral("Снять защиту")),
              pyxol::tr(context, QStringLiteral("Разрешить соединения вне VPN")),
              modelAction(_home, &HomeScreenModel::Actions::releaseProtection), Ink::error);
    column->addWidget(checks);

    auto* engine = new Card(_content);
    engine->setObjectName(QStringLiteral("engineCard"));
    {
        auto* heading = new QHBoxLayout();
        heading->setSpacing(10);
        // An icon button used as a picture. It lets the mouse through and takes no focus, so
        // keyboard users do not stop on something that has no action.
        auto* chip = new IconButton(PyxolIcon::chip, {}, engine, Ink::primary, 32);
        chip->setAttribute(Qt::WA_TransparentForMouseEvents);
        chip->setFocusPolicy(Qt::NoFocus);
        heading->addWidget(chip);
        heading->addWidget(new ThemedLabel(pyxol::tr(context, QStringLiteral("Состояние ядра")), 15,
                                           QFont::DemiBold, Ink::text, engine),
                           1);
        engine->column()->addLayout(heading);
        // The capabilities may be absent, so they are tested before the call; both cases read as
        // "не найдены". The same condition is part of the key, so the text follows when it
        // changes.
        const bool ready = s.capabilities && s.capabilities->runtimeAvailable();
        // The word for the state is translated on its own and then takes the place of {0}, so a
        // translation can put it anywhere in the sentence.
        auto* text = new ThemedLabel(
            pyxol::tr(context,
                      QStringLiteral("Ядра Xray + sing-box: {0}\nДля TUN нужны права "
                                     "администратора."),
                      {pyxol::tr(context,
                                 ready ? QStringLiteral("готовы") : QStringLiteral("не найдены"))}),
            13, QFont::Normal, Ink::muted, engine);
        text->setObjectName(QStringLiteral("engineText"));
        text->setWordWrap(true);
        engine->column()->addWidget(text);
    }
    column->addWidget(engine);
    this->column()->insertWidget(0, _content);
    if (this->column()->count() == 1)
        this->column()->addStretch(1);
}

// ---- Language -------------------------------------------------------------------------------

LanguagePage::LanguagePage(AppLanguageController* language, QWidget* parent)
    : KornvelPage(QStringLiteral("Язык приложения"), true, parent), _language(language) {
    // The content is left to build(), an override of the base page's method. The controller is
    // held by a guarded pointer, since the page may outlive it.
    setObjectName(QStringLiteral("languagePage"));
}

// Makes the note and one card for each choice. Marks are set by comparing with the controller's
// choice at this moment: with "ru" chosen they are off, on, off.
void LanguagePage::build() {
    const QObject* context = this;
    auto t = [context](const QString& text) { return pyxol::tr(context, text); };
    auto* content = new QWidget(this);
    auto* column = new QVBoxLayout(content);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);
    auto* note = new ThemedLabel(t(QStringLiteral("По умолчанию используется язык системы. Для "
                                                  "остальных языков интерфейс отображается на "
                                                  "английском.")),
                                 13, QFont::Normal, Ink::muted, content);
    note->setObjectName(QStringLiteral("languageNote"));
    note->setWordWrap(true);
    note->setContentsMargins(20, 4, 20, 8);
    column->addWidget(note);
    // Without a controller "system" is marked, and the rows do nothing when pressed.
    const QString choice = _language ? _language->choice() : QStringLiteral("system");
    for (const QString& value :
         {QStringLiteral("system"), QStringLiteral("ru"), QStringLiteral("en")}) {
        auto* card = new KornvelCard(content);
        card->column()->setContentsMargins(0, 4, 0, 4);
        const QString label = value == QLatin1String("system") ? t(QStringLiteral("Как в системе"))
                                                               : languageValue(nullptr, value);
        auto* row = new SettingsRow(PyxolIcon::globe, label, {}, card);
        row->setObjectName(QStringLiteral("language-") + value);
        row->setTrailing(new RadioMark(choice == value, row));
        // Copied for the handler, which runs after this method and its list of values are gone.
        // The guards cover a controller or page destroyed in the meantime.
        QPointer<AppLanguageController> language = _language;
        QPointer<QWidget> page = this;
        row->setAction([language, value, page] {
            if (!language)
                return;
            // Stored in the background: the window stays responsive while the vault is written,
            // and the interface changes language once it is stored.
            runDetached(
                [](QCoro::Task<void> selecting, QPointer<QWidget> page) -> QCoro::Task<void> {
                    // The coroutine takes what it needs as parameters, which are kept in its
                    // frame; captures would go with the temporary lambda while it is suspended. It
                    // runs detached, with no caller to receive an exception, so a failure is
                    // caught here and told to the user.
                    try {
                        co_await std::move(selecting);
                    } catch (...) {
                        // The page may have been closed while the choice was being stored; then
                        // there is no place for the message and it is dropped.
                        if (page) {
                            showTransientMessage(
                                page,
                                pyxol::tr(page.data(), QStringLiteral("Не удалось сохранить язык. "
                                                                      "Повторите попытку.")));
                        }
                    }
                }(language->selectAsync(value), page));
        });
        card->column()->addWidget(row);
        column->addWidget(card);
    }
    body()->addWidget(content);
}

}  // namespace pyxol

/*
 * Builds a settings-style page that reports routing counts and the protection state and sends row
 * actions to callbacks in the model. The page keeps no figures of its own: refresh() asks the
 * model for current values and lays out new rows from them each time. The constructor calls it
 * once, and whoever changes the rules calls it again to bring the page up to date.
 */
#include "app/ui/rules/tunneling_page.h"

#include <QHBoxLayout>
#include <QPainter>
#include <QVBoxLayout>

#include "app/appearance/pyxol_ui_theme.h"
#include "app/l10n/translation.h"

namespace pyxol {

namespace {

// The protection state's mark: a check in the success colour, or a muted information mark.
class StateMark : public QWidget {
public:
    StateMark(bool confirmed, QWidget* parent) : QWidget(parent), _confirmed(confirmed) {
        setFixedSize(24, 24);
    }
    QSize sizeHint() const override { return {24, 24}; }

protected:
    void paintEvent(QPaintEvent*) override {
        // The palette is looked up at paint time instead of being stored, so a repaint after a
        // theme change uses the new colours.
        const PyxolPalette& p = PyxolThemeScope::palette(this);
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        QColor muted = p.text();
        // Only the alpha of a local copy of the text colour changes, to 38%, so the palette itself
        // is untouched.
        muted.setAlphaF(0.38);
        paintIcon(painter, _confirmed ? PyxolIcon::check : PyxolIcon::info, QRectF(rect()),
                  _confirmed ? p.success() : muted);
    }

private:
    bool _confirmed;
};

}  // namespace

TunnelingPage::TunnelingPage(TunnelingPageModel model, QWidget* parent)
    : PageFrame(parent), _model(std::move(model)) {
    setObjectName(QStringLiteral("tunnelingPage"));
    // refresh() reads _model, which the initialiser list has already filled. The stretch that
    // follows is added here and not in refresh(), because a repeated refresh would otherwise add
    // another one to the column each time.
    refresh();
    column()->addStretch(1);
}

void TunnelingPage::refresh() {
    auto* layout = freshContent(16);

    auto* routing =
        new SettingsSection(pyxol::tr(this, QStringLiteral("МАРШРУТИЗАЦИЯ")), content());
    // Calling an empty std::function throws std::bad_function_call, so an unset counter is shown
    // as 0. The number then fills the {0} placeholder of the translated text: 3 rules give "3
    // правил".
    const int rules = _model.ruleCount ? _model.ruleCount() : 0;
    auto* own = new SettingsRow(PyxolIcon::swap, pyxol::tr(this, QStringLiteral("Свои правила")),
                                pyxol::tr(this, QStringLiteral("{0} правил"), {rules}), routing,
                                Ink::success);
    own->setObjectName(QStringLiteral("rowOwnRules"));
    own->setAction(_model.editRules);
    routing->addRow(own);
    auto* presets =
        new SettingsRow(PyxolIcon::tune, pyxol::tr(this, QStringLiteral("Пресеты")),
                        pyxol::tr(this, QStringLiteral("Готовые правила для локальной сети")),
                        routing, Ink::primary);
    presets->setObjectName(QStringLiteral("rowPresets"));
    presets->setAction(_model.addPreset);
    routing->addRow(presets);
    // Same rule as for the own rules: without a callback the row reports 0 active profiles.
    const int active = _model.activeRoutingProfiles ? _model.activeRoutingProfiles() : 0;
    auto* subscriptions = new SettingsRow(
        PyxolIcon::subscriptions, pyxol::tr(this, QStringLiteral("Правила подписок")),
        pyxol::tr(this, QStringLiteral("{0} активных профилей routing"), {active}), routing,
        Ink::text);
    subscriptions->setObjectName(QStringLiteral("rowSubscriptionRules"));
    subscriptions->setAction(_model.subscriptions);
    routing->addRow(subscriptions);
    auto* apps =
        new SettingsRow(PyxolIcon::servers, pyxol::tr(this, QStringLiteral("Приложения")),
                        pyxol::tr(this, QStringLiteral("Правила для приложений в режиме TUN")),
                        routing, Ink::warning);
    apps->setObjectName(QStringLiteral("rowApplications"));
    apps->setAction(_model.applications);
    routing->addRow(apps);
    layout->addWidget(routing);

    auto* protection = new SettingsSection(pyxol::tr(this, QStringLiteral("ЗАЩИТА")), content());
    // An unset callback counts as not confirmed, so the page never claims protection without an
    // answer. The value is read once per refresh, which keeps the row's text, its colour and the
    // trailing mark in agreement.
    const bool confirmed = _model.protectionActive && _model.protectionActive();
    auto* state =
        new SettingsRow(PyxolIcon::shield, pyxol::tr(this, QStringLiteral("Защита трафика")),
                        pyxol::tr(this, confirmed ? QStringLiteral("Подтверждена контроллером")
                                                  : QStringLiteral("Пока не подтверждена")),
                        protection, confirmed ? Ink::success : Ink::muted);
    state->setObjectName(QStringLiteral("rowProtection"));
    state->setTrailing(new StateMark(confirmed, state));
    protection->addRow(state);
    layout->addWidget(protection);

    // This card depends on nothing in the model; it is rebuilt only because refresh() lays out the
    // whole content again.
    auto* card = new Card(content());
    auto* order = new ThemedLabel(
        pyxol::tr(this, QStringLiteral("Приоритет: защита → ваши правила → правила подписки. "
                                       "Изменения применяются при следующем подключении.")),
        13, QFont::Normal, Ink::muted, card);
    order->setWordWrap(true);
    card->column()->addWidget(order);
    layout->addWidget(card);
}

}  // namespace pyxol

/*
 * Edits one routing rule through a form and returns it as JSON. The constructor opens a
 * RuleEditorForm on the original rule and fills the fields from it; form() reads the fields back,
 * and finish() hands both the original and the form to finishRule(). The result is set only when
 * that succeeds, so a cancelled editor leaves it empty. The targets field serves both kinds, and
 * showKind() switches its label and placeholder.
 */
#include "app/ui/rules/rule_editor_sheet.h"

#include <QHBoxLayout>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QVBoxLayout>

#include "app/appearance/pyxol_ui_theme.h"
#include "app/l10n/translation.h"
#include "app/ui/brand/pyxol_components.h"
#include "app/ui/brand/pyxol_style.h"
#include "app/ui/rules/rules_widgets.h"

namespace pyxol {

namespace {

ThemedLabel* caption(const QString& text, QWidget* parent) {
    return new ThemedLabel(text, 13, QFont::DemiBold, Ink::muted, parent);
}

}  // namespace

// The base class is built before the members, so the title can still test the rule before it is
// moved into _original. From then on the body must use _original, since the parameter's content
// has been moved away.
RuleEditorSheet::RuleEditorSheet(QWidget* parent, std::optional<nlohmann::json> rule)
    : PyxolDialog(parent, pyxol::tr(parent, rule ? QStringLiteral("Изменить правило")
                                                 : QStringLiteral("Новое правило"))),
      _original(std::move(rule)) {
    setObjectName(QStringLiteral("ruleEditor"));
    setMinimumWidth(420);
    const user_rules::RuleEditorForm form = user_rules::RuleEditorForm::open(_original);

    body()->addWidget(caption(pyxol::tr(parent, QStringLiteral("Название")), this));
    _name = new QLineEdit(form.name, this);
    _name->setObjectName(QStringLiteral("ruleName"));
    _name->setPlaceholderText(pyxol::tr(parent, QStringLiteral("Например, рабочие сайты")));
    body()->addWidget(_name);

    _kind = new ChoiceSegments({pyxol::tr(parent, QStringLiteral("Домены")), QStringLiteral("IP")},
                               {QStringLiteral("domain"), QStringLiteral("ip")}, this);
    _kind->setValue(form.kind);
    body()->addWidget(_kind);

    // The label starts empty because its text depends on the kind; showKind() fills it once the
    // targets field exists too, as it writes to both.
    _targetsLabel = caption(QString(), this);
    body()->addWidget(_targetsLabel);
    auto* help = new ThemedLabel(
        pyxol::tr(parent, QStringLiteral("По одному на строку. Можно разделять запятыми.")), 12,
        QFont::Normal, Ink::muted, this);
    help->setWordWrap(true);
    body()->addWidget(help);
    _targets = new QPlainTextEdit(form.targets, this);
    _targets->setObjectName(QStringLiteral("ruleTargets"));
    const int line = QFontMetrics(_targets->font()).lineSpacing();
    // The field shows about three to six lines, with 16 pixels added for its edges: a line spacing
    // of 18 gives a height between 70 and 124.
    _targets->setMinimumHeight(line * 3 + 16);
    _targets->setMaximumHeight(line * 6 + 16);
    body()->addWidget(_targets);
    showKind(form.kind);
    // Connected after the fields are filled, so setting the opening kind cannot replace the
    // targets. Each switch reloads the list from the original rule, not from what was typed: a new
    // rule gets an empty field, and returning to the first kind brings back the original's
    // targets.
    connect(_kind, &ChoiceSegments::valueChanged, this, [this](const QString& kind) {
        // The list of the other kind is what the rule has for it, if anything.
        _targets->setPlainText(_original ? user_rules::RuleEditorForm::targetsOf(*_original, kind)
                                         : QString());
        showKind(kind);
    });

    body()->addWidget(caption(pyxol::tr(parent, QStringLiteral("Действие")), this));
    _action = new ChoiceSegments(
        {pyxol::tr(parent, QStringLiteral("Через VPN")),
         pyxol::tr(parent, QStringLiteral("Напрямую")),
         pyxol::tr(parent, QStringLiteral("Блокировать"))},
        {QStringLiteral("proxy"), QStringLiteral("direct"), QStringLiteral("block")}, this);
    _action->setValue(form.action);
    body()->addWidget(_action);

    // The warning is for an existing rule whose target is not one of the three actions; saving
    // replaces that target, so the user is told beforehand.
    if (!form.isNew && form.customTarget) {
        auto* note = new ThemedLabel(
            pyxol::tr(parent,
                      QStringLiteral("Исходное правило использует собственную цель. Сохранение "
                                     "заменит её выбранным действием. Остальные условия "
                                     "сохранятся; доступны также в JSON.")),
            12, QFont::Normal, Ink::warning, this);
        note->setObjectName(QStringLiteral("customTargetNote"));
        note->setWordWrap(true);
        body()->addWidget(note);
    }

    auto* enabledRow = new QHBoxLayout();
    enabledRow->addWidget(new ThemedLabel(pyxol::tr(parent, QStringLiteral("Правило включено")), 14,
                                          QFont::Medium, Ink::text, this),
                          1);
    _enabled = new PyxolSwitch(this);
    _enabled->setAccessibleName(pyxol::tr(parent, QStringLiteral("Правило включено")));
    _enabled->setChecked(form.enabled);
    enabledRow->addWidget(_enabled);
    body()->addLayout(enabledRow);

    _error = new ThemedLabel(QString(), 13, QFont::Medium, Ink::error, this);
    _error->setObjectName(QStringLiteral("ruleError"));
    _error->setWordWrap(true);
    _error->hide();
    body()->addWidget(_error);

    addButton(pyxol::tr(parent, QStringLiteral("Отмена")), int(ButtonKind::text), Rejected);
    // The button runs finish() and leaves closing to it, because accept() may be called only when
    // the targets have produced a rule.
    auto* done = addButton(pyxol::tr(parent, QStringLiteral("Готово")), int(ButtonKind::filled),
                           Accepted, [this] { finish(); });
    done->setObjectName(QStringLiteral("ruleDone"));
    done->setDefault(true);
}

// Needs _targetsLabel and _targets to exist already. It changes only the label and the
// placeholder, never the text typed in the field.
void RuleEditorSheet::showKind(const QString& kind) {
    const bool ip = kind == QStringLiteral("ip");
    _targetsLabel->setText(
        pyxol::tr(parentWidget(), ip ? QStringLiteral("IP / подсети") : QStringLiteral("Домены")));
    _targets->setPlaceholderText(ip ? QStringLiteral("192.168.0.0/16")
                                    : QStringLiteral("domain:example.com\nfull:api.example.com"));
}

user_rules::RuleEditorForm RuleEditorSheet::form() const {
    // Starts from the original so that form values without a widget, such as isNew and
    // customTarget, keep what open() found; the five editable values are then overwritten.
    user_rules::RuleEditorForm form = user_rules::RuleEditorForm::open(_original);
    form.name = _name->text();
    form.kind = _kind->value();
    form.targets = _targets->toPlainText();
    form.action = _action->value();
    form.enabled = _enabled->isChecked();
    return form;
}

void RuleEditorSheet::finish() {
    const user_rules::RuleEditorResult result = user_rules::finishRule(_original, form());
    // Without a rule the dialog stays open with the typed text intact, shows the reason and moves
    // the focus to the targets. The error arrives untranslated and is translated here.
    if (!result.rule) {
        _error->setText(pyxol::tr(parentWidget(), result.error));
        _error->show();
        _targets->setFocus();
        return;
    }
    // The result must be stored before accept(), which ends the dialog and lets the caller read
    // result().
    _result = result.rule;
    accept();
}

}  // namespace pyxol

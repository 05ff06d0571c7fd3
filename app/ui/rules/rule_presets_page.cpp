/*
 * Lists the built-in presets as cards and, when a card's button is pressed, emits that preset's
 * rule. The page changes no list and does not close itself; both are left to whoever handles
 * chosen().
 */
#include "app/ui/rules/rule_presets_page.h"

#include <QHBoxLayout>
#include <QPushButton>
#include <QVBoxLayout>

#include "app/l10n/translation.h"
#include "app/ui/rules/user_rules.h"

namespace pyxol {

RulePresetsPage::RulePresetsPage(QWidget* parent) : PageFrame(parent) {
    setObjectName(QStringLiteral("rulePresetsPage"));
    auto* intro = new ThemedLabel(
        pyxol::tr(this, QStringLiteral("Пресет добавляет правила в ваш список. Их можно изменить "
                                       "до сохранения.")),
        14, QFont::Normal, Ink::muted, this);
    intro->setWordWrap(true);
    column()->addWidget(intro);
    int index = 0;
    for (const user_rules::RulePreset& preset : user_rules::presets()) {
        auto* card = new Card(this);
        // Cards are named by position, starting with preset-0.
        card->setObjectName(QStringLiteral("preset-%1").arg(index++));
        auto* row = new QHBoxLayout();
        auto* texts = new QVBoxLayout();
        texts->setSpacing(4);
        auto* name =
            new ThemedLabel(pyxol::tr(this, preset.name), 16, QFont::DemiBold, Ink::text, card);
        name->setWordWrap(true);
        texts->addWidget(name);
        auto* description = new ThemedLabel(pyxol::tr(this, preset.description), 13, QFont::Normal,
                                            Ink::muted, card);
        description->setWordWrap(true);
        texts->addWidget(description);
        auto* targets = new ThemedLabel(preset.targets.join(QStringLiteral(", ")), 12,
                                        QFont::Normal, Ink::muted, card);
        targets->setWordWrap(true);
        texts->addWidget(targets);
        row->addLayout(texts, 1);
        auto* add = makeOutlinedButton(pyxol::tr(this, QStringLiteral("Добавить")), card);
        add->setObjectName(QStringLiteral("presetAdd"));
        // The handler runs long after the loop has ended, so it keeps its own copy of the preset
        // instead of a reference to the loop variable.
        const user_rules::RulePreset chosenPreset = preset;
        connect(add, &QPushButton::clicked, this, [this, chosenPreset] {
            // The single rule is wrapped in an array because receivers loop over what they get;
            // looping over a bare rule object would yield its field values instead. The name is
            // translated at the time of the click.
            Q_EMIT chosen(nlohmann::json::array(
                {user_rules::presetRule(chosenPreset, pyxol::tr(this, chosenPreset.name))}));
        });
        row->addWidget(add, 0, Qt::AlignVCenter);
        card->column()->addLayout(row);
        column()->addWidget(card);
    }
    column()->addStretch(1);
}

}  // namespace pyxol

/*
 * Shows a finished AppliedRulesOutline as a modal list. The constructor does all the work: it
 * fills a scrolling column with labels for the version, the explanation and the entries, then adds
 * the closing button, and keeps nothing of the outline afterwards.
 */
#include "app/ui/rules/applied_rules_dialog.h"

#include <QScrollArea>
#include <QVBoxLayout>

#include "app/l10n/translation.h"
#include "app/ui/brand/pyxol_components.h"
#include "app/ui/brand/pyxol_style.h"

namespace pyxol {

AppliedRulesDialog::AppliedRulesDialog(QWidget* parent, const AppliedRulesOutline& outline)
    : PyxolDialog(parent, outline.title) {
    setObjectName(QStringLiteral("appliedRulesDialog"));
    auto* holder = new QWidget(this);
    // The minimum size follows the parent within bounds: a parent 500 wide and 500 high gives 420
    // by 280, one 300 wide still gives 280, and without a parent it is 620 by 360.
    holder->setMinimumSize(std::min(620, parent ? std::max(280, parent->width() - 80) : 620),
                           std::min(360, parent ? std::max(200, parent->height() - 220) : 360));
    auto* scroll = addTransparentScroll(holder);
    auto* lines = new QVBoxLayout(scroll);
    lines->setContentsMargins(0, 0, 8, 0);
    lines->setSpacing(8);
    auto* version = new ThemedLabel(outline.version, 13, QFont::Normal, Ink::muted, scroll);
    version->setObjectName(QStringLiteral("outlineVersion"));
    version->setWordWrap(true);
    lines->addWidget(version);
    if (!outline.emptyText.isEmpty()) {
        auto* empty = new ThemedLabel(outline.emptyText, 14, QFont::Medium, Ink::text, scroll);
        empty->setObjectName(QStringLiteral("outlineEmpty"));
        empty->setWordWrap(true);
        lines->addWidget(empty);
    }
    // An outline can carry an empty list together with an explanation; the loop then adds nothing
    // and the explanation above stands alone.
    if (outline.entries) {
        for (const QString& entry : *outline.entries) {
            auto* line = new ThemedLabel(entry, 14, QFont::Normal, Ink::text, scroll);
            line->setObjectName(QStringLiteral("outlineEntry"));
            line->setWordWrap(true);
            lines->addWidget(line);
        }
    }
    lines->addStretch(1);
    body()->addWidget(holder, 1);
    addButton(pyxol::tr(parent, QStringLiteral("Закрыть")), int(ButtonKind::filled), Accepted);
}

}  // namespace pyxol

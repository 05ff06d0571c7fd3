/*
 * Offers the rules as text and turns the text back into rules on request. apply() passes the whole
 * text to the decoder and then either emits the decoded list or shows where decoding failed,
 * leaving the text alone. Closing the page is up to the receiver of applied().
 */
#include "app/ui/rules/rules_json_page.h"

#include <QFontDatabase>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTextBlock>
#include <QVBoxLayout>

#include "app/appearance/pyxol_ui_theme.h"
#include "app/l10n/translation.h"
#include "app/ui/rules/user_rules.h"

namespace pyxol {

RulesJsonPage::RulesJsonPage(const nlohmann::json& rules, QWidget* parent) : PageFrame(parent) {
    setObjectName(QStringLiteral("rulesJsonPage"));
    auto* label = new ThemedLabel(pyxol::tr(this, QStringLiteral("Массив правил Xray")), 13,
                                  QFont::DemiBold, Ink::muted, this);
    column()->addWidget(label);
    _editor = new QPlainTextEdit(user_rules::rulesJsonText(rules), this);
    _editor->setObjectName(QStringLiteral("rulesJson"));
    QFont mono = QFontDatabase::systemFont(QFontDatabase::FixedFont);
    mono.setPixelSize(12);
    _editor->setFont(mono);
    _editor->setLineWrapMode(QPlainTextEdit::NoWrap);
    // The box height follows the font: with a line spacing of 15 it lies between 196 and 376
    // pixels, 12 to 24 lines plus 16 for the frame and margins.
    const int line = QFontMetrics(mono).lineSpacing();
    _editor->setMinimumHeight(line * 12 + 16);
    _editor->setMaximumHeight(line * 24 + 16);
    _editor->setAccessibleName(label->text());
    column()->addWidget(_editor);
    // An edit removes the error mark, since the marked line may no longer be the wrong one. The
    // message below stays until the next apply().
    connect(_editor, &QPlainTextEdit::textChanged, this,
            [this] { _editor->setExtraSelections({}); });

    _error = new ThemedLabel(QString(), 13, QFont::Medium, Ink::error, this);
    _error->setObjectName(QStringLiteral("rulesJsonError"));
    _error->setWordWrap(true);
    _error->hide();
    column()->addWidget(_error);

    _apply = makeFilledButton(pyxol::tr(this, QStringLiteral("Применить")), this);
    _apply->setObjectName(QStringLiteral("rulesJsonApply"));
    connect(_apply, &QPushButton::clicked, this, [this] { apply(); });
    column()->addWidget(_apply, 0, Qt::AlignRight);
    column()->addStretch(1);
}

void RulesJsonPage::apply() {
    const user_rules::RulesJsonResult result = user_rules::decodeRulesJson(_editor->toPlainText());
    if (result.rules) {
        // Hidden before the signal goes out, because a receiver may close this page in response.
        _error->hide();
        Q_EMIT applied(*result.rules);
        return;
    }
    _error->setText(pyxol::tr(this, QStringLiteral("Нужен корректный JSON-массив правил")) +
                    QStringLiteral("\n") +
                    pyxol::tr(this, QStringLiteral("Строка {0}, столбец {1}"),
                              {result.errorLine, result.errorColumn}));
    _error->show();
    // The cursor goes where the text went wrong, and that line is marked.
    QTextCursor cursor(_editor->document());
    // The offset is used as a document position, so it must count characters of the plain text,
    // with a line break as one.
    cursor.setPosition(result.errorOffset);
    _editor->setTextCursor(cursor);
    QTextEdit::ExtraSelection mark;
    QColor tint = PyxolThemeScope::palette(this).error();
    tint.setAlphaF(0.18);
    mark.format.setBackground(tint);
    mark.format.setProperty(QTextFormat::FullWidthSelection, true);
    mark.cursor = cursor;
    // With no selected text, the full-width property paints the whole line that holds the cursor.
    mark.cursor.clearSelection();
    _editor->setExtraSelections({mark});
    _editor->setFocus();
    _editor->ensureCursorVisible();
}

}  // namespace pyxol

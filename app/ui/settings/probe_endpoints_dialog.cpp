/*
 * Asks for a block of text in a dialog and hands what was typed to a coroutine that waits for it.
 * ask() builds the dialog around the given text, waits until it closes and returns the edited
 * text, or nothing when it was not accepted. The text passes through unparsed, so an accepted
 * empty field comes back as an empty string.
 */
#include "app/ui/settings/probe_endpoints_dialog.h"

#include <QBoxLayout>
#include <QPlainTextEdit>
#include <QPointer>
#include <QPushButton>

#include "app/l10n/translation.h"
#include "app/ui/brand/pyxol_components.h"
#include "app/ui/brand/pyxol_style.h"

namespace pyxol {

ProbeEndpointsDialog::ProbeEndpointsDialog(QWidget* parent, const QString& text)
    : PyxolDialog(parent, pyxol::tr(parent, QStringLiteral("Две независимые контрольные точки"))),
      _field(new QPlainTextEdit(this)) {
    setObjectName(QStringLiteral("probeEndpointsDialog"));
    _field->setObjectName(QStringLiteral("probeEndpointsText"));
    QFont mono(QStringLiteral("DejaVu Sans Mono"));
    mono.setStyleHint(QFont::Monospace);
    mono.setPixelSize(13);
    _field->setFont(mono);
    _field->setPlainText(text);
    _field->setTabChangesFocus(true);
    _field->setLineWrapMode(QPlainTextEdit::NoWrap);
    const int lines = 10;
    // A line spacing of 16 gives 16 * 10 + 16 = 176 pixels.
    _field->setFixedHeight(QFontMetrics(mono).lineSpacing() * lines + 16);
    // 600 wide, narrower when the window is.
    const int available = parent ? parent->window()->width() - 96 : 600;
    // A window 500 wide gives 404; one 300 wide gives 204, which is raised to 280.
    _field->setFixedWidth(std::max(280, std::min(600, available)));
    _field->setAccessibleName(windowTitle());
    body()->addWidget(_field);
    auto* hint = new ThemedLabel(
        pyxol::tr(parent, QStringLiteral("Собственные DNS-имена и HTTPS endpoints. Проверка идёт "
                                         "только через туннель.")),
        12, QFont::Normal, Ink::muted, this);
    hint->setWordWrap(true);
    // Read after the field's width is fixed, so the hint wraps under it.
    hint->setMaximumWidth(_field->width());
    body()->addWidget(hint);
    addButton(pyxol::tr(parent, QStringLiteral("Отмена")), int(ButtonKind::text), Rejected)
        ->setObjectName(QStringLiteral("probeCancel"));
    addButton(pyxol::tr(parent, QStringLiteral("Сохранить")), int(ButtonKind::filled), Accepted)
        ->setObjectName(QStringLiteral("probeSave"));
}

QString ProbeEndpointsDialog::text() const {
    return _field->toPlainText();
}

QCoro::Task<std::optional<QString>> ProbeEndpointsDialog::ask(QWidget* parent, QString text) {
    auto* dialog = new ProbeEndpointsDialog(parent, text);
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    QPointer<ProbeEndpointsDialog> guard(dialog);
    QString typed;
    // The text is taken at acceptance, because the dialog deletes itself on closing and may be
    // gone when the coroutine resumes. `typed` lives in the coroutine's frame, which is kept while
    // it waits.
    QObject::connect(dialog, &QDialog::accepted, dialog,
                     [dialog, &typed] { typed = dialog->text(); });
    auto showing = showDialog(dialog);
    const int result = co_await std::move(showing);
    if (result != QDialog::Accepted)
        co_return std::nullopt;
    co_return typed;
}

}  // namespace pyxol

#pragma once

#include <QString>

#include <optional>

#include <qcoro/qcorotask.h>

#include "app/ui/brand/pyxol_dialog.h"

class QPlainTextEdit;

namespace pyxol {

// "Две независимые контрольные точки": the check endpoints as JSON in a 600-pixel field of ten
// lines, the hint below it, "Отмена" and "Сохранить". The text is checked by the home
// controller after the dialog closes.
class ProbeEndpointsDialog : public PyxolDialog {
    Q_OBJECT
public:
    ProbeEndpointsDialog(QWidget* parent, const QString& text);
    QString text() const;
    QPlainTextEdit* field() const { return _field; }

    // The text to save, or none when cancelled or dismissed.
    static QCoro::Task<std::optional<QString>> ask(QWidget* parent, QString text);

private:
    QPlainTextEdit* _field;
};

}  // namespace pyxol

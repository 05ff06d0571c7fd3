/*
 * Builds a frameless, rounded, themed dialog, an awaitable way to open one, and a viewer for a
 * stored configuration built on both ideas. The base dialog lays out a title, a body that takes
 * the spare height and a button row, then paints its own panel, since the window itself has no
 * frame or background. A button either finishes the dialog with a code or runs an action.
 * showDialog turns that finish, or the dialog's destruction, into one integer for the awaiting
 * caller.
 */
#include "app/ui/brand/pyxol_dialog.h"

#include <QBoxLayout>
#include <QPainter>
#include <QPlainTextEdit>
#include <QPointer>
#include <QPushButton>
#include <QScreen>

#include <qcoro/qcorosignal.h>
#include <nlohmann/json.hpp>

#include "app/appearance/pyxol_ui_theme.h"
#include "app/base/strict_json.h"
#include "app/l10n/translation.h"
#include "app/ui/brand/pyxol_components.h"
#include "app/ui/brand/pyxol_style.h"
#include "app/ui/brand/window_outline.h"

namespace pyxol {

// The translucent, frameless window leaves paintEvent as the source of the visible panel. The
// stretch put first in the button row pushes later buttons to the right, in the order they are
// added.
PyxolDialog::PyxolDialog(QWidget* parent, const QString& title) : QDialog(parent) {
    setAttribute(Qt::WA_TranslucentBackground);
    setWindowFlag(Qt::FramelessWindowHint);
    setPalette(PyxolThemeScope::theme(parent).qpalette());
    setWindowTitle(title);
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(24, 22, 24, 18);
    column->setSpacing(14);
    auto* heading = new ThemedLabel(title, 20, QFont::Bold, Ink::text, this);
    heading->setWordWrap(true);
    heading->setObjectName(QStringLiteral("dialogTitle"));
    column->addWidget(heading);
    _body = new QVBoxLayout();
    _body->setSpacing(10);
    column->addLayout(_body, 1);
    _buttons = new QHBoxLayout();
    _buttons->setSpacing(8);
    _buttons->addStretch(1);
    column->addLayout(_buttons);
}

QPushButton* PyxolDialog::addButton(const QString& text, int kind, int result,
                                    std::function<void()> action) {
    auto* button = makeButton(text, kind, this);
    // With an action, `result` is ignored and the dialog stays open unless the action closes it.
    connect(button, &QPushButton::clicked, this, [this, result, action] {
        if (action)
            action();
        else
            done(result);
    });
    _buttons->addWidget(button);
    return button;
}

// The clip follows the window's size, so it is applied on show and again on each resize. Its
// radius of 24 must match the one in paintEvent, or the border and the clip part at the corners.
void PyxolDialog::showEvent(QShowEvent* event) {
    QDialog::showEvent(event);
    clipToRoundedOutline(this, 24);
}

void PyxolDialog::resizeEvent(QResizeEvent* event) {
    QDialog::resizeEvent(event);
    clipToRoundedOutline(this, 24);
}

void PyxolDialog::paintEvent(QPaintEvent*) {
    const PyxolPalette& p = PyxolThemeScope::palette(parentWidget());
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(QPen(p.border(), 1));
    painter.setBrush(p.surface());
    // A 1-pixel pen is centred on its path, so the half-pixel inset keeps the border inside: at
    // width 200 the path runs from 0.5 to 199.5 and the stroke fills the outermost pixels.
    painter.drawRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), 24, 24);
}

namespace {

// Carries a dialog's result to the waiting task, also when the dialog is destroyed unanswered.
class DialogOutcome : public QObject {
    Q_OBJECT
public:
    explicit DialogOutcome(QDialog* dialog) {
        // A dialog that finishes and is destroyed later reports twice; `settled` keeps the first
        // answer.
        connect(dialog, &QDialog::finished, this, &DialogOutcome::settle);
        connect(dialog, &QObject::destroyed, this, [this] { settle(QDialog::Rejected); });
    }
    bool settled = false;
    int result = QDialog::Rejected;

Q_SIGNALS:
    void done();

private:
    void settle(int value) {
        if (settled)
            return;
        // The state is stored before the signal, so a listener woken by done() reads the final
        // result.
        settled = true;
        result = value;
        Q_EMIT done();
    }
};

}  // namespace

// The outcome is connected before open(), so an early finish is caught, and the wait is skipped
// then because done() would not come again. The dialog is not touched after open(), as it may be
// gone by the time the task resumes.
QCoro::Task<int> showDialog(QDialog* dialog) {
    auto outcome = std::make_unique<DialogOutcome>(dialog);
    dialog->open();
    if (!outcome->settled) {
        DialogOutcome* waiting = outcome.get();
        co_await qCoro(waiting, &DialogOutcome::done);
    }
    co_return outcome->result;
}

QString ConfigurationDialog::displayText(const std::string& document) {
    // Outside documents go through the guarded decoder; anything it refuses is shown as stored.
    try {
        const auto decoded = decodeStrictOrderedJson(document, 16 * 1024 * 1024);
        // dump() stays inside the try, because it throws on strings that are not valid UTF-8.
        return QString::fromStdString(decoded.dump(2));
    } catch (...) {
        return QString::fromStdString(document);
    }
}

ConfigurationDialog::ConfigurationDialog(QWidget* parent, const QString& title,
                                         const std::string& document)
    : PyxolDialog(parent, title), _text(displayText(document)) {
    setObjectName(QStringLiteral("configurationDialog"));
    auto* text = new QPlainTextEdit(this);
    text->setObjectName(QStringLiteral("configurationText"));
    text->setReadOnly(true);
    text->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    QFont mono(QStringLiteral("DejaVu Sans Mono"));
    mono.setStyleHint(QFont::Monospace);
    mono.setPixelSize(12);
    text->setFont(mono);
    text->setPlainText(_text);
    text->setLineWrapMode(QPlainTextEdit::NoWrap);
    // The text takes 60% of the window's height but at least 200: 1000 gives 600, 300 gives 180
    // and so 200, and no parent gives 480.
    const int windowHeight = parent && parent->window() ? parent->window()->height() : 800;
    text->setFixedSize(760, std::max(200, int(windowHeight * 0.6)));
    body()->addWidget(text);
    // onAction is read at click time, so it can be set after construction; while empty, the click
    // does nothing here.
    addButton(pyxol::tr(parent, QStringLiteral("Пинг")), int(ButtonKind::text), 0, [this] {
        if (onAction)
            onAction(QStringLiteral("ping"));
    });
    addButton(pyxol::tr(parent, QStringLiteral("Переименовать")), int(ButtonKind::text), 0, [this] {
        accept();
        if (onAction)
            onAction(QStringLiteral("rename"));
    });
    addButton(pyxol::tr(parent, QStringLiteral("Удалить")), int(ButtonKind::text), 0, [this] {
        accept();
        if (onAction)
            onAction(QStringLiteral("delete"));
    });
    // Without an action this ends in done(0), which equals QDialog::Rejected, while the rename and
    // delete buttons finish with Accepted.
    addButton(pyxol::tr(parent, QStringLiteral("Закрыть")), int(ButtonKind::filled), 0);
}

}  // namespace pyxol

#include "pyxol_dialog.moc"

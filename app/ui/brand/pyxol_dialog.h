#pragma once

#include <QDialog>

#include <functional>

#include <qcoro/qcorotask.h>

class QVBoxLayout;
class QHBoxLayout;
class QPushButton;

namespace pyxol {

class ThemedLabel;

// A dialog in the product's look: a `surface` panel with corners of 24, a title, a body and a
// row of buttons on the right. It takes the palette of the place it opens from.
class PyxolDialog : public QDialog {
    Q_OBJECT
public:
    PyxolDialog(QWidget* parent, const QString& title);

    QVBoxLayout* body() const { return _body; }
    // Adds a button to the button row; `kind` is a ButtonKind. The button closes the dialog with
    // `result` unless `action` is given, which then runs instead.
    QPushButton* addButton(const QString& text, int kind, int result,
                           std::function<void()> action = nullptr);

protected:
    void paintEvent(QPaintEvent*) override;
    void showEvent(QShowEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

private:
    QVBoxLayout* _body;
    QHBoxLayout* _buttons;
};

// Opens `dialog` window-modal without blocking and completes with its result when it closes; a
// dialog destroyed before it closes (its window went away) answers QDialog::Rejected.
QCoro::Task<int> showDialog(QDialog* dialog);

// The stored configuration of a server: its document pretty-printed when it is JSON, as stored
// otherwise, with Ping, Rename, Delete and Close.
class ConfigurationDialog : public PyxolDialog {
    Q_OBJECT
public:
    ConfigurationDialog(QWidget* parent, const QString& title, const std::string& document);
    // "ping" keeps the dialog open; "rename" and "delete" close it first.
    std::function<void(const QString& action)> onAction;
    QString shownText() const { return _text; }

    // The document as shown: two-space JSON when it parses, else unchanged.
    static QString displayText(const std::string& document);

private:
    QString _text;
};

}  // namespace pyxol

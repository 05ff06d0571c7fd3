#pragma once

#include <QAbstractButton>
#include <QPointer>

#include <functional>
#include <optional>
#include <vector>

#include "app/platform/windows_close_behavior.h"
#include "app/ui/brand/pyxol_components.h"
#include "app/ui/brand/pyxol_dialog.h"
#include "app/ui/home_controller.h"
#include "app/ui/home_presenter.h"

class QLabel;
class QLineEdit;
class QTimer;

namespace pyxol {

class ThemedLabel;

// A yes/no question: the request's title and text, its cancel and confirm buttons.
class ConfirmDialog : public PyxolDialog {
    Q_OBJECT
public:
    ConfirmDialog(QWidget* parent, const ConfirmRequest& request);
};

// One text field with the request's buttons; the confirm button needs a non-blank text.
class TextInputDialog : public PyxolDialog {
    Q_OBJECT
public:
    TextInputDialog(QWidget* parent, const TextInputRequest& request);
    QLineEdit* field() const { return _field; }
    QPushButton* confirmButton() const { return _confirm; }
    QString text() const;

private:
    QLineEdit* _field;
    QPushButton* _confirm;
};

// A subscription's options: the URL (hidden until the eye button is pressed), the switches, the
// interval and, when the subscription has routing, the routing switch.
class SubscriptionOptionsDialog : public PyxolDialog {
    Q_OBJECT
public:
    SubscriptionOptionsDialog(QWidget* parent, const SubscriptionOptionsForm& form);

    SubscriptionOptionsResult result() const;
    QLineEdit* urlField() const { return _url; }
    QAbstractButton* eyeButton() const { return _eye; }
    QLineEdit* intervalField() const { return _interval; }
    PyxolSwitch* providerIntervalSwitch() const { return _useProvider; }
    QPushButton* saveButton() const { return _save; }
    QLabel* urlError() const { return _urlError; }

private:
    void check();

    SubscriptionOptionsForm _form;
    QLineEdit* _url;
    QAbstractButton* _eye;
    QLabel* _urlError;
    PyxolSwitch* _announcements;
    PyxolSwitch* _pingOnLaunch;
    PyxolSwitch* _autoUpdate;
    PyxolSwitch* _useProvider;
    QWidget* _intervalRow;
    QLineEdit* _interval;
    PyxolSwitch* _routing = nullptr;
    QPushButton* _save;
};

// The administrator-rights dialog. Its restart button follows the request's `restartEnabled`
// while the dialog is open.
class AdministratorDialog : public PyxolDialog {
    Q_OBJECT
public:
    AdministratorDialog(QWidget* parent, AdministratorDialogRequest request);
    QPushButton* restartButton() const { return _restart; }
    // Reads `restartEnabled` again.
    void refresh();

protected:
    void showEvent(QShowEvent* event) override;

private:
    AdministratorDialogRequest _request;
    QPushButton* _restart;
    QTimer* _timer;
};

// Some entries of a payload could not be read: add the readable servers?
class PartialConsentDialog : public PyxolDialog {
    Q_OBJECT
public:
    PartialConsentDialog(QWidget* parent, const PartialConsentRequest& request);
};

// "Закрыть Pyxol?": cancel, minimise or exit, with "Запомнить выбор".
class CloseDialog : public PyxolDialog {
    Q_OBJECT
public:
    explicit CloseDialog(QWidget* parent);
    std::optional<WindowsCloseChoice> choice() const { return _choice; }
    QAbstractButton* rememberBox() const { return _remember; }

private:
    std::optional<WindowsCloseChoice> _choice;
    PyxolSwitch* _remember;
};

// "При закрытии окна": the three behaviours; choosing one closes the dialog with it.
class CloseBehaviorDialog : public PyxolDialog {
    Q_OBJECT
public:
    CloseBehaviorDialog(QWidget* parent, WindowsCloseBehavior current);
    std::optional<WindowsCloseBehavior> choice() const { return _choice; }
    // The row of a behaviour, for clicks in tests.
    QAbstractButton* row(WindowsCloseBehavior behavior) const;

private:
    std::optional<WindowsCloseBehavior> _choice;
    std::vector<QAbstractButton*> _rows;
};

// The connection-health sheet: its content is read again every second while it is open.
class ConnectionHealthSheet : public PyxolDialog {
    Q_OBJECT
public:
    ConnectionHealthSheet(QWidget* parent, std::function<ConnectionHealthDialogData()> read,
                          std::function<void()> checkAgain);
    // Reads the content again (the timer does it every second).
    void refresh();
    QString headline() const;
    QString bodyText() const;
    QPushButton* checkAgainButton() const { return _checkAgain; }

protected:
    void showEvent(QShowEvent* event) override;

private:
    std::function<ConnectionHealthDialogData()> _read;
    ThemedLabel* _headline;
    ThemedLabel* _body;
    ThemedLabel* _note;
    ThemedLabel* _updated;
    QPushButton* _checkAgain;
    QTimer* _timer;
};

}  // namespace pyxol

/*
 * Puts questions to the user through widgets: a coroutine opens a dialog over the context widget,
 * suspends until it closes and returns the answer as a plain value. Without a context no dialog
 * opens and the caller gets the refusing or empty answer. A dialog may be destroyed while its
 * coroutine is suspended, so it is held in a QPointer and checked before it is read or deleted.
 * Requests about pages, the tour, themes and imports go to optional hooks, and an unset hook does
 * nothing or answers false.
 */
#include "app/ui/widget_home_presenter.h"

#include <QAbstractButton>
#include <QBoxLayout>
#include <QDesktopServices>
#include <QFileDialog>
#include <QPointer>
#include <QPushButton>
#include <QTimer>
#include <QUrl>

#include <cstdio>

#include "app/l10n/translation.h"
#include "app/ui/brand/pyxol_components.h"
#include "app/ui/brand/pyxol_dialog.h"
#include "app/ui/brand/pyxol_style.h"
#include "app/ui/home_controller.h"
#include "app/ui/home_dialogs.h"
#include "app/ui/settings/probe_endpoints_dialog.h"

namespace pyxol {

namespace {

// End-to-end tests find a dialog's buttons through standard output once it shows: its name and
// the screen position of each named button. Nothing is printed otherwise.
QDialog* announced(QDialog* dialog) {
    if (qEnvironmentVariableIsEmpty("PYXOL_REPORT_PAGES"))
        return dialog;
    // Queued before the dialog is shown, so the delay gives it time to appear and settle. The
    // timer is bound to the dialog and is dropped if the dialog goes first.
    QTimer::singleShot(300, dialog, [dialog] {
        QString line = QStringLiteral("pyxol-dialog: ") + dialog->objectName();
        for (QAbstractButton* button : dialog->findChildren<QAbstractButton*>()) {
            if (button->objectName().isEmpty() || !button->isVisible())
                continue;
            const QPoint c = button->mapToGlobal(button->rect().center());
            // A button named ok with its centre at 640, 410 on the screen adds " ok=640,410" to
            // the line.
            line += QStringLiteral(" %1=%2,%3").arg(button->objectName()).arg(c.x()).arg(c.y());
        }
        std::printf("%s\n", line.toUtf8().constData());
        // Output to a pipe is usually buffered, so without the flush a waiting reader might not
        // get the line in time.
        std::fflush(stdout);
    });
    return dialog;
}

}  // namespace

WidgetHomePresenter::WidgetHomePresenter(QWidget* context) : _context(context) {}

// Only an accepted dialog counts as consent; closing or rejecting it gives false. The request is
// taken by value, so the coroutine keeps its own copy while it is suspended.
QCoro::Task<bool> WidgetHomePresenter::confirm(ConfirmRequest request) {
    if (!_context)
        co_return false;
    QPointer<ConfirmDialog> dialog = new ConfirmDialog(_context, request);
    const int result = co_await showDialog(announced(dialog));
    if (dialog)
        dialog->deleteLater();
    co_return result == QDialog::Accepted;
}

// Accepting an empty field is treated like cancelling, so a returned text is never empty.
QCoro::Task<std::optional<QString>> WidgetHomePresenter::textInput(TextInputRequest request) {
    if (!_context)
        co_return std::nullopt;
    QPointer<TextInputDialog> dialog = new TextInputDialog(_context, request);
    const int result = co_await showDialog(announced(dialog));
    std::optional<QString> answer;
    if (dialog) {
        if (result == QDialog::Accepted && !dialog->text().isEmpty())
            answer = dialog->text();
        dialog->deleteLater();
    }
    co_return answer;
}

QCoro::Task<std::optional<SubscriptionOptionsResult>> WidgetHomePresenter::subscriptionOptions(
    SubscriptionOptionsForm form) {
    if (!_context)
        co_return std::nullopt;
    QPointer<SubscriptionOptionsDialog> dialog = new SubscriptionOptionsDialog(_context, form);
    const int result = co_await showDialog(announced(dialog));
    std::optional<SubscriptionOptionsResult> answer;
    if (dialog) {
        // The form is checked again after acceptance, so a result that cannot be saved never
        // reaches the caller.
        if (result == QDialog::Accepted && dialog->result().canSave())
            answer = dialog->result();
        dialog->deleteLater();
    }
    co_return answer;
}

QCoro::Task<AdministratorChoice> WidgetHomePresenter::administratorDialog(
    AdministratorDialogRequest request) {
    if (!_context)
        co_return AdministratorChoice::gotIt;
    QPointer<AdministratorDialog> dialog = new AdministratorDialog(_context, std::move(request));
    const int result = co_await showDialog(announced(dialog));
    if (dialog)
        dialog->deleteLater();
    // The dialog's result is read as the value of the choice plus 10, which keeps it clear of
    // QDialog's own codes. Rejected, which is 0, becomes -10 and ends in the default branch, so
    // dismissing the dialog means gotIt.
    switch (result - 10) {
        case int(AdministratorChoice::restart):
            co_return AdministratorChoice::restart;
        case int(AdministratorChoice::useProxy):
            co_return AdministratorChoice::useProxy;
        default:
            co_return AdministratorChoice::gotIt;
    }
}

QCoro::Task<bool> WidgetHomePresenter::partialConsent(PartialConsentRequest request) {
    if (!_context)
        co_return false;
    QPointer<PartialConsentDialog> dialog = new PartialConsentDialog(_context, request);
    const int result = co_await showDialog(announced(dialog));
    if (dialog)
        dialog->deleteLater();
    co_return result == QDialog::Accepted;
}

QCoro::Task<bool> WidgetHomePresenter::importDialog(ImportDialogRequest request) {
    // Without the hook there is nothing to open, and the caller gets the same false as for a
    // declined import.
    if (!_context || !_hooks.importDialog)
        co_return false;
    auto opening = _hooks.importDialog(std::move(request));
    co_return co_await std::move(opening);
}

QCoro::Task<std::optional<QString>> WidgetHomePresenter::probeEndpointsDialog(QString text) {
    if (!_context)
        co_return std::nullopt;
    auto asking = ProbeEndpointsDialog::ask(_context, std::move(text));
    co_return co_await std::move(asking);
}

// The chooser deletes itself on closing, so there is no deleteLater() here, unlike the other
// dialogs. For the same reason the path is copied out by the signal: the chooser may already be
// gone when the coroutine resumes.
QCoro::Task<std::optional<QString>> WidgetHomePresenter::saveFileDialog(QString suggestedName) {
    if (!_context)
        co_return std::nullopt;
    QPointer<QFileDialog> chooser = new QFileDialog(_context);
    chooser->setObjectName(QStringLiteral("saveFileDialog"));
    chooser->setAcceptMode(QFileDialog::AcceptSave);
    chooser->setFileMode(QFileDialog::AnyFile);
    chooser->selectFile(suggestedName);
    chooser->setAttribute(Qt::WA_DeleteOnClose);
    QString chosen;
    QObject::connect(chooser, &QFileDialog::fileSelected, chooser,
                     [&chosen](const QString& path) { chosen = path; });
    auto showing = showDialog(chooser);
    const int result = co_await std::move(showing);
    if (result != QDialog::Accepted || chosen.isEmpty())
        co_return std::nullopt;
    co_return chosen;
}

QCoro::Task<std::optional<WindowsCloseChoice>> WidgetHomePresenter::closeDialog() {
    if (!_context)
        co_return std::nullopt;
    QPointer<CloseDialog> dialog = new CloseDialog(_context);
    const int result = co_await showDialog(announced(dialog));
    std::optional<WindowsCloseChoice> answer;
    // If the dialog was destroyed during the wait, its choice cannot be read and the answer stays
    // empty.
    if (dialog) {
        if (result == QDialog::Accepted)
            answer = dialog->choice();
        dialog->deleteLater();
    }
    co_return answer;
}

QCoro::Task<std::optional<WindowsCloseBehavior>> WidgetHomePresenter::closeBehaviorDialog(
    WindowsCloseBehavior current) {
    if (!_context)
        co_return std::nullopt;
    QPointer<CloseBehaviorDialog> dialog = new CloseBehaviorDialog(_context, current);
    const int result = co_await showDialog(announced(dialog));
    std::optional<WindowsCloseBehavior> answer;
    if (dialog) {
        if (result == QDialog::Accepted)
            answer = dialog->choice();
        dialog->deleteLater();
    }
    co_return answer;
}

QCoro::Task<void> WidgetHomePresenter::connectionHealthDialog() {
    if (!_context || !_controller)
        co_return;
    // The sheet calls these functions later, when the controller may have been destroyed. They
    // capture a guarded pointer and test it on each call: the data then comes back empty and a
    // requested check is not started.
    QPointer<HomeController> controller = _controller;
    QPointer<ConnectionHealthSheet> dialog = new ConnectionHealthSheet(
        _context,
        [controller] {
            return controller ? controller->connectionHealthDialog() : ConnectionHealthDialogData{};
        },
        [controller] {
            // The check runs detached, so the sheet's callback returns without waiting for it.
            if (controller)
                runDetached(controller->_manualConnectionCheck());
        });
    co_await showDialog(announced(dialog));
    if (dialog)
        dialog->deleteLater();
}

void WidgetHomePresenter::syncAppearance(bool offerThemes) {
    if (_hooks.syncAppearance)
        _hooks.syncAppearance(offerThemes);
}

// An unset hook means that no offer is open.
bool WidgetHomePresenter::themeOfferOpen() const {
    return _hooks.themeOfferOpen && _hooks.themeOfferOpen();
}

void WidgetHomePresenter::offerTour() {
    if (_hooks.offerTour)
        _hooks.offerTour();
}

void WidgetHomePresenter::endTour() {
    if (_hooks.endTour)
        _hooks.endTour();
}

void WidgetHomePresenter::showHomePage() {
    if (_hooks.showHomePage)
        _hooks.showHomePage();
}

void WidgetHomePresenter::showUpdatePage() {
    if (_hooks.showUpdatePage)
        _hooks.showUpdatePage();
}

QCoro::Task<void> WidgetHomePresenter::updateProgressDialog() {
    if (!_hooks.updateProgressDialog)
        co_return;
    auto dialog = _hooks.updateProgressDialog();
    co_await std::move(dialog);
}

bool WidgetHomePresenter::openLink(const QString& url) {
    // StrictMode turns a malformed address into an invalid QUrl instead of quietly correcting it.
    return QDesktopServices::openUrl(QUrl(url, QUrl::StrictMode));
}

// Returns the index of the chosen line, or no value if the dialog is cancelled or closed.
QCoro::Task<std::optional<int>> WidgetHomePresenter::chooseProviderSource(
    std::vector<QString> lines) {
    if (!_context)
        co_return std::nullopt;
    // Each line names the source and its host: choosing one is the user's consent to it.
    QPointer<PyxolDialog> dialog = new PyxolDialog(
        _context, pyxol::tr(_context, QStringLiteral("Выберите подтверждённый источник")));
    dialog->setObjectName(QStringLiteral("providerSourceDialog"));
    // Results start at 100 to stay clear of QDialog's Rejected and Accepted. With three lines, the
    // second button closes the dialog with 101, which becomes index 1; anything outside 100 to 102
    // counts as no choice.
    constexpr int first = 100;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        auto* choice = makeOutlinedButton(lines[i], dialog);
        const int result = first + int(i);
        // The dialog is also the connection's context, so the plain pointer in the lambda is not
        // used after the dialog is destroyed.
        QObject::connect(choice, &QPushButton::clicked, dialog,
                         [d = dialog.data(), result] { d->done(result); });
        dialog->body()->addWidget(choice);
    }
    dialog->addButton(pyxol::tr(_context, QStringLiteral("Отмена")), int(ButtonKind::text),
                      QDialog::Rejected);
    const int result = co_await showDialog(dialog);
    if (dialog)
        dialog->deleteLater();
    if (result >= first && result < first + int(lines.size()))
        co_return result - first;
    co_return std::nullopt;
}

void WidgetHomePresenter::showProviderCenter(const std::string& subscriptionId) {
    if (_hooks.showProviderCenter)
        _hooks.showProviderCenter(subscriptionId);
}

}  // namespace pyxol

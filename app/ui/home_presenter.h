#pragma once

#include <QString>
#include <QVariantList>

#include <functional>
#include <optional>
#include <vector>

#include <qcoro/qcorotask.h>

#include "app/importing/import_parser.h"
#include "app/platform/windows_close_behavior.h"
#include "app/services/provider_coordinator.h"

namespace pyxol {

// Every dialog, prompt and confirmation that the home controller opens goes through this one
// interface, so that the controller runs without widgets: the screens implement it with real
// dialogs, the command line and the tests with scripted answers.
//
// Texts in the requests are Russian source texts; the presenter shows them through the
// translation table. Each call completes when the user has answered (or dismissed the dialog).

// A yes/no question ("Удалить сервер?").
struct ConfirmRequest {
    QString title;
    QString text;
    // Values of the "{0}", "{1}" placeholders of the title and the text, filled in after
    // translation.
    QVariantList titleArgs;
    QVariantList textArgs;
    QString confirmLabel;
    QString cancelLabel = QStringLiteral("Отмена");
    bool destructive = false;
};

// A one-line text field ("Название сервера") with "Отмена" and "Сохранить".
struct TextInputRequest {
    QString title;
    QString initialText;
    int maxLength = 200;
    QString confirmLabel = QStringLiteral("Сохранить");
    QString cancelLabel = QStringLiteral("Отмена");
};

// The subscription options dialog: its initial values and what it may offer.
struct SubscriptionOptionsForm {
    QString subscriptionId;
    QString title;  // the subscription's display title (the dialog's heading)
    QString url;    // the stored URL, shown hidden until the eye button is pressed
    bool announcements = false;
    bool pingOnLaunch = true;
    bool autoUpdate = true;
    bool useProviderInterval = true;
    int providerIntervalHours = 24;  // shown as "{0} ч" beside the provider-interval switch
    int intervalHours = 24;          // the number field while the provider's interval is off
    bool hasRouting = false;         // the routing switch is shown only then
    QString routingName;             // the routing profile's "Name", or "Happ"
    bool routingEnabled = false;
};

// What "Сохранить" returns.
struct SubscriptionOptionsResult {
    QString url;
    bool announcements = false;
    bool pingOnLaunch = true;
    bool autoUpdate = true;
    bool useProviderInterval = true;
    int intervalHours = 24;
    bool routingEnabled = false;

    // The URL field's check: the trimmed text is an HTTPS source the fetcher accepts.
    static bool urlValid(const QString& url);
    // "Сохранить" is enabled only while this holds.
    bool canSave() const;
};

enum class AdministratorChoice { restart, gotIt, useProxy };

// The administrator-rights dialog. `restartEnabled` is asked whenever the dialog is drawn: the
// restart button is disabled while the connection mode is locked.
struct AdministratorDialogRequest {
    QString title;
    QString text;
    std::function<bool()> restartEnabled;
};

// A payload in which some entries could not be read: import the rest?
struct PartialConsentRequest {
    int acceptedCount = 0;
    int rejectedCount = 0;
    std::vector<ImportIssue> issues;
};

// The import dialog, opened empty, with pasted text or with a deep link's payload.
struct ImportDialogRequest {
    std::optional<QString> text;
    InputKind kind = InputKind::text;
};

class HomePresenter {
public:
    virtual ~HomePresenter() = default;

    virtual QCoro::Task<bool> confirm(ConfirmRequest request) = 0;
    // The entered text, or none when cancelled.
    virtual QCoro::Task<std::optional<QString>> textInput(TextInputRequest request) = 0;
    virtual QCoro::Task<std::optional<SubscriptionOptionsResult>> subscriptionOptions(
        SubscriptionOptionsForm form) = 0;
    virtual QCoro::Task<AdministratorChoice> administratorDialog(
        AdministratorDialogRequest request) = 0;
    // Whether a payload with unreadable entries may be imported partly.
    virtual QCoro::Task<bool> partialConsent(PartialConsentRequest request) = 0;
    // The import dialog; true when it imported something.
    virtual QCoro::Task<bool> importDialog(ImportDialogRequest request) = 0;
    // The close dialog: none for "Отмена" or a dismissed dialog.
    virtual QCoro::Task<std::optional<WindowsCloseChoice>> closeDialog() = 0;
    // The close-behaviour chooser of the settings page: none when dismissed.
    virtual QCoro::Task<std::optional<WindowsCloseBehavior>> closeBehaviorDialog(
        WindowsCloseBehavior current) = 0;
    // The connection-health sheet; it reads HomeController::connectionHealthDialog() every
    // second while open and completes when closed.
    virtual QCoro::Task<void> connectionHealthDialog() = 0;

    // The check-endpoint dialog on `text` (JSON): the text to save, or none when cancelled.
    virtual QCoro::Task<std::optional<QString>> probeEndpointsDialog(QString text) {
        (void)text;
        co_return std::nullopt;
    }
    // The system's save-file dialog with a suggested file name: the chosen path, or none.
    virtual QCoro::Task<std::optional<QString>> saveFileDialog(QString suggestedName) {
        (void)suggestedName;
        co_return std::nullopt;
    }
    // Hooks into other parts of the home screen; nothing by default.
    virtual void syncAppearance(bool offerThemes) { (void)offerThemes; }
    virtual bool themeOfferOpen() const { return false; }
    virtual void offerTour() {}
    virtual void endTour() {}
    virtual void showHomePage() {}
    // The update page (a secondary page that observes the update state).
    virtual void showUpdatePage() {}
    // The update progress dialog; completes when it is closed.
    virtual QCoro::Task<void> updateProgressDialog() { co_return; }
    // A provider step that lets a subscription's link reach a new host (binding, a move to a
    // new origin, reserve origins): asked as a confirmation that names the host(s).
    virtual QCoro::Task<bool> confirmProviderHost(ProviderHostConfirmation request);
    // "Выберите подтверждённый источник": the index of the chosen line, none when dismissed.
    virtual QCoro::Task<std::optional<int>> chooseProviderSource(std::vector<QString> lines) {
        (void)lines;
        co_return std::nullopt;
    }
    // The provider centre page of a subscription.
    virtual void showProviderCenter(const std::string& subscriptionId) { (void)subscriptionId; }
    // Opens a link in the system's browser; false when that failed.
    virtual bool openLink(const QString& url) {
        (void)url;
        return false;
    }
};

}  // namespace pyxol

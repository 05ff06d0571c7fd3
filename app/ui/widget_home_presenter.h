#pragma once

#include <QPointer>
#include <QWidget>

#include <functional>

#include "app/ui/home_presenter.h"
#include "app/ui/run_detached.h"

namespace pyxol {

class HomeController;

// The home controller's dialogs as the product's own dialogs over the home screen. Each opens
// window-modal without blocking the event loop and completes when it closes; once the home
// screen is gone every question is answered as dismissed.
class WidgetHomePresenter : public HomePresenter {
public:
    // What the presenter hands on to the rest of the home screen; each may stay empty.
    struct Hooks {
        std::function<void(bool offerThemes)> syncAppearance;
        std::function<bool()> themeOfferOpen;
        std::function<void()> offerTour;
        std::function<void()> endTour;
        std::function<void()> showHomePage;
        // The import dialog; without one nothing opens and nothing is imported.
        std::function<QCoro::Task<bool>(ImportDialogRequest)> importDialog;
        // The update page and the update progress dialog (completes when it closes).
        std::function<void()> showUpdatePage;
        std::function<QCoro::Task<void>()> updateProgressDialog;
        // The provider centre of a subscription.
        std::function<void(const std::string& subscriptionId)> showProviderCenter;
    };

    explicit WidgetHomePresenter(QWidget* context);

    // The controller whose connection-health data the sheet shows; set once it exists.
    void setController(HomeController* controller) { _controller = controller; }
    Hooks& hooks() { return _hooks; }

    QCoro::Task<bool> confirm(ConfirmRequest request) override;
    QCoro::Task<std::optional<QString>> textInput(TextInputRequest request) override;
    QCoro::Task<std::optional<SubscriptionOptionsResult>> subscriptionOptions(
        SubscriptionOptionsForm form) override;
    QCoro::Task<AdministratorChoice> administratorDialog(
        AdministratorDialogRequest request) override;
    QCoro::Task<bool> partialConsent(PartialConsentRequest request) override;
    QCoro::Task<bool> importDialog(ImportDialogRequest request) override;
    QCoro::Task<std::optional<WindowsCloseChoice>> closeDialog() override;
    QCoro::Task<std::optional<WindowsCloseBehavior>> closeBehaviorDialog(
        WindowsCloseBehavior current) override;
    QCoro::Task<void> connectionHealthDialog() override;
    QCoro::Task<std::optional<QString>> probeEndpointsDialog(QString text) override;
    QCoro::Task<std::optional<QString>> saveFileDialog(QString suggestedName) override;

    void syncAppearance(bool offerThemes) override;
    bool themeOfferOpen() const override;
    void offerTour() override;
    void endTour() override;
    void showHomePage() override;
    void showUpdatePage() override;
    QCoro::Task<void> updateProgressDialog() override;
    bool openLink(const QString& url) override;
    QCoro::Task<std::optional<int>> chooseProviderSource(std::vector<QString> lines) override;
    void showProviderCenter(const std::string& subscriptionId) override;

private:
    QPointer<QWidget> _context;
    QPointer<HomeController> _controller;
    Hooks _hooks;
};

}  // namespace pyxol

#pragma once

#include <QImage>
#include <QPointer>
#include <QWidget>

#include <functional>
#include <memory>
#include <tuple>

#include "app/data/profile_repository.h"
#include "app/ui/brand/pyxol_shell.h"
#include "app/ui/home_controller.h"

namespace pyxol {

class AppResources;
class HomeScreenModel;
struct HomeScreenState;
class SubscriptionServerListModel;
class PyxolShell;
class ThemeOfferPresenter;
class GuidedTour;
class HomeTray;
class Messenger;
class WidgetHomePresenter;
class WindowsTray;
class RulesPages;
class WindowsAppRouting;

// How a home screen is built.
// A checked logo as a picture (SVG drawn at 72 × 72); null when it cannot be drawn.
QImage logoImage(const SubscriptionLogo& logo);

struct ApplicationHomeOptions {
    // Runs the home controller and feeds the model from it. Off, the model shows only what it is
    // given (the pictures tool draws fixed states that way).
    bool controller = true;
    // The host's channels, for the tray; without a host the window itself stands in for it.
    Messenger* messenger = nullptr;
    HomeControllerOptions controllerOptions;
    // Ends the program once an exit has finished; none: the application quits.
    std::function<void()> quit;
};

// The home screen: the frame with its pages over the home screen model, which the home
// controller feeds. The controller owns all long-lived state; every control calls one of its
// operations, and its dialogs are the presenter's. The vault is closed when the home screen
// goes away.
class ApplicationHome : public QWidget {
    Q_OBJECT
public:
    ApplicationHome(AppResources& resources, QWidget* parent = nullptr,
                    ApplicationHomeOptions options = defaultOptions());
    ~ApplicationHome() override;

    // What the start-up sequence builds the home screen with (tools change it before).
    static ApplicationHomeOptions& defaultOptions();

    // Null when built without a controller.
    HomeController* controller() const { return _controller.get(); }
    WidgetHomePresenter* presenter() const { return _presenter.get(); }
    // The rules and routing pages over this screen's frame; null without a controller.
    RulesPages* rulesPages() const { return _rules.get(); }

    HomeScreenModel* model() const { return _model; }
    SubscriptionServerListModel* listModel() const { return _list; }
    PyxolShell* shell() const { return _shell; }
    AppResources& resources() const { return _resources; }

    // Reads the profiles, subscriptions, selection and preferences into the model again.
    void reload();
    // Binds the appearance controller, takes the subscriptions' theme offers and, with
    // `offer`, asks once about offers not seen before.
    void syncAppearance(bool offer, std::function<void()> then = nullptr);
    // The appearance page over the frame (after a sync that asks nothing).
    void openAppearance();

    // The guided tour: started once on a first start (when nothing else is asking), again from
    // "Как пользоваться"; finishing it stores tourVersion 1 and offers held-back themes.
    void maybeShowTour();
    void startTour();
    void finishTour();
    GuidedTour* tour() const;

protected:
    void resizeEvent(QResizeEvent* event) override;
    // The window coming back from hidden or minimised resumes the controller; its activation
    // takes a link handed over meanwhile.
    bool eventFilter(QObject* watched, QEvent* event) override;

    // Copies the controller's state into the model (after every change it reports).
    void syncState();
    // The repositories' servers, subscriptions and refresh marks into the model.
    void syncSources();
    // One row's latency result and measuring mark; an empty id: every row.
    void syncLatency(const QString& revisionId);
    void syncLogo(const QString& subscriptionId);
    // Provider marks and content on the subscription cards.
    void syncProviders();
    // The provider centre of a subscription, as a secondary page.
    void openProviderCenter(const std::string& subscriptionId);

private:
    // What the update banner shows now: the version and whether it is downloaded.
    std::optional<std::tuple<QString, bool, bool>> _bannerShown;
    void installActions();
    void bindController();
    void reportState();
    void showConfiguration(const ProfileRecord& profile);
    // The routing line of the detailed layout: none unless that layout shows and a server is
    // selected or connected.
    std::optional<QString> routingSummary(const HomeScreenState& state);
    QCoro::Task<void> pingHandAdded();
    QCoro::Task<void> takePendingLink();

    AppResources& _resources;
    ApplicationHomeOptions _options;
    HomeScreenModel* _model;
    SubscriptionServerListModel* _list;
    ShellState _shellState;
    PyxolShell* _shell;
    std::shared_ptr<ThemeOfferPresenter> _themePresenter;
    QPointer<GuidedTour> _tour;
    bool _tourStartedThisRun = false;
    bool _startupFinished = false;
    QString _lastReport;
    bool _hidden = false;
    bool _reporting = false;
    std::unique_ptr<WidgetHomePresenter> _presenter;
    std::unique_ptr<WindowsTray> _trayClient;
    std::unique_ptr<HomeTray> _tray;
    std::unique_ptr<HomeController> _controller;
    std::unique_ptr<WindowsAppRouting> _appRouting;
    std::unique_ptr<RulesPages> _rules;
    // The routing summary is read from the stored document: kept until what it depends on
    // changes.
    QString _routingKey;
    std::optional<QString> _routingSummary;
};

}  // namespace pyxol

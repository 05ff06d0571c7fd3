#pragma once

#include <QPointer>
#include <QWidget>

#include <functional>
#include <memory>

#include "app/data/profile_repository.h"
#include "app/ui/brand/pyxol_shell.h"

namespace pyxol {

class AppResources;
class HomeScreenModel;
class SubscriptionServerListModel;
class PyxolShell;
class ThemeOfferPresenter;
class GuidedTour;

// The home screen: the frame with its pages over the home screen model. Its controller owns all
// long-lived state; the vault is closed when the home screen goes away.
class ApplicationHome : public QWidget {
    Q_OBJECT
public:
    ApplicationHome(AppResources& resources, QWidget* parent = nullptr);
    ~ApplicationHome() override;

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

private:
    void installActions();
    void showConfiguration(const ProfileRecord& profile);

    AppResources& _resources;
    HomeScreenModel* _model;
    SubscriptionServerListModel* _list;
    ShellState _shellState;
    PyxolShell* _shell;
    std::shared_ptr<ThemeOfferPresenter> _themePresenter;
    QPointer<GuidedTour> _tour;
    bool _tourStartedThisRun = false;
    bool _startupFinished = false;
};

}  // namespace pyxol

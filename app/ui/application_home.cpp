#include "app/ui/application_home.h"

#include <QApplication>
#include <QDesktopServices>
#include <QPointer>
#include <QTimer>
#include <QUrl>
#include <QVBoxLayout>

#include <qcoro/qcorotask.h>

#include "app/appearance/appearance_controller.h"
#include "app/appearance/theme_offer_prompt.h"
#include "app/base/app_identity.h"
#include "app/data/server_presentation.h"
#include "app/l10n/app_language_controller.h"
#include "app/l10n/translation.h"
#include "app/ui/app_resources.h"
#include "app/ui/brand/pyxol_dialog.h"
#include "app/ui/brand/subscription_server_list_model.h"
#include "app/ui/home_screen_model.h"
#include "app/ui/theme/appearance_page.h"
#include "app/ui/theme/theme_offer_dialogs.h"
#include "app/ui/theme/transient_message.h"
#include "app/ui/tour/guided_tour.h"

namespace pyxol {

ApplicationHome::ApplicationHome(AppResources& resources, QWidget* parent)
    : QWidget(parent), _resources(resources), _model(new HomeScreenModel(this)) {
    setObjectName(QStringLiteral("home"));
    _model->setVersion(appVersion());
    try {
        const auto saved = _resources.profiles().getSetting("subscriptionList");
        if (saved)
            _model->setSavedPresentation(*saved);
    } catch (...) {
        // An unreadable preference shows every group expanded.
    }
    reload();
    _list = new SubscriptionServerListModel(_model, this);
    installActions();
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    _shell = new PyxolShell(_model, _list, &_shellState, this);
    layout->addWidget(_shell);
    // The language choice stored in the vault applies after the first frame.
    QPointer<ApplicationHome> self(this);
    QTimer::singleShot(0, this, [self] {
        if (!self)
            return;
        if (auto* language = AppLanguageScope::find(self)) {
            try {
                language->bind(self->_resources.profiles());
            } catch (...) {
            }
            connect(language, &AppLanguageController::choiceChanged, self->_shell,
                    &PyxolShell::rebuild, Qt::UniqueConnection);
        }
        // The stored theme, then the subscriptions' theme offers (asked about once); the tour
        // waits for the offer prompt.
        self->syncAppearance(true, [self] {
            if (!self)
                return;
            self->_startupFinished = true;
            self->maybeShowTour();
        });
    });
    connect(_shell, &PyxolShell::appearanceRequested, this, &ApplicationHome::openAppearance);
    connect(_shell, &PyxolShell::tourRequested, this, &ApplicationHome::startTour);
}

GuidedTour* ApplicationHome::tour() const {
    return _tour.data();
}

void ApplicationHome::maybeShowTour() {
    if (!_startupFinished || _tourStartedThisRun || _tour || _shell->page() != 0 ||
        _shell->pushedPageCount() > 0 || QApplication::activeModalWidget())
        return;
    if (AppearanceController* appearance = AppAppearanceScope::find(this);
        appearance && appearance->offerPromptOpen())
        return;
    try {
        const auto version = _resources.profiles().getSetting("tourVersion");
        if (version && version->is_number_integer() && version->get<std::int64_t>() == 1)
            return;
    } catch (...) {
        return;
    }
    _tourStartedThisRun = true;
    startTour();
}

void ApplicationHome::startTour() {
    if (_tour)
        return;
    _shell->closePushedPages();
    _shell->closeDrawer();
    _shell->setPage(0);
    _tour = new GuidedTour(_shell);
    HomeScreenState state = _model->state();
    state.tourShowing = true;
    _model->setState(std::move(state));
    connect(_tour, &GuidedTour::finished, this, &ApplicationHome::finishTour);
}

void ApplicationHome::finishTour() {
    _tour.clear();  // it deletes itself
    HomeScreenState state = _model->state();
    state.tourShowing = false;
    _model->setState(std::move(state));
    _tourStartedThisRun = true;
    try {
        _resources.profiles().setSetting("tourVersion", 1);
    } catch (...) {
        showTransientMessage(
            this, pyxol::tr(this, QStringLiteral("Не удалось сохранить отметку тура. При "
                                                 "следующем запуске он появится снова.")));
    }
    // A theme offer held back while the tour showed is asked about now.
    syncAppearance(true);
}

void ApplicationHome::syncAppearance(bool offer, std::function<void()> then) {
    AppearanceController* appearance = AppAppearanceScope::find(this);
    if (!appearance) {
        if (then)
            then();
        return;
    }
    QPointer<ApplicationHome> self(this);
    if (!_themePresenter) {
        _themePresenter = std::make_shared<WidgetThemeOfferPresenter>(this, [self](QString text) {
            if (!self)
                return;
            HomeScreenState state = self->_model->state();
            state.message = pyxol::tr(self, text);
            self->_model->setState(std::move(state));
        });
    }
    AppearanceSyncRequest request;
    request.repository = &_resources.profiles();
    request.records = _resources.subscriptions().records();
    request.offer = offer;
    // Only over the home screen itself: no page above it, no dialog, no tour.
    request.mayPrompt = [self] {
        return self && self->_shell->pushedPageCount() == 0 && !QApplication::activeModalWidget() &&
               !self->_tour;
    };
    auto syncing = pyxol::syncAppearance(appearance, _themePresenter, std::move(request));
    QCoro::connect(std::move(syncing), this, [then] {
        if (then)
            then();
    });
}

void ApplicationHome::openAppearance() {
    AppearanceController* appearance = AppAppearanceScope::find(this);
    if (!appearance || _shell->pushedPageCount() > 0)
        return;
    syncAppearance(false);
    _shell->closeDrawer();
    auto* page = new AppearancePage(appearance, _shell, _shell);
    _shell->pushPage(page, pyxol::tr(this, QStringLiteral("Оформление и темы")));
}

ApplicationHome::~ApplicationHome() {
    delete _shell;
    _resources.store().dispose();
}

void ApplicationHome::reload() {
    ProfileRepository& profiles = _resources.profiles();
    const ProfileSnapshot snapshot = profiles.snapshot();
    HomeScreenState state = _model->state();
    state.selectedId = snapshot.selected ? QString::fromStdString(*snapshot.selected) : QString();
    try {
        const auto mode = profiles.getSetting("windowsConnectionMode");
        state.windowsMode = mode && mode->is_string() && mode->get<std::string>() == "proxy"
                                ? QStringLiteral("proxy")
                                : QStringLiteral("tun");
        state.shownWindowsMode = state.windowsMode;
        const auto representation = profiles.getSetting("representation");
        state.representation = representation && representation->is_string()
                                   ? QString::fromStdString(representation->get<std::string>())
                                   : QString();
    } catch (...) {
    }
    _model->setSources(snapshot.profileList, _resources.subscriptions().records());
    bool selectable = false;
    if (snapshot.selected) {
        if (const ProfileRecord* p = snapshot.find(*snapshot.selected))
            selectable = !p->isGroup && _model->listed(*p);
    }
    state.canConnectSelection = selectable;
    _model->setState(std::move(state));
}

void ApplicationHome::installActions() {
    QPointer<ApplicationHome> self(this);
    auto& a = _model->actions;
    a.savePresentation = [self](const nlohmann::json& presentation) {
        if (!self)
            return;
        try {
            self->_resources.profiles().setSetting("subscriptionList", presentation);
        } catch (...) {
            // The list keeps its state for this run; it is saved again on the next toggle.
        }
    };
    a.readRevision = [self](const std::string& revisionId) {
        return self ? self->_resources.profiles().readRevision(revisionId) : std::string();
    };
    a.openLink = [](const QString& url) {
        const QUrl link(url);
        if (link.scheme() == QLatin1String("https"))
            QDesktopServices::openUrl(link);
    };
    a.serverAction = [self](const QString& action, const ProfileRecord& profile) {
        if (self && action == QLatin1String("json"))
            self->showConfiguration(profile);
    };
    a.selectServer = [self](const ProfileRecord& profile) {
        if (!self)
            return;
        HomeScreenState state = self->_model->state();
        state.selecting = true;
        state.pendingSelectionId = QString::fromStdString(profile.id);
        self->_model->setState(state);
        auto selecting =
            self->_resources.profiles().selectAsync(profile.id, [self] { return !self.isNull(); });
        QCoro::connect(std::move(selecting), self.data(), [self](bool) {
            if (!self)
                return;
            HomeScreenState next = self->_model->state();
            next.selecting = false;
            self->_model->setState(next);
            self->reload();
        });
    };
}

void ApplicationHome::showConfiguration(const ProfileRecord& profile) {
    std::string document;
    try {
        document = _model->actions.readRevision ? _model->actions.readRevision(profile.revisionId())
                                                : std::string();
    } catch (...) {
        document.clear();
    }
    // The title without its flag, as the list shows it.
    auto* dialog = new ConfigurationDialog(
        this, QString::fromStdString(serverLabel(profile.title).label), document);
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    QPointer<ApplicationHome> self(this);
    const ProfileRecord copy = profile;
    dialog->onAction = [self, copy](const QString& action) {
        if (self && self->_model->actions.serverAction && action != QLatin1String("json"))
            self->_model->actions.serverAction(action, copy);
    };
    dialog->open();
}

void ApplicationHome::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
}

}  // namespace pyxol

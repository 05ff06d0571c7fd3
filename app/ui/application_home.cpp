/*
 * Runs the home screen around one shared model: stored data and controller events go into the
 * model, and the shell's controls call back through the model's action table. With a controller,
 * its signals lead to the sync methods, which copy its state into the model; without one, the
 * screen reads the profile store directly and can still select servers. Construction fills the
 * model first, then the actions, the controller and the shell, and leaves starting the controller
 * to the next turn of the event loop. Teardown ends the rules pages, the controller and the shell
 * before the store. Work that continues after an await checks a guarded pointer to the screen,
 * since the screen may be gone by then.
 */
#include "app/ui/application_home.h"

#include <QApplication>
#include <QCloseEvent>
#include <QDesktopServices>
#include <QPainter>
#include <QPointer>
#include <QPushButton>
#include <QSvgRenderer>
#include <QTimer>
#include <QUrl>
#include <QVBoxLayout>

#include <cstdio>

#include <qcoro/qcorotask.h>

#include "app/appearance/appearance_controller.h"
#include "app/appearance/theme_offer_prompt.h"
#include "app/base/app_identity.h"
#include "app/data/server_presentation.h"
#include "app/l10n/app_language_controller.h"
#include "app/l10n/translation.h"
#include "app/platform/windows_app_routing.h"
#include "app/platform/windows_close_behavior.h"
#include "app/services/applied_policy.h"
#include "app/ui/app_resources.h"
#include "app/ui/app_update_screen.h"
#include "app/ui/brand/home_page.h"
#include "app/ui/brand/pyxol_dialog.h"
#include "app/ui/brand/subscription_server_list.h"
#include "app/ui/brand/subscription_server_list_model.h"
#include "app/ui/brand/vpn_button.h"
#include "app/ui/home_screen_model.h"
#include "app/ui/home_tray_adapter.h"
#include "app/ui/import/import_dialog.h"
#include "app/ui/provider_center.h"
#include "app/ui/rules/rules_pages.h"
#include "app/ui/settings/about_screen.h"
#include "app/ui/settings/logs_screen.h"
#include "app/ui/theme/appearance_page.h"
#include "app/ui/theme/theme_offer_dialogs.h"
#include "app/ui/theme/transient_message.h"
#include "app/ui/tour/guided_tour.h"
#include "app/ui/widget_home_presenter.h"

namespace pyxol {

namespace {

// Where no host carries a tray, the window stands in for it: close requests go to the
// controller, "minimize" minimises the window and an exit lets the window close.
class WindowTray : public QObject, public HomeTray {
public:
    // Only remembers the widget. Its window is looked up in start(), because window() answers for
    // the parent chain of the moment it is called.
    explicit WindowTray(QWidget* home) : _home(home) {}

    // Takes the callbacks and watches the window for close requests. A second call replaces the
    // callbacks but does not install the filter again, as _window is already set.
    void start(TrayCallbacks callbacks) override {
        _callbacks = std::move(callbacks);
        if (_home && !_window) {
            _window = _home->window();
            _window->installEventFilter(this);
        }
    }
    void update(const TrayState&) override {}
    // Restores a minimised window before raising it, since raising and activating alone would
    // leave it minimised. Nothing is awaited here; the coroutine form only satisfies the tray
    // interface.
    QCoro::Task<void> show() override {
        if (_window) {
            if (_window->isMinimized())
                _window->showNormal();
            _window->raise();
            _window->activateWindow();
        }
        co_return;
    }
    QCoro::Task<void> minimize() override {
        if (_window)
            _window->showMinimized();
        co_return;
    }
    // Closes nothing by itself: it sets the flag that makes eventFilter let the next close event
    // through to the window.
    QCoro::Task<void> finishExit() override {
        _exiting = true;
        co_return;
    }
    // Stops watching the window and drops the callbacks together with whatever they capture.
    // Clearing _window also means a later start() would look up the window and install the filter
    // again.
    void dispose() override {
        if (_window)
            _window->removeEventFilter(this);
        _window.clear();
        _callbacks = {};
    }

protected:
    // Turns a close of the window into a request to the controller. Without a callback, or once
    // finishExit() has run, the event takes its normal way and the window closes.
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (watched == _window && event->type() == QEvent::Close && !_exiting &&
            _callbacks.closeWindow) {
            // The event must be ignored as well as swallowed: returning true keeps it from the
            // window, and ignore() tells Qt that the close was refused.
            event->ignore();
            _callbacks.closeWindow();
            return true;
        }
        return QObject::eventFilter(watched, event);
    }

private:
    QPointer<QWidget> _home;
    QPointer<QWidget> _window;
    TrayCallbacks _callbacks;
    bool _exiting = false;
};

// Converts a controller measurement into the form the model shows, with the time in local time.
// The result holds a value for each outcome; "no result" is expressed by the caller, which returns
// nullopt when the controller has no entry.
std::optional<LatencyView> latencyView(const TcpMeasurement& measurement) {
    LatencyView view;
    view.at = measurement.at.toLocalTime();
    switch (measurement.outcome) {
        case TcpOutcome::measured:
            view.outcome = LatencyView::Outcome::measured;
            // Milliseconds are filled for this outcome alone; a measured result that carries no
            // number shows as 0.
            view.milliseconds = int(measurement.milliseconds.value_or(0));
            break;
        case TcpOutcome::timeout:
            view.outcome = LatencyView::Outcome::timeout;
            break;
        case TcpOutcome::unavailable:
            view.outcome = LatencyView::Outcome::unavailable;
            break;
        case TcpOutcome::unsupported:
            view.outcome = LatencyView::Outcome::unsupported;
            break;
    }
    return view;
}

// The provider line of the detailed layout: the displayed provider's name and, with consent,
// its first two announcements.
std::optional<HomeScreenState::ShownProvider> shownProvider(HomeController& c, bool announcements) {
    // No displayed subscription, or no known state for it, means no provider line. The id is
    // tested before it is dereferenced, so providerState is asked only with a real one.
    const auto id = c._displayProviderSubscription();
    const auto state = id ? c.providerState(*id) : std::nullopt;
    if (!state)
        return std::nullopt;
    HomeScreenState::ShownProvider shown;
    shown.subscriptionId = QString::fromStdString(*id);
    shown.name = state->displayName.value_or(QString());
    if (announcements) {
        for (const auto& a : state->announcements) {
            // The limit counts accepted texts, not entries looked at. With the texts "", "A", "B"
            // and "C" the blank one is skipped and the line gets "A" and "B".
            if (shown.announcements.size() == 2)
                break;
            // An entry that is not an object yields end() and is skipped like one whose text is
            // absent or not a string, so malformed provider data costs one announcement and not
            // the whole line.
            const auto t = a.is_object() ? a.find("text") : a.end();
            if (t == a.end() || !t->is_string())
                continue;
            const QString text = QString::fromStdString(t->get<std::string>()).trimmed();
            if (!text.isEmpty())
                shown.announcements << text;
        }
    }
    // A nameless provider is still shown if it has announcements; only when both are empty is the
    // line dropped.
    if (shown.name.isEmpty() && shown.announcements.isEmpty())
        return std::nullopt;
    return shown;
}

}  // namespace

// Decodes a logo for the model. SVG is drawn into a fixed 72 by 72 pixel image, other formats go
// through Qt's own image loading, and data that cannot be read gives a null QImage.
QImage logoImage(const SubscriptionLogo& logo) {
    // A substring test without regard to case, so that "image/svg+xml" and "IMAGE/SVG" both take
    // the vector path.
    if (logo.type.contains(QLatin1String("svg"), Qt::CaseInsensitive)) {
        QSvgRenderer renderer(logo.bytes);
        if (!renderer.isValid())
            return {};
        QImage image(72, 72, QImage::Format_ARGB32_Premultiplied);
        // A new QImage of a given size has uninitialised pixels; without this fill, the parts the
        // drawing leaves open would show leftover memory.
        image.fill(Qt::transparent);
        QPainter painter(&image);
        renderer.render(&painter);
        return image;
    }
    return QImage::fromData(logo.bytes);
}

// Returns one process-wide object by mutable reference: what a caller sets here applies to home
// screens built from these options afterwards, while an existing screen keeps the options it was
// given.
ApplicationHomeOptions& ApplicationHome::defaultOptions() {
    static ApplicationHomeOptions options;
    return options;
}

// The order in the body matters: the list and the shell are built on a filled model, and the
// controller's actions go in over the basic ones before the shell exists. Without
// options.controller, no controller, tray or rules pages are made.
ApplicationHome::ApplicationHome(AppResources& resources, QWidget* parent,
                                 ApplicationHomeOptions options)
    : QWidget(parent),
      _resources(resources),
      _options(std::move(options)),
      _model(new HomeScreenModel(this)) {
    setObjectName(QStringLiteral("home"));
    _model->setVersion(appVersion());
    try {
        const auto saved = _resources.profiles().getSetting("subscriptionList");
        if (saved)
            _model->setSavedPresentation(*saved);
    } catch (...) {
        // An unreadable preference shows every group expanded.
    }
    // _controller is still null here, so this reads the store directly instead of taking the
    // controller path through syncSources().
    reload();
    _list = new SubscriptionServerListModel(_model, this);
    // Installs the set that works without a controller. bindController() then overwrites
    // selectServer and serverAction and adds the rest, so swapping the two calls would put the
    // basic versions back.
    installActions();
    if (_options.controller)
        bindController();
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    _shell = new PyxolShell(_model, _list, &_shellState, this);
    if (_controller) {
        // The app routing needs the host's messenger. Without one RulesPages receives a null
        // pointer, and it is destroyed before the routing object in the destructor.
        if (_options.messenger)
            _appRouting = std::make_unique<WindowsAppRouting>(_options.messenger);
        _rules = std::make_unique<RulesPages>(_shell, _resources, *_controller, _appRouting.get());
    }
    layout->addWidget(_shell);
    // The language choice stored in the vault applies after the first frame.
    QPointer<ApplicationHome> self(this);
    // A zero timer runs once control is back in the event loop. This screen is its context object,
    // so the callback is dropped if the screen is destroyed first.
    QTimer::singleShot(0, this, [self] {
        if (!self)
            return;
        if (auto* language = AppLanguageScope::find(self)) {
            try {
                language->bind(self->_resources.profiles());
            } catch (...) {
            }
            // Connected even if bind() failed, so a choice made later in this run still redraws
            // the shell. The unique connection type keeps a repeated connect from running the slot
            // twice.
            connect(language, &AppLanguageController::choiceChanged, self->_shell,
                    &PyxolShell::rebuild, Qt::UniqueConnection);
            // The controller's texts (message, health label) follow the language.
            if (self->_controller)
                connect(language, &AppLanguageController::choiceChanged, self.data(),
                        &ApplicationHome::syncState, Qt::UniqueConnection);
        }
        // The controller starts once the first frame is up: tray, first status, timers.
        if (self->_controller) {
            // The window filter goes in after the start, so show, hide and activation events that
            // come earlier cause neither resumed() nor a look for a pending link.
            self->_controller->start();
            self->window()->installEventFilter(self);
        }
        // The stored theme, then the subscriptions' theme offers (asked about once); the tour
        // waits for the offer prompt.
        self->syncAppearance(true, [self] {
            if (!self)
                return;
            // maybeShowTour() refuses until this flag is set, so a call that arrives through the
            // presenter's hook during start-up cannot put the tour ahead of the theme prompt.
            self->_startupFinished = true;
            self->maybeShowTour();
        });
    });
    // End-to-end tests follow the home screen through standard output: the button's state and
    // where the controls they click are. Nothing is printed otherwise.
    _reporting = !qEnvironmentVariableIsEmpty("PYXOL_REPORT_PAGES");
    // Several signals may fire for one change; reportState() drops a line equal to the last one,
    // so connecting all of them does not repeat output.
    if (_reporting) {
        connect(_model, &HomeScreenModel::stateChanged, this, &ApplicationHome::reportState);
        connect(_model, &HomeScreenModel::latencyChanged, this, &ApplicationHome::reportState);
        connect(_model, &HomeScreenModel::measuringChanged, this, &ApplicationHome::reportState);
        connect(_model, &HomeScreenModel::latencyRowsChanged, this, &ApplicationHome::reportState);
        // The report reads row positions from the list view, so it waits 100 ms after the sources
        // change instead of measuring inside the signal.
        connect(_model, &HomeScreenModel::sourcesChanged, this,
                [this] { QTimer::singleShot(100, this, &ApplicationHome::reportState); });
    }
    connect(_shell, &PyxolShell::appearanceRequested, this, &ApplicationHome::openAppearance);
    connect(_shell, &PyxolShell::tourRequested, this, &ApplicationHome::startTour);
}

GuidedTour* ApplicationHome::tour() const {
    return _tour.data();
}

// Shows the tour by itself at most once per run, and only over the bare first page: start-up
// finished, no tour up, page 0, nothing pushed, no modal dialog. A refusal stores nothing, so a
// later call can still succeed.
void ApplicationHome::maybeShowTour() {
    if (!_startupFinished || _tourStartedThisRun || _tour || _shell->page() != 0 ||
        _shell->pushedPageCount() > 0 || QApplication::activeModalWidget())
        return;
    // An open theme prompt is checked on its own, besides the modal dialog test above; the tour
    // then has to be offered again later.
    if (AppearanceController* appearance = AppAppearanceScope::find(this);
        appearance && appearance->offerPromptOpen())
        return;
    try {
        const auto version = _resources.profiles().getSetting("tourVersion");
        // Only the stored integer 1 counts as seen. A missing value, the string "1" or another
        // number shows the tour again.
        if (version && version->is_number_integer() && version->get<std::int64_t>() == 1)
            return;
    } catch (...) {
        // If the mark cannot be read, the tour stays away for now, as it is not known whether the
        // user has seen it.
        return;
    }
    // Set before the start and kept for the run, so the tour does not come back by itself even if
    // storing the mark fails.
    _tourStartedThisRun = true;
    startTour();
}

// Also serves the user's own request, so it ignores the stored mark and the once-per-run flag; a
// tour already showing is left alone. Pushed pages and the drawer are closed first so that the
// tour lies over page 0.
void ApplicationHome::startTour() {
    if (_tour)
        return;
    _shell->closePushedPages();
    _shell->closeDrawer();
    _shell->setPage(0);
    _tour = new GuidedTour(_shell);
    HomeScreenState state = _model->state();
    // Changes one field on a copy of the model's state, so the others stay as they are.
    // finishTour() takes the flag back.
    state.tourShowing = true;
    _model->setState(std::move(state));
    connect(_tour, &GuidedTour::finished, this, &ApplicationHome::finishTour);
    if (_reporting)
        QTimer::singleShot(300, this, &ApplicationHome::reportState);
}

// Clears the pointer before anything else, because the syncAppearance(true) at the end may prompt
// only while _tour is null. The seen mark is stored for a tour the user asked for as well.
void ApplicationHome::finishTour() {
    _tour.clear();  // it deletes itself
    HomeScreenState state = _model->state();
    state.tourShowing = false;
    _model->setState(std::move(state));
    _tourStartedThisRun = true;
    // The lambda captures nothing and takes the pointer and the task as parameters: parameters are
    // kept in the coroutine's frame, while captures would vanish with the temporary lambda at the
    // first suspension.
    runDetached([](QPointer<ApplicationHome> self, QCoro::Task<bool> writing) -> QCoro::Task<void> {
        try {
            co_await std::move(writing);
        } catch (...) {
            // The write can outlive the screen, so the message about a failure is shown only if
            // there is still a widget to show it on.
            if (self) {
                showTransientMessage(
                    self, pyxol::tr(self, QStringLiteral("Не удалось сохранить отметку тура. При "
                                                         "следующем запуске он появится снова.")));
            }
        }
    }(this, _resources.profiles().setSettingAsync("tourVersion", 1)));
    // A theme offer held back while the tour showed is asked about now.
    syncAppearance(true);
}

// Brings the stored theme up to date and, with `offer`, lets subscriptions' themes be proposed.
// Without an appearance controller `then` runs at once, before this method returns; otherwise it
// runs when the sync completes, if this screen still exists.
void ApplicationHome::syncAppearance(bool offer, std::function<void()> then) {
    AppearanceController* appearance = AppAppearanceScope::find(this);
    if (!appearance) {
        if (then)
            then();
        return;
    }
    QPointer<ApplicationHome> self(this);
    // Created on first use and kept for later syncs. Its text callback puts the translated message
    // into the model's state, where the screen's other messages also appear.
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

// Ignored while any page is pushed, so a second click does not stack another appearance page. The
// sync passes false, so opening the page asks no questions about offered themes.
void ApplicationHome::openAppearance() {
    AppearanceController* appearance = AppAppearanceScope::find(this);
    if (!appearance || _shell->pushedPageCount() > 0)
        return;
    syncAppearance(false);
    _shell->closeDrawer();
    auto* page = new AppearancePage(appearance, _shell, _shell);
    _shell->pushPage(page, pyxol::tr(this, QStringLiteral("Оформление и темы")));
}

// Tears down by dependency. The rules pages hold the shell, the controller and the routing, so
// they go before all three; the store is disposed of last because the others read from it.
ApplicationHome::~ApplicationHome() {
    _rules.reset();
    // The controller goes first: it stops its timers and checks and detaches the tray.
    if (_controller)
        _controller->dispose();
    _controller.reset();
    // Deleted here and not left to Qt: child widgets go in the QWidget base destructor, which runs
    // after this class's members are destroyed, and the shell was given a pointer to the member
    // _shellState.
    delete _shell;
    _resources.store().dispose();
}

// With a controller this just forwards to syncSources(). Without one it rebuilds sources,
// selection and preferences from the store, and also serves as the refresh after a selection.
void ApplicationHome::reload() {
    if (_controller) {
        syncSources();
        return;
    }
    ProfileRepository& profiles = _resources.profiles();
    const ProfileSnapshot snapshot = profiles.snapshot();
    HomeScreenState state = _model->state();
    state.selectedId = snapshot.selected ? QString::fromStdString(*snapshot.selected) : QString();
    // The settings are read in sequence, so if one read throws, the fields already set keep their
    // new values and the rest keep what the model had.
    try {
        const auto mode = profiles.getSetting("windowsConnectionMode");
        // Anything but the exact string "proxy", including a missing or non-string value, means
        // "tun". The shown mode equals the saved one, as no connection runs without a controller.
        state.windowsMode = mode && mode->is_string() && mode->get<std::string>() == "proxy"
                                ? QStringLiteral("proxy")
                                : QStringLiteral("tun");
        state.shownWindowsMode = state.windowsMode;
        const auto representation = profiles.getSetting("representation");
        state.representation = representation && representation->is_string()
                                   ? QString::fromStdString(representation->get<std::string>())
                                   : QString();
        const auto closing = profiles.getSetting("windowsCloseBehavior");
        // Going from name to value and back turns a missing or non-string setting into the name of
        // whatever the conversion chooses for nullopt, so the state holds a name the conversion
        // knows.
        state.closeBehavior = windowsCloseBehaviorName(windowsCloseBehaviorFromName(
            closing && closing->is_string()
                ? std::optional<QString>(QString::fromStdString(closing->get<std::string>()))
                : std::nullopt));
        const auto consent = profiles.getSetting("announcementsConsent");
        // Consent counts only as a stored boolean true; a missing value, a number or a string is
        // read as no.
        state.announcementsConsent = consent && consent->is_boolean() && consent->get<bool>();
    } catch (...) {
    }
    // The sources go in before the model is asked about listed() below, so that question meets the
    // same snapshot the selection came from.
    _model->setSources(snapshot.profileList, _resources.subscriptions().records());
    bool selectable = false;
    if (snapshot.selected) {
        // A selected id with no record left, a group, or a record the model does not list leaves
        // the connect control disabled for the selection.
        if (const ProfileRecord* p = snapshot.find(*snapshot.selected))
            selectable = !p->isGroup && _model->listed(*p);
    }
    state.canConnectSelection = selectable;
    _model->setState(std::move(state));
}

// Fills in the actions that need nothing but the store and the shell. The closures hold a guarded
// pointer where they use the screen, since the model's table may be called late.
void ApplicationHome::installActions() {
    QPointer<ApplicationHome> self(this);
    auto& a = _model->actions;
    a.savePresentation = [self](const nlohmann::json& presentation) {
        if (!self)
            return;
        // The list keeps its state for this run; a failed write is saved again on the next
        // toggle.
        runDetached([](QCoro::Task<bool> writing) -> QCoro::Task<void> {
            co_await std::move(writing);
        }(self->_resources.profiles().setSettingAsync("subscriptionList", presentation)));
    };
    a.readRevision = [self](const std::string& revisionId) {
        return self ? self->_resources.profiles().readRevision(revisionId) : std::string();
    };
    a.openLink = [](const QString& url) {
        const QUrl link(url);
        if (link.scheme() == QLatin1String("https"))
            QDesktopServices::openUrl(link);
    };
    // Without a controller, viewing the configuration is the one server action available; other
    // names do nothing.
    a.serverAction = [self](const QString& action, const ProfileRecord& profile) {
        if (self && action == QLatin1String("json"))
            self->showConfiguration(profile);
    };
    // The settings side's own pages.
    a.openAbout = [self] {
        if (!self)
            return;
        PyxolAboutScreen::Actions about;
        // The page gets an updates action only if openUpdates is set when it opens.
        // bindController() sets that one, so the entry is left out on a screen without a
        // controller. The inner check covers the later click.
        if (self->_model->actions.openUpdates)
            about.updates = [self] {
                if (self && self->_model->actions.openUpdates)
                    self->_model->actions.openUpdates();
            };
        about.tour = [self] {
            if (self)
                self->startTour();
        };
        openKornvelPage(self->_shell, new PyxolAboutScreen(appVersion(), std::move(about)));
    };
    a.openPrivacy = [self] {
        if (self)
            openKornvelPage(self->_shell, new PyxolPrivacyScreen());
    };
    // Selects in the store without a controller: marks the selection as pending, writes it, then
    // reloads. The reload takes the outcome from the store, so the written result is shown and the
    // task's bool can be ignored.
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

// Wires presenter, tray and controller together. The controller's constructor needs the presenter,
// so the presenter is made first with its hooks and learns of the controller through
// setController(); signals and actions follow once the controller exists.
void ApplicationHome::bindController() {
    _presenter = std::make_unique<WidgetHomePresenter>(this);
    QPointer<ApplicationHome> self(this);
    WidgetHomePresenter::Hooks& hooks = _presenter->hooks();
    hooks.syncAppearance = [self](bool offer) {
        if (self)
            self->syncAppearance(offer);
    };
    // Answers false when the screen is gone or there is no appearance controller, so a missing
    // theme service does not hold anything back.
    hooks.themeOfferOpen = [self] {
        AppearanceController* appearance = self ? AppAppearanceScope::find(self) : nullptr;
        return appearance && appearance->offerPromptOpen();
    };
    hooks.offerTour = [self] {
        if (self)
            self->maybeShowTour();
    };
    hooks.endTour = [self] {
        // Only a tour that shows ends; no tour means nothing to store.
        if (self && self->_tour)
            self->_tour->finish();
    };
    hooks.showUpdatePage = [self] {
        if (!self || !self->_controller)
            return;
        HomeController* c = self->_controller.get();
        // The page's button makes the same call as the update banner, with true; the openUpdates
        // action passes false.
        auto* page = new AppUpdateScreen(c->updates(), [c] { runDetached(c->_showUpdates(true)); });
        self->_shell->pushPage(page, pyxol::tr(self, QStringLiteral("Обновление приложения")));
    };
    hooks.updateProgressDialog = [self]() -> QCoro::Task<void> {
        if (!self || !self->_controller)
            co_return;
        HomeController* c = self->_controller.get();
        // The dialog is a child of this screen and could be destroyed during the await, so it is
        // held by a guarded pointer and deleted afterwards only if it still exists.
        QPointer<AppUpdateProgressDialog> dialog =
            new AppUpdateProgressDialog(self, c->updates(), [c]() -> QCoro::Task<void> {
                auto install = c->_installUpdate();
                co_await std::move(install);
            });
        co_await showDialog(dialog);
        if (dialog)
            dialog->deleteLater();
    };
    hooks.showProviderCenter = [self](const std::string& id) {
        if (!self || !self->_controller)
            return;
        self->openProviderCenter(id);
    };
    // Clears everything above the first page in one go: pushed pages, the drawer, then back to
    // page 0.
    hooks.showHomePage = [self] {
        if (!self)
            return;
        self->_shell->closePushedPages();
        self->_shell->closeDrawer();
        self->_shell->setPage(0);
    };

    // With a messenger the host's tray is used, and the adapter keeps a reference to _trayClient,
    // which therefore has to live longer. Without one the window itself plays the tray.
    if (_options.messenger) {
        _trayClient = std::make_unique<WindowsTray>(_options.messenger);
        _tray = std::make_unique<WindowsTrayAdapter>(*_trayClient);
    } else {
        _tray = std::make_unique<WindowTray>(this);
    }
    // A child of this screen, so that it translates through the screen's language; it is
    // deleted by its owner before the screen's children go.
    _controller =
        std::make_unique<HomeController>(_resources, *_presenter, _options.controllerOptions, this);
    _controller->setObjectName(QStringLiteral("homeController"));
    _presenter->setController(_controller.get());
    _controller->setTray(_tray.get());
    HomeController* c = _controller.get();
    // The signals differ in cost: a plain change copies state, while changed sources also reload
    // the list and the providers. Latency and logos have their own slots so that they do not
    // trigger either.
    connect(c, &HomeController::changed, this, &ApplicationHome::syncState);
    connect(c, &HomeController::sourcesChanged, this, &ApplicationHome::syncSources);
    connect(c, &HomeController::latencyChanged, this, &ApplicationHome::syncLatency);
    connect(c, &HomeController::logoChanged, this, &ApplicationHome::syncLogo);
    connect(c, &HomeController::homePageRequested, this, [self] {
        if (self && self->_presenter)
            self->_presenter->showHomePage();
    });
    // Arrives when the controller has finished its exit. The quit function from the options takes
    // precedence; without it the event loop ends with code 0.
    connect(c, &HomeController::exitFinished, this, [self] {
        if (!self)
            return;
        if (self->_options.quit)
            self->_options.quit();
        else
            QCoreApplication::exit(0);
    });

    // Every control calls one controller operation; the operations report their own failures.
    auto& a = _model->actions;
    a.connect = [c] { runDetached(c->_connect()); };
    a.disconnect = [c] { runDetached(c->_disconnect()); };
    a.cancel = [c] { runDetached(c->_cancel()); };
    a.connectSelected = [c] { runDetached(c->_connect()); };
    // The current profile is looked up at the click and not when the action is installed, because
    // the selection changes; with none, nothing is measured.
    a.measureCurrent = [self, c] {
        if (!self)
            return;
        if (const ProfileRecord* current = self->_model->currentProfile())
            runDetached(c->_measure(*current));
    };
    a.addSubscription = [c] { runDetached(c->_import()); };
    a.openUpdates = [c] { runDetached(c->_showUpdates(false)); };
    a.restartElevated = [c] { runDetached(c->_restartElevated()); };
    a.openHealth = [c] { runDetached(c->_openConnectionHealth()); };
    a.chooseCloseBehavior = [c] { runDetached(c->_chooseCloseBehavior()); };
    // _rules is tested at call time because the constructor creates it only after bindController()
    // has returned.
    a.ruleOutline = [self] {
        if (self && self->_rules)
            runDetached(self->_rules->ruleOutline());
    };
    a.openTunneling = [self] {
        if (self && self->_rules)
            self->_rules->openTunneling();
    };
    a.editRules = [self] {
        if (self && self->_rules)
            self->_rules->editRules();
    };
    a.openApps = [self] {
        // The closure handed to the apps page copies the controller's state into the model again,
        // so the home screen follows what was changed there.
        if (self && self->_rules)
            self->_rules->showApps([self] {
                if (self)
                    self->syncState();
            });
    };
    a.changeMode = [c](const QString& mode) { runDetached(c->_changeWindowsMode(mode)); };
    // Replaces the store-only version: the controller does the selecting, and no status counts as
    // not running.
    a.selectServer = [c](const ProfileRecord& profile) {
        // Choosing another server while connected switches the connection to it.
        const bool running = c->status() && c->status()->running();
        runDetached(c->_selectServer(profile, running));
    };
    // Replaces the version that knew only "json". The names are matched exactly, and an unknown
    // one does nothing.
    a.serverAction = [self, c](const QString& action, const ProfileRecord& profile) {
        if (!self)
            return;
        if (action == QLatin1String("json"))
            self->showConfiguration(profile);
        else if (action == QLatin1String("ping"))
            runDetached(c->_measure(profile));
        else if (action == QLatin1String("rename"))
            runDetached(c->_rename(profile));
        else if (action == QLatin1String("delete"))
            runDetached(c->_delete(profile));
        else if (action == QLatin1String("rollback"))
            runDetached(c->_rollback(profile));
    };
    a.subscriptionAction = [c](const QString& action, const SubscriptionRecord& record) {
        if (action == QLatin1String("refresh"))
            runDetached(c->_refreshSubscription(record));
        else if (action == QLatin1String("options"))
            runDetached(c->_subscriptionOptions(record));
        else if (action == QLatin1String("rename"))
            runDetached(c->_renameSubscription(record));
        else if (action == QLatin1String("delete"))
            runDetached(c->_deleteSubscription(record));
        else if (action == QLatin1String("provider"))
            runDetached(c->_provider(record));
    };
    // The settings side: the advanced page's flows, the log page and the import dialog.
    a.repairNetwork = [c] { runDetached(c->_repair()); };
    a.releaseProtection = [c] { runDetached(c->_releaseProtection()); };
    a.configureProbes = [c] { runDetached(c->_configureProbeDialog()); };
    a.setDetailedInterface = [c](bool detailed) { c->setDetailedInterface(detailed); };
    a.setAnnouncementsConsent = [c](bool consent) { c->setAnnouncementsConsent(consent); };
    a.openLogs = [self, c] {
        if (!self)
            return;
        PyxolLogsScreen::Actions logs;
        logs.exportLog = [c](QString document) { runDetached(c->_exportLog(std::move(document))); };
        logs.clear = [c] { return c->_clearLog(); };
        openKornvelPage(self->_shell,
                        new PyxolLogsScreen(self->_resources.diagnostics(), self->_resources.logs(),
                                            std::move(logs)));
    };
    // The presenter asks only while this screen exists.
    hooks.importDialog = [self, c](ImportDialogRequest request) {
        return ImportDialog::run(self.data(), self->_resources.profiles(), c->imports(),
                                 std::move(request));
    };
    // A group with a subscription id is measured in one controller run; a missing id stands for
    // the hand-added servers, which pingHandAdded() goes through.
    a.pingGroup = [self, c](const std::optional<std::string>& subscriptionId) {
        if (!self)
            return;
        if (subscriptionId)
            runDetached(c->_pingAll(false, subscriptionId));
        else
            runDetached(self->pingHandAdded());
    };
}

// Measures the servers without a source one after another, each waiting for the one before it.
// Group records are left out.
QCoro::Task<void> ApplicationHome::pingHandAdded() {
    // The hand-added group has no subscription to name: its servers are measured one by one.
    QPointer<ApplicationHome> self(this);
    // Collected into copies first: the model's profile list may be replaced while a measurement is
    // awaited, which would invalidate an iterator over it.
    std::vector<ProfileRecord> servers;
    for (const ProfileRecord& profile : _model->profiles()) {
        if (!profile.source && !profile.isGroup)
            servers.push_back(profile);
    }
    for (const ProfileRecord& profile : servers) {
        // Tested on each pass, because the screen or the controller may have gone during the
        // previous await.
        if (!self || !self->_controller)
            co_return;
        try {
            // A measurement that throws is skipped, so one bad server does not keep the rest from
            // being measured.
            co_await self->_controller->_measure(profile);
        } catch (...) {
        }
    }
}

// Copies the controller's and the store's view into the model, then updates the banner, refresh
// marks and refresh errors. It starts from the model's current state, so fields not set here, such
// as tourShowing, survive. Once the store is closed it does nothing.
void ApplicationHome::syncState() {
    if (!_controller || _resources.store().isClosed())
        return;
    HomeController& c = *_controller;
    HomeScreenState s = _model->state();
    s.status = c.status();
    s.capabilities = c.capabilities();
    // An exit or an elevated restart in progress holds every control like an operation.
    s.operationBusy = c.operationBusy() || c.busy() || c.restartingElevated();
    s.connecting = c.connecting();
    s.disconnecting = c.disconnecting();
    s.selecting = c.selecting();
    s.pendingSelectionId = c.pendingSelectionId();
    s.message = c.message();
    // Cleared first, so an old error text goes away when the new status has no error code or there
    // is no status at all.
    s.errorDescription.reset();
    if (s.status) {
        if (const auto code = s.status->safeErrorCode())
            s.errorDescription = pyxol::tr(this, HomeController::_nativeIssue(*code));
    }
    // A failing read leaves the remaining fields as they were in the copied state, so the screen
    // keeps its last known values instead of falling back to empty ones.
    try {
        const ProfileSnapshot snapshot = _resources.profiles().snapshot();
        s.selectedId = snapshot.selected ? QString::fromStdString(*snapshot.selected) : QString();
        const auto representation = _resources.profiles().getSetting("representation");
        s.representation = representation && representation->is_string()
                               ? QString::fromStdString(representation->get<std::string>())
                               : QString();
        const auto closing = _resources.profiles().getSetting("windowsCloseBehavior");
        s.closeBehavior = windowsCloseBehaviorName(windowsCloseBehaviorFromName(
            closing && closing->is_string()
                ? std::optional<QString>(QString::fromStdString(closing->get<std::string>()))
                : std::nullopt));
        const auto consent = _resources.profiles().getSetting("announcementsConsent");
        s.announcementsConsent = consent && consent->is_boolean() && consent->get<bool>();
    } catch (...) {
    }
    s.windowsMode = c.windowsMode();
    s.shownWindowsMode = c.shownWindowsMode();
    s.canConnectSelection = c.canConnectSelection();
    s.selectionDiffers = c.selectionDiffers();
    const ConnectionHealth health = c.connectionHealth();
    switch (health.indicator) {
        case ConnectionHealth::Indicator::progress:
            s.health = HomeScreenState::Health::progress;
            break;
        case ConnectionHealth::Indicator::success:
            // Success has two grades: with a reachability result it is shown as reachable, without
            // one as verified.
            s.health = health.reachability ? HomeScreenState::Health::reachable
                                           : HomeScreenState::Health::verified;
            break;
        case ConnectionHealth::Indicator::warning:
            s.health = HomeScreenState::Health::warning;
            break;
    }
    s.healthLabel = health.tooltip;
    // Has to come after status, selectedId and representation are filled in, as the summary is
    // worked out from those fields of s.
    s.routingSummary = routingSummary(s);
    s.probesConfigured = c.probeService() && !c.probeService()->endpoints().empty();
    // Uses the consent read above, so withdrawing it removes the announcements here at the next
    // sync while the provider's name stays.
    s.provider = shownProvider(c, s.announcementsConsent);
    _model->setState(std::move(s));
    // The update banner follows the update state.
    const std::optional<UpdateBanner> banner =
        updateBannerFor(c.updates(), [c = &c] { runDetached(c->_showUpdates(true)); });
    // Only these three fields decide whether the banner is set again. A change of busy from false
    // to true does so; repeated syncs with equal values leave the shown banner alone. When the
    // update goes away the key becomes nullopt and the shell is given none.
    const auto bannerKey = banner ? std::optional<std::tuple<QString, bool, bool>>(std::tuple{
                                        banner->version, banner->downloaded, banner->busy})
                                  : std::nullopt;
    if (bannerKey != _bannerShown) {
        _bannerShown = bannerKey;
        _shell->setUpdateBanner(banner);
    }
    // Refresh marks and errors change with the controller's state too.
    for (const QString& id : QSet<QString>(_model->refreshingSources())) {
        if (!c.refreshingSources().contains(id.toStdString()))
            _model->setRefreshing(id, false);
    }
    for (const std::string& id : c.refreshingSources()) {
        if (!_model->refreshingSources().contains(QString::fromStdString(id)))
            _model->setRefreshing(QString::fromStdString(id), true);
    }
    QSet<QString> known;
    for (const SubscriptionRecord& record : _model->subscriptions()) {
        const QString id = QString::fromStdString(record.id);
        known.insert(id);
        const std::optional<QString> error = c.refreshError(record.id);
        const auto shown = _model->refreshErrors().constFind(id);
        // With an error, "same" needs an equal text already shown; without one, it needs nothing
        // shown. So "timeout" after "timeout" is left alone, while none after "timeout" clears it.
        const bool same = error ? (shown != _model->refreshErrors().constEnd() && *shown == *error)
                                : shown == _model->refreshErrors().constEnd();
        if (!same)
            _model->setRefreshError(id, error);
    }
    // Drops errors of subscriptions that are no longer in the model. keys() returns its own list,
    // so entries can be removed while looping.
    for (const QString& id : _model->refreshErrors().keys()) {
        if (!known.contains(id))
            _model->setRefreshError(id, std::nullopt);
    }
}

// The order is needed: syncProviders() and syncState() both go through the subscriptions the model
// holds, so the new ones must be in place first. If the store cannot be read, the old list stays
// and nothing further is updated.
void ApplicationHome::syncSources() {
    if (_resources.store().isClosed())
        return;
    try {
        const ProfileSnapshot snapshot = _resources.profiles().snapshot();
        _model->setSources(snapshot.profileList, _resources.subscriptions().records());
    } catch (...) {
        return;
    }
    syncProviders();
    syncState();
}

// Copies what the controller knows of each subscription's provider into the model. Subscriptions
// without a provider state get no flag, and their experience is left untouched.
void ApplicationHome::syncProviders() {
    if (!_controller)
        return;
    QSet<QString> known;
    QSet<QString> offersSources;
    for (const SubscriptionRecord& record : _model->subscriptions()) {
        const QString id = QString::fromStdString(record.id);
        const auto state = _controller->providerState(record.id);
        if (!state)
            continue;
        known.insert(id);
        if (!state->bindingChoices.empty())
            offersSources.insert(id);
        // Announcements and name are merged into a copy before comparing, because the model holds
        // the merged form; comparing the bare experience would find a difference each time. A
        // displayName already inside the experience wins over the state's own.
        nlohmann::json experience = state->experience;
        experience["announcements"] = state->announcements;
        if (state->displayName && !experience.contains("displayName"))
            experience["displayName"] = state->displayName->toStdString();
        if (_model->experience(id) != experience)
            _model->setExperience(id, std::move(experience));
    }
    // Both sets are built afresh and replace the old ones, so a subscription that lost its
    // provider or its binding choices loses the flag too.
    _model->setProviderFlags(std::move(known), std::move(offersSources));
}

// Needs a controller; the presenter's hook checks for one before calling. Opens nothing if the
// provider state or the subscription record is missing.
void ApplicationHome::openProviderCenter(const std::string& subscriptionId) {
    HomeController* c = _controller.get();
    const auto state = c->providerState(subscriptionId);
    if (!state)
        return;
    std::optional<SubscriptionRecord> record;
    for (const SubscriptionRecord& r : _resources.subscriptions().records()) {
        if (r.id == subscriptionId)
            record = r;
    }
    if (!record)
        return;
    bool announcements = false;
    try {
        const auto consent = _resources.profiles().getSetting("announcementsConsent");
        announcements = consent && consent->is_boolean() && consent->get<bool>();
    } catch (...) {
    }
    // A subscription without a provider id goes on with an empty one, which the history and
    // read-mark calls below then receive.
    const std::string providerId = record->providerId.value_or(std::string());
    QPointer<ApplicationHome> self(this);
    ProviderCenterActions actions;
    actions.openLink = [c](const QString& link) { c->_openProviderLink(link); };
    // The open page was built with the consent of that time, so it is closed first; then the
    // answer is stored and the provider asked for again.
    actions.enableAnnouncements = [self, c, subscriptionId] {
        if (!self)
            return;
        self->_shell->popPage();
        // The provider is read again once the answer is stored.
        auto reload = [](QPointer<ApplicationHome> self, HomeController* c,
                         std::string subscriptionId,
                         QCoro::Task<bool> writing) -> QCoro::Task<void> {
            try {
                // A failed write does not stop what follows: the provider is still read again,
                // with whatever consent is stored.
                co_await std::move(writing);
            } catch (...) {
            }
            if (!self)
                co_return;
            // The record is looked up afresh by id, since the subscription may have changed or
            // been deleted during the write; in the latter case nothing runs.
            for (const SubscriptionRecord& r : self->_resources.subscriptions().records()) {
                if (r.id == subscriptionId)
                    runDetached(c->_provider(r));
            }
        };
        runDetached(
            reload(self, c, subscriptionId,
                   self->_resources.profiles().setSettingAsync("announcementsConsent", true)));
    };
    actions.markRead = [self, c, providerId, subscriptionId](const nlohmann::json& announcement) {
        // The page shows the mark once it is stored.
        auto mark = [](QPointer<ApplicationHome> self, HomeController* c, std::string providerId,
                       std::string subscriptionId,
                       nlohmann::json announcement) -> QCoro::Task<void> {
            co_await c->_markAnnouncementRead(providerId, std::move(announcement));
            if (!self)
                co_return;
            // After the await another page may be on top or none at all; the cast then gives null
            // and the update is skipped. Otherwise the page is refreshed in place with the new
            // history.
            if (auto* page = qobject_cast<ProviderCenter*>(self->_shell->topPushedPage())) {
                if (const auto now = c->providerState(subscriptionId))
                    page->setState(*now, c->announcementHistory(providerId));
            }
        };
        runDetached(mark(self, c, providerId, subscriptionId, announcement));
    };
    // The closures below outlive this call, so they take their own copy and not a reference to the
    // local record.
    const SubscriptionRecord subscription = *record;
    actions.applyPreset = [c, subscription](const std::optional<nlohmann::json>& preset) {
        runDetached(c->_applyProviderPreset(subscription, preset));
    };
    actions.sendDiagnostics = [c, subscription] {
        runDetached(c->_uploadDiagnostics(subscription));
    };
    // Held by the picture closure through a shared pointer, so the service lives as long as some
    // copy of that action does.
    auto logos = std::make_shared<SubscriptionLogoService>();
    actions.loadPicture = [logos](QString url) -> QCoro::Task<std::optional<SubscriptionLogo>> {
        auto load = logos->loadAddress(url);
        co_return co_await std::move(load);
    };
    auto* page = new ProviderCenter(*state, announcements, c->announcementHistory(providerId),
                                    std::move(actions));
    _shell->pushPage(page, pyxol::tr(this, ProviderCenter::titleOf(*state)));
}

// A given revision id updates that one row; an empty id compares everything and hands the model a
// single change.
void ApplicationHome::syncLatency(const QString& revisionId) {
    if (!_controller)
        return;
    const HomeController& c = *_controller;
    // An id the controller has no result for gives nullopt, which the model is then told, so a
    // dropped result also disappears from its row.
    auto viewOf = [&](const std::string& key) -> std::optional<LatencyView> {
        const auto it = c.latencyResults().find(key);
        return it == c.latencyResults().end() ? std::nullopt : latencyView(it->second);
    };
    if (!revisionId.isEmpty()) {
        const std::string key = revisionId.toStdString();
        const std::optional<LatencyView> view = viewOf(key);
        if (_model->latencyOf(revisionId) != view)
            _model->setLatency(revisionId, view);
        _model->setMeasuring(revisionId, c.measuring(key));
        return;
    }
    // Many rows at once (a run started or ended, results were dropped): handed to the screen in
    // one go, so that thousands of rows changing their marks cost one notification, not one
    // each; nothing resets the list.
    QSet<QString> ids;
    // The ids come from both sides. One that is only in the model is a result or mark the
    // controller has dropped, and it must be visited to be cleared; one that is only in the
    // controller is new.
    for (const QString& id : _model->latency().keys())
        ids.insert(id);
    for (const QString& id : _model->measuring())
        ids.insert(id);
    for (const auto& [id, result] : c.latencyResults())
        ids.insert(QString::fromStdString(id));
    // The controller is asked about measuring one revision at a time, so running measurements that
    // have no result yet are found by going through the profiles.
    for (const ProfileRecord& profile : _model->profiles()) {
        if (c.measuring(profile.revisionId()))
            ids.insert(QString::fromStdString(profile.revisionId()));
    }
    QHash<QString, std::optional<LatencyView>> changes;
    QSet<QString> measuring;
    for (const QString& id : ids) {
        const std::string key = id.toStdString();
        std::optional<LatencyView> view = viewOf(key);
        // `changes` carries only rows whose result differs, with nullopt meaning removal, while
        // `measuring` is the complete new set and not a difference.
        if (_model->latencyOf(id) != view)
            changes.insert(id, std::move(view));
        if (c.measuring(key))
            measuring.insert(id);
    }
    _model->replaceLatency(changes, std::move(measuring));
}

// Writes one line with the connection state and the screen coordinates of controls, and only when
// it differs from the last one. A control that is missing or not visible is given as "-".
void ApplicationHome::reportState() {
    // Indexed by the numeric value of vpnStatus(), so the order here must follow that enum;
    // `outcomes` further down depends on LatencyView::Outcome in the same way.
    static const char* const names[] = {"disconnected", "connecting", "connected", "disconnecting"};
    auto centre = [](QWidget* w) {
        if (!w || !w->isVisible())
            return QStringLiteral("-");
        const QPoint c = w->mapToGlobal(w->rect().center());
        return QStringLiteral("%1,%2").arg(c.x()).arg(c.y());
    };
    HomePage* page = _shell->homePage();
    const HomeScreenState& s = _model->state();
    // The current server's latency result and where the first server rows are.
    QString latency = QStringLiteral("-");
    if (const ProfileRecord* current = _model->currentProfile()) {
        const QString revision = QString::fromStdString(current->revisionId());
        static const char* const outcomes[] = {"measured", "timeout", "unavailable", "unsupported"};
        if (_model->measuring().contains(revision))
            latency = QStringLiteral("measuring");
        else if (const auto result = _model->latencyOf(revision))
            latency = QLatin1String(outcomes[int(result->outcome)]);
    }
    QStringList rows;
    if (page && page->serverPanel() && page->serverPanel()->list() &&
        page->serverPanel()->list()->isVisible()) {
        SubscriptionServerList* list = page->serverPanel()->list();
        // At most four rows are listed: server rows that are not hidden and whose centre lies
        // inside the visible part of the list. Headings and rows scrolled out of view are passed
        // over.
        for (int row = 0; row < _list->rowCount() && rows.size() < 4; ++row) {
            if (_list->row(row).kind != SubscriptionServerListModel::RowKind::server ||
                list->isRowHidden(row))
                continue;
            const QRect rect = list->visualRect(_list->index(row));
            if (!list->viewport()->rect().contains(rect.center()))
                continue;
            // The left part of the row: its flag and title, away from the row's buttons.
            const QPoint at = list->viewport()->mapToGlobal(
                QPoint(rect.left() + rect.width() / 4, rect.center().y()));
            // Each entry reads id@x,y in screen coordinates. For a row 400 pixels wide that begins
            // at the list's left edge, the point lies 100 pixels in.
            rows << QStringLiteral("%1@%2,%3")
                        .arg(QString::fromStdString(_list->profileAt(row)->id))
                        .arg(at.x())
                        .arg(at.y());
        }
    }
    // The first arg() call fills %1 to %9 together; the second one then fills the remaining %10
    // with the rows.
    const QString line =
        QStringLiteral(
            "pyxol-home: status=%1 mode=%2 window=%3 connect=%4 proxy=%5 tourSkip=%6 "
            "selected=%7 measure=%8 latency=%9 rows=%10")
            .arg(QLatin1String(names[int(homeRules::vpnStatus(s))]), s.shownWindowsMode,
                 !window()->isVisible()    ? QStringLiteral("hidden")
                 : window()->isMinimized() ? QStringLiteral("minimized")
                                           : QStringLiteral("shown"),
                 centre(page ? page->connectButton() : nullptr),
                 centre(page && page->modeSelector()
                            ? page->modeSelector()->segment(QStringLiteral("proxy"))
                            : nullptr),
                 centre(_tour ? _tour->findChild<QWidget*>(QStringLiteral("tourSkip")) : nullptr),
                 s.shownSelectedId().isEmpty() ? QStringLiteral("-") : s.shownSelectedId(),
                 centre(page && page->measureButton() && page->measureButton()->isEnabled()
                            ? page->measureButton()
                            : nullptr),
                 latency)
            .arg(rows.isEmpty() ? QStringLiteral("-") : rows.join(QLatin1Char(';')));
    if (line == _lastReport)
        return;
    _lastReport = line;
    std::printf("%s\n", line.toUtf8().constData());
    // Standard output is usually buffered in blocks when it goes to a pipe; without the flush a
    // reader would see the line much later.
    std::fflush(stdout);
}

// A subscription without a logo gets a null image, which replaces one set earlier.
void ApplicationHome::syncLogo(const QString& subscriptionId) {
    if (!_controller)
        return;
    const auto logo = _controller->headerLogo(subscriptionId.toStdString());
    _model->setLogo(subscriptionId, logo ? logoImage(*logo) : QImage());
}

// Opens the configuration of a server in a dialog of its own. If the revision cannot be read, the
// dialog still opens, with an empty document.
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
    // A copy, because the dialog stays open after this method returns and the caller's record may
    // be gone when a button is pressed.
    const ProfileRecord copy = profile;
    dialog->onAction = [self, copy](const QString& action) {
        // "json" is held back because that action leads here again and would open a second dialog
        // over the first.
        if (self && self->_model->actions.serverAction && action != QLatin1String("json"))
            self->_model->actions.serverAction(action, copy);
    };
    // open() returns at once, which is why the dialog deletes itself on closing.
    dialog->open();
}

// Watches the top-level window to tell the controller when the user comes back. Events are only
// observed: they are passed on to the base class and still reach the window.
bool ApplicationHome::eventFilter(QObject* watched, QEvent* event) {
    if (_controller && watched == window()) {
        switch (event->type()) {
            case QEvent::WindowActivate:
                // A second start of the program hands its link to the host, which brings this
                // window to the front: the link is taken then.
                runDetached(takePendingLink());
                break;
            case QEvent::Show:
                // resumed() is called once per return. After a restore from minimised, whichever
                // of Show and WindowStateChange comes first clears _hidden, and the other finds
                // nothing to do.
                if (_hidden) {
                    _hidden = false;
                    _controller->resumed();
                }
                break;
            case QEvent::Hide:
                _hidden = true;
                break;
            case QEvent::WindowStateChange:
                // Minimising counts as hidden, although the window may still report itself as
                // visible; hence the separate check on the way back.
                if (window()->isMinimized()) {
                    _hidden = true;
                } else if (_hidden && window()->isVisible()) {
                    _hidden = false;
                    _controller->resumed();
                }
                break;
            default:
                break;
        }
        // A filter sees the event before the window has handled it, so the report is put off to
        // the next turn of the event loop.
        if (_reporting && (event->type() == QEvent::Show || event->type() == QEvent::Hide ||
                           event->type() == QEvent::WindowStateChange))
            QTimer::singleShot(0, this, &ApplicationHome::reportState);
    }
    return QWidget::eventFilter(watched, event);
}

// Asks the host for a link handed over by another start of the program and gives it to the
// controller. Most activations bring none, and an absent or empty link ends here.
QCoro::Task<void> ApplicationHome::takePendingLink() {
    QPointer<ApplicationHome> self(this);
    auto taking = _resources.native().takePendingDeepLink();
    const std::optional<QString> link = co_await std::move(taking);
    if (!self || !self->_controller || !link || link->isEmpty())
        co_return;
    co_await self->_controller->_handleLink(*link);
}

void ApplicationHome::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
}

// Gives the routing line for the detailed layout and caches it, because syncState() asks at each
// change. None is shown without rules pages, in another layout, or with nothing selected and no
// connection running.
std::optional<QString> ApplicationHome::routingSummary(const HomeScreenState& state) {
    if (!_rules || state.representation != QLatin1String("detailed"))
        return std::nullopt;
    if (state.selectedId.isEmpty() && !state.running())
        return std::nullopt;
    // Everything the line is made of: the revision shown, the applied and the saved rules, and
    // the interface language.
    QString key = state.running() ? state.status->revisionId() : state.selectedId;
    // If the store cannot be read, the key simply lacks the remaining parts, and the summary is
    // still looked up under the shorter key.
    try {
        const ProfileSnapshot snapshot = _resources.profiles().snapshot();
        if (const ProfileRecord* selected = snapshot.find(state.selectedId.toStdString()))
            key += QLatin1Char('|') + QString::fromStdString(selected->revisionId());
        // With a connection on revision r1, a newer selected revision r2 and rules digest d, the
        // key so far is "r1|r2|d"; a change in any part makes the line be worked out again.
        key += QLatin1Char('|') + AppliedPolicy::digest(_rules->flow().storedRules());
    } catch (...) {
    }
    // The translated phrase stands for the interface language: switching the language changes this
    // text and with it the key.
    key += QLatin1Char('|') + pyxol::tr(this, QStringLiteral("Сервер не выбран"));
    // An empty summary is not treated as cached, so it is worked out again at the next call even
    // with the same key.
    if (key != _routingKey || !_routingSummary) {
        _routingKey = key;
        _routingSummary = _rules->flow().routingSummary(this);
    }
    return _routingSummary;
}

}  // namespace pyxol

/*
 * Creates the rules pages, puts them on the shell's page stack and wires their signals to storage.
 * Saving runs through _flow as a coroutine, and follow-up work such as refreshing the tunneling
 * page waits for it to finish. Callbacks hold the shell through a QPointer and check it before
 * using the stack, but several also keep plain pointers to this object, its flow or the
 * controller, so those must outlive the open pages.
 */
#include "app/ui/rules/rules_pages.h"

#include <QHBoxLayout>

#include "app/l10n/translation.h"
#include "app/ui/app_resources.h"
#include "app/ui/brand/pyxol_dialog.h"
#include "app/ui/brand/pyxol_shell.h"
#include "app/ui/home_controller.h"
#include "app/ui/rules/applied_rules_dialog.h"
#include "app/ui/rules/rule_presets_page.h"
#include "app/ui/rules/tunneling_page.h"
#include "app/ui/rules/windows_apps_screen.h"
#include "app/ui/settings/kornvel_page.h"

namespace pyxol {

RulesPages::RulesPages(PyxolShell* shell, AppResources& resources, HomeController& controller,
                       WindowsAppRouting* routing)
    : _shell(shell),
      _resources(resources),
      _controller(controller),
      _routing(routing),
      _flow(resources, controller) {}

RulesPages::~RulesPages() = default;

// The callbacks hold their own guarded pointer to the shell and nothing of this object, so copies
// can be kept by pages and do nothing once the shell is gone.
RulesPageHost RulesPages::host() {
    QPointer<PyxolShell> shell = _shell;
    return {[shell](QWidget* page, const QString& title) {
                if (!shell)
                    return;
                // Our pages scroll themselves.
                auto* frame = new KornvelPage(title, false, shell);
                frame->body()->addWidget(page, 1);
                openKornvelPage(shell, frame);
            },
            [shell] {
                if (shell)
                    shell->popPage();
            }};
}

// `after` is called once the save has finished, whether it reports true or false. With no shell
// the page is returned without a parent and without being shown, and belongs to the caller.
RuleListPage* RulesPages::editRules(std::function<void()> after) {
    // Built inside the frame so that their texts find the interface language; pushing moves
    // them onto the page stack.
    auto* page = new RuleListPage(_flow.storedRules(), host(), _shell);
    QPointer<PyxolShell> shell = _shell;
    RoutingRulesFlow* flow = &_flow;
    QObject::connect(page, &RuleListPage::saved, page,
                     [shell, flow, after](const nlohmann::json& rules) {
                         if (shell)
                             shell->popPage();
                         auto saving = flow->saveRules(rules);
                         // The shell is the context of the continuation, because the list page has
                         // been popped by now; if the shell goes away first, `after` is not
                         // called.
                         QCoro::connect(std::move(saving), shell.data(), [after](bool) {
                             if (after)
                                 after();
                         });
                     });
    if (_shell)
        host().push(page, QStringLiteral("Свои правила"));
    return page;
}

TunnelingPage* RulesPages::openTunneling() {
    TunnelingPageModel model;
    RoutingRulesFlow* flow = &_flow;
    HomeController* controller = &_controller;
    QPointer<PyxolShell> shell = _shell;
    // The callbacks are needed to construct the page, yet some must refresh that same page. They
    // share this holder, which is filled right after construction and reads as null once the page
    // is deleted.
    auto holder = std::make_shared<QPointer<TunnelingPage>>();
    // The stored rules are read again on each call, so a refresh after saving shows the new count.
    model.ruleCount = [flow] { return int(flow->storedRules().size()); };
    model.activeRoutingProfiles = [flow] { return flow->activeRoutingProfiles(); };
    model.protectionActive = [controller] {
        // No status yet counts as not protected.
        return controller->status() && controller->status()->protectionActive();
    };
    model.editRules = [this, holder] {
        editRules([holder] {
            if (*holder)
                (*holder)->refresh();
        });
    };
    auto pushPresets = host().push;
    model.addPreset = [shell, flow, holder, pushPresets] {
        auto* presets = new RulePresetsPage(shell);
        QObject::connect(presets, &RulePresetsPage::chosen, presets,
                         [shell, flow, holder](const nlohmann::json& rules) {
                             // Here a preset is added to the stored rules and saved at once,
                             // whereas the presets opened from the rule list only extend that
                             // page's unsaved list.
                             nlohmann::json all = flow->storedRules();
                             for (const auto& rule : rules)
                                 all.push_back(rule);
                             if (shell)
                                 shell->popPage();
                             auto saving = flow->saveRules(all);
                             QCoro::connect(std::move(saving), shell.data(), [holder](bool) {
                                 if (*holder)
                                     (*holder)->refresh();
                             });
                         });
        if (shell)
            pushPresets(presets, QStringLiteral("Пресеты"));
    };
    model.subscriptions = [shell] {
        if (!shell)
            return;
        // The current page is popped first, so that it does not stay on the stack over the page
        // being switched to.
        shell->popPage();
        shell->setPage(1);
    };
    model.applications = [this] { showApps(); };
    auto* page = new TunnelingPage(std::move(model), _shell);
    *holder = page;
    if (_shell)
        host().push(page, QStringLiteral("Туннелирование"));
    return page;
}

WindowsAppsScreen* RulesPages::showApps(std::function<void()> onSaved) {
    WindowsAppsScreen::Hooks hooks;
    QPointer<PyxolShell> shell = _shell;
    HomeController* controller = &_controller;
    hooks.onSaved = [controller, onSaved] {
        // Listeners of the controller are told first, then the caller's own callback runs.
        Q_EMIT controller->changed();
        if (onSaved)
            onSaved();
    };
    hooks.close = [shell] {
        if (shell)
            shell->popPage();
    };
    // The proxy mode is read once, when the screen is opened; a later change of mode does not
    // reach this argument.
    auto* screen = new WindowsAppsScreen(_resources.profiles(),
                                         _controller.windowsMode() == QStringLiteral("proxy"),
                                         _routing, std::move(hooks), _shell);
    if (_shell)
        host().push(screen, QStringLiteral("Приложения"));
    return screen;
}

// The task finishes when the dialog is closed. Members are used only before the wait, so nothing
// of this object is touched after resuming.
QCoro::Task<void> RulesPages::ruleOutline() {
    QWidget* parent = _shell ? static_cast<QWidget*>(_shell) : nullptr;
    auto* dialog = new AppliedRulesDialog(parent, _flow.outline(parent));
    auto showing = showDialog(dialog);
    co_await std::move(showing);
}

}  // namespace pyxol

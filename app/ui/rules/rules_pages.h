#pragma once

#include <QPointer>

#include <functional>
#include <memory>

#include <qcoro/qcorotask.h>

#include "app/ui/rules/routing_rules_flow.h"
#include "app/ui/rules/rule_list_page.h"

class QWidget;

namespace pyxol {

class AppResources;
class HomeController;
class PyxolShell;
class RuleListPage;
class TunnelingPage;
class WindowsAppRouting;
class WindowsAppsScreen;

// Opens the rules and routing pages over the shell and connects them to the controller: the rule
// list (saved through the controller's operation), the tunneling page, the application routing
// screen and the applied-rules dialog.
class RulesPages {
public:
    RulesPages(PyxolShell* shell, AppResources& resources, HomeController& controller,
               WindowsAppRouting* routing);
    ~RulesPages();

    RoutingRulesFlow& flow() { return _flow; }

    // The rule list on the stored rules; its "Сохранить правила" saves them and `after` runs.
    RuleListPage* editRules(std::function<void()> after = {});
    TunnelingPage* openTunneling();
    // The application routing screen; `onSaved` redraws the home screen.
    WindowsAppsScreen* showApps(std::function<void()> onSaved = {});
    // The applied-rules dialog, until it is closed.
    QCoro::Task<void> ruleOutline();

private:
    RulesPageHost host();

    QPointer<PyxolShell> _shell;
    AppResources& _resources;
    HomeController& _controller;
    WindowsAppRouting* _routing;
    RoutingRulesFlow _flow;
};

}  // namespace pyxol

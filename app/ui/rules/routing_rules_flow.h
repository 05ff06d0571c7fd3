#pragma once

#include <QObject>
#include <QString>
#include <QStringList>

#include <optional>

#include <qcoro/qcorotask.h>
#include <nlohmann/json.hpp>

namespace pyxol {

class AppResources;
class HomeController;

// The applied-rules dialog's content, translated.
struct AppliedRulesOutline {
    QString title;  // "Применённые правила" while running, else "Сохранённые правила"
    QString version;  // the "Версия: …" line
    // One text per outline entry (a second line for exact provider conflicts); none when no list
    // is known, which `emptyText` then explains.
    std::optional<QStringList> entries;
    QString emptyText;
};

// The home controller's side of the rules pages: reading and saving the stored rules, the routing
// summary line and the applied-rules outline. Reads everything from the controller and its
// resources when asked; keeps no state of its own.
class RoutingRulesFlow {
public:
    using Json = nlohmann::json;

    RoutingRulesFlow(AppResources& resources, HomeController& controller);

    // The preference "userRules" as a list of objects (absent: empty).
    Json storedRules();
    // Saves the rules as a controller operation: every server's current document must compile
    // with them first, so rules that any server cannot take are refused (the operation's error)
    // and nothing is stored. True when stored.
    QCoro::Task<bool> saveRules(Json rules);

    // The routing line of the detailed home card, in the language reachable from `context`.
    QString routingSummary(const QObject* context = nullptr);
    AppliedRulesOutline outline(const QObject* context = nullptr);

    // How many subscriptions have their provider routing switched on.
    int activeRoutingProfiles();

private:
    AppResources& _resources;
    HomeController& _controller;
};

}  // namespace pyxol

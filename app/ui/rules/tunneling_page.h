#pragma once

#include <functional>

#include "app/ui/brand/pyxol_components.h"

namespace pyxol {

// What the tunneling page shows and does; the opener fills it from the controller.
struct TunnelingPageModel {
    std::function<int()> ruleCount;
    std::function<int()> activeRoutingProfiles;
    std::function<bool()> protectionActive;
    std::function<void()> editRules;      // the rule list; the page redraws afterwards
    std::function<void()> addPreset;      // the presets page, saving its rule at once
    std::function<void()> subscriptions;  // close the page and show the subscriptions
    std::function<void()> applications;   // the application routing screen
};

// "Туннелирование": the routing rows (own rules, presets, subscription rules, applications), the
// protection state and the order in which rules apply.
class TunnelingPage : public PageFrame {
    Q_OBJECT
public:
    TunnelingPage(TunnelingPageModel model, QWidget* parent = nullptr);
    // Draws the counts and the protection state again.
    void refresh();

private:
    TunnelingPageModel _model;
};

}  // namespace pyxol

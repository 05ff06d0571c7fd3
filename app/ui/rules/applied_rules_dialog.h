#pragma once

#include "app/ui/brand/pyxol_dialog.h"
#include "app/ui/rules/routing_rules_flow.h"

namespace pyxol {

// The applied-rules outline: the rules' version, then one line per rule in the order the core
// tries them (the user's, then the provider's), or why there is no list.
class AppliedRulesDialog : public PyxolDialog {
    Q_OBJECT
public:
    AppliedRulesDialog(QWidget* parent, const AppliedRulesOutline& outline);
};

}  // namespace pyxol

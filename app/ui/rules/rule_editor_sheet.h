#pragma once

#include <optional>

#include <nlohmann/json.hpp>

#include "app/ui/brand/pyxol_dialog.h"
#include "app/ui/rules/user_rules.h"

class QLineEdit;
class QPlainTextEdit;

namespace pyxol {

class ChoiceSegments;
class PyxolSwitch;
class ThemedLabel;

// The rule editor: name, domains or IP addresses, the action and the enabled switch, opened on a
// rule or on nothing (a new rule). "Готово" checks the targets in place and, when there are
// some, accepts with the edited rule in result().
class RuleEditorSheet : public PyxolDialog {
    Q_OBJECT
public:
    RuleEditorSheet(QWidget* parent, std::optional<nlohmann::json> rule);

    const std::optional<nlohmann::json>& result() const { return _result; }
    // The form as the fields hold it now.
    user_rules::RuleEditorForm form() const;
    // What "Готово" does.
    void finish();

    QLineEdit* nameField() const { return _name; }
    ChoiceSegments* kindChoice() const { return _kind; }
    QPlainTextEdit* targetsField() const { return _targets; }
    ChoiceSegments* actionChoice() const { return _action; }
    PyxolSwitch* enabledSwitch() const { return _enabled; }
    ThemedLabel* errorLabel() const { return _error; }

private:
    void showKind(const QString& kind);

    std::optional<nlohmann::json> _original;
    std::optional<nlohmann::json> _result;
    QLineEdit* _name;
    ChoiceSegments* _kind;
    ThemedLabel* _targetsLabel;
    QPlainTextEdit* _targets;
    ChoiceSegments* _action;
    PyxolSwitch* _enabled;
    ThemedLabel* _error;
};

}  // namespace pyxol

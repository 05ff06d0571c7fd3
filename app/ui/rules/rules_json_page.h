#pragma once

#include <functional>

#include <nlohmann/json.hpp>

#include "app/ui/brand/pyxol_components.h"

class QPlainTextEdit;
class QPushButton;

namespace pyxol {

// "JSON правил": the rule list as an editable JSON array. "Применить" runs the strict decoder
// (1,000,000 bytes at most, an array of at most 10,000 objects); a refused text stays as typed,
// with the error line under the box and the cursor put where the text went wrong.
class RulesJsonPage : public PageFrame {
    Q_OBJECT
public:
    RulesJsonPage(const nlohmann::json& rules, QWidget* parent = nullptr);

    QPlainTextEdit* editor() const { return _editor; }
    ThemedLabel* errorLabel() const { return _error; }
    QPushButton* applyButton() const { return _apply; }
    // What "Применить" does.
    void apply();

Q_SIGNALS:
    // The decoded list; the opener closes the page.
    void applied(const nlohmann::json& rules);

private:
    QPlainTextEdit* _editor;
    ThemedLabel* _error;
    QPushButton* _apply;
};

}  // namespace pyxol

#pragma once

#include <QPointer>

#include <functional>
#include <optional>

#include <nlohmann/json.hpp>

#include "app/ui/brand/pyxol_components.h"

class QVBoxLayout;

namespace pyxol {

class RuleEditorSheet;

// Where the rules pages open their secondary pages: the shell's page stack in the application,
// anything in tests.
struct RulesPageHost {
    // `title` is the Russian source text.
    std::function<void(QWidget* page, const QString& title)> push;
    std::function<void()> pop;
};

// "Свои правила": the user's rules as an ordered list that can be reordered by dragging, each
// with its switch and delete button; tapping a rule opens the editor, "Добавить" a new rule,
// presets and the rules JSON page add or replace. Nothing is stored here: "Сохранить правила"
// hands the list to the opener, and leaving any other way drops it.
class RuleListPage : public PageFrame {
    Q_OBJECT
public:
    RuleListPage(nlohmann::json rules, RulesPageHost host, QWidget* parent = nullptr);

    const nlohmann::json& rules() const { return _rules; }

    // The list's actions, as the rows and buttons run them.
    void moveRule(int from, int to);
    void setEnabled(int index, bool enabled);
    void removeRule(int index);
    void appendRules(const nlohmann::json& rules);
    void replaceRules(const nlohmann::json& rules);
    // Opens the editor on the rule at `index`, or on a new rule for -1; its result replaces the
    // rule or is appended.
    RuleEditorSheet* openEditor(int index);
    QWidget* openPresets();
    QWidget* openJson();
    void save();

    // The tool buttons of the page's title bar.
    QList<QWidget*> titleActions();

Q_SIGNALS:
    void saved(const nlohmann::json& rules);

protected:
    void dragEnterEvent(QDragEnterEvent* event) override;
    void dragMoveEvent(QDragMoveEvent* event) override;
    void dropEvent(QDropEvent* event) override;

private:
    void rebuild();
    int dropPosition(const QPoint& at) const;

    nlohmann::json _rules;
    RulesPageHost _host;
    QVBoxLayout* _rows = nullptr;
    std::vector<QWidget*> _rowWidgets;
};

}  // namespace pyxol

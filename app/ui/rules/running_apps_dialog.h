#pragma once

#include <QStringList>

#include <optional>

#include "app/ui/brand/pyxol_dialog.h"

class QLineEdit;
class QListWidget;

namespace pyxol {

class ThemedLabel;

// "Запущенные приложения": the running programs with a search field; a tap chooses one.
class RunningAppsDialog : public PyxolDialog {
    Q_OBJECT
public:
    RunningAppsDialog(QWidget* parent, QStringList names);

    const std::optional<QString>& chosen() const { return _chosen; }
    QLineEdit* searchField() const { return _search; }
    QListWidget* list() const { return _list; }
    // The names the list shows now.
    QStringList shownNames() const;
    void choose(const QString& name);

private:
    void filter();

    QStringList _names;
    std::optional<QString> _chosen;
    QLineEdit* _search;
    QListWidget* _list;
    ThemedLabel* _empty;
};

}  // namespace pyxol

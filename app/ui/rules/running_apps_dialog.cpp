/*
 * Lets the user pick one name from a list that narrows as they type. The constructor builds the
 * search field, the list and an empty-state label in one column, and filter() refills the list
 * from the full set of names whenever the text changes. A click or an activation leads to
 * choose(), which stores the name and closes the dialog as accepted. The opener therefore reads
 * chosen() after the dialog ends, and it stays unset on a cancel.
 */
#include "app/ui/rules/running_apps_dialog.h"

#include <QLineEdit>
#include <QListWidget>
#include <QVBoxLayout>

#include "app/appearance/pyxol_ui_theme.h"
#include "app/l10n/translation.h"
#include "app/ui/brand/pyxol_components.h"
#include "app/ui/brand/pyxol_style.h"
#include "app/ui/rules/windows_apps_model.h"

namespace pyxol {

RunningAppsDialog::RunningAppsDialog(QWidget* parent, QStringList names)
    : PyxolDialog(parent, pyxol::tr(parent, QStringLiteral("Запущенные приложения"))),
      _names(std::move(names)) {
    setObjectName(QStringLiteral("runningAppsDialog"));
    const QWidget* window = parent ? parent->window() : nullptr;
    // Height is 55% of the window, at most 500 and, through the later max, at least 320: a window
    // 800 high gives 440, one 500 high gives 275 and so 320. Width leaves 32 pixels free: a window
    // 400 wide gives 368.
    const int height = window ? std::min(500, int(window->height() * 0.55)) : 500;
    const int width = window ? std::min(520, std::max(300, window->width() - 32)) : 520;
    setFixedWidth(width);
    setFixedHeight(std::max(height, 320));

    _search = new QLineEdit(this);
    _search->setObjectName(QStringLiteral("runningSearch"));
    _search->setPlaceholderText(pyxol::tr(parent, QStringLiteral("Поиск приложения")));
    _search->setAccessibleName(_search->placeholderText());
    _search->setClearButtonEnabled(true);
    body()->addWidget(_search);
    connect(_search, &QLineEdit::textChanged, this, [this] { filter(); });

    _list = new QListWidget(this);
    _list->setObjectName(QStringLiteral("runningList"));
    _list->setFrameShape(QFrame::NoFrame);
    _list->setUniformItemSizes(true);
    _list->setFont(PyxolUiTheme::font(14));
    _list->setIconSize(QSize(20, 20));
    _list->setSpacing(2);
    connect(_list, &QListWidget::itemClicked, this,
            [this](QListWidgetItem* item) { choose(item->text()); });
    connect(_list, &QListWidget::itemActivated, this,
            [this](QListWidgetItem* item) { choose(item->text()); });
    body()->addWidget(_list, 1);

    _empty = new ThemedLabel(
        pyxol::tr(parent, QStringLiteral("Приложения не найдены. Можно добавить имя вручную.")), 14,
        QFont::Normal, Ink::muted, this);
    _empty->setObjectName(QStringLiteral("runningEmpty"));
    _empty->setWordWrap(true);
    _empty->setAlignment(Qt::AlignCenter);
    body()->addWidget(_empty, 1);

    addButton(pyxol::tr(parent, QStringLiteral("Отмена")), int(ButtonKind::text), Rejected);
    // No textChanged has fired yet, so this first call fills the list and decides whether the list
    // or the label shows.
    filter();
    _search->setFocus();
}

QStringList RunningAppsDialog::shownNames() const {
    QStringList out;
    for (int i = 0; i < _list->count(); ++i)
        out << _list->item(i)->text();
    return out;
}

void RunningAppsDialog::choose(const QString& name) {
    _chosen = name;
    accept();
}

void RunningAppsDialog::filter() {
    // Rows are rebuilt from _names, which is never narrowed itself, so deleting a search character
    // brings names back.
    _list->clear();
    const QIcon icon =
        makeIcon(PyxolIcon::servers, PyxolThemeScope::palette(parentWidget()).primary());
    for (const QString& name : WindowsAppsModel::filtered(_names, _search->text()))
        new QListWidgetItem(icon, name, _list);
    const bool none = _list->count() == 0;
    _list->setVisible(!none);
    _empty->setVisible(none);
}

}  // namespace pyxol

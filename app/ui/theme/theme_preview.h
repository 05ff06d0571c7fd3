#pragma once

#include <QAbstractButton>
#include <QWidget>

#include <functional>
#include <vector>

#include "app/base/app_theme_definition.h"

namespace pyxol {

// A miniature of the interface, 116 high, drawn entirely in the previewed theme's own colours:
// a side strip with the logo mark and menu bars, a card with an accent icon and a button bar.
class ThemePreview : public QWidget {
    Q_OBJECT
public:
    explicit ThemePreview(AppThemeDefinition theme, QWidget* parent = nullptr);
    void setTheme(AppThemeDefinition theme);
    const AppThemeDefinition& theme() const { return _theme; }
    QSize sizeHint() const override { return {220, 116}; }
    QSize minimumSizeHint() const override { return {140, 116}; }

protected:
    void paintEvent(QPaintEvent*) override;

private:
    AppThemeDefinition _theme;
};

// One theme to choose: the preview, a selection mark, the theme's name and a subtitle, and an
// optional menu of actions. Drawn in the current theme, except for the preview.
class ThemePreviewCard : public QAbstractButton {
    Q_OBJECT
public:
    struct Action {
        QString label;  // already translated
        std::function<void()> run;
    };

    ThemePreviewCard(AppThemeDefinition theme, QString name, QString subtitle, bool selected,
                     QWidget* parent = nullptr);
    // Adds the menu button ("Действия с темой") with these entries.
    void setActions(std::vector<Action> actions);
    bool isSelected() const { return _selected; }
    void setSelected(bool selected);
    const AppThemeDefinition& theme() const { return _theme; }
    QSize sizeHint() const override;
    bool hasHeightForWidth() const override { return false; }

protected:
    void paintEvent(QPaintEvent*) override;
    void resizeEvent(QResizeEvent*) override;

private:
    AppThemeDefinition _theme;
    QString _name;
    QString _subtitle;
    bool _selected;
    ThemePreview* _preview;
    QWidget* _menu = nullptr;
    std::vector<Action> _actions;
};

}  // namespace pyxol

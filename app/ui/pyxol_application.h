#pragma once

#include <QWidget>

#include <memory>

#include "app/base/app_theme_definition.h"

class QLabel;

namespace pyxol {

class ApplicationBootstrap;
class AppLanguageController;
class AppearanceController;
class Messenger;
class PyxolUiTheme;

// The application root: holds the start-up page, which becomes the home screen. It owns the
// language and appearance controllers and the UI theme, makes both reachable from every screen,
// paints the page gradient behind every page and makes a new UI theme only when the active theme
// changes.
class PyxolApplication : public QWidget {
    Q_OBJECT
public:
    explicit PyxolApplication(Messenger* messenger, QWidget* parent = nullptr);
    ~PyxolApplication() override;

    ApplicationBootstrap* bootstrap() const { return _bootstrap; }
    AppLanguageController* language() const { return _language; }
    AppearanceController* appearance() const { return _appearance; }
    const PyxolUiTheme& uiTheme() const { return *_theme; }

    // Shows the interface in `theme`; a theme that is the current one changes nothing. The
    // change cross-fades over 150 ms.
    void setTheme(const AppThemeDefinition& theme, bool animate = true);
    // How many UI themes were made so far (one per real theme change).
    int themeBuilds() const { return _themeBuilds; }

Q_SIGNALS:
    void themeChanged();

protected:
    void paintEvent(QPaintEvent*) override;

private:
    void applyLocale();

    AppearanceController* _appearance;
    std::shared_ptr<const PyxolUiTheme> _theme;
    AppLanguageController* _language;
    ApplicationBootstrap* _bootstrap;
    int _themeBuilds = 0;
};

}  // namespace pyxol

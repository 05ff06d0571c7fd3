#pragma once

#include <QPointer>

#include <memory>

#include <qcoro/qcorotask.h>

#include "app/base/app_theme_definition.h"
#include "app/ui/brand/pyxol_components.h"

namespace pyxol {

class AppearanceController;
class PyxolShell;
class ThemeOfferPresenter;
class ThemeEditorPage;

// "Оформление и темы": the current theme, the built-in themes, the user's themes and the themes
// subscriptions offer, each applied with a tap; the editor opens over it. Rebuilt whenever the
// appearance controller notifies.
class AppearancePage : public PageFrame {
    Q_OBJECT
public:
    AppearancePage(AppearanceController* appearance, PyxolShell* shell, QWidget* parent = nullptr);
    ~AppearancePage() override;

    // Runs the low-contrast question, then applies; errors become a transient message.
    void applyTheme(const AppThemeDefinition& theme, std::optional<std::string> source);
    // Opens the editor on `theme` (already given its id and name); its result is saved.
    ThemeEditorPage* openEditor(const AppThemeDefinition& theme);
    // A copy of `theme` under a new user id ("user-" + microseconds) and `name`.
    static AppThemeDefinition userCopy(const AppThemeDefinition& theme, const QString& name);

private:
    void rebuild();
    void reportFailure();
    // Runs a change of the appearance state; a failure is reported on this page.
    void store(QCoro::Task<void> change);

    QPointer<AppearanceController> _appearance;
    QPointer<PyxolShell> _shell;
    std::shared_ptr<ThemeOfferPresenter> _presenter;
    QWidget* _content = nullptr;
    bool _rebuildPending = false;
};

}  // namespace pyxol

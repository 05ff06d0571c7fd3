#pragma once

#include <QString>
#include <QWidget>

#include <functional>

namespace pyxol {

class AppLanguageController;
class PyxolShell;
namespace fixture {
class HttpsFixture;
}

// Pictures of the update banner, the update page, the update progress dialog and the provider
// centre, in both languages, wide and narrow. `capture` saves the window, `saveDialog` a dialog.
void captureUpdateAndProviderScreens(
    QWidget* window, PyxolShell* shell, AppLanguageController* language,
    fixture::HttpsFixture& server,
    const std::function<void(const QString&, const QString&)>& capture,
    const std::function<void(QWidget*, const QString&, const QString&)>& saveDialog);

}  // namespace pyxol

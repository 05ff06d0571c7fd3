#pragma once

#include <QPointer>
#include <QWidget>

#include <functional>
#include <optional>

#include <qcoro/qcorotask.h>

#include "app/ui/brand/pyxol_components.h"
#include "app/ui/brand/pyxol_dialog.h"
#include "app/ui/brand/pyxol_shell.h"
#include "app/ui/rebuilt_page.h"

class QProgressBar;
class QPushButton;
class QVBoxLayout;

namespace pyxol {

class AppUpdateController;

// The update banner above the pages: none unless an update is available.
std::optional<UpdateBanner> updateBannerFor(const AppUpdateController& updates,
                                            std::function<void()> update);

// The update page ("Обновление приложения"): what is installed, what is offered and the
// update and check buttons; drawn again on every change of the update state.
class AppUpdateScreen : public RebuiltPage {
    Q_OBJECT
public:
    // `update` runs the "Обновить" button (the progress dialog, or the release page from a
    // build folder).
    AppUpdateScreen(AppUpdateController& updates, std::function<void()> update,
                    QWidget* parent = nullptr);

protected:
    void redraw() override;

private:
    AppUpdateController& _updates;
    std::function<void()> _update;
};

// The download-and-install dialog: runs once when first shown (download unless done, then the
// installation), shows progress, and offers Cancel while downloading; it cannot be closed while
// the installation runs.
class AppUpdateProgressDialog : public PyxolDialog {
    Q_OBJECT
public:
    AppUpdateProgressDialog(QWidget* parent, AppUpdateController& updates,
                            std::function<QCoro::Task<void>()> install);

    // Download (unless done) and install; the dialog's own error on failure.
    QCoro::Task<void> run();
    bool running() const { return _running; }
    const std::optional<QString>& ownError() const { return _error; }

protected:
    void showEvent(QShowEvent* event) override;
    void reject() override;

private:
    void redraw();
    bool busy() const;

    AppUpdateController& _updates;
    std::function<QCoro::Task<void>()> _install;
    bool _started = false;
    bool _running = false;
    std::optional<QString> _error;
    ThemedLabel* _status = nullptr;
    QProgressBar* _bar = nullptr;
    ThemedLabel* _percent = nullptr;
    ThemedLabel* _errorLabel = nullptr;
    ThemedLabel* _note = nullptr;
    QPushButton* _cancel = nullptr;
    QPushButton* _close = nullptr;
    QPushButton* _retry = nullptr;
};

}  // namespace pyxol

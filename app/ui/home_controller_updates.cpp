// The home controller's application-update flows: the update state it owns, the page and the
// progress dialog it opens, and the installation inside the operation runner.

#include <QCoreApplication>

#include "app/base/app_identity.h"
#include "app/platform/native_failure.h"
#include "app/ui/app_resources.h"
#include "app/ui/home_controller.h"
#include "engine/update_package_contract.h"

namespace pyxol {

// Builds the update controller so that a failure costs one capability and not the whole object: if
// the service cannot be made, a null one is passed on, and if the key cannot be read, the updater
// keeps its default options.
std::unique_ptr<AppUpdateController> makeAppUpdateController(AppResources& resources) {
    std::unique_ptr<AppUpdateService> service;
    try {
        service = std::make_unique<AppUpdateService>(ProviderCoordinator::buildOrigin());
    } catch (...) {
        // A build without an update channel: checks find nothing.
    }
    AppUpdater::Options updater;
    try {
        // A missing, non-string or empty setting leaves publicKey at its default, and so does a
        // read that throws.
        if (auto key = resources.profiles().getSetting("updatePublicKey");
            key && key->is_string() && !key->get<std::string>().empty()) {
            updater.publicKey = QString::fromStdString(key->get<std::string>());
        }
    } catch (...) {
    }
    AppUpdateController::Options options;
    options.currentVersion = appVersion();
    // Only a copy the package manager installed can be replaced by it; a build folder is sent
    // to the release page instead.
    if (QCoreApplication::applicationFilePath() == QLatin1String("/usr/bin/pyxol")) {
        // The installer keeps this bare pointer, so the resources must outlive the controller it
        // is moved into.
        NativeGateway* native = &resources.native();
        options.installer = [native](QString path, QString sha256) -> QCoro::Task<void> {
            bool confirmed = false;
            std::optional<std::string> failed;
            auto call = native->installUpdatePackage(path, sha256);
            try {
                confirmed = co_await std::move(call);
            } catch (const NativeFailure& e) {
                // Only the error code is kept; the lines below turn it into an UpdateFailure.
                // Exceptions of other types pass through unchanged.
                failed = e.errorCode();
            }
            if (failed) {
                namespace c = native::code;
                if (*failed == c::updateHelperValidationFailed)
                    throw UpdateFailure("helper_validation_failed",
                                        "Update helper validation failed");
                if (*failed == c::updateHelperUnconfirmed)
                    throw UpdateFailure("helper_unconfirmed",
                                        "Update helper did not confirm startup");
                if (*failed == c::updatePackageChanged)
                    throw UpdateFailure("package_changed", "Update package is missing or changed");
                // Codes without a case of their own end here, so a NativeFailure reaches the
                // caller as one of four update codes.
                throw UpdateFailure("install_failed", "Update installer failed");
            }
            // A call that returns false without failing also has to throw, or the caller would
            // take the refusal for a started installation.
            if (!confirmed)
                throw UpdateFailure("install_declined", "Update installation declined");
        };
    }
    return std::make_unique<AppUpdateController>(
        std::move(service), std::make_unique<AppUpdater>(std::move(updater)), std::move(options));
}

// With `start` set and an update available, goes straight to the release page or the progress
// dialog; otherwise opens the update page.
QCoro::Task<void> HomeController::_showUpdates(bool start) {
    if (!_shown)
        co_return;
    if (start && _updates->available()) {
        if (!_updates->canInstall()) {
            if (auto page = _updates->releasePage())
                _presenter.openLink(*page);
            co_return;
        }
        auto dialog = _presenter.updateProgressDialog();
        co_await std::move(dialog);
        co_return;
    }
    // Spawned and not awaited, so the page opens at once instead of waiting for the check to end.
    _spawn(_updates->check(false));
    _presenter.showUpdatePage();
}

QCoro::Task<void> HomeController::_installUpdate() {
    auto alive = _alive;
    auto body = [this, alive]() -> QCoro::Task<void> {
        auto beforeInstall = [this, alive]() -> QCoro::Task<void> {
            // The package manager may restart what it replaces: leave nothing running.
            auto cancel = _cancel();
            co_await std::move(cancel);
            // The controller may be destroyed during the wait above. The shared flag outlives it
            // and must be read before any member is touched.
            if (!*alive)
                co_return;
            if (_status && (_status->running() || _status->busy())) {
                auto stop = _disconnectAndWait();
                co_await std::move(stop);
            }
        };
        // The helper installs once this program has ended, and starts the new version.
        auto finishExit = [this, alive] {
            if (!*alive)
                return;
            // The lambda is a temporary that is gone after this statement, so it captures nothing.
            // The pointer and the flag are passed as parameters, which live in the coroutine's own
            // frame across the wait.
            _spawn([](HomeController* self, std::shared_ptr<bool> alive) -> QCoro::Task<void> {
                if (self->_tray) {
                    auto finish = self->_tray->finishExit();
                    co_await std::move(finish);
                }
                if (*alive)
                    Q_EMIT self->exitFinished();
            }(this, alive));
        };
        auto install = _updates->install(beforeInstall, finishExit);
        co_await std::move(install);
    };
    auto operation = _operation(body);
    co_await std::move(operation);
}

}  // namespace pyxol

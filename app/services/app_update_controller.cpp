/*
 * Runs an update as three coroutine phases that share one release, one downloaded package and one
 * error. check stores the current offer, download fetches the package for that offer into a
 * temporary folder, and install hands that package to the updater. Each phase raises its flag,
 * clears the old error, awaits its work, stores the outcome, then lowers the flag and emits
 * changed. A phase whose entry conditions do not hold returns without a signal.
 */
#include "app/services/app_update_controller.h"

#include <QDir>
#include <QFileInfo>

#include <algorithm>

#include "app/base/app_identity.h"

namespace pyxol {

const QString AppUpdateController::checkFailedText =
    QStringLiteral("Не удалось проверить обновления. Повторите позже.");
const QString AppUpdateController::downloadFailedText =
    QStringLiteral("Не удалось скачать или проверить обновление. Повторите загрузку.");
const QString AppUpdateController::installFailedText = QStringLiteral(
    "Не удалось начать установку. Приложение остаётся открытым; при необходимости подключите "
    "VPN снова.");

namespace {

// Removes the folder a package was downloaded into, when it is one of ours.
void forgetPackage(const std::optional<QString>& file) {
    if (!file)
        return;
    const QString folder = QFileInfo(*file).absolutePath();
    // The prefix is the one AppUpdater::createFolder uses. Without this test, a package path
    // elsewhere would have its whole parent folder deleted.
    if (QFileInfo(folder).fileName().startsWith(QLatin1String("pyxol-update-")))
        QDir(folder).removeRecursively();
}

}  // namespace

AppUpdateController::AppUpdateController(std::unique_ptr<AppUpdateService> service,
                                         std::unique_ptr<AppUpdater> updater, Options options,
                                         QObject* parent)
    : QObject(parent),
      _service(std::move(service)),
      _updater(std::move(updater)),
      _options(std::move(options)) {}

// A suspended phase holds its own copy of the _alive pointer, so after its await it reads false
// and returns before it touches a member of the destroyed object.
AppUpdateController::~AppUpdateController() {
    dispose();
    *_alive = false;
}

QString AppUpdateController::platform() const {
    return _service ? _service->platform() : platformWord();
}

QDateTime AppUpdateController::_now() const {
    return _options.clock ? _options.clock() : QDateTime::currentDateTimeUtc();
}

// Silent after dispose: a phase that ends later still updates its state, but no observer hears of
// it.
void AppUpdateController::_notify() {
    if (!_disposed)
        Q_EMIT changed();
}

// An offer that is not newer, or has no URL, stays in _release but does not count as available.
bool AppUpdateController::available() const {
    return _release && _release->newerThan(_options.currentVersion) && _release->updateUrl;
}

std::optional<QString> AppUpdateController::releasePage() const {
    if (!available())
        return std::nullopt;
    return _release->updateUrl;
}

QCoro::Task<void> AppUpdateController::check(bool force) {
    if (busy() || _disposed)
        co_return;
    // A routine check waits for _nextCheck. force skips this wait, but not the test for a running
    // phase above.
    if (!force && _nextCheck && _now() < *_nextCheck)
        co_return;
    auto alive = _alive;
    _checking = true;
    _error.reset();
    _errorCode.reset();
    _notify();
    std::optional<AppRelease> release;
    // Kept aside until the _alive test has passed, because handling it writes members.
    std::exception_ptr failure;
    // Without a service the result stays empty and counts as a success, so a stored offer is
    // cleared.
    if (_service) {
        auto ask = _service->check(_options.currentVersion);
        try {
            release = co_await std::move(ask);
        } catch (...) {
            failure = std::current_exception();
        }
    }
    if (!*alive)
        co_return;
    if (!failure) {
        // The first comparison guards the second: sameOffer is reached only when both sides hold a
        // release, so *_release is never read while empty.
        const bool changedOffer = release.has_value() != _release.has_value() ||
                                  (release && !release->sameOffer(*_release));
        // The package on disk belongs to the old offer, so a changed or withdrawn offer discards
        // it. An unchanged offer keeps it and needs no second download.
        if (changedOffer) {
            forgetPackage(_downloadedFile);
            _downloadedFile.reset();
            _installerOpened = false;
        }
        _release = std::move(release);
        _lastCheck = _now();
        // With a ttl of 7200, a check that ends at 10:00 allows the next routine one at 12:00.
        // With no release the wait is one hour.
        _nextCheck = _lastCheck->addSecs(_release ? _release->ttl : 3600);
    } else {
        _error = checkFailedText;
        _errorCode = updateFailureCode(failure);
        // A failed check is retried after five minutes. The earlier release, package and
        // _lastCheck stay as they were.
        _nextCheck = _now().addSecs(300);
    }
    _checking = false;
    _notify();
}

QCoro::Task<void> AppUpdateController::download() {
    if (!available() || busy() || _downloadedFile || _disposed || !_updater)
        co_return;
    auto alive = _alive;
    _downloading = true;
    _installerOpened = false;
    _error.reset();
    _errorCode.reset();
    _progress = 0;
    _notify();
    FetchCancellation cancellation;
    // Stored only while the transfer runs, so that cancelDownload has something to cancel.
    _cancellation = cancellation;
    std::optional<QString> folder;
    std::optional<QString> file;
    std::exception_ptr failure;
    try {
        folder = _updater->createFolder();
    } catch (...) {
        failure = std::current_exception();
    }
    if (folder) {
        // Progress may arrive after the controller is gone, so the callback tests its own copy of
        // alive before it uses this.
        auto onProgress = [this, alive](double fraction) {
            if (!*alive)
                return;
            _progress = std::clamp(fraction, 0.0, 1.0);
            _notify();
        };
        auto fetch = _updater->download(*_release, *folder, onProgress, cancellation);
        try {
            file = co_await std::move(fetch);
        } catch (...) {
            failure = std::current_exception();
        }
    }
    if (!*alive)
        co_return;
    if (failure) {
        // Removes the partial file along with its folder. folder is empty when createFolder itself
        // failed.
        if (folder)
            QDir(*folder).removeRecursively();
        _error = downloadFailedText;
        _errorCode = updateFailureCode(failure);
        _downloadedFile.reset();
    } else {
        _downloadedFile = file;
    }
    _cancellation.reset();
    _downloading = false;
    _notify();
}

void AppUpdateController::cancelDownload() {
    if (_cancellation)
        _cancellation->cancel();
}

QCoro::Task<void> AppUpdateController::install(std::function<QCoro::Task<void>()> beforeInstall,
                                               std::function<void()> finishExit) {
    if (!_downloadedFile || !_release || _installing || _disposed || !_updater)
        co_return;
    auto alive = _alive;
    _installing = true;
    _installerOpened = false;
    _error.reset();
    _errorCode.reset();
    _notify();
    std::exception_ptr failure;
    // When this step fails, the launch is skipped and the phase ends with the install error.
    if (beforeInstall) {
        auto before = beforeInstall();
        try {
            co_await std::move(before);
        } catch (...) {
            failure = std::current_exception();
        }
        if (!*alive)
            co_return;
    }
    if (!failure) {
        auto launch = _updater->launch(*_downloadedFile, *_release, _options.installer);
        try {
            co_await std::move(launch);
        } catch (...) {
            failure = std::current_exception();
        }
        if (!*alive)
            co_return;
    }
    if (failure) {
        const std::string code = updateFailureCode(failure);
        // A package that is gone or was altered must be downloaded again.
        if (code == "package_changed" || code == "invalid_signature" || code == "storage_failure") {
            // Other codes, such as install_declined, keep the package, so install can be tried
            // again without a download.
            forgetPackage(_downloadedFile);
            _downloadedFile.reset();
        }
        _error = installFailedText;
        _errorCode = code;
    } else {
        _installerOpened = true;
    }
    // The state is settled and announced before finishExit, which runs last and only after a
    // successful launch.
    _installing = false;
    _notify();
    // The installer takes over once this program has ended.
    if (!failure && finishExit)
        finishExit();
}

// Also blocks new phases, since each one tests _disposed on entry. A second call does nothing.
void AppUpdateController::dispose() {
    if (_disposed)
        return;
    cancelDownload();
    _disposed = true;
}

}  // namespace pyxol

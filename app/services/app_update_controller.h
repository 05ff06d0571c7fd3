#pragma once

#include <QDateTime>
#include <QObject>
#include <QString>

#include <functional>
#include <memory>
#include <optional>

#include <qcoro/qcorotask.h>

#include "app/base/download_failure.h"
#include "app/services/app_release.h"
#include "app/services/app_update_service.h"
#include "app/services/app_updater.h"

namespace pyxol {

// The application's update state, observed by the banner, the update page and the progress
// dialog: check, download and install run here, one phase at a time. Failures never escape:
// each phase stores its Russian error text and ends.
class AppUpdateController : public QObject {
    Q_OBJECT
public:
    struct Options {
        QString currentVersion;
        // Where the verified package goes; null means packages cannot be installed from this
        // copy (a build folder), which then only offers the release page.
        PackageInstaller installer;
        // UTC now; tests move time.
        std::function<QDateTime()> clock;
    };

    // `service` null: no update channel (every check finds nothing).
    AppUpdateController(std::unique_ptr<AppUpdateService> service,
                        std::unique_ptr<AppUpdater> updater, Options options,
                        QObject* parent = nullptr);
    ~AppUpdateController() override;

    bool checking() const { return _checking; }
    bool downloading() const { return _downloading; }
    bool installing() const { return _installing; }
    bool busy() const { return _checking || _downloading || _installing; }
    // The package installer finished.
    bool installerOpened() const { return _installerOpened; }
    double progress() const { return _progress; }
    const QString& currentVersion() const { return _options.currentVersion; }
    QString platform() const;
    const std::optional<AppRelease>& release() const { return _release; }
    const std::optional<QString>& downloadedFile() const { return _downloadedFile; }
    // Russian source text of the last error.
    const std::optional<QString>& error() const { return _error; }
    // The code behind the last error ("invalid_signature", "stalled", …).
    const std::optional<std::string>& errorCode() const { return _errorCode; }
    const std::optional<QDateTime>& lastCheck() const { return _lastCheck; }
    const std::optional<QDateTime>& nextCheck() const { return _nextCheck; }

    // A newer release with a package URL.
    bool available() const;
    // This copy can install packages (it was installed from one); otherwise only the release
    // page is offered.
    bool canInstall() const { return bool(_options.installer); }
    // The page a user of a build folder is sent to: the package's URL.
    std::optional<QString> releasePage() const;

    QCoro::Task<void> check(bool force = false);
    QCoro::Task<void> download();
    // Stops a running download; it ends with the download error.
    void cancelDownload();
    QCoro::Task<void> install(std::function<QCoro::Task<void>()> beforeInstall,
                              std::function<void()> finishExit);
    void dispose();

    static const QString checkFailedText;
    static const QString downloadFailedText;
    static const QString installFailedText;

Q_SIGNALS:
    void changed();

private:
    QDateTime _now() const;
    void _notify();

    std::unique_ptr<AppUpdateService> _service;
    std::unique_ptr<AppUpdater> _updater;
    Options _options;
    bool _disposed = false;
    bool _checking = false;
    bool _downloading = false;
    bool _installing = false;
    bool _installerOpened = false;
    double _progress = 0;
    std::optional<AppRelease> _release;
    std::optional<QString> _downloadedFile;
    std::optional<QString> _error;
    std::optional<std::string> _errorCode;
    std::optional<QDateTime> _lastCheck;
    std::optional<QDateTime> _nextCheck;
    std::optional<FetchCancellation> _cancellation;
    std::shared_ptr<bool> _alive = std::make_shared<bool>(true);
};

}  // namespace pyxol

#pragma once

#include <QString>

#include <memory>
#include <optional>

#include <qcoro/qcorotask.h>

#include "app/importing/subscription_fetcher.h"
#include "app/services/app_release.h"

namespace pyxol {

// Reads the release document of the update service: GET origin +
// "/v1/public/app/config/remote" with "platform" and "app_version", at most 65,536 bytes, no
// redirects, without the device id.
class AppUpdateService {
public:
    // Fails with ArgumentError("HTTPS API origin required") unless `origin` is an HTTPS origin
    // without a path. `policy` null: public addresses only.
    explicit AppUpdateService(const QString& origin,
                              std::shared_ptr<const AddressPolicy> policy = nullptr,
                              QString platform = QString());

    const QString& origin() const { return _origin; }
    const QString& platform() const { return _platform; }

    // None when no release is published. Fails with the fetcher's DownloadFailure or
    // FormatError for a document that does not parse.
    QCoro::Task<std::optional<AppRelease>> check(QString currentVersion);

    // The URL of the release document.
    QString documentUrl(const QString& currentVersion) const;

private:
    QString _origin;
    QString _platform;
    std::unique_ptr<SubscriptionFetcher> _fetcher;
};

}  // namespace pyxol

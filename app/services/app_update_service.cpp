/*
 * Builds the address of the release document from a checked origin, fetches it and turns the reply
 * into an AppRelease. The origin is validated once, in the constructor, so later calls only append
 * the path and query. Transport, decoding and parsing errors all pass through check to its caller.
 */
#include "app/services/app_update_service.h"

#include <QUrl>
#include <QUrlQuery>

#include "app/base/app_identity.h"
#include "app/base/errors.h"
#include "app/base/strict_json.h"

namespace pyxol {

namespace {

constexpr std::size_t kDocumentLimit = 65'536;

QString httpsOrigin(const QString& origin) {
    const QUrl url(origin, QUrl::StrictMode);
    const bool ok = url.isValid() && url.scheme() == QLatin1String("https") &&
                    !url.host().isEmpty() && url.userInfo().isEmpty() &&
                    (url.path().isEmpty() || url.path() == QLatin1String("/")) && !url.hasQuery() &&
                    !url.hasFragment();
    if (!ok)
        throw ArgumentError("HTTPS API origin required");
    return url.adjusted(QUrl::StripTrailingSlash).toString(QUrl::RemovePath);
}

}  // namespace

// _origin is initialised first, so a bad origin throws before a fetcher is created.
AppUpdateService::AppUpdateService(const QString& origin,
                                   std::shared_ptr<const AddressPolicy> policy, QString platform)
    : _origin(httpsOrigin(origin)),
      _platform(platform.isEmpty() ? platformWord() : std::move(platform)),
      _fetcher(std::make_unique<SubscriptionFetcher>(FetcherSettings::updateService(), nullptr,
                                                     std::move(policy))) {}

QString AppUpdateService::documentUrl(const QString& currentVersion) const {
    QUrl url(_origin + QStringLiteral("/v1/public/app/config/remote"));
    QUrlQuery query;
    query.addQueryItem(QStringLiteral("platform"), _platform);
    query.addQueryItem(QStringLiteral("app_version"), currentVersion);
    url.setQuery(query);
    return url.toString(QUrl::FullyEncoded);
}

// The version is taken by value because it is needed again after the await, when a caller's
// reference might no longer be valid.
QCoro::Task<std::optional<AppRelease>> AppUpdateService::check(QString currentVersion) {
    auto fetch = _fetcher->fetch(documentUrl(currentVersion), {}, false);
    SubscriptionDownload download = co_await std::move(fetch);
    const nlohmann::json document = decodeStrictJson(download.text, kDocumentLimit);
    // An array or a bare value can be valid JSON too, but the release members can only be looked
    // up in an object.
    if (!document.is_object())
        throw FormatError("Invalid release document");
    co_return AppRelease::parse(document, currentVersion, _platform);
}

}  // namespace pyxol

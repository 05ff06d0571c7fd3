#include "app/services/provider_coordinator.h"

#include <QUrl>

#include "app/base/errors.h"

namespace pyxol {

ProviderApiClient::ProviderApiClient(const QString& origin) {
    const QUrl url(origin, QUrl::StrictMode);
    const bool httpsOrigin = url.isValid() && url.scheme() == QLatin1String("https") &&
                             !url.host().isEmpty() && url.userInfo().isEmpty() &&
                             (url.path().isEmpty() || url.path() == QLatin1String("/")) &&
                             !url.hasQuery() && !url.hasFragment();
    if (!httpsOrigin) throw ArgumentError("HTTPS API origin required");
    _origin = url.adjusted(QUrl::StripTrailingSlash).toString(QUrl::RemovePath);
}

ProviderCoordinator::ProviderCoordinator(const QString& origin) {
    try {
        _client = std::make_unique<ProviderApiClient>(origin);
    } catch (const ArgumentError&) {
        _configurationError = QStringLiteral("invalid_api_origin");
    }
}

QString ProviderCoordinator::buildOrigin() { return QStringLiteral(PYXOL_PROVIDER_API_ORIGIN); }

}  // namespace pyxol

#pragma once

#include <QString>

#include <memory>
#include <optional>

#include "app/base/log_sink.h"

namespace pyxol {

// The HTTP client of the provider service, for one HTTPS origin without a path.
class ProviderApiClient {
public:
    // Fails with ArgumentError("HTTPS API origin required") for anything but such an origin.
    explicit ProviderApiClient(const QString& origin);

    const QString& origin() const { return _origin; }
    void setLogSink(LogSink sink) { _log = std::move(sink); }
    const LogSink& logSink() const { return _log; }

private:
    QString _origin;
    LogSink _log;
};

// Provider-service data for subscriptions. Without a usable origin there is no client and the
// configuration error "invalid_api_origin".
class ProviderCoordinator {
public:
    explicit ProviderCoordinator(const QString& origin);

    ProviderApiClient* client() const { return _client.get(); }
    const std::optional<QString>& configurationError() const { return _configurationError; }

    // The origin fixed when the application was built.
    static QString buildOrigin();

private:
    std::unique_ptr<ProviderApiClient> _client;
    std::optional<QString> _configurationError;
};

}  // namespace pyxol

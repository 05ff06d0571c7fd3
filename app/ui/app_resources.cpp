/*
 * Holds the stores and services for the whole run and wires the runtime log into the parts that
 * write to it. The constructor takes over what the opening sequence built and adds the latency
 * service and the fetcher. The log, geodata and coordinator getters build their objects from
 * members already set, so they must not be called before those are in place.
 */
#include "app/ui/app_resources.h"

#include <QDir>
#include <QFileInfo>

#include "app/base/app_identity.h"

namespace pyxol {

AppResources::AppResources(std::unique_ptr<EncryptedSecretStore> store,
                           std::unique_ptr<ProfileRepository> profiles,
                           std::unique_ptr<SubscriptionRepository> subscriptions,
                           std::unique_ptr<DiagnosticsService> diagnostics,
                           std::unique_ptr<NativeGateway> native)
    : _latency(std::make_unique<LatencyService>()),
      _fetcher(std::make_unique<SubscriptionFetcher>()),
      _store(std::move(store)),
      _profiles(std::move(profiles)),
      _subscriptions(std::move(subscriptions)),
      _diagnostics(std::move(diagnostics)),
      _native(std::move(native)) {
    // The gateway's log is the first use of the runtime log, which creates it.
    RuntimeLogs& log = logs();
    _native->attachLogs(log.sink());
    // This creates the coordinator during construction, which leaves only the geodata for a later
    // first use.
    ProviderCoordinator& coordinator = providers();
    if (ProviderApiClient* client = coordinator.client())
        client->setLogSink(log.sink());
    log.append(QStringLiteral("app"),
               QStringLiteral("Application started (%1)").arg(platformWord()));
    log.append(QStringLiteral("app"),
               QStringLiteral("Vault key store: %1").arg(_store->keyStoreDescription()));
}

AppResources::~AppResources() = default;

QString AppResources::logsDirectory() const {
    // QFileInfo takes a path ending in a slash as its own parent. Cleaning it first makes
    // "/a/diagnostics/" give "/a/logs".
    const QString diagnosticsDir = QDir::cleanPath(_diagnostics->directory());
    return QFileInfo(diagnosticsDir).path() + QStringLiteral("/logs");
}

QString AppResources::geodataDirectory() const {
    return _store->directory() + QStringLiteral("/header-geodata");
}

RuntimeLogs& AppResources::logs() {
    if (!_logs)
        _logs = std::make_unique<RuntimeLogs>(logsDirectory());
    return *_logs;
}

HeaderGeodata& AppResources::geodata() {
    if (!_geodata)
        _geodata = std::make_unique<HeaderGeodata>(geodataDirectory());
    return *_geodata;
}

ProviderCoordinator& AppResources::providers() {
    if (!_providers) {
        // The coordinator is declared last in the class, so it is destroyed before the store and
        // repository passed here.
        _providers = std::make_unique<ProviderCoordinator>(*_store, *_subscriptions,
                                                           ProviderCoordinator::buildOrigin());
    }
    return *_providers;
}

}  // namespace pyxol

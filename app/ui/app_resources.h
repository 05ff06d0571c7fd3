#pragma once

#include <QString>

#include <memory>

#include "app/data/encrypted_secret_store.h"
#include "app/data/profile_repository.h"
#include "app/data/subscription_repository.h"
#include "app/importing/subscription_fetcher.h"
#include "app/platform/native_gateway.h"
#include "app/services/diagnostics_service.h"
#include "app/services/header_geodata.h"
#include "app/services/latency_service.h"
#include "app/services/provider_coordinator.h"
#include "app/services/runtime_logs.h"

namespace pyxol {

// The opened stores and services, created once per run by the start-up sequence and never
// replaced. Everything else reaches them through this one object.
class AppResources {
public:
    AppResources(std::unique_ptr<EncryptedSecretStore> store,
                 std::unique_ptr<ProfileRepository> profiles,
                 std::unique_ptr<SubscriptionRepository> subscriptions,
                 std::unique_ptr<DiagnosticsService> diagnostics,
                 std::unique_ptr<NativeGateway> native);
    ~AppResources();
    AppResources(const AppResources&) = delete;
    AppResources& operator=(const AppResources&) = delete;

    // Created on first use, at most once.
    RuntimeLogs& logs();
    HeaderGeodata& geodata();
    ProviderCoordinator& providers();

    LatencyService& latency() { return *_latency; }
    SubscriptionFetcher& fetcher() { return *_fetcher; }
    EncryptedSecretStore& store() { return *_store; }
    ProfileRepository& profiles() { return *_profiles; }
    SubscriptionRepository& subscriptions() { return *_subscriptions; }
    DiagnosticsService& diagnostics() { return *_diagnostics; }
    NativeGateway& native() { return *_native; }

    // The directory the runtime log lives in: the diagnostics directory's parent joined with
    // "/logs", which is the support directory's "/logs".
    QString logsDirectory() const;
    // The vault's directory joined with "/header-geodata".
    QString geodataDirectory() const;

private:
    // Fields in their documented order; destruction runs backwards, so every
    // repository goes before the store it reads.
    std::unique_ptr<RuntimeLogs> _logs;
    std::unique_ptr<LatencyService> _latency;
    std::unique_ptr<SubscriptionFetcher> _fetcher;
    std::unique_ptr<HeaderGeodata> _geodata;
    std::unique_ptr<EncryptedSecretStore> _store;
    std::unique_ptr<ProfileRepository> _profiles;
    std::unique_ptr<SubscriptionRepository> _subscriptions;
    std::unique_ptr<DiagnosticsService> _diagnostics;
    std::unique_ptr<NativeGateway> _native;
    std::unique_ptr<ProviderCoordinator> _providers;
};

}  // namespace pyxol

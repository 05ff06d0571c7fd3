#include "app/ui/app_opening.h"

#include <QDir>

#include "app/importing/device_identity.h"
#include "app/ui/app_resources.h"

namespace pyxol {

QCoro::Task<std::unique_ptr<AppResources>> openAppResources(QString supportDirectory,
                                                            Messenger* messenger,
                                                            std::shared_ptr<VaultKeyStore> keys) {
    const QString support = QDir::cleanPath(supportDirectory);
    // Arguments are named locals: g++ 12 mishandles temporaries inside a co_await expression.
    const QString vaultDirectory = support + QStringLiteral("/vault");
    auto opening = EncryptedSecretStore::open(vaultDirectory, std::move(keys));
    auto store = co_await std::move(opening);
    auto profiles = std::make_unique<ProfileRepository>(*store);
    auto subscriptions = std::make_unique<SubscriptionRepository>(*store, *profiles);
    // The repositories read the vault lazily; read them now so that a damaged state fails the
    // opening, with the vault released for the next start.
    try {
        profiles->snapshot();
        subscriptions->records();
    } catch (...) {
        subscriptions.reset();
        profiles.reset();
        store->dispose();
        throw;
    }
    auto diagnostics =
        std::make_unique<DiagnosticsService>(support + QStringLiteral("/diagnostics"));
    auto native = std::make_unique<NativeGateway>(messenger);
    // Subscription requests carry the hardware id that the host derives from the machine.
    DeviceIdentity::shared().attach(messenger);
    co_return std::make_unique<AppResources>(std::move(store), std::move(profiles),
                                             std::move(subscriptions), std::move(diagnostics),
                                             std::move(native));
}

}  // namespace pyxol

#pragma once

#include <QString>

#include <memory>

#include <qcoro/qcorotask.h>

#include "app/data/vault_key_store.h"

namespace pyxol {

class AppResources;
class Messenger;

// The opening sequence: opens the vault under `supportDirectory`, restores the profile and
// subscription repositories from it, and builds the resources around them. Fails when the vault
// cannot be opened or its profile state is damaged ("Unsupported repository schema",
// "Incomplete repository transaction", "Invalid persisted selection"), so that a damaged state
// ends on the start-up error page instead of a half-working home screen. Nothing on disk is
// changed by a failure.
QCoro::Task<std::unique_ptr<AppResources>> openAppResources(
    QString supportDirectory, Messenger* messenger,
    std::shared_ptr<VaultKeyStore> keys = VaultKeyStore::system());

}  // namespace pyxol

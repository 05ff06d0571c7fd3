#pragma once

// Reading a vault's frames straight from disk, for tests that check what a repository left there.
// Header-only: only tests that link the data library include it.

#include <QByteArray>
#include <QDir>
#include <QString>

#include <cstdint>
#include <string>
#include <vector>

#include "app/data/encrypted_secret_store.h"
#include "app/data/vault_frame_codec.h"
#include "app/data/vault_key_store.h"
#include "tests/support/test_support.h"

namespace pyxol::test {

inline vault::VaultKeyBytes vaultKeyOf(const InMemoryVaultKeyStore& keys) {
    vault::VaultKeyBytes key;
    key.assign(QByteArray::fromBase64(
        keys.entries().value(EncryptedSecretStore::keyEntryName).toLatin1()));
    return key;
}

// The decrypted text of frame `generation` in `vaultDir`, exactly as it was written.
inline std::string plaintextOnDisk(const QString& vaultDir, const InMemoryVaultKeyStore& keys,
                                   std::int64_t generation) {
    const QString path = QDir(vaultDir).filePath(QStringLiteral("vault-%1.vault").arg(generation));
    return vault::decryptFrame(vaultKeyOf(keys), generation,
                               QByteArray::fromStdString(readFile(path)));
}

// Every secret of every frame file in `vaultDir`, decrypted with the key `keys` holds.
inline std::vector<std::string> secretsOnDisk(const QString& vaultDir,
                                              const InMemoryVaultKeyStore& keys) {
    const vault::VaultKeyBytes key = vaultKeyOf(keys);
    std::vector<std::string> found;
    const QDir dir(vaultDir);
    for (const QString& name : dir.entryList({"vault-*.vault"}, QDir::Files)) {
        const auto number = name.mid(6, name.size() - 12).toLongLong();
        const auto frame = vault::decodeFrame(
            key, number, QByteArray::fromStdString(readFile(dir.filePath(name))));
        for (const auto& text : frame.secrets)
            found.push_back(text.toStdString());
    }
    return found;
}

}  // namespace pyxol::test

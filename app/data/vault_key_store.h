#pragma once

#include <QMap>
#include <QString>

#include <memory>
#include <optional>
#include <stdexcept>

#include <qcoro/qcorotask.h>

namespace pyxol {

// A failure of the operating system's secure key-value store itself (locked, denied, no service).
// The vault passes it on unchanged; it is deliberately not a StateError so that start-up can tell
// "the keyring is not reachable" apart from "the vault is damaged".
class VaultKeyStoreError : public std::runtime_error {
public:
    VaultKeyStoreError(QString code, const QString& message);
    // A short snake_case code: "access_denied", "no_backend", "other_error", ...
    const QString& code() const { return _code; }

private:
    QString _code;
};

// The per-user secure key-value store that holds the vault key. The vault never sees where the
// entry lives; "not found" is an ordinary answer (a fresh installation), every other failure
// is raised as VaultKeyStoreError.
class VaultKeyStore {
public:
    virtual ~VaultKeyStore() = default;

    // The entry's text, or nullopt when the store has no such entry.
    virtual QCoro::Task<std::optional<QString>> read(QString name) = 0;
    virtual QCoro::Task<void> write(QString name, QString value) = 0;
    // Removing an entry that does not exist succeeds.
    virtual QCoro::Task<void> remove(QString name) = 0;

    // The platform's store under the service name "pyxol".
    static std::shared_ptr<VaultKeyStore> system();
};

// The Secret Service (through QtKeychain) on this platform.
class KeychainVaultKeyStore final : public VaultKeyStore {
public:
    explicit KeychainVaultKeyStore(QString service = QStringLiteral("pyxol"));

    QCoro::Task<std::optional<QString>> read(QString name) override;
    QCoro::Task<void> write(QString name, QString value) override;
    QCoro::Task<void> remove(QString name) override;

private:
    QString _service;
};

// A store that lives in memory, for tests and for tools that must not touch the user's keyring.
class InMemoryVaultKeyStore final : public VaultKeyStore {
public:
    QCoro::Task<std::optional<QString>> read(QString name) override;
    QCoro::Task<void> write(QString name, QString value) override;
    QCoro::Task<void> remove(QString name) override;

    // Every later call fails with VaultKeyStoreError(code) until cleared with nullopt.
    void setFailure(std::optional<QString> code) { _failure = std::move(code); }
    const QMap<QString, QString>& entries() const { return _entries; }
    void setEntry(const QString& name, const QString& value) { _entries.insert(name, value); }

private:
    void throwIfFailing() const;

    QMap<QString, QString> _entries;
    std::optional<QString> _failure;
};

}  // namespace pyxol

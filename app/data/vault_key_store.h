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

    // Which store this is, for the runtime log ("Secret Service", "key file /path"). Never
    // holds a key.
    virtual QString describe() const { return QStringLiteral("custom key store"); }

    // Names a key file that replaces the Secret Service (see FileVaultKeyStore). An explicit
    // opt-in: nothing ever falls back to a file by itself.
    static constexpr char keyFileVariable[] = "PYXOL_VAULT_KEY_FILE";

    // The key file named by PYXOL_VAULT_KEY_FILE when it is set and not empty, otherwise the
    // platform's store under the service name "pyxol".
    static std::shared_ptr<VaultKeyStore> system();
};

// The Secret Service (through QtKeychain) on this platform.
class KeychainVaultKeyStore final : public VaultKeyStore {
public:
    explicit KeychainVaultKeyStore(QString service = QStringLiteral("pyxol"));

    QCoro::Task<std::optional<QString>> read(QString name) override;
    QCoro::Task<void> write(QString name, QString value) override;
    QCoro::Task<void> remove(QString name) override;
    QString describe() const override;

private:
    QString _service;
};

// The vault key in a file the user named, for machines without a Secret Service (servers,
// minimal sessions, headless runs). The file must be a regular file owned by this user with no
// rights for group or others (0600); anything else is refused with VaultKeyStoreError
// "key_file_refused" and a message that says what to change, before a byte is read or written.
// A missing or empty file holds no entries (a fresh installation); entries are kept as one JSON
// object and every write replaces the file whole (a new 0600 file renamed over it), so a crash
// never leaves half a key.
class FileVaultKeyStore final : public VaultKeyStore {
public:
    static constexpr qint64 maximumFileSize = 65536;

    explicit FileVaultKeyStore(const QString& path);

    QCoro::Task<std::optional<QString>> read(QString name) override;
    QCoro::Task<void> write(QString name, QString value) override;
    QCoro::Task<void> remove(QString name) override;
    QString describe() const override;

    const QString& path() const { return _path; }

    // Throws "key_file_refused" unless the file is missing or acceptable; the entries otherwise.
    QMap<QString, QString> load() const;

private:
    void save(const QMap<QString, QString>& entries) const;

    QString _path;
};

// A store that lives in memory, for tests and for tools that must not touch the user's keyring.
class InMemoryVaultKeyStore final : public VaultKeyStore {
public:
    QCoro::Task<std::optional<QString>> read(QString name) override;
    QCoro::Task<void> write(QString name, QString value) override;
    QCoro::Task<void> remove(QString name) override;
    QString describe() const override { return QStringLiteral("memory"); }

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

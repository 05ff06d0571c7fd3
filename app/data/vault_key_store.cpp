#include "app/data/vault_key_store.h"

#include <qcoro/qcorosignal.h>
#include <qt6keychain/keychain.h>

namespace pyxol {

namespace {

QString codeOf(QKeychain::Error error) {
    switch (error) {
        case QKeychain::NoError:
            return QStringLiteral("no_error");
        case QKeychain::EntryNotFound:
            return QStringLiteral("entry_not_found");
        case QKeychain::CouldNotDeleteEntry:
            return QStringLiteral("could_not_delete_entry");
        case QKeychain::AccessDeniedByUser:
            return QStringLiteral("access_denied_by_user");
        case QKeychain::AccessDenied:
            return QStringLiteral("access_denied");
        case QKeychain::NoBackendAvailable:
            return QStringLiteral("no_backend");
        case QKeychain::NotImplemented:
            return QStringLiteral("not_implemented");
        case QKeychain::OtherError:
            break;
    }
    return QStringLiteral("other_error");
}

[[noreturn]] void raise(const QKeychain::Job& job) {
    throw VaultKeyStoreError(codeOf(job.error()), job.errorString());
}

// Runs a prepared job to completion on the event loop. The job lives on the caller's coroutine
// frame, so nothing is left behind if the caller goes away.
QCoro::Task<void> runJob(QKeychain::Job& job) {
    job.setAutoDelete(false);
    // Listen before the job starts so that an early finish cannot be missed.
    auto finished = qCoro(&job, &QKeychain::Job::finished);
    job.start();
    co_await std::move(finished);
}

}  // namespace

VaultKeyStoreError::VaultKeyStoreError(QString code, const QString& message)
    : std::runtime_error(
          QStringLiteral("Secure key store failure (%1): %2").arg(code, message).toStdString()),
      _code(std::move(code)) {}

std::shared_ptr<VaultKeyStore> VaultKeyStore::system() {
    return std::make_shared<KeychainVaultKeyStore>();
}

KeychainVaultKeyStore::KeychainVaultKeyStore(QString service) : _service(std::move(service)) {}

QCoro::Task<std::optional<QString>> KeychainVaultKeyStore::read(QString name) {
    QKeychain::ReadPasswordJob job(_service);
    job.setKey(name);
    co_await runJob(job);
    if (job.error() == QKeychain::EntryNotFound)
        co_return std::nullopt;
    if (job.error() != QKeychain::NoError)
        raise(job);
    co_return job.textData();
}

QCoro::Task<void> KeychainVaultKeyStore::write(QString name, QString value) {
    QKeychain::WritePasswordJob job(_service);
    job.setKey(name);
    job.setTextData(value);
    co_await runJob(job);
    if (job.error() != QKeychain::NoError)
        raise(job);
}

QCoro::Task<void> KeychainVaultKeyStore::remove(QString name) {
    QKeychain::DeletePasswordJob job(_service);
    job.setKey(name);
    co_await runJob(job);
    if (job.error() != QKeychain::NoError && job.error() != QKeychain::EntryNotFound)
        raise(job);
}

void InMemoryVaultKeyStore::throwIfFailing() const {
    if (_failure)
        throw VaultKeyStoreError(*_failure, QStringLiteral("injected failure"));
}

QCoro::Task<std::optional<QString>> InMemoryVaultKeyStore::read(QString name) {
    throwIfFailing();
    auto found = _entries.constFind(name);
    if (found == _entries.constEnd())
        co_return std::nullopt;
    co_return *found;
}

QCoro::Task<void> InMemoryVaultKeyStore::write(QString name, QString value) {
    throwIfFailing();
    _entries.insert(name, value);
    co_return;
}

QCoro::Task<void> InMemoryVaultKeyStore::remove(QString name) {
    throwIfFailing();
    _entries.remove(name);
    co_return;
}

}  // namespace pyxol

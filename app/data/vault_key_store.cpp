/*
 * Stores named text entries in the platform keychain, in a JSON file or in memory, behind one
 * coroutine interface. system() picks keychain or file from an environment variable, and callers
 * then await read, write and remove. The keychain store runs a new job per call and suspends until
 * it finishes. The file store keeps no entries between calls: it loads and checks the whole file,
 * changes the map and saves it back without suspending. Failures in all three stores reach the
 * caller as VaultKeyStoreError with a short code.
 */
#include "app/data/vault_key_store.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <qcoro/qcorosignal.h>
#include <qt6keychain/keychain.h>

namespace pyxol {

namespace {

// There is no default case; OtherError and any value not listed fall out of the switch and share
// "other_error".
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

// Call this only after the job has finished and while it is still in scope, since both the code
// and the text are read from it.
[[noreturn]] void raise(const QKeychain::Job& job) {
    throw VaultKeyStoreError(codeOf(job.error()), job.errorString());
}

// Runs a prepared job to completion on the event loop. The job lives on the caller's coroutine
// frame, so nothing is left behind if the caller goes away.
QCoro::Task<void> runJob(QKeychain::Job& job) {
    // QtKeychain jobs delete themselves after finishing by default; this one sits on a coroutine
    // frame, so that would free memory the frame still owns.
    job.setAutoDelete(false);
    // Listen before the job starts so that an early finish cannot be missed.
    auto finished = qCoro(&job, &QKeychain::Job::finished);
    job.start();
    co_await std::move(finished);
}

}  // namespace

// The base class is built before _code, so code is still intact when the message is formatted and
// is moved from only afterwards.
VaultKeyStoreError::VaultKeyStoreError(QString code, const QString& message)
    : std::runtime_error(
          QStringLiteral("Secure key store failure (%1): %2").arg(code, message).toStdString()),
      _code(std::move(code)) {}

std::shared_ptr<VaultKeyStore> VaultKeyStore::system() {
    const QString keyFile = qEnvironmentVariable(keyFileVariable);
    // An unset variable and one set to nothing both read as empty here, so both select the
    // keychain.
    if (!keyFile.isEmpty())
        return std::make_shared<FileVaultKeyStore>(keyFile);
    return std::make_shared<KeychainVaultKeyStore>();
}

KeychainVaultKeyStore::KeychainVaultKeyStore(QString service) : _service(std::move(service)) {}

// The name is taken by value so that the coroutine frame holds its own copy across the suspension.
QCoro::Task<std::optional<QString>> KeychainVaultKeyStore::read(QString name) {
    QKeychain::ReadPasswordJob job(_service);
    job.setKey(name);
    co_await runJob(job);
    // Must come before the general error test, which would turn a missing entry into an exception.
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

QString KeychainVaultKeyStore::describe() const {
    return QStringLiteral("Secret Service");
}

// ---- key file ---------------------------------------------------------------------------------

namespace {

[[noreturn]] void refuse(const QString& message) {
    throw VaultKeyStoreError(QStringLiteral("key_file_refused"), message);
}

// Takes errno as an argument, so the string building here cannot change the number being reported.
[[noreturn]] void failFile(const QString& code, const QString& path, int error) {
    throw VaultKeyStoreError(
        code, QStringLiteral("%1: %2").arg(path, QString::fromLocal8Bit(std::strerror(error))));
}

// Refuses anything but a regular file of this user that no one else may read or write.
void checkOwnership(const QString& path, const struct stat& info) {
    if (!S_ISREG(info.st_mode))
        refuse(QStringLiteral("the key file %1 is not a regular file").arg(path));
    if (info.st_uid != ::geteuid()) {
        refuse(QStringLiteral("the key file %1 belongs to another user (uid %2); it must be owned "
                              "by the user running Pyxol (uid %3)")
                   .arg(path)
                   .arg(info.st_uid)
                   .arg(::geteuid()));
    }
    // Keeps the permission, setuid, setgid and sticky bits and drops the file type, which is also
    // part of st_mode.
    const unsigned mode = info.st_mode & 07777;
    // Any group or other bit is enough to refuse: 0640 & 077 leaves 040, while 0600 and 0400 leave
    // 0 and pass.
    if ((mode & 077) != 0) {
        refuse(QStringLiteral("the key file %1 has mode %2, which lets other users read or "
                              "change it; it must be 0600 (chmod 600 %1)")
                   .arg(path, QStringLiteral("0%1").arg(mode, 3, 8, QLatin1Char('0'))));
    }
}

// Owns one descriptor and closes it on scope exit, also when an exception leaves the function. A
// negative value means the open failed and is not closed; copying is disabled because two owners
// would close the same number twice.
class FileDescriptor {
public:
    explicit FileDescriptor(int fd) : _fd(fd) {}
    ~FileDescriptor() {
        if (_fd >= 0)
            ::close(_fd);
    }
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;
    int get() const { return _fd; }

private:
    int _fd;
};

// write() may accept only part of the data: if 60 of 100 bytes go out, done becomes 60 and the
// next call offers the remaining 40. An interrupted call is repeated.
bool writeAll(int fd, const QByteArray& bytes) {
    qsizetype done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.constData() + done, size_t(bytes.size() - done));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        done += n;
    }
    return true;
}

}  // namespace

// The path is made absolute once, so a later change of working directory does not move the store
// to another file.
FileVaultKeyStore::FileVaultKeyStore(const QString& path)
    : _path(QDir::cleanPath(QFileInfo(path).absoluteFilePath())) {}

QString FileVaultKeyStore::describe() const {
    return QStringLiteral("key file %1").arg(_path);
}

QMap<QString, QString> FileVaultKeyStore::load() const {
    const QByteArray name = QFile::encodeName(_path);
    // O_NOFOLLOW: a symbolic link could point anywhere, including at another user's file.
    FileDescriptor fd(::open(name.constData(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY));
    if (fd.get() < 0) {
        if (errno == ENOENT)
            return {};
        // With O_NOFOLLOW, open() reports a link in the last path component as ELOOP.
        if (errno == ELOOP)
            refuse(QStringLiteral("the key file %1 is a symbolic link; name the file itself")
                       .arg(_path));
        failFile(QStringLiteral("key_file_unreadable"), _path, errno);
    }
    struct stat info {};
    if (::fstat(fd.get(), &info) != 0)
        failFile(QStringLiteral("key_file_unreadable"), _path, errno);
    // Checked on the open file itself, so the answer belongs to the bytes read below.
    checkOwnership(_path, info);
    // Tested before the buffer is allocated; exactly 65536 bytes still pass.
    if (info.st_size > maximumFileSize)
        refuse(QStringLiteral("the key file %1 is larger than %2 bytes")
                   .arg(_path)
                   .arg(maximumFileSize));

    QByteArray bytes;
    bytes.resize(qsizetype(info.st_size));
    qsizetype done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::read(fd.get(), bytes.data() + done, size_t(bytes.size() - done));
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            failFile(QStringLiteral("key_file_unreadable"), _path, errno);
        // The file became shorter after fstat; the truncate below cuts the buffer to what was
        // really read.
        if (n == 0)
            break;
        done += n;
    }
    bytes.truncate(done);
    // Handled before parsing because the JSON parser reports empty input as an error.
    if (bytes.trimmed().isEmpty())
        return {};
    QJsonParseError error{};
    const QJsonDocument document = QJsonDocument::fromJson(bytes, &error);
    if (error.error != QJsonParseError::NoError || !document.isObject())
        throw VaultKeyStoreError(
            QStringLiteral("key_file_invalid"),
            QStringLiteral("the key file %1 is not one this program wrote").arg(_path));
    QMap<QString, QString> entries;
    const QJsonObject object = document.object();
    for (auto it = object.begin(); it != object.end(); ++it) {
        // One value that is not a string rejects the whole file; skipping it would lose it at the
        // next save.
        if (!it.value().isString())
            throw VaultKeyStoreError(
                QStringLiteral("key_file_invalid"),
                QStringLiteral("the key file %1 is not one this program wrote").arg(_path));
        entries.insert(it.key(), it.value().toString());
    }
    return entries;
}

void FileVaultKeyStore::save(const QMap<QString, QString>& entries) const {
    QJsonObject object;
    for (auto it = entries.begin(); it != entries.end(); ++it)
        object.insert(it.key(), it.value());
    const QByteArray bytes = QJsonDocument(object).toJson(QJsonDocument::Compact) + '\n';

    // A fresh file beside the old one, 0600 from its creation (mkstemp), renamed over it.
    QByteArray pattern = QFile::encodeName(_path + QStringLiteral(".XXXXXX"));
    // mkostemp replaces the six X characters in the buffer, so from here on pattern holds the
    // temporary file's real name. Being in the same directory keeps the rename within one file
    // system.
    FileDescriptor fd(::mkostemp(pattern.data(), O_CLOEXEC));
    if (fd.get() < 0)
        failFile(QStringLiteral("key_file_unwritable"), _path, errno);
    // The caller's errno is copied into the parameter before unlink runs and may overwrite it.
    const auto discard = [&pattern](int error) {
        ::unlink(pattern.constData());
        return error;
    };
    // fsync precedes the rename so that the final name never points at contents not yet flushed.
    // Until the rename, the old file is untouched.
    if (::fchmod(fd.get(), S_IRUSR | S_IWUSR) != 0 || !writeAll(fd.get(), bytes) ||
        ::fsync(fd.get()) != 0)
        failFile(QStringLiteral("key_file_unwritable"), _path, discard(errno));
    if (::rename(pattern.constData(), QFile::encodeName(_path).constData()) != 0)
        failFile(QStringLiteral("key_file_unwritable"), _path, discard(errno));
    // Syncing the directory makes the rename itself durable. The new file is already in place, so
    // a failure here is not reported.
    const QByteArray directory = QFile::encodeName(QFileInfo(_path).path());
    FileDescriptor dir(::open(directory.constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir.get() >= 0)
        ::fsync(dir.get());
}

QCoro::Task<std::optional<QString>> FileVaultKeyStore::read(QString name) {
    const QMap<QString, QString> entries = load();
    auto found = entries.constFind(name);
    if (found == entries.constEnd())
        co_return std::nullopt;
    co_return *found;
}

QCoro::Task<void> FileVaultKeyStore::write(QString name, QString value) {
    // Loading first also applies the ownership and format checks, so an unacceptable file throws
    // here and is not replaced. Nothing suspends between load and save, so calls on one thread
    // cannot interleave and lose an entry.
    QMap<QString, QString> entries = load();
    entries.insert(name, value);
    save(entries);
    co_return;
}

QCoro::Task<void> FileVaultKeyStore::remove(QString name) {
    QMap<QString, QString> entries = load();
    // With nothing removed the file is not rewritten, and a missing one is not created.
    if (entries.remove(name) == 0)
        co_return;
    save(entries);
}

// ---- memory -----------------------------------------------------------------------------------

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
    // Checked before the map is touched, so an injected failure leaves the entries as they were.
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

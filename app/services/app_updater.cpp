/*
 * Takes a signed release to a package on disk and then to the installer. createFolder makes the
 * target folder, download streams into a ".part" file there and renames it once size and checksum
 * match, and launch repeats the checks before it calls the installer. requireInstallable opens
 * both download and launch, so the later code may dereference the URL, checksum and signature.
 * Refusals are thrown as UpdateFailure, and updateFailureCode reduces a caught exception to its
 * code.
 */
#include "app/services/app_updater.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QTimer>
#include <QUrl>

#include <atomic>
#include <mutex>

#include "app/base/errors.h"
#include "app/importing/subscription_fetcher.h"
#include "app/services/release_signature.h"

namespace pyxol {

namespace {

constexpr auto kOwnerOnly = QFileDevice::ReadOwner | QFileDevice::WriteOwner;
const char kPackageName[] = "/update.deb";

// What the transfer's worker shares with the waiting coroutine.
struct Transfer {
    // Serialises the sink's writes. received is atomic because the progress timer reads it without
    // taking this lock.
    std::mutex lock;
    QFile* file = nullptr;
    std::int64_t expected = 0;
    std::atomic<std::int64_t> received{0};
    bool writeFailed = false;
};

}  // namespace

AppUpdater::AppUpdater(Options options) : _options(std::move(options)) {
    if (_options.publicKey.isEmpty())
        _options.publicKey = builtInUpdatePublicKey();
}

QString AppUpdater::createFolder() const {
    const QString base =
        _options.temporaryDirectory.isEmpty() ? QDir::tempPath() : _options.temporaryDirectory;
    QTemporaryDir dir(base + QStringLiteral("/pyxol-update-XXXXXX"));
    if (!dir.isValid())
        throw UpdateFailure("storage_failure", "Update folder unavailable");
    // Otherwise the destructor of dir would delete the folder as this function returns.
    dir.setAutoRemove(false);
    // QTemporaryDir makes it 0700 already; say so explicitly rather than rely on it.
    if (!QFile::setPermissions(
            dir.path(), QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner)) {
        // Automatic removal is already off here, so the folder has to be removed by hand.
        QDir(dir.path()).removeRecursively();
        throw UpdateFailure("storage_failure", "Update folder unavailable");
    }
    return dir.path();
}

void AppUpdater::requireInstallable(const AppRelease& release) const {
    const QString path = release.updateUrl ? QUrl(*release.updateUrl).path().toLower() : QString();
    if (!path.endsWith(QLatin1String(".deb")) || release.size < 1 ||
        release.size > maxPackageBytes) {
        throw UpdateFailure("unsupported_package",
                            "A DEB package with its size in bytes is required");
    }
    // The presence tests come first because the signature is dereferenced in the same condition.
    if (!release.sha256 || !release.signature ||
        !verifyReleaseSignature(_options.publicKey, release.signingMessage(), *release.signature)) {
        throw UpdateFailure("invalid_signature", "Update signature is not valid");
    }
}

QCoro::Task<QString> AppUpdater::download(AppRelease release, QString folder,
                                          std::function<void(double)> progress,
                                          FetchCancellation cancellation) const {
    requireInstallable(release);
    const QString partPath = folder + QLatin1String(kPackageName) + QStringLiteral(".part");
    const QString finalPath = folder + QLatin1String(kPackageName);

    auto file = std::make_shared<QFile>(partPath);
    // NewOnly refuses an existing file, so a leftover part file must go first. The permissions are
    // given at creation, which leaves no moment with wider access. Reading is needed as well,
    // because the checksum is later taken through this same handle.
    QFile::remove(partPath);
    if (!file->open(QIODevice::ReadWrite | QIODevice::NewOnly, kOwnerOnly))
        throw UpdateFailure("storage_failure", "Update file unavailable");

    auto transfer = std::make_shared<Transfer>();
    transfer->file = file.get();
    transfer->expected = release.size;

    StreamTarget target;
    const std::int64_t expected = release.size;
    // Refuses a wrong announced length before the body is stored. A reply without the header
    // passes here, and the sink and the final size test then decide.
    target.onHead = [expected](const auto& headers) -> std::optional<std::string> {
        for (const auto& [name, value] : headers) {
            if (name != "content-length")
                continue;
            bool ok = false;
            const qint64 announced = QByteArray::fromStdString(value).trimmed().toLongLong(&ok);
            if (!ok || announced != expected)
                return std::string("size_changed");
        }
        return std::nullopt;
    };
    target.sink = [transfer](const char* data, std::size_t size) -> std::optional<std::string> {
        std::lock_guard guard(transfer->lock);
        const std::int64_t now = transfer->received.load() + std::int64_t(size);
        // Tested before writing: with 1000 bytes expected and 900 received, a block of 200 would
        // make 1100 and is refused whole.
        if (now > transfer->expected)
            return std::string("size_exceeded");
        if (transfer->file->write(data, qint64(size)) != qint64(size)) {
            transfer->writeFailed = true;
            return std::string("storage_failure");
        }
        // Raised only after a full write, so the count never includes bytes the file did not
        // accept.
        transfer->received.store(now);
        return std::nullopt;
    };
    target.stallTimeout = _options.stallTimeout;
    target.maxBytes = std::size_t(release.size);

    QTimer ticker;
    // Starts at -1 so that a count of 0 is still reported once. After that, an unchanged count is
    // not repeated.
    std::int64_t reported = -1;
    auto report = [&] {
        const std::int64_t now = transfer->received.load();
        if (progress && now != reported) {
            reported = now;
            progress(double(now) / double(expected));
        }
    };
    // Polling every 100 ms keeps the callback on this coroutine's thread, while the sink only
    // updates the counter. 250 of 1000 bytes are reported as 0.25.
    QObject::connect(&ticker, &QTimer::timeout, report);
    ticker.start(100);

    SubscriptionFetcher fetcher(FetcherSettings::updatePackages(), nullptr, _options.policy);
    std::exception_ptr failure;
    auto stream = fetcher.fetchStream(*release.updateUrl, std::move(target), cancellation);
    try {
        co_await std::move(stream);
    } catch (...) {
        failure = std::current_exception();
    }
    // Stopped before the outcome is handled, so no tick reports progress for a discarded file.
    ticker.stop();

    auto discard = [&] {
        file->close();
        QFile::remove(partPath);
    };
    if (failure) {
        discard();
        // The sink's own refusals reach us as download failures with its codes.
        try {
            std::rethrow_exception(failure);
        } catch (const DownloadFailure& refused) {
            if (refused.code() == "size_changed")
                throw UpdateFailure("size_changed", "Package size changed");
            // The sink's limit and the fetcher's maxBytes are both the release size, so whichever
            // trips first gives the same code.
            if (refused.code() == "size_exceeded" || refused.code() == "response_limit")
                throw UpdateFailure("size_exceeded", "Update size limit exceeded");
            if (refused.code() == "storage_failure")
                throw UpdateFailure("storage_failure", "Update file unavailable");
            // Other download failures, a stall for instance, keep their own code.
            throw;
        }
    }
    // Reports the bytes that arrived since the last tick, so a complete transfer ends at 1.0.
    report();
    // Buffered data must reach the file before its size and checksum are taken. This also catches
    // a body that ended early, which the sink cannot notice.
    if (!file->flush() || transfer->received.load() != release.size ||
        file->size() != release.size) {
        discard();
        throw UpdateFailure("size_mismatch", "Update size does not match");
    }
    const auto digest = sha256OfOpenFile(*file);
    if (!digest || *digest != *release.sha256) {
        discard();
        throw UpdateFailure("invalid_signature", "Update checksum does not match");
    }
    file->close();
    // QFile::rename does not overwrite, so an older package has to be removed first. The final
    // name appears only after the checks have passed.
    QFile::remove(finalPath);
    if (!QFile::rename(partPath, finalPath)) {
        QFile::remove(partPath);
        throw UpdateFailure("storage_failure", "Update file unavailable");
    }
    co_return finalPath;
}

QCoro::Task<void> AppUpdater::launch(QString path, AppRelease release,
                                     PackageInstaller installer) const {
    requireInstallable(release);
    QFile file(path);
    const QFileInfo info(path);
    // isFile follows links, so a symbolic link needs its own test. The size comparison spares
    // hashing a file that is plainly different.
    if (info.isSymLink() || !info.isFile() || !file.open(QIODevice::ReadOnly) ||
        file.size() != release.size) {
        throw UpdateFailure("package_changed", "Update package is missing or changed");
    }
    const auto digest = sha256OfOpenFile(file);
    file.close();
    if (!digest || *digest != *release.sha256)
        throw UpdateFailure("package_changed", "Update package is missing or changed");
    if (!installer)
        throw UpdateFailure("install_failed", "Update installer unavailable");
    // The installer receives the digest just computed from the file, which equals the signed one
    // at this point.
    auto install = installer(path, *digest);
    co_await std::move(install);
}

// failure must not be null, since rethrowing a null exception_ptr is undefined. Callers pass it
// only after a catch has filled it.
std::string updateFailureCode(const std::exception_ptr& failure) {
    try {
        std::rethrow_exception(failure);
    } catch (const UpdateFailure& f) {
        return f.code();
    } catch (const DownloadFailure& f) {
        return f.code();
    } catch (...) {
        return "unknown";
    }
}

}  // namespace pyxol

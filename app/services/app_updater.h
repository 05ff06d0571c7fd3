#pragma once

#include <QString>

#include <chrono>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>

#include <qcoro/qcorotask.h>

#include "app/base/download_failure.h"
#include "app/importing/address_policy.h"
#include "app/services/app_release.h"

namespace pyxol {

// A refused update package, with a stable code: "unsupported_package", "invalid_signature",
// "size_changed", "size_exceeded", "size_mismatch", "package_changed", "install_declined",
// "install_failed", "helper_validation_failed", "helper_unconfirmed", "storage_failure".
class UpdateFailure : public std::runtime_error {
public:
    UpdateFailure(std::string code, const std::string& message)
        : std::runtime_error(message), _code(std::move(code)) {}
    const std::string& code() const { return _code; }

private:
    std::string _code;
};

// Hands a verified package to the update helper: completes when the helper confirmed that it
// took the package over (it installs once this program has ended), fails with UpdateFailure
// ("install_declined", "install_failed", "helper_validation_failed", "helper_unconfirmed",
// "package_changed") otherwise.
using PackageInstaller = std::function<QCoro::Task<void>(QString path, QString sha256)>;

// Downloads and installs this platform's update package (a Debian package).
//
// Nothing is fetched unless the release carries a SHA-256 and a valid Ed25519 signature under
// the configured public key over version, URL, size and checksum; the body streams through the
// fetcher's HTTPS and public-address rules into a private folder (0700) as a file only the user
// can read (0600); the checksum is taken on the open file. The installer is only ever given a
// file whose size, checksum and signature match again at that moment.
class AppUpdater {
public:
    struct Options {
        QString publicKey;                            // base64 Ed25519; empty: the built-in key
        std::shared_ptr<const AddressPolicy> policy;  // null: public addresses only
        std::chrono::milliseconds stallTimeout{30'000};
        QString temporaryDirectory;  // empty: the system's
    };

    explicit AppUpdater(Options options);

    // A new private folder "pyxol-update-…" in the temporary directory. UpdateFailure
    // ("storage_failure") when it cannot be made.
    QString createFolder() const;

    // The completed package in `folder`. Progress (0..1) is reported on the calling thread.
    QCoro::Task<QString> download(AppRelease release, QString folder,
                                  std::function<void(double)> progress,
                                  FetchCancellation cancellation = {}) const;

    // Checks the file again and hands it to `installer`.
    QCoro::Task<void> launch(QString file, AppRelease release, PackageInstaller installer) const;

    // Throws UpdateFailure unless the release may be downloaded (package kind, size, checksum,
    // signature).
    void requireInstallable(const AppRelease& release) const;

    static constexpr std::int64_t maxPackageBytes = 1'073'741'824;

private:
    Options _options;
};

// The code of a failure thrown by the updater or the fetcher; "unknown" for anything else.
std::string updateFailureCode(const std::exception_ptr& failure);

}  // namespace pyxol

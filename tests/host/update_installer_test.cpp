// The hand-off of an update package to the system's installer through pkexec, with a fake
// pkexec that records its arguments.

#include "host/posix/update_installer.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include "tests/support/test_support.h"

namespace pyxol::host::posix {
namespace {

TEST(UpdateInstaller, HandsOnlyTheVerifiedPrivatePackageToPkexec) {
    QTemporaryDir base;
    const QString folder = base.filePath("pyxol-update-abc");
    ASSERT_TRUE(QDir().mkpath(folder));
    ASSERT_TRUE(QFile::setPermissions(
        folder, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner));
    const QString package = folder + "/update.deb";
    const QByteArray bytes(4096, 'd');
    {
        QFile f(package);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(bytes);
    }
    const std::string sha =
        QCryptographicHash::hash(bytes, QCryptographicHash::Sha256).toHex().toStdString();
    const QString record = base.filePath("arguments");
    const QString pkexec = base.filePath("pkexec");
    const QString declined = base.filePath("declined");
    const QString failing = base.filePath("failing");
    test::writeExecutable(pkexec, "printf '%s\\n' \"$@\" > '" + record.toUtf8() + "'\n");
    test::writeExecutable(declined, "exit 126\n");
    test::writeExecutable(failing, "exit 100\n");

    EXPECT_EQ(installUpdatePackage(package.toStdString(), sha, pkexec.toStdString()), true);
    EXPECT_EQ(QString::fromStdString(test::readFile(record)),
              "/usr/bin/apt-get\ninstall\n--yes\n" + package + "\n");
    EXPECT_EQ(installUpdatePackage(package.toStdString(), sha, declined.toStdString()), false);
    EXPECT_EQ(installUpdatePackage(package.toStdString(), sha, failing.toStdString()),
              std::nullopt);

    // Nothing runs for a package that is not exactly the verified private download.
    QFile::remove(record);
    const QString link = folder + "/link";
    QFile::link(package, link);
    const QString other = base.filePath("pyxol-update-open");
    QDir().mkpath(other);
    QFile::copy(package, other + "/update.deb");
    struct Case {
        const char* name;
        QString path;
        std::string sha;
    };
    const Case refused[] = {
        {"wrong checksum", package, std::string(64, '0')},
        {"relative path", "pyxol-update-abc/update.deb", sha},
        {"another name", link, sha},
        {"folder open to others", other + "/update.deb", sha},
        {"outside an update folder", base.filePath("update.deb"), sha},
    };
    QFile::copy(package, base.filePath("update.deb"));
    for (const auto& c : refused) {
        EXPECT_EQ(installUpdatePackage(c.path.toStdString(), c.sha, pkexec.toStdString()),
                  std::nullopt)
            << c.name;
    }
    // A link named like the package is refused too.
    QFile::remove(package);
    QFile::link(base.filePath("update.deb"), package);
    EXPECT_EQ(installUpdatePackage(package.toStdString(), sha, pkexec.toStdString()), std::nullopt);
    EXPECT_FALSE(QFile::exists(record));
}

}  // namespace
}  // namespace pyxol::host::posix

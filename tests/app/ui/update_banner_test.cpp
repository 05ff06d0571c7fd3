// The update banner on the real home screen, fed by the real update state against the loopback
// HTTPS fixture serving a signed release document: the banner appears, its button opens the
// progress dialog, a package that does not match its signature never reaches the installer, and
// the matching one does, after which the program ends for the installer.

#include <QAbstractButton>
#include <QCryptographicHash>
#include <QFile>
#include <QLabel>
#include <QPushButton>
#include <QTest>

#include <gtest/gtest.h>

#include "app/services/app_update_controller.h"
#include "app/services/release_signature.h"
#include "app/ui/app_update_screen.h"
#include "app/ui/brand/pyxol_shell.h"
#include "tests/support/home_window_fixture.h"
#include "tests/support/test_support.h"
#include "tools/https_fixture/https_fixture_process.h"

namespace pyxol {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;

QPushButton* buttonWithText(QWidget* parent, const QString& text) {
    for (auto* button : parent->findChildren<QPushButton*>()) {
        if (button->text() == text && button->isVisible())
            return button;
    }
    return nullptr;
}

// The update state outlives the home screen that the fixture closes.
class UpdateBannerTest : public test::HomeWindowTest {
protected:
    std::unique_ptr<fixture::HttpsFixture> server;
    std::unique_ptr<AppUpdateController> updates;
    std::vector<std::pair<QString, QString>> installed;
    int quits = 0;
};

TEST_F(UpdateBannerTest, AppearsForASignedReleaseAndLeadsToAVerifiedInstall) {
    qputenv("PYXOL_REDUCED_MOTION", "1");
    server = std::make_unique<fixture::HttpsFixture>(test::sourceDir());
    ASSERT_TRUE(server->ready());
    auto serve = [&](const QString& name, const QByteArray& bytes) {
        QFile f(server->staticDirectory() + "/" + name);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
        f.write(bytes);
    };
    const QByteArray key = *newReleasePrivateKey();
    // Small, because the server hands it out one byte at a time (see the URL).
    const QByteArray package = QByteArray(1024, 'p');
    QByteArray altered = package;
    altered[100] = 'x';
    Json document = {
        {"last_version", "9.0.0"},
        // Dripped a byte every 2 ms, so that the download phase lasts long enough to be seen.
        {"update_url_linux", "https://sub.test/v1/files/pyxol.deb?drip=0.002"},
        {"linux_size", package.size()},
        {"linux_sha256",
         QCryptographicHash::hash(package, QCryptographicHash::Sha256).toHex().toStdString()}};
    const AppRelease described = *AppRelease::parse(document, "1.0.0", "linux");
    document["linux_signature"] = signRelease(key, described.signingMessage())->toStdString();
    serve("api_v1_public_app_config_remote", QByteArray::fromStdString(document.dump()));
    // First the server hands out a package other than the signed one.
    serve("api_v1_files_pyxol.deb", altered);

    AppUpdater::Options updaterOptions;
    updaterOptions.publicKey = *releasePublicKey(key);
    updaterOptions.policy = server->policy();
    updaterOptions.temporaryDirectory = temp.path();
    AppUpdateController::Options options;
    options.currentVersion = "1.0.0";
    options.installer = [&](QString path, QString sha256) -> QCoro::Task<void> {
        installed.emplace_back(path, sha256);
        co_return;
    };
    updates = std::make_unique<AppUpdateController>(
        std::make_unique<AppUpdateService>("https://sub.test", server->policy(), "linux"),
        std::make_unique<AppUpdater>(updaterOptions), options);

    resources->profiles().setSetting("tourVersion", 1);
    ApplicationHomeOptions homeOptions;
    homeOptions.controllerOptions.updates = updates.get();
    homeOptions.quit = [&] { ++quits; };
    showHome(1280, homeOptions);

    // The start-up check finds the release: the banner names it above the home page.
    ASSERT_TRUE(test::waitUntil(
        [&] { return home->shell()->findChild<QWidget*>("updateBanner") != nullptr; }, 20s));
    QWidget* banner = home->shell()->findChild<QWidget*>("updateBanner");
    QStringList texts;
    for (auto* label : banner->findChildren<QLabel*>())
        texts << label->text();
    EXPECT_TRUE(texts.contains("Доступна новая версия Pyxol 9.0.0"))
        << texts.join('|').toStdString();
    QPushButton* update = buttonWithText(banner, "Обновить");
    ASSERT_TRUE(update);
    EXPECT_TRUE(update->isEnabled());

    // "Обновить" opens the progress dialog, which downloads; while it does, the banner's button
    // is disabled (the same banner, not a rebuilt frame). The altered package is refused and
    // never handed over, and the button works again.
    QTest::mouseClick(update, Qt::LeftButton);
    AppUpdateProgressDialog* dialog = nullptr;
    ASSERT_TRUE(test::waitUntil(
        [&] {
            dialog = root.window()->findChild<AppUpdateProgressDialog*>();
            return dialog && dialog->isVisible();
        },
        20s));
    ASSERT_TRUE(test::waitUntil([&] { return updates->downloading(); }, 20s));
    ASSERT_TRUE(test::waitUntil([&] { return !update->isEnabled(); }, 5s));
    EXPECT_EQ(home->shell()->findChild<QWidget*>("updateBanner"), banner);
    ASSERT_TRUE(test::waitUntil([&] { return !dialog->running(); }, 30s));
    ASSERT_TRUE(test::waitUntil([&] { return update->isEnabled(); }, 5s));
    EXPECT_EQ(updates->errorCode(), "invalid_signature");
    EXPECT_TRUE(installed.empty());
    EXPECT_FALSE(updates->downloadedFile());
    QPushButton* retry = buttonWithText(dialog, "Повторить");
    ASSERT_TRUE(retry);

    // With the signed package served, "Повторить" downloads it and hands it to the installer;
    // then the program ends so that the installer can replace it.
    serve("api_v1_files_pyxol.deb", package);
    QTest::mouseClick(retry, Qt::LeftButton);
    ASSERT_TRUE(test::waitUntil([&] { return !installed.empty() && quits > 0; }, 30s))
        << updates->errorCode().value_or("");
    ASSERT_EQ(installed.size(), 1u);
    ASSERT_TRUE(updates->downloadedFile());
    EXPECT_EQ(installed[0].first, *updates->downloadedFile());
    EXPECT_EQ(
        installed[0].second,
        QString::fromLatin1(QCryptographicHash::hash(package, QCryptographicHash::Sha256).toHex()));
    EXPECT_TRUE(updates->installerOpened());
    EXPECT_EQ(quits, 1);
}

}  // namespace
}  // namespace pyxol

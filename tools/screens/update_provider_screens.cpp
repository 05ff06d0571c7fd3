// The update and provider pages for pyxol-screens, fed by the HTTPS fixture acting as the update
// service and by a provider state made up here.

#include "tools/screens/update_provider_screens.h"

#include <QApplication>
#include <QCryptographicHash>
#include <QDateTime>
#include <QElapsedTimer>
#include <QFile>

#include <nlohmann/json.hpp>

#include "app/l10n/app_language_controller.h"
#include "app/l10n/translation.h"
#include "app/services/app_update_controller.h"
#include "app/services/release_signature.h"
#include "app/ui/app_update_screen.h"
#include "app/ui/brand/pyxol_shell.h"
#include "app/ui/provider_center.h"
#include "tools/https_fixture/https_fixture_process.h"
#include "tools/screens/screens_pump.h"

namespace pyxol {

namespace {

using screens::pump;
using screens::pumpUntil;

using Json = nlohmann::json;

// Truncating lets a later call replace what an earlier one served under the same name; the
// unsigned release at the end relies on this. Nothing is reported when the file cannot be opened.
void serve(fixture::HttpsFixture& server, const QString& name, const QByteArray& bytes) {
    QFile f(server.staticDirectory() + QLatin1Char('/') + name);
    if (f.open(QIODevice::WriteOnly | QIODevice::Truncate))
        f.write(bytes);
}

// Made-up content that fills the page: three locations in three different states, a plan,
// benefits, a question, a preset and two announcements of different priority.
ProviderState sampleProvider() {
    ProviderState state;
    state.displayName = QStringLiteral("Nordlicht VPN");
    state.branding = {{"displayName", "Nordlicht VPN"}};
    const QString now = QDateTime::currentDateTimeUtc().toString(Qt::ISODate);
    // Parsed at run time, so a syntax slip in this text throws when the state is built, not when
    // the code is compiled.
    state.experience = Json::parse(R"({
        "tagline": "Fast servers in 14 countries",
        "description": "Private access with servers in Europe and Asia. Support answers within an hour.",
        "status": {"state": "degraded", "message": "Amsterdam is being upgraded.",
                   "locations": [{"name": "Amsterdam", "state": "maintenance", "message": "until 18:00"},
                                 {"name": "Frankfurt", "state": "operational"},
                                 {"name": "Tokyo", "state": "outage"}]},
        "plans": [{"name": "Month", "price": "4.99 €", "period": "/ month", "description": "All locations", "url": "https://example.com/buy"}],
        "benefits": ["No logs", "Ten devices"],
        "gettingStarted": "Import the subscription, then press Connect.",
        "supportHours": "9:00–21:00 CET",
        "termsUrl": "https://example.com/terms", "privacyUrl": "https://example.com/privacy",
        "supportUrl": "https://example.com/support", "websiteUrl": "https://example.com",
        "buttons": [{"text": "Telegram channel", "url": "https://example.com/tg"}],
        "faq": [{"question": "Why is Tokyo slow?", "answer": "Maintenance tonight."}],
        "presets": [{"id": "stream", "name": "Streaming", "description": "Video sites through the tunnel", "profile": {"Name": "Streaming"}}]
    })");
    // The id "a2" is used again where the provider page is created, in the entry with a read time;
    // "a1" has no such entry, so the two announcements differ there.
    state.announcements = {
        {{"announcementId", "a1"},
         {"text", "Tokyo maintenance tonight from 23:00."},
         {"priority", "critical"},
         {"pinned", true}},
        {{"announcementId", "a2"}, {"text", "New servers in Warsaw."}, {"priority", "important"}},
    };
    (void)now;
    return state;
}

}  // namespace

// Takes 21 pictures: for each language four at each of two widths and two of the progress dialog,
// then one of the refused release. The release description is signed and served first, because
// each controller reads it from the fixture when it checks. On return the banner is gone, the
// window is 760 by 820 and the language is "ru".
void captureUpdateAndProviderScreens(
    QWidget* window, PyxolShell* shell, AppLanguageController* language,
    fixture::HttpsFixture& server,
    const std::function<void(const QString&, const QString&)>& capture,
    const std::function<void(QWidget*, const QString&, const QString&)>& saveDialog) {
    // A signed release of 8 KiB that the fixture sends slowly enough to be seen mid-download.
    const QByteArray key = *newReleasePrivateKey();
    // The size and the hash in the description are computed from these same bytes, so they match
    // what is downloaded.
    const QByteArray package(8192, 'p');
    serve(server, QStringLiteral("api_v1_files_pyxol.deb"), package);
    Json document = {
        {"last_version", "9.1.0"},
        {"release_notes", "Faster start-up.\nProvider centre with service status."},
        {"update_url_linux", "https://sub.test/v1/files/pyxol.deb?drip=0.001"},
        {"linux_size", package.size()},
        {"linux_sha256",
         QString::fromLatin1(QCryptographicHash::hash(package, QCryptographicHash::Sha256).toHex())
             .toStdString()}};
    // The description is parsed once unsigned to obtain the message to sign, and the signature is
    // then added to the same document. Fields must be final by this point, or the signature may no
    // longer fit them. The version and platform are the same as those given to the controller in
    // `make`.
    AppRelease described = *AppRelease::parse(document, QStringLiteral("1.0.0"), "linux");
    document["linux_signature"] = signRelease(key, described.signingMessage())->toStdString();
    serve(server, QStringLiteral("api_v1_public_app_config_remote"),
          QByteArray::fromStdString(document.dump()));

    // Builds a controller and returns it once its check has ended, or after 20 seconds at the
    // latest. It reads whatever description is being served at that moment, so serve() has to come
    // first.
    auto make = [&] {
        AppUpdater::Options updaterOptions;
        // Derived from the key that signed the release, which is what lets the signature verify.
        updaterOptions.publicKey = *releasePublicKey(key);
        updaterOptions.policy = server.policy();
        AppUpdateController::Options options;
        options.currentVersion = QStringLiteral("1.0.0");
        // Finishes at once without doing anything, so a run reaches the installed state but
        // changes nothing on the machine.
        options.installer = [](QString, QString) -> QCoro::Task<void> { co_return; };
        auto controller = std::make_unique<AppUpdateController>(
            std::make_unique<AppUpdateService>(QStringLiteral("https://sub.test"), server.policy(),
                                               QStringLiteral("linux")),
            std::make_unique<AppUpdater>(updaterOptions), options);
        controller->check(true);
        pumpUntil([&] { return !controller->checking(); }, 20000);
        return controller;
    };

    for (const char* lang : {"ru", "en"}) {
        // Each language needs its own controller, since the progress dialog at the end of a pass
        // takes the release through to installed, while the next pass must begin with it merely
        // available. It outlives the page and the dialog that refer to it: both are gone before
        // the pass ends.
        auto owned = make();
        AppUpdateController& updates = *owned;
        language->select(QString::fromLatin1(lang));
        for (const auto& [width, layout] : {std::pair{1280, "wide"}, std::pair{760, "narrow"}}) {
            const QString prefix = QStringLiteral("%1-%2").arg(lang, layout);
            window->resize(width, 820);
            shell->setPage(0);
            shell->setUpdateBanner(updateBannerFor(updates, [] {}));
            capture(prefix + QStringLiteral("-update-banner"),
                    QStringLiteral("%1 %2: home with the update banner").arg(lang, layout));
            auto* page = new AppUpdateScreen(updates, [] {});
            // The title is translated at this call, so the language has to be selected beforehand.
            shell->pushPage(page, pyxol::tr(shell, QStringLiteral("Обновление приложения")));
            capture(prefix + QStringLiteral("-update-page"),
                    QStringLiteral("%1 %2: update page, new version available").arg(lang, layout));
            shell->closePushedPages();
            // Runs the events that closing left in the queue before the next page is built.
            pump(50);

            // The page is told at construction whether it is wide, so a new one is made for each
            // width. QLatin1String makes this a comparison of text; two plain `const char*` would
            // be compared by address.
            auto* provider = new ProviderCenter(
                sampleProvider(), layout == QLatin1String("wide"),
                Json{{"a2",
                      {{"text", "New servers in Warsaw."}, {"readAt", "2026-12-01T10:00:00Z"}}}},
                {});
            shell->pushPage(provider, ProviderCenter::titleOf(sampleProvider()));
            capture(prefix + QStringLiteral("-provider-centre"),
                    QStringLiteral("%1 %2: provider centre (top)").arg(lang, layout));
            // Tall enough to show content that the usual 820 would leave to scrolling. The height
            // is put back afterwards so the next pictures are not affected.
            window->resize(width, 2600);
            capture(prefix + QStringLiteral("-provider-centre-full"),
                    QStringLiteral("%1 %2: provider centre, whole length").arg(lang, layout));
            window->resize(width, 820);
            shell->closePushedPages();
            pump(50);
        }
        // The progress dialog downloading, then with the installation done.
        auto* dialog = new AppUpdateProgressDialog(window, updates, [&]() -> QCoro::Task<void> {
            auto install = updates.install({}, [] {});
            co_await std::move(install);
        });
        dialog->show();
        // Waiting for 0.3 shows a bar that is partly filled. The slow sending leaves time to take
        // the picture before the download ends.
        pumpUntil([&] { return updates.progress() >= 0.3; }, 20000);
        saveDialog(dialog, QStringLiteral("%1-update-progress").arg(lang),
                   QStringLiteral("%1: update progress dialog while downloading").arg(lang));
        // The same dialog carries on to its end. The limit is longer here because the rest of the
        // package still arrives slowly.
        pumpUntil([&] { return !dialog->running(); }, 60000);
        saveDialog(dialog, QStringLiteral("%1-update-installed").arg(lang),
                   QStringLiteral("%1: update progress dialog, package installed").arg(lang));
        delete dialog;
    }
    // The same release without its signature: refused before anything is fetched.
    document.erase("linux_signature");
    // Overwrites the signed description. This must happen before make(), whose check would
    // otherwise find the signed one again.
    serve(server, QStringLiteral("api_v1_public_app_config_remote"),
          QByteArray::fromStdString(document.dump()));
    auto owned = make();
    AppUpdateController& updates = *owned;
    language->select(QStringLiteral("ru"));
    auto* refused = new AppUpdateProgressDialog(window, updates, nullptr);
    refused->show();
    // Waits for the dialog to stop by itself, so the picture shows the outcome and not the work in
    // progress.
    pumpUntil([&] { return !refused->running(); }, 20000);
    saveDialog(refused, QStringLiteral("ru-update-refused"),
               QStringLiteral("ru: update progress dialog, unsigned package refused"));
    delete refused;
    // Takes down the banner set in the loop, so the shell does not keep announcing the made-up
    // release.
    shell->setUpdateBanner(std::nullopt);
}

}  // namespace pyxol

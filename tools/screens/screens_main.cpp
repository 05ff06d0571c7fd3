// Starts the real application code offscreen on a temporary data folder, seeds it through the
// real import path (two subscriptions with provider metadata from the loopback HTTPS fixture and
// a few hand-added servers), then walks the screens through their pages and states and writes
// one PNG per state with an index.
//
//   pyxol-screens --out DIR
//
// Needs a Secret Service (scripts/screens starts a private one).

#include <QApplication>
#include <QBuffer>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QImage>
#include <QJsonArray>
#include <QJsonDocument>
#include <QLineEdit>
#include <QPainter>
#include <QPlainTextEdit>
#include <QTemporaryDir>
#include <QTimer>

#include <cstdio>
#include <functional>
#include <memory>

#include <qcoro/qcorotask.h>

#include "app/appearance/appearance_controller.h"
#include "app/base/app_identity.h"
#include "app/importing/device_identity.h"
#include "app/importing/import_parser.h"
#include "app/importing/subscription_fetcher.h"
#include "app/l10n/app_language_controller.h"
#include "app/l10n/translation.h"
#include "app/platform/windows_app_routing.h"
#include "app/services/subscription_logo_service.h"
#include "app/ui/app_resources.h"
#include "app/ui/application_bootstrap.h"
#include "app/ui/application_home.h"
#include "app/ui/brand/home_page.h"
#include "app/ui/brand/pyxol_shell.h"
#include "app/ui/brand/subscription_server_list.h"
#include "app/ui/brand/subscription_server_list_model.h"
#include "app/ui/brand/vpn_button.h"
#include "app/ui/home_controller.h"
#include "app/ui/home_dialogs.h"
#include "app/ui/home_presenter.h"
#include "app/ui/home_screen_model.h"
#include "app/ui/pyxol_application.h"
#include "app/ui/rules/rule_editor_sheet.h"
#include "app/ui/rules/rule_list_page.h"
#include "app/ui/rules/rules_json_page.h"
#include "app/ui/rules/rules_pages.h"
#include "app/ui/rules/windows_apps_model.h"
#include "app/ui/rules/windows_apps_screen.h"
#include "app/ui/theme/appearance_page.h"
#include "app/ui/theme/color_picker_dialog.h"
#include "app/ui/theme/theme_editor_page.h"
#include "app/ui/theme/theme_offer_dialogs.h"
#include "app/ui/tour/guided_tour.h"
#include "host/posix/native_services.h"
#include "tools/https_fixture/https_fixture_process.h"
#include "tools/screens/screens_pump.h"
#include "tools/screens/settings_screens.h"
#include "tools/screens/update_provider_screens.h"

using namespace pyxol;

namespace {

using screens::pump;
using screens::pumpUntil;

// Lets plain synchronous code wait for a coroutine: a small wrapper awaits the task and raises a
// flag, while pumpUntil is given that flag to poll for at most 60 seconds. T must be a real value
// type, since std::optional<void> does not exist; that is why main wraps a void task in one that
// returns bool.
template <typename T>
T await(QCoro::Task<T> task) {
    std::optional<T> result;
    std::exception_ptr error;
    bool finished = false;
    // The lambda is kept in a named local because a coroutine reaches its captures through the
    // closure object. Called as a temporary, the closure would be gone by the time the coroutine
    // resumes.
    auto runner = [&]() -> QCoro::Task<void> {
        try {
            result.emplace(co_await std::move(task));
        } catch (...) {
            // An exception must not leave the wrapper, or the flag below would stay false and the
            // caller would wait out the whole timeout. It is stored here and thrown again on the
            // caller's own stack, where the try block in main can catch it.
            error = std::current_exception();
        }
        finished = true;
    };
    auto started = runner();
    // The return value is not needed: a stored error, a stored result, or neither of the two tells
    // the three outcomes apart.
    pumpUntil([&] { return finished; }, 60000);
    if (error)
        std::rethrow_exception(error);
    // Neither an error nor a value means that the 60 seconds ran out before the task finished.
    if (!result)
        throw std::runtime_error("timed out");
    return std::move(*result);
}

void writeFile(const QString& path, const QByteArray& bytes) {
    QFile file(path);
    file.open(QIODevice::WriteOnly);
    file.write(bytes);
}

// Builds one share link to a loopback port. Links made here differ in port and name alone, so
// callers pass a new port for each server. The name is percent-encoded because it holds spaces and
// flag emoji: a German flag followed by " Frankfurt" becomes %F0%9F%87%A9%F0%9F%87%AA%20Frankfurt.
QByteArray vlessLink(const char* name, int port) {
    return QByteArray("vless://d2f1c6a4-8b7e-4c1d-9f3a-5e6b7c8d9e0f@127.0.0.1:") +
           QByteArray::number(port) + "?security=none&type=tcp#" +
           QUrl::toPercentEncoding(QString::fromUtf8(name));
}

// Header values are ASCII: provider texts travel as "base64:" + UTF-8.
QString base64(const QString& text) {
    // Base64 output is pure ASCII, so fromLatin1 loses nothing, while toUtf8 before it keeps
    // Cyrillic text intact.
    return QStringLiteral("base64:") + QString::fromLatin1(text.toUtf8().toBase64());
}

// The providers' logos as their responses name them: an SVG for one, a PNG for the other.
QString northLogo() {
    const QByteArray svg =
        "<svg xmlns=\"http://www.w3.org/2000/svg\" viewBox=\"0 0 48 48\">"
        "<rect width=\"48\" height=\"48\" rx=\"12\" fill=\"#1E3A8A\"/>"
        "<path d=\"M24 8l4.9 10 11.1 1.6-8 7.8 1.9 11L24 33.2l-9.9 5.2 1.9-11-8-7.8 "
        "11.1-1.6z\" fill=\"#FACC15\"/></svg>";
    // The SVG is already bytes, so it is encoded directly instead of going through base64(), which
    // takes text.
    return QStringLiteral("base64:") + QString::fromLatin1(svg.toBase64());
}

QString pulseLogo() {
    QImage image(96, 96, QImage::Format_ARGB32);
    // A new QImage has undefined pixels until it is filled. Transparent also keeps the corners
    // outside the circle clear, so that the logo shows on dark and light cards alike.
    image.fill(Qt::transparent);
    {
        // The inner block ends the painter before the image is saved; a QPainter has to be
        // finished before its device is read.
        QPainter painter(&image);
        painter.setRenderHint(QPainter::Antialiasing);
        QRadialGradient glow(48, 48, 48);
        glow.setColorAt(0, QColor(0xFF, 0x5C, 0x8A));
        glow.setColorAt(1, QColor(0x7C, 0x3A, 0xED));
        painter.setPen(Qt::NoPen);
        painter.setBrush(glow);
        painter.drawEllipse(QRectF(4, 4, 88, 88));
        painter.setPen(QPen(Qt::white, 7, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
        painter.drawPolyline(QPolygonF{{20, 50}, {36, 50}, {44, 30}, {54, 68}, {62, 50}, {76, 50}});
    }
    QByteArray png;
    QBuffer buffer(&png);
    buffer.open(QIODevice::WriteOnly);
    // The format is named because a buffer has no file extension from which Qt could choose one.
    image.save(&buffer, "PNG");
    // PNG bytes are not valid UTF-8, so passing them through base64() as text would damage them;
    // they are encoded straight from the byte array.
    return QStringLiteral("base64:") + QString::fromLatin1(png.toBase64());
}

// Seeds the data folder through the import path the application uses.
void seed(const QString& support, fixture::HttpsFixture& server) {
    // Two subscriptions: one with traffic, expiry, buttons and an announcement; one plain.
    QByteArray first;
    const char* names[] = {"🇩🇪 Frankfurt", "🇳🇱 Amsterdam", "🇫🇮 Helsinki",
                           "🇺🇸 New York",  "🇯🇵 Tokyo",     "🇸🇬 Singapore"};
    // One counter runs through both subscriptions: the first six servers get 20001 to 20006 and
    // the three of the second get 20007 to 20009. The hand-added ones start at 20100, so no two
    // links share a port.
    int port = 20001;
    for (const char* name : names)
        first += vlessLink(name, port++) + "\n";
    writeFile(server.staticDirectory() + "/north.txt", first);
    // Headers are stored as an array of [name, value] pairs, which keeps the order written here; a
    // QJsonObject would sort its keys. The traffic figures are in bytes: 1288490188 is about 1.2
    // GiB and 6012954214 about 5.6 GiB, so roughly 6.8 GiB of a 100 GiB total is used. Texts that
    // are not ASCII go through base64().
    QJsonArray northHeaders{
        QJsonArray{"profile-title", "North Star VPN"},
        QJsonArray{"profile-logo", northLogo()},
        QJsonArray{"subscription-userinfo",
                   "upload=1288490188; download=6012954214; total=107374182400; expire=1893456000"},
        QJsonArray{"support-url", "https://t.me/northstar_support"},
        QJsonArray{"profile-web-page-url", "https://northstar.example/account"},
        QJsonArray{"announce", base64(QStringLiteral("Плановые работы на узле Tokyo 20 декабря "
                                                     "с 02:00 до 03:00 UTC."))},
        QJsonArray{
            "profile-buttons",
            base64(QString::fromUtf8(
                QJsonDocument(QJsonArray{QJsonObject{{"text", "Продлить"},
                                                     {"url", "https://northstar.example/pay"},
                                                     {"variant", "filled"},
                                                     {"icon", "payment"}},
                                         QJsonObject{{"text", "Личный кабинет"},
                                                     {"url", "https://northstar.example/account"},
                                                     {"icon", "account"}}})
                    .toJson(QJsonDocument::Compact)))},
    };
    // Two themes offered by the provider: the offer prompt shows both.
    nlohmann::json offered = nlohmann::json::array();
    {
        // Each offered theme starts from the full colour set of a preset and changes one or two
        // roles, so that the remaining roles stay defined. Preset 0 is the one main labels dark
        // and preset 1 the one it labels light.
        ThemeColors aurora = AppThemeDefinition::presets()[0].colors();
        aurora.set(ThemeRole::primary, 0xFF7CF29Au);
        aurora.set(ThemeRole::background, 0xFF0B1D26u);
        offered.push_back(nlohmann::json(AppThemeDefinition(QStringLiteral("north-aurora"),
                                                            QStringLiteral("North Aurora"), aurora)
                                             .toJson()));
        ThemeColors dawn = AppThemeDefinition::presets()[1].colors();
        dawn.set(ThemeRole::primary, 0xFF8A3FFCu);
        offered.push_back(nlohmann::json(
            AppThemeDefinition(QStringLiteral("north-dawn"), QStringLiteral("North Dawn"), dawn)
                .toJson()));
    }
    // Both themes travel in a single header as one JSON array. This has to come before the header
    // file is written just below, since that file is a dump of the array as it stands then.
    northHeaders.append(QJsonArray{"pyxol-theme", base64(QString::fromStdString(offered.dump()))});
    writeFile(server.staticDirectory() + "/north.txt.headers",
              QJsonDocument(northHeaders).toJson(QJsonDocument::Compact));
    QByteArray second;
    const char* more[] = {"🇬🇧 London", "🇫🇷 Paris", "🇵🇱 Warsaw"};
    for (const char* name : more)
        second += vlessLink(name, port++) + "\n";
    writeFile(server.staticDirectory() + "/pulse.txt", second);
    // The second provider is the sparse case: no announcement, buttons, links or expiry, 600 MiB
    // downloaded and a total of 0. Its card therefore has to cope with absent values that the
    // first card has.
    const QJsonArray pulseHeaders{
        QJsonArray{"profile-title", "Pulse Mesh"},
        QJsonArray{"profile-logo", pulseLogo()},
        QJsonArray{"subscription-userinfo", "upload=0; download=629145600; total=0"},
    };
    writeFile(server.staticDirectory() + "/pulse.txt.headers",
              QJsonDocument(pulseHeaders).toJson(QJsonDocument::Compact));

    // The fetcher is given a pointer to this object, so it is declared first and destroyed after
    // the fetcher.
    DeviceIdentity identity(nullptr);
    // The fixture's policy is what makes the download possible: names under .test are reserved and
    // do not resolve in public DNS, and the server's certificate comes from its own CA.
    SubscriptionFetcher fetcher(FetcherSettings::subscriptions(), &identity, server.policy());
    std::vector<std::pair<QString, SubscriptionDownload>> downloads;
    for (const char* path : {"north.txt", "pulse.txt"}) {
        const QString url =
            QStringLiteral("https://sub.test/headered/") + QString::fromLatin1(path);
        // Downloads run one after another, so the order of the list, and of the imports below, is
        // that of the file names. The URL is kept beside the result because importSource needs
        // both.
        downloads.emplace_back(url, await(fetcher.fetchSubscription(url)));
    }
    // Opened on the folder that main passes in, after both downloads have succeeded, so a failed
    // fetch ends the run before any store is created.
    auto resources = await(ApplicationBootstrap::open(support, nullptr));
    for (const auto& [url, download] : downloads) {
        const ImportPreview preview = ImportParser::parse(download.text);
        // The version is read from a new snapshot in each pass. The second import therefore
        // carries the version left by the first, not one taken before the loop.
        resources->subscriptions().importSource(resources->profiles().snapshot().version,
                                                download.metadata, false, preview,
                                                url.toStdString(), "Subscription");
    }
    // Hand-added servers through the same parser the import dialog uses.
    const QByteArray manual =
        vlessLink("🇨🇭 Zürich (home)", 20100) + "\n" + vlessLink("Office gateway", 20101) + "\n";
    const ImportPreview preview = ImportParser::parse(manual.toStdString());
    // Parsing does not store anything by itself. The candidates are turned into drafts, and the
    // commit below hands them over in one call, again with the version current at that moment.
    std::vector<ProfileDraft> drafts;
    for (const ImportCandidate& c : preview.candidates())
        drafts.push_back(
            {c.displayName(), c.document(), c.identityDigest(), !c.fromLink(), std::nullopt});
    resources->profiles().commit(drafts, resources->profiles().snapshot().version);
    // A second snapshot is needed because the earlier ones do not contain the servers just
    // committed. Index 1 is selected, and main likewise takes index 1 of the model's list for its
    // connected state.
    const auto snapshot = resources->profiles().snapshot();
    if (!snapshot.profiles().empty())
        await(resources->profiles().selectAsync(snapshot.profiles()[1].id, [] { return true; }));
    // The store is closed here because main next starts the application itself, which opens its
    // own resources on the data this function leaves behind.
    resources->store().dispose();
}

// Builds a status from the same kind of map that the native side delivers, so the pictures go
// through the normal decoding. Session, generation and epoch are fixed, and protection and path
// are reported as good in each state, idle included; callers vary the state, scope, revision and
// traffic.
NativeStatus status(const char* state, const char* scope = "proxy", const QString& revision = {},
                    std::int64_t received = 0, std::int64_t sent = 0) {
    EncodableMap map;
    map["state"] = state;
    map["scope"] = scope;
    map["sessionId"] = "screens";
    map["generation"] = 3;
    map["networkEpoch"] = 1;
    map["revisionId"] = revision.toStdString();
    map["protectionActive"] = true;
    map["pathConfirmed"] = true;
    EncodableMap statistics;
    // A zero leaves the key out instead of sending 0, so a state without traffic carries an empty
    // statistics map. The connected state passes both numbers and gets both keys.
    if (received)
        statistics["tunBytesRead"] = EncodableValue(std::int64_t(received));
    if (sent)
        statistics["tunBytesWritten"] = EncodableValue(std::int64_t(sent));
    map["nativeStatistics"] = EncodableValue(statistics);
    return NativeStatus::fromMap(map);
}

// Administrator rights are the one capability that varies between pictures. With false and TUN
// mode, as in the disconnected state, the home page shows its warning.
NativeCapabilities capabilities(bool elevated) {
    EncodableMap map;
    map["runtimeAvailable"] = true;
    map["elevated"] = elevated;
    map["internetReachability"] = true;
    return NativeCapabilities::fromMap(map);
}

// One row of the index. The file name is relative to the output folder, where index.md also lies,
// so it works as a link. The description goes into a Markdown table cell and therefore must hold
// no line break and no vertical bar.
struct Shot {
    QString file;
    QString what;
};

}  // namespace

// Answers every dialog of a controller as if it was cancelled.
class ScreensPresenter : public HomePresenter {
public:
    // These overrides finish at once without creating a widget, so a controller that awaits an
    // answer carries on and cannot block the run on a dialog nobody would close.
    QCoro::Task<bool> confirm(ConfirmRequest) override { co_return false; }
    QCoro::Task<std::optional<QString>> textInput(TextInputRequest) override {
        co_return std::nullopt;
    }
    QCoro::Task<std::optional<SubscriptionOptionsResult>> subscriptionOptions(
        SubscriptionOptionsForm) override {
        co_return std::nullopt;
    }
    QCoro::Task<AdministratorChoice> administratorDialog(AdministratorDialogRequest) override {
        // The return type has no empty value to stand for a cancelled dialog, so a plain
        // acknowledgement is given instead.
        co_return AdministratorChoice::gotIt;
    }
    QCoro::Task<bool> partialConsent(PartialConsentRequest) override { co_return false; }
    QCoro::Task<bool> importDialog(ImportDialogRequest) override { co_return false; }
    QCoro::Task<std::optional<WindowsCloseChoice>> closeDialog() override {
        co_return std::nullopt;
    }
    QCoro::Task<std::optional<WindowsCloseBehavior>> closeBehaviorDialog(
        WindowsCloseBehavior) override {
        co_return std::nullopt;
    }
    QCoro::Task<void> connectionHealthDialog() override { co_return; }
};

// Runs in a fixed order: environment, application object, identity, fixture, seeding, window, then
// the pictures and the index. Most of the later sections change the language, theme, size or model
// state and put back what the next one relies on, so moving a section can change other pictures. A
// failure that ends the run returns 1 before the index is written; pictures saved until then stay
// in the folder.
int main(int argc, char** argv) {
    // QApplication picks its platform plugin while it is constructed, so this has to be set before
    // it. A value from the caller wins, which allows a run on a visible screen.
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    qputenv("PYXOL_REDUCED_MOTION", "1");
    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("pyxol-screens"));
    QString out = QStringLiteral("screens");
    const QStringList args = QApplication::arguments();
    // The bound i + 1 keeps the value lookup in range: an --out at the very end has no value and
    // leaves the default folder. If the option is given twice, the later one counts.
    for (int i = 1; i + 1 < args.size(); ++i) {
        if (args[i] == QLatin1String("--out"))
            out = args[i + 1];
    }
    QDir().mkpath(out);
    // Declared before the fixture and the window, so the folder is removed after they are gone.
    // The variable has to be set before the first call of supportDirectory(), so that the seeded
    // data lands here and not in the user's own data folder.
    QTemporaryDir data;
    qputenv("XDG_DATA_HOME", data.path().toUtf8());
    // The lambda may be a temporary here because it captures nothing that its coroutine would need
    // later.
    await([]() -> QCoro::Task<bool> {
        co_await initializeAppIdentity();
        co_return true;
    }());

    // Kept in main's own scope because it is used long after seeding: the logos are loaded with
    // its policy, and the settings and provider pictures receive it too.
    fixture::HttpsFixture server;
    if (!server.ready()) {
        std::fprintf(stderr, "pyxol-screens: the HTTPS fixture did not start\n");
        return 1;
    }
    // Turns a refused download, a timeout from await or a failed import into a message and exit
    // code 1, before any window is created.
    try {
        seed(ApplicationBootstrap::supportDirectory(), server);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "pyxol-screens: seeding failed: %s\n", e.what());
        return 1;
    }

    std::vector<Shot> shots;
    // Fixed states: the model shows only what this tool puts in it.
    ApplicationHome::defaultOptions().controller = false;
    // Created after the controller option is switched off above, so that the home screen is built
    // without one. It is held by pointer so that it can be destroyed at a chosen moment at the
    // end.
    auto window = std::make_unique<PyxolApplication>(nullptr);
    window->resize(1280, 820);
    window->show();
    // The wait ends as soon as the stage is no longer opening, whether it succeeded or failed. The
    // second test then tells the two apart, so a failed start is reported at once instead of after
    // 30 seconds.
    if (!pumpUntil(
            [&] { return window->bootstrap()->stage() != ApplicationBootstrap::Stage::opening; },
            30000) ||
        window->bootstrap()->stage() != ApplicationBootstrap::Stage::opened) {
        std::fprintf(stderr, "pyxol-screens: the home screen did not open\n");
        return 1;
    }
    // Looked up after the bootstrap has reached the opened stage. The home screen and its model
    // are used through these plain pointers until the window is reset at the end.
    auto* home = window->bootstrap()->findChild<ApplicationHome*>();
    HomeScreenModel* model = home->model();
    pump(100);

    // Finds a dialog that the application opened by itself, by object name. The visibility test
    // matters because dialogs of the same name are opened again and again and a closed one may
    // still exist. It returns null when there is none, so it serves both as a wait condition and
    // as the lookup afterwards.
    auto topLevel = [](const QString& name) -> QWidget* {
        for (QWidget* w : QApplication::topLevelWidgets()) {
            if (w->objectName() == name && w->isVisible())
                return w;
        }
        return nullptr;
    };
    // Saves one dialog alone, without the window behind it; the dialog must already be shown.
    // Names have to be unique over the whole run: a repeated name would overwrite the earlier
    // picture and still add a second row to the index.
    auto saveDialog = [&](QWidget* dialog, const QString& name, const QString& what) {
        pump(80);
        const QString file = name + QStringLiteral(".png");
        dialog->grab().save(out + QLatin1Char('/') + file);
        shots.push_back({file, what});
    };
    // The subscription's two themes are offered once, right after the home screen opens.
    if (pumpUntil([&] { return topLevel(QStringLiteral("subscriptionThemesDialog")); }, 10000)) {
        QWidget* prompt = topLevel(QStringLiteral("subscriptionThemesDialog"));
        saveDialog(prompt, QStringLiteral("start-offer-prompt"),
                   QStringLiteral("the offer prompt as it opens at start (system language)"));
        // Casting is possible because the widget with this object name is a dialog. It has to be
        // dismissed before going on, since the tour waits for the prompt to end.
        static_cast<QDialog*>(prompt)->reject();
        pump(100);
    } else {
        std::fprintf(stderr, "pyxol-screens: the theme offer prompt did not open\n");
        return 1;
    }
    // A first start: the tour follows the prompt.
    if (!pumpUntil([&] { return home->tour() != nullptr; }, 10000)) {
        std::fprintf(stderr, "pyxol-screens: the guided tour did not start\n");
        return 1;
    }
    pump(100);
    window->grab().save(out + QStringLiteral("/start-tour.png"));
    shots.push_back({QStringLiteral("start-tour.png"),
                     QStringLiteral("the guided tour as it starts after the offer prompt")});
    // Ended here, or the tour would cover the home page in the pictures that follow.
    home->tour()->finish();
    pump(100);

    // Saves the whole main window. The shell is settled between two short waits so that a page
    // change does not get caught half way. Dialogs are windows of their own and do not appear in
    // this grab; they go through saveDialog.
    auto capture = [&](const QString& name, const QString& what) {
        pump(60);
        if (auto* shell = home->shell())
            shell->settle();
        pump(30);
        const QString file = name + QStringLiteral(".png");
        window->grab().save(out + QLatin1Char('/') + file);
        shots.push_back({file, what});
    };

    // Latency results for the first subscription, a timeout and one being measured.
    const auto& profiles = model->profiles();
    // Neighbouring values sit on both sides of 150 and 400 milliseconds, so that a change of
    // appearance at those limits can be seen. The two negative numbers are markers of this table
    // and do not reach the model as times: -1 becomes a timeout and -2 an unavailable result.
    const int samples[] = {42, 149, 150, 399, 400, -1, -2};
    for (std::size_t i = 0; i < profiles.size() && i < 7; ++i) {
        LatencyView v;
        v.at = QDateTime::currentDateTime();
        if (samples[i] == -1)
            v.outcome = LatencyView::Outcome::timeout;
        else if (samples[i] == -2)
            v.outcome = LatencyView::Outcome::unavailable;
        else
            v.milliseconds = samples[i], v.outcome = LatencyView::Outcome::measured;
        // Results are stored under the revision id, not the profile id, so the list looks them up
        // for the stored revision of a server.
        model->setLatency(QString::fromStdString(profiles[i].revisionId()), v);
    }
    // The ninth server is shown as being measured. The eighth, at index 7, gets neither a result
    // nor this mark and so shows how a server looks before any test.
    if (profiles.size() > 8)
        model->setMeasuring(QString::fromStdString(profiles[8].revisionId()), true);
    // A provider card with a tagline and an announcement for the first subscription.
    const auto subs = model->subscriptions();
    // The logos the subscriptions name, checked and loaded as the home controller does.
    {
        SubscriptionLogoService logos(server.policy());
        for (const auto& record : subs) {
            // The record's metadata is wrapped again for the service. A logo that cannot be loaded
            // gives an empty result, and the subscription simply keeps its look without one.
            const auto logo = await(logos.load(SubscriptionMetadata(record.metadata)));
            if (logo)
                model->setLogo(QString::fromStdString(record.id), logoImage(*logo));
        }
    }
    if (!subs.empty()) {
        // The braces decide the JSON shape: two-element lists that start with a string become
        // members of an object, and the extra pair around the announcement makes an array with
        // that one object in it.
        model->setExperience(QString::fromStdString(subs[0].id),
                             nlohmann::json{{"tagline", "Быстрые серверы в 12 странах"},
                                            {"announcements",
                                             {{{"text",
                                                "С 1 января тарифы обновятся. Текущие "
                                                "подписки продлеваются по старой цене."},
                                               {"pinned", true}}}}});
    }
    // The error goes to the second subscription, so one picture shows a healthy card and a failed
    // one together.
    if (subs.size() > 1)
        model->setRefreshError(
            QString::fromStdString(subs[1].id),
            QStringLiteral("Не удалось обновить. Сохранённые серверы доступны."));

    // The server the connected states pretend to use. With fewer than two servers the string stays
    // empty and no server of the list is named.
    const QString connectedRevision =
        profiles.size() > 1 ? QString::fromStdString(profiles[1].revisionId()) : QString();
    // One pose of the home page. The name becomes part of the file name, and apply edits a state
    // that setState has already reset. Entries are also used by position later: 0 as disconnected
    // and 2 as connected, so inserting or reordering cases here changes other sections.
    struct StateCase {
        const char* name;
        const char* what;
        std::function<void(HomeScreenState&)> apply;
    };
    const std::vector<StateCase> states = {
        {"disconnected", "disconnected, TUN without administrator rights (warning)",
         [](HomeScreenState& s) {
             // Each case sets status, capabilities and mode itself, because setState does not
             // reset the last two. The chosen and the shown mode are set together so that the page
             // does not present them as different.
             s.status = status("idle", "proxy");
             s.capabilities = capabilities(false);
             s.windowsMode = s.shownWindowsMode = QStringLiteral("tun");
         }},
        {"connecting", "connecting (busy status, cancel offered)",
         [](HomeScreenState& s) {
             // The busy flag goes with the connecting flag, as setState has just cleared both.
             s.status = status("connecting", "proxy");
             s.capabilities = capabilities(true);
             s.windowsMode = s.shownWindowsMode = QStringLiteral("proxy");
             s.operationBusy = true;
             s.connecting = true;
         }},
        {"connected", "connected in proxy mode with traffic figures",
         [&](HomeScreenState& s) {
             // The counters test unit formatting at its edges: 1048575 is one byte short of 1 MiB,
             // while 1073741824 is exactly 1 GiB.
             s.status = status("connected", "proxy", connectedRevision + "@rules:abc", 1048575,
                               1073741824);
             s.capabilities = capabilities(true);
             s.windowsMode = s.shownWindowsMode = QStringLiteral("proxy");
             s.health = HomeScreenState::Health::reachable;
             s.healthLabel = QStringLiteral("Интернет доступен");
         }},
        {"disconnecting", "disconnecting",
         [&](HomeScreenState& s) {
             // While disconnecting, the native side still reports connected; the two flags below
             // are what turn this into a different picture.
             s.status = status("connected", "proxy", connectedRevision);
             s.capabilities = capabilities(true);
             s.windowsMode = s.shownWindowsMode = QStringLiteral("proxy");
             s.operationBusy = true;
             s.disconnecting = true;
         }},
        {"error", "an operation failed: the issue line",
         [&](HomeScreenState& s) {
             s.status = status("idle", "proxy");
             s.capabilities = capabilities(true);
             s.windowsMode = s.shownWindowsMode = QStringLiteral("proxy");
             // Composed and translated as the controller does for a refused connect.
             const QString cause = pyxol::tr(
                 home, QStringLiteral("Порты прокси 10808 или 10809 заняты другим приложением. "
                                      "Освободите их и повторите подключение."));
             // {0} takes the cause translated just above and {1} the bare code, giving the cause,
             // then "Код: windows_proxy_port_in_use" and the advice. The text is fixed in the
             // language active when apply runs, so the language has to be selected before setState
             // is called.
             s.message = pyxol::tr(
                 home, QStringLiteral("{0} Код: {1}. Проверьте текущее состояние перед повтором."),
                 {cause, QStringLiteral("windows_proxy_port_in_use")});
         }},
    };
    // Starts from the model's present state and clears what one case could leave for the next,
    // such as the error message or a busy flag, then applies the case. Fields it does not touch,
    // for example the representation or the announcements consent, carry over and must be set back
    // by whoever changed them.
    auto setState = [&](const StateCase& c) {
        HomeScreenState s = model->state();
        s.status.reset();
        s.operationBusy = s.connecting = s.disconnecting = s.selecting = false;
        s.message.reset();
        s.health = HomeScreenState::Health::warning;
        c.apply(s);
        model->setState(s);
    };

    AppLanguageController* language = window->language();
    // The labels are used in file names and in the tests for dark and light below. Later sections
    // return to the dark theme through entry 0, so the order matters.
    const std::pair<const char*, AppThemeDefinition> themes[] = {
        {"dark", AppThemeDefinition::presets()[0]}, {"light", AppThemeDefinition::presets()[1]}};
    for (const char* lang : {"ru", "en"}) {
        language->select(QString::fromLatin1(lang));
        for (const auto& [themeName, theme] : themes) {
            window->appearance()->apply(theme);
            for (const auto& [width, layout] :
                 {std::pair{1280, "wide"}, std::pair{760, "narrow"}}) {
                window->resize(width, 820);
                pump(80);
                const QString prefix = QStringLiteral("%1-%2-%3").arg(lang, themeName, layout);
                // Keeps the number of pictures down: English in the light theme gets the connected
                // state alone. Of the eight combinations of language, theme and width, six show
                // all five states and two show one, which makes 32 pictures from this loop.
                const bool full = QString::fromLatin1(themeName) == QLatin1String("dark") ||
                                  QString::fromLatin1(lang) == QLatin1String("ru");
                home->shell()->setPage(0);
                for (const StateCase& c : states) {
                    if (!full && QString::fromLatin1(c.name) != QLatin1String("connected"))
                        continue;
                    setState(c);
                    capture(
                        prefix + QStringLiteral("-home-") + QString::fromLatin1(c.name),
                        QStringLiteral("%1 %2 %3: home, %4").arg(lang, themeName, layout, c.what));
                }
                // The pictures after these show a quiet screen, not the last state's issue line.
                for (const StateCase& c : states) {
                    if (QString::fromLatin1(c.name) == QLatin1String("disconnected"))
                        setState(c);
                }
                // Placed before the test of full, so the sheet and drawer pictures are taken for
                // English in the light theme as well.
                if (layout == QLatin1String("narrow")) {
                    home->shell()->homePage()->setSheetFraction(0.92, false);
                    capture(
                        prefix + QStringLiteral("-home-sheet-expanded"),
                        QStringLiteral("%1 %2 narrow: server sheet expanded").arg(lang, themeName));
                    home->shell()->homePage()->setSheetFraction(0.0, false);
                    capture(prefix + QStringLiteral("-home-sheet-collapsed"),
                            QStringLiteral("%1 %2 narrow: server sheet collapsed")
                                .arg(lang, themeName));
                    // Brings the sheet back to a middle height, so that neither the drawer picture
                    // nor later narrow pictures inherit the collapsed one.
                    home->shell()->homePage()->setSheetFraction(0.42, false);
                    home->shell()->openDrawer();
                    capture(prefix + QStringLiteral("-drawer"),
                            QStringLiteral("%1 %2 narrow: settings drawer").arg(lang, themeName));
                    home->shell()->closeDrawer();
                    // Gives the drawer time to go away before the next picture.
                    pump(50);
                }
                if (!full)
                    continue;
                // Collapsed groups.
                auto* list = home->listModel();
                // This flips each group and does not set a fixed value. The same loop after the
                // picture flips them back; leaving out either one would invert the groups in all
                // later pictures.
                for (const auto& record : model->subscriptions())
                    list->toggleGroup(QString::fromStdString(record.id));
                capture(prefix + QStringLiteral("-home-collapsed"),
                        QStringLiteral("%1 %2 %3: every subscription group collapsed")
                            .arg(lang, themeName, layout));
                for (const auto& record : model->subscriptions())
                    list->toggleGroup(QString::fromStdString(record.id));
                for (int page = 1; page <= 3; ++page) {
                    home->shell()->setPage(page);
                    capture(
                        prefix + QStringLiteral("-page%1").arg(page),
                        QStringLiteral("%1 %2 %3: page %4").arg(lang, themeName, layout).arg(page));
                }
                // The state pictures of the next pass, and the sections below, expect the home
                // page.
                home->shell()->setPage(0);
            }
        }
    }
    // The narrow detailed layout: the card, the group choice, the list and the bottom
    // navigation, disconnected and connected, in both languages, dark and light.
    {
        const auto subs = model->subscriptions();
        if (!subs.empty()) {
            // Reads the current value, adds one member and writes the result back, so the tagline
            // and the pinned announcement set earlier are kept.
            nlohmann::json experience = model->experience(QString::fromStdString(subs[0].id));
            experience["displayName"] = "North Star VPN";
            model->setExperience(QString::fromStdString(subs[0].id), experience);
        }
        // The first case is a copy of the ordinary disconnected one. The second runs the ordinary
        // connected case and then overrides parts of it, so a change to that case shows up here
        // too.
        const std::vector<StateCase> detailedStates = {
            states[0],
            {"connected", "connected in proxy mode, path confirmed, announcements shown",
             [&](HomeScreenState& s) {
                 states[2].apply(s);
                 // With a well-formed routing suffix, so that the list marks the active server.
                 s.status = status(
                     "connected", "proxy",
                     connectedRevision + QStringLiteral("@rules:") + QString(64, QLatin1Char('a')),
                     1048575, 1073741824);
                 s.announcementsConsent = true;
                 // The first server is selected while the connection runs on the one at index 1.
                 // That mismatch is what selectionDiffers tells the page.
                 s.selectedId = QString::fromStdString(model->profiles().front().id);
                 s.selectionDiffers = true;
             }},
        };
        for (const char* lang : {"ru", "en"}) {
            language->select(QString::fromLatin1(lang));
            for (const auto& [themeName, theme] : themes) {
                window->appearance()->apply(theme);
                window->resize(760, 820);
                home->shell()->setPage(0);
                for (const StateCase& c : detailedStates) {
                    setState(c);
                    // These two fields lie outside what setState resets or the cases set, so they
                    // are written in a second step on the state it produced. Probes count as
                    // configured for the disconnected picture and as not configured for the
                    // connected one.
                    HomeScreenState s = model->state();
                    s.representation = QStringLiteral("detailed");
                    s.probesConfigured = QString::fromLatin1(c.name) != QLatin1String("connected");
                    model->setState(s);
                    pump(50);
                    capture(QStringLiteral("%1-%2-narrow-detailed-%3").arg(lang, themeName, c.name),
                            QStringLiteral("%1 %2 narrow detailed: home, %3")
                                .arg(lang, themeName, c.what));
                }
                if (QString::fromLatin1(themeName) == QLatin1String("dark")) {
                    home->shell()->setPage(1);
                    capture(QStringLiteral("%1-dark-narrow-detailed-page1").arg(lang),
                            QStringLiteral("%1 dark narrow detailed: subscriptions with the bottom "
                                           "navigation")
                                .arg(lang));
                    home->shell()->setPage(0);
                }
            }
        }
        // setState does not undo these fields, so they are put back by hand. Otherwise the
        // appearance and tour pictures below would still show the detailed layout.
        HomeScreenState s = model->state();
        s.representation.clear();
        s.announcementsConsent = false;
        s.routingSummary.reset();
        s.probesConfigured = true;
        model->setState(s);
        pump(50);
    }

    // Appearance: every built-in theme on the home page, the appearance page, the editor with a
    // low-contrast warning, the colour picker and the offer prompt, in both languages.
    AppearanceController* appearance = window->appearance();
    // Connected is the richest state, with traffic and health shown, so the themes are compared on
    // it.
    setState(states[2]);
    for (const char* lang : {"ru", "en"}) {
        language->select(QString::fromLatin1(lang));
        const bool russian = QString::fromLatin1(lang) == QLatin1String("ru");
        if (russian) {
            // The built-in themes are gone through in Russian alone, as the language does not
            // affect their colours. The theme id becomes part of the file name.
            for (const AppThemeDefinition& theme : AppThemeDefinition::presets()) {
                appearance->apply(theme);
                for (const auto& [width, layout] :
                     {std::pair{1280, "wide"}, std::pair{760, "narrow"}}) {
                    window->resize(width, 820);
                    home->shell()->setPage(0);
                    capture(QStringLiteral("ru-theme-%1-%2").arg(theme.id(), layout),
                            QStringLiteral("ru %1: home in the built-in theme %2")
                                .arg(layout, theme.id()));
                }
            }
        }
        // Back to the dark theme first, because the editor below works on a copy of whichever
        // theme is active.
        appearance->apply(AppThemeDefinition::presets()[0]);
        for (const auto& [width, layout] : {std::pair{1280, "wide"}, std::pair{760, "narrow"}}) {
            const QString prefix = QStringLiteral("%1-%2").arg(lang, layout);
            window->resize(width, 820);
            home->shell()->setPage(0);
            home->openAppearance();
            capture(prefix + QStringLiteral("-appearance"),
                    QStringLiteral("%1 %2: appearance page (top)").arg(lang, layout));
            // A grab holds just what the window displays, so the window is made tall enough to
            // show the page without scrolling, and then returned to its normal height.
            window->resize(width, 2000);
            capture(prefix + QStringLiteral("-appearance-full"),
                    QStringLiteral("%1 %2: appearance page, whole length").arg(lang, layout));
            window->resize(width, 820);
            // The cast gives null when no page was pushed or when the top one is of another type;
            // going on would use a page that is not there.
            auto* page = qobject_cast<AppearancePage*>(home->shell()->topPushedPage());
            if (!page) {
                std::fprintf(stderr, "pyxol-screens: the appearance page did not open\n");
                return 1;
            }
            // The copy gets its name through the translator, in the language selected at this
            // moment, so the editor picture matches the rest of its set.
            ThemeEditorPage* editor = page->openEditor(AppearancePage::userCopy(
                appearance->active(), pyxol::tr(page, QStringLiteral("Моя тема"))));
            capture(prefix + QStringLiteral("-editor"),
                    QStringLiteral("%1 %2: theme editor on a copy of the dark theme")
                        .arg(lang, layout));
            // Text in exactly the background colour has a contrast of 1:1, the lowest there is, so
            // the warning appears whatever limit the editor applies.
            editor->setRoleColor(ThemeRole::text, editor->draft().color(ThemeRole::background));
            capture(prefix + QStringLiteral("-editor-low-contrast"),
                    QStringLiteral("%1 %2: editor, text colour equal to the background (contrast "
                                   "warning, save anyway)")
                        .arg(lang, layout));
            window->resize(width, 2000);
            capture(
                prefix + QStringLiteral("-editor-low-contrast-full"),
                QStringLiteral("%1 %2: editor with the warning, whole length").arg(lang, layout));
            window->resize(width, 820);
            // Closes the editor together with the appearance page beneath it, so the next width
            // starts again from the home page.
            home->shell()->closePushedPages();
            pump(50);
        }
        {
            // Opened with show() and not exec(), which would start its own event loop and not
            // return until the dialog was closed. It is deleted by hand below; as a child of the
            // window it would otherwise stay until the end.
            auto* picker = new ColorPickerDialog(window.get(), 0xFF00D9FFu);
            picker->show();
            saveDialog(picker, QStringLiteral("%1-color-picker").arg(lang),
                       QStringLiteral("%1: colour picker").arg(lang));
            picker->hexField()->setText(QStringLiteral("#12ab"));
            // setText() emits textChanged but not textEdited, which Qt reserves for input by the
            // user. The signal is sent by hand so that the dialog reacts as if the five characters
            // had been typed.
            Q_EMIT picker->hexField()->textEdited(picker->hexField()->text());
            saveDialog(picker, QStringLiteral("%1-color-picker-invalid").arg(lang),
                       QStringLiteral("%1: colour picker with five characters typed").arg(lang));
            delete picker;
        }
        for (const auto& [width, layout] : {std::pair{1280, "wide"}, std::pair{760, "narrow"}}) {
            window->resize(width, 820);
            pump(50);
            // Created anew for each width, from the offers that the start prompt left unanswered.
            // The picture after select(0) uses the same dialog, so the two differ in the selection
            // alone.
            auto* offers = new SubscriptionThemesDialog(
                window.get(), appearance->offers(), appearance->active(), appearance->sourceId());
            offers->show();
            saveDialog(offers, QStringLiteral("%1-%2-offer-prompt").arg(lang, layout),
                       QStringLiteral("%1 %2: subscription themes dialog, nothing selected")
                           .arg(lang, layout));
            offers->select(0);
            saveDialog(offers, QStringLiteral("%1-%2-offer-prompt-selected").arg(lang, layout),
                       QStringLiteral("%1 %2: subscription themes dialog, first offer selected")
                           .arg(lang, layout));
            delete offers;
            auto* contrast =
                new LowContrastDialog(window.get(), QString::fromUtf8(themeMessages::textContrast));
            contrast->show();
            // The file name has no layout in it, so a picture from the narrow pass as well would
            // overwrite this one and list it twice.
            if (layout == QLatin1String("wide"))
                saveDialog(contrast, QStringLiteral("%1-low-contrast-dialog").arg(lang),
                           QStringLiteral("%1: low-contrast question").arg(lang));
            delete contrast;
        }
    }
    // Every step of the guided tour, wide and narrow, in both languages.
    for (const char* lang : {"ru", "en"}) {
        language->select(QString::fromLatin1(lang));
        for (const auto& [width, layout] : {std::pair{1280, "wide"}, std::pair{760, "narrow"}}) {
            window->resize(width, 820);
            pump(50);
            home->startTour();
            GuidedTour* tour = home->tour();
            // The tour is null if it did not start, and then the loop is skipped. Steps count from
            // 0 here and from 1 in the names and descriptions.
            for (int step = 0; tour && step < tour->stepCount(); ++step) {
                capture(QStringLiteral("%1-%2-tour-step%3").arg(lang, layout).arg(step + 1),
                        QStringLiteral("%1 %2: guided tour, step %3 of %4")
                            .arg(lang, layout)
                            .arg(step + 1)
                            .arg(tour->stepCount()));
                // The last step is not advanced; the tour is ended by finish() after the loop,
                // once its picture has been taken.
                if (step + 1 < tour->stepCount())
                    tour->next();
            }
            if (tour)
                tour->finish();
            pump(50);
        }
    }
    window->resize(1280, 820);

    // The settings side: its pages, the check-endpoint dialog and the import dialog's states.
    {
        // Gives the settings code two ways to deliver: window takes a picture of the main window
        // through capture, and save accepts one already made. Both add to the same list, so those
        // pictures appear in the index in the order they were taken.
        ScreenSink sink;
        sink.window = capture;
        sink.save = [&](const QPixmap& picture, const QString& name, const QString& what) {
            const QString file = name + QStringLiteral(".png");
            picture.save(out + QLatin1Char('/') + file);
            shots.push_back({file, what});
        };
        if (!captureSettingsScreens(window.get(), home, server, sink))
            return 1;
    }
    // The update banner, page and progress dialog, and the provider centre.
    captureUpdateAndProviderScreens(window.get(), home->shell(), language, server, capture,
                                    saveDialog);
    window->resize(1280, 820);

    // The rules and routing pages, the applied-rules outline and the application routing
    // screen (its running list taken from this machine's processes through the host's own
    // process service), in both languages, dark and light, wide and narrow.
    {
        // The pictures run the home screen without its controller; the rules pages get one of
        // their own over the same vault, answering every dialog with "cancel". It lives to the
        // end of the program (its end would close the vault under the home screen).
        auto* presenter = new ScreensPresenter();
        // The presenter is handed over by reference and answers for the controller, so it has to
        // live at least as long; neither of the two is deleted.
        HomeControllerOptions quiet;
        auto* controller = new HomeController(home->resources(), *presenter, quiet);
        controller->startHeadless();
        // The order of these four objects matters. Services are registered on the messenger before
        // routing uses it, and locals are destroyed in reverse, so rules goes before routing and
        // routing before the messenger it points to.
        Messenger hostMessenger;
        host::registerNativeServices(hostMessenger);
        WindowsAppRouting routing(&hostMessenger);
        RulesPages rules(home->shell(), home->resources(), *controller, &routing);
        // Four rules for four looks: a labelled direct rule, an unlabelled block rule with several
        // domains, a disabled rule of address ranges, and one in plain core form with its own
        // outbound tag. The last, at index 3, is opened in the editor below.
        const nlohmann::json sample = nlohmann::json::parse(R"([
            {"type":"field","pyxolLabel":"Рабочие сайты","pyxolAction":"direct",
             "domain":["domain:example.com","full:intranet.example.org","domain:corp.example"],
             "enabled":true},
            {"type":"field","pyxolAction":"block","domain":["domain:ads.example",
             "domain:tracker.example","domain:metrics.example.net","keyword:banner"]},
            {"type":"field","pyxolLabel":"Локальная сеть","pyxolAction":"direct",
             "ip":["10.0.0.0/8","172.16.0.0/12","192.168.0.0/16"],"enabled":false},
            {"type":"field","outboundTag":"proxy","port":"443","network":"tcp"}
        ])");
        // Saved before any page is opened, since the pages and the outline are filled from the
        // stored rules.
        const bool stored = await(rules.flow().saveRules(sample));
        if (!stored) {
            std::fprintf(stderr, "pyxol-screens: the sample rules were not saved\n");
            return 1;
        }
        // Two entries by process name, one for each action, so the application routing screen does
        // not start empty.
        home->resources().profiles().setSetting(
            "windowsProcessRules", nlohmann::json::parse(R"([{"name":"firefox","action":"proxy"},
                                      {"name":"telegram-desktop","action":"direct"}])"));
        home->shell()->setPage(0);
        for (const char* lang : {"ru", "en"}) {
            language->select(QString::fromLatin1(lang));
            for (const auto& [themeName, theme] : themes) {
                window->appearance()->apply(theme);
                for (const auto& [width, layout] :
                     {std::pair{1280, "wide"}, std::pair{760, "narrow"}}) {
                    window->resize(width, 820);
                    pump(80);
                    const QString prefix = QStringLiteral("%1-%2-%3").arg(lang, themeName, layout);
                    const QString where = QStringLiteral("%1 %2 %3").arg(lang, themeName, layout);
                    PyxolShell* shell = home->shell();
                    rules.openTunneling();
                    capture(prefix + QStringLiteral("-tunneling"),
                            where + QStringLiteral(": tunneling page"));
                    shell->closePushedPages();
                    RuleListPage* list = rules.editRules();
                    capture(prefix + QStringLiteral("-rules-list"),
                            where + QStringLiteral(
                                        ": custom rules (label, block, disabled, JSON-only rule)"));
                    if (layout == QLatin1String("wide")) {
                        // Indexes count from 0, so 3 is the rule that names an outbound tag and
                        // has no pyxolAction.
                        RuleEditorSheet* editor = list->openEditor(3);
                        saveDialog(
                            editor, prefix + QStringLiteral("-rule-editor-custom"),
                            where + QStringLiteral(": editor on a rule with its own target"));
                        editor->reject();
                        // -1 asks for a new rule. Finishing it without any address is refused,
                        // which leaves the sheet open with its error to be photographed.
                        editor = list->openEditor(-1);
                        editor->finish();
                        saveDialog(
                            editor, prefix + QStringLiteral("-rule-editor-error"),
                            where + QStringLiteral(": new rule, \"Done\" without addresses"));
                        editor->reject();
                        pump(50);
                    }
                    list->openPresets();
                    capture(prefix + QStringLiteral("-rules-presets"),
                            where + QStringLiteral(": presets"));
                    // Removes the presets page alone. The rule list below it is used again on the
                    // next line, so closing all pushed pages here would be too early.
                    shell->popPage();
                    auto* json = static_cast<RulesJsonPage*>(list->openJson());
                    // The text is valid JSON, so the parser accepts it and the complaint comes
                    // from the rule check: the second of three items, on the third line, is a
                    // number and not an object.
                    json->editor()->setPlainText(QStringLiteral(
                        "[\n  {\"type\": \"field\", \"domain\": [\"a.example\"]},\n  42,\n"
                        "  {\"ip\": [\"10.0.0.0/8\"]}\n]"));
                    json->apply();
                    capture(
                        prefix + QStringLiteral("-rules-json-error"),
                        where + QStringLiteral(
                                    ": rules JSON with a number among the rules (error marked)"));
                    shell->closePushedPages();
                    // An empty list page is built directly instead of saving an empty set, so the
                    // four stored rules remain for the outline and for the next pass.
                    shell->pushPage(new RuleListPage(nlohmann::json::array(), {}, shell),
                                    pyxol::tr(shell, QStringLiteral("Свои правила")));
                    capture(prefix + QStringLiteral("-rules-empty"),
                            where + QStringLiteral(": no custom rules yet"));
                    shell->closePushedPages();

                    WindowsAppsScreen* apps = rules.showApps();
                    capture(prefix + QStringLiteral("-apps"),
                            where + QStringLiteral(": application routing, two rules"));
                    apps->nameField()->setText(QStringLiteral("pyxol-xray"));
                    // The name is refused and not added, so the next language or theme again finds
                    // two rules.
                    apps->addTyped();
                    capture(prefix + QStringLiteral("-apps-error"),
                            where + QStringLiteral(
                                        ": application routing, the core's own name refused"));
                    if (layout == QLatin1String("wide")) {
                        // Started without waiting for its end: the call goes on while its dialog
                        // is open, and await() would hold up the code that has to take the
                        // picture. The wait below looks for the dialog instead.
                        QCoro::connect(apps->fromRunning(), apps, [] {});
                        if (pumpUntil([&] { return topLevel(QStringLiteral("runningAppsDialog")); },
                                      10000)) {
                            QWidget* dialog = topLevel(QStringLiteral("runningAppsDialog"));
                            saveDialog(
                                dialog, prefix + QStringLiteral("-apps-running"),
                                where + QStringLiteral(": running applications from this machine"));
                            // Dismissing the dialog lets the pending call finish, and the short
                            // wait gives it time to do so before its page is closed below.
                            static_cast<QDialog*>(dialog)->reject();
                            pump(80);
                        } else {
                            std::fprintf(stderr, "pyxol-screens: the running list did not open\n");
                            return 1;
                        }
                    }
                    shell->closePushedPages();
                    if (layout == QLatin1String("wide")) {
                        // Started in the same way and for the same reason, with the shell as
                        // context. If this dialog does not appear within 5 seconds the picture is
                        // left out and the run goes on, while a missing running list ends it.
                        QCoro::connect(rules.ruleOutline(), shell, [] {});
                        if (pumpUntil(
                                [&] { return topLevel(QStringLiteral("appliedRulesDialog")); },
                                5000)) {
                            QWidget* dialog = topLevel(QStringLiteral("appliedRulesDialog"));
                            saveDialog(dialog, prefix + QStringLiteral("-rules-outline"),
                                       where + QStringLiteral(": saved rules outline"));
                            static_cast<QDialog*>(dialog)->reject();
                            pump(80);
                        }
                    }
                }
            }
        }
        window->resize(1280, 820);
        // The dialog pictures below set their own theme, but the window is left in the wide dark
        // form that later sections start from.
        window->appearance()->apply(themes[0].second);
    }

    // The configuration dialog and the empty state.
    language->select(QStringLiteral("ru"));
    window->appearance()->apply(themes[0].second);
    window->resize(1280, 820);
    setState(states[0]);
    pump(80);
    if (!profiles.empty()) {
        // Calls the action that the server list uses, so the dialog comes from the application's
        // own code and not from a copy made here.
        model->actions.serverAction(QStringLiteral("json"), profiles[0]);
        pump(150);
        // A dialog that did not open leaves this null, and the picture is then skipped without
        // ending the run.
        QWidget* dialog = nullptr;
        for (QWidget* w : QApplication::topLevelWidgets()) {
            if (w->objectName() == QLatin1String("configurationDialog") && w->isVisible())
                dialog = w;
        }
        if (dialog) {
            dialog->grab().save(out + QStringLiteral("/ru-dark-configuration-dialog.png"));
            shots.push_back({QStringLiteral("ru-dark-configuration-dialog.png"),
                             QStringLiteral("ru dark: stored configuration dialog")});
            dialog->close();
        }
    }
    // The home controller's dialogs, in both languages, dark and light.
    for (const char* lang : {"ru", "en"}) {
        language->select(QString::fromLatin1(lang));
        for (const auto& entry : themes) {
            // Named copies rather than a structured binding: the lambda below uses the name,
            // and clang refuses to capture structured bindings.
            const char* themeName = entry.first;
            const AppThemeDefinition& theme = entry.second;
            // Leaves three sets: Russian in both themes and English in the dark one. With nine
            // dialogs in each, this loop makes 27 pictures.
            if (QString::fromLatin1(lang) == QLatin1String("en") &&
                QString::fromLatin1(themeName) == QLatin1String("light"))
                continue;
            window->appearance()->apply(theme);
            window->resize(1280, 820);
            pump(80);
            const QString prefix = QStringLiteral("%1-%2-dialog-").arg(lang, themeName);
            // Takes over the dialog and deletes it after the picture, so callers pass a fresh
            // object and must not touch it afterwards.
            auto shoot = [&](QDialog* dialog, const char* name, const char* what) {
                dialog->show();
                saveDialog(dialog, prefix + QString::fromLatin1(name),
                           QStringLiteral("%1 %2: %3").arg(lang, themeName, what));
                delete dialog;
            };
            ConfirmRequest deletion;
            deletion.title = QStringLiteral("Удалить сервер?");
            deletion.text = QStringLiteral(
                "Все сохранённые версии и учётные данные этого сервера будут удалены. Активное "
                "соединение сначала будет остановлено.");
            deletion.confirmLabel = QStringLiteral("Удалить");
            deletion.destructive = true;
            shoot(new ConfirmDialog(home, deletion), "confirm", "confirmation (delete a server)");
            TextInputRequest rename;
            rename.title = QStringLiteral("Название сервера");
            rename.initialText = QStringLiteral("🇩🇪 Frankfurt");
            shoot(new TextInputDialog(home, rename), "rename", "rename a server");
            // Filled so that the optional parts appear: routing is present and switched on, and
            // the subscription's own interval of 6 hours is used instead of the provider's 12.
            SubscriptionOptionsForm form;
            form.title = QStringLiteral("North VPN");
            form.url = QStringLiteral("https://sub.example/north?token=5f1c9a");
            form.announcements = true;
            form.useProviderInterval = false;
            form.providerIntervalHours = 12;
            form.intervalHours = 6;
            form.hasRouting = true;
            form.routingName = QStringLiteral("Happ");
            form.routingEnabled = true;
            shoot(new SubscriptionOptionsDialog(home, form), "subscription-options",
                  "subscription options, URL hidden, own interval, routing");
            // Prepared before it is handed to shoot: the eye button first reveals the address,
            // then a plain HTTP one replaces it, which makes the form invalid and disables saving.
            auto* shown = new SubscriptionOptionsDialog(home, form);
            shown->eyeButton()->click();
            shown->urlField()->setText(QStringLiteral("http://sub.example/north"));
            shoot(shown, "subscription-options-invalid",
                  "subscription options, URL shown and not HTTPS (save disabled)");
            AdministratorDialogRequest administrator;
            administrator.title = QStringLiteral("Для TUN нужны права администратора");
            administrator.text = QStringLiteral(
                "Перезапустите Pyxol с правами администратора и подтвердите запрос Windows. Без "
                "повышения прав можно использовать режим «Прокси».");
            shoot(new AdministratorDialog(home, administrator), "administrator",
                  "administrator rights for TUN");
            PartialConsentRequest partial;
            partial.acceptedCount = 12;
            partial.rejectedCount = 2;
            shoot(new PartialConsentDialog(home, partial), "partial-consent",
                  "some entries could not be read");
            shoot(new CloseDialog(home), "close", "close the window: minimise or exit");
            shoot(new CloseBehaviorDialog(home, WindowsCloseBehavior::minimize), "close-behavior",
                  "close behaviour chooser, minimise current");
            // The texts are translated as they are put together, inside the language loop, so each
            // set shows its own language. {0} in the body is replaced by a sentence that is itself
            // translated first.
            ConnectionHealthDialogData health;
            health.title = pyxol::tr(home, QStringLiteral("Состояние подключения"));
            health.headline = pyxol::tr(home, QStringLiteral("Интернет доступен"));
            health.body = pyxol::tr(
                home,
                QStringLiteral("{0}\n\nПроверка выполнена через подключение к "
                               "серверу.\n\nЭто проверка доступности интернета, а "
                               "не гарантия маршрута всего трафика или защиты от "
                               "утечек."),
                {pyxol::tr(home, QStringLiteral("Хотя бы один контрольный HTTPS-адрес ответил."))});
            health.updatedAt =
                pyxol::tr(home, QStringLiteral("Обновлено: {0} · результат последней проверки"),
                          {QStringLiteral("18:42")});
            health.showCheckAgain = true;
            health.checkAgainEnabled = true;
            // The sheet takes a function that supplies its data, not the data itself. The lambda
            // keeps its own copy of health, and the empty second one means that asking for another
            // check does nothing here.
            shoot(new ConnectionHealthSheet(
                      home, [health] { return health; }, [] {}),
                  "connection-health", "connection health, internet reachable");
        }
    }
    language->select(QStringLiteral("ru"));
    window->appearance()->apply(themes[0].second);
    window->resize(1280, 820);
    pump(80);

    // An empty source list brings up the page for a user without servers. It comes last because
    // nothing afterwards fills the model again, and earlier sections need the servers.
    model->setSources(std::make_shared<const std::vector<ProfileRecord>>(), {});
    capture(QStringLiteral("ru-dark-wide-home-empty"),
            QStringLiteral("ru dark wide: no servers yet"));
    window->resize(760, 820);
    capture(QStringLiteral("ru-dark-narrow-home-empty"),
            QStringLiteral("ru dark narrow: no servers yet"));

    // Written once all pictures exist, with one row for each in the order they were taken.
    QByteArray index = "# Pyxol screens\n\n| Picture | What it shows |\n|---|---|\n";
    for (const Shot& s : shots)
        index +=
            "| [" + s.file.toUtf8() + "](" + s.file.toUtf8() + ") | " + s.what.toUtf8() + " |\n";
    writeFile(out + QStringLiteral("/index.md"), index);
    std::printf("pyxol-screens: %d pictures in %s\n", int(shots.size()), qPrintable(out));
    // The window goes first, while the application object, the fixture and the temporary folder
    // still exist. The home and model pointers must not be used after this.
    window.reset();
    return 0;
}

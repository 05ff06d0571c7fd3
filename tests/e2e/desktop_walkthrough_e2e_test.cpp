// Walk-throughs of the real pyxol program on a virtual X screen, as a user does them with mouse
// and keyboard: the tray icon's menu under the trayer tray host while disconnected and
// connected (real traffic through 127.0.0.1:10808), and a pyxol:// link handed over by a second
// copy opening the import dialog of the first, and the appearance: a subscription's theme offer,
// the guided tour, picking, editing, exporting and importing a theme. Each step leaves a picture
// in the build folder (e2e-pictures/).
//
// Subscriptions come from the loopback HTTPS fixture as from a provider, with no test seam in the
// program: inside a network and mount namespace of the test's own, loopback also carries a
// public address, "sub.test" points at it through /etc/hosts and the fixture's authority joins
// the system's trusted ones.

#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QUrl>

#include <set>

#include <gtest/gtest.h>

#include "app/base/app_theme_definition.h"
#include "app/data/encrypted_secret_store.h"
#include "app/data/profile_repository.h"
#include "app/data/vault_key_store.h"
#include "tests/app/platform/local_http_server.h"
#include "tests/support/desktop_rig.h"
#include "tests/support/loopback_vless.h"
#include "tools/https_fixture/https_fixture_process.h"

namespace pyxol {
namespace {

using namespace std::chrono_literals;
using test::waitUntil;

constexpr char publicAddress[] = "11.22.33.44";

bool runCommand(const QString& program, const QStringList& arguments) {
    QProcess process;
    process.setProcessChannelMode(QProcess::ForwardedChannels);
    process.start(program, arguments);
    return process.waitForFinished(30000) && process.exitStatus() == QProcess::NormalExit &&
           process.exitCode() == 0;
}

// Lays `content` over `target` for this mount namespace only.
bool overlay(const QString& target, const QByteArray& content, const QString& folder) {
    const QString file = folder + "/" + QFileInfo(target).fileName();
    QFile out(file);
    if (!out.open(QIODevice::WriteOnly) || out.write(content) != content.size())
        return false;
    out.close();
    return runCommand("mount", {"--bind", file, target});
}

// Runs the current test again inside a network and mount namespace of its own; true when this
// already is that run. Outside, the namespaced run's result becomes this test's.
bool inPublicHostNamespace() {
    if (!qEnvironmentVariableIsEmpty("PYXOL_PUBLIC_HOST_NAMESPACE"))
        return true;
    if (::geteuid() != 0) {
        [] { GTEST_SKIP() << "needs root for a network and mount namespace of its own"; }();
        return false;
    }
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    const QString filter =
        QString("--gtest_filter=%1.%2").arg(info->test_suite_name(), info->name());
    QProcess child;
    child.setProcessChannelMode(QProcess::MergedChannels);
    // No PID namespace: the X server's lock files must name processes everyone can see.
    child.start("unshare", {"-n", "-m", "sh", "-c",
                            "ip link set lo up && ip addr add \"$1\"/32 dev lo || exit 77; "
                            "exec env PYXOL_PUBLIC_HOST_NAMESPACE=1 \"$0\" \"$2\"",
                            QCoreApplication::applicationFilePath(), publicAddress, filter});
    if (!child.waitForFinished(580000)) {
        child.kill();
        child.waitForFinished();
    }
    const QByteArray output = child.readAll();
    if (child.exitCode() == 77) {
        [&] { GTEST_SKIP() << "namespaces are not permitted here: " << output.constData(); }();
        return false;
    }
    EXPECT_EQ(child.exitCode(), 0) << output.constData();
    EXPECT_TRUE(output.contains("[  PASSED  ] 1 test")) << output.constData();
    return false;
}

// The fixture as "https://sub.test" for every program of this namespace.
class PublicProvider {
public:
    PublicProvider() : _server(test::sourceDir(), {"--host", publicAddress, "--port", "443"}) {
        if (!_server.ready())
            return;
        QFile system("/etc/ssl/certs/ca-certificates.crt");
        QFile ours(_server.caFile());
        if (!system.open(QIODevice::ReadOnly) || !ours.open(QIODevice::ReadOnly))
            return;
        _ready = overlay("/etc/ssl/certs/ca-certificates.crt", system.readAll() + ours.readAll(),
                         _scratch.path()) &&
                 overlay("/etc/hosts",
                         QByteArray("127.0.0.1 localhost\n") + publicAddress + " sub.test\n",
                         _scratch.path());
    }
    bool ready() const { return _ready; }
    // Serves `body` at https://sub.test/headered/`name` with the response headers `headers`
    // (a JSON array of [name, value] pairs).
    void publish(const QString& name, const QByteArray& body, const QByteArray& headers) {
        QFile list(_server.staticDirectory() + "/" + name);
        ASSERT_TRUE(list.open(QIODevice::WriteOnly));
        list.write(body);
        QFile head(_server.staticDirectory() + "/" + name + ".headers");
        ASSERT_TRUE(head.open(QIODevice::WriteOnly));
        head.write(headers);
    }
    std::vector<QJsonObject> requests() const { return _server.requests(); }

private:
    fixture::HttpsFixture _server;
    QTemporaryDir _scratch;
    bool _ready = false;
};

// ---- The tray icon's menu --------------------------------------------------------------------

class TrayMenu : public test::DesktopTest {
protected:
    void SetUp() override { startDesktop({"trayer", "v2ray"}); }

    // Opens the icon's menu with a right click and takes its picture.
    void openMenu(const QString& picture) {
        const QRect icon = trayIconGeometry();
        ASSERT_TRUE(icon.isValid()) << _output.toStdString();
        click(icon.center(), 3);
        // The menu is a window of the program's own, beside the icon.
        ASSERT_TRUE(waitUntil(
            [&] {
                for (const QRect& r : programWindows()) {
                    if (r != icon && r.width() > 64 && r.width() < 600)
                        return true;
                }
                return false;
            },
            10s))
            << "no menu";
        test::spinFor(300ms);
        this->picture(picture);
    }
};

TEST_F(TrayMenu, FollowsTheConnectionAndDoesWhatItsItemsSay) {
    test::LoopbackVlessServer server;
    test::LocalHttpServer files;
    files.answers["/hello"] = {200, "hello through the tray", {}};
    importAndSelect(server.link());
    startTrayer();
    startPyxol();
    ASSERT_TRUE(waitForHostEvent("tray-icon", 30s)) << _output.toStdString();
    ASSERT_TRUE(waitForHome("status", "disconnected"));
    skipTour();
    if (home("mode") != "proxy") {
        clickUntil("proxy", "mode", home("mode"));
        ASSERT_TRUE(waitForHome("mode", "proxy", 20s)) << _output.toStdString();
    }

    // Disconnected: "Скрыть окно", "Подключить", "Выход". The keyboard walks the enabled items:
    // the second is "Подключить", and choosing it connects.
    ASSERT_NO_FATAL_FAILURE(openMenu("1-disconnected-menu"));
    keys({"Down", "Down", "Return"});
    ASSERT_TRUE(waitForHome("status", "connected")) << _output.toStdString();
    EXPECT_EQ(test::fetchThroughSocks(files.url("/hello")), QByteArray("hello through the tray"));
    // The tooltip names the state (the pointer comes onto the icon from outside).
    const QPoint iconCentre = trayIconGeometry().center();
    xdotool({"mousemove", QString::number(iconCentre.x() - 200), QString::number(iconCentre.y())});
    test::spinFor(300ms);
    xdotool({"mousemove", QString::number(iconCentre.x()), QString::number(iconCentre.y())});
    test::spinFor(300ms);
    xdotool({"mousemove", QString::number(iconCentre.x() + 1), QString::number(iconCentre.y())});
    test::spinFor(2500ms);
    picture("2-connected-tooltip");

    // Connected, the same place holds "Отключить": it stops the tunnel.
    ASSERT_NO_FATAL_FAILURE(openMenu("3-connected-menu"));
    keys({"Down", "Down", "Return"});
    ASSERT_TRUE(waitForHome("status", "disconnected")) << _output.toStdString();
    EXPECT_TRUE(waitUntil([] { return !test::loopbackPortAnswers(10808); }, 20s));

    // "Скрыть окно" hides the window to the tray; the same item, now "Показать окно", brings
    // it back.
    ASSERT_NO_FATAL_FAILURE(openMenu("4-window-shown-menu"));
    keys({"Down", "Return"});
    ASSERT_TRUE(waitForHome("window", "hidden", 20s)) << _output.toStdString();
    EXPECT_FALSE(windowShown());
    ASSERT_NO_FATAL_FAILURE(openMenu("5-window-hidden-menu"));
    keys({"Down", "Return"});
    ASSERT_TRUE(waitForHome("window", "shown", 20s)) << _output.toStdString();
    EXPECT_TRUE(waitUntil([&] { return windowShown(); }, 10s));

    // Connected again from the window; "Выход" (the third item) stops the tunnel and ends the
    // program.
    clickUntil("connect", "status", "disconnected");
    ASSERT_TRUE(waitForHome("status", "connected")) << _output.toStdString();
    ASSERT_NO_FATAL_FAILURE(openMenu("6-exit-menu"));
    keys({"Down", "Down", "Down", "Return"});
    EXPECT_EQ(exitCodeWithin(60s), 0) << _output.toStdString();
    EXPECT_EQ(_pyxol.exitStatus(), QProcess::NormalExit);
    EXPECT_FALSE(test::loopbackPortAnswers(10808));
}

TEST_F(TrayMenu, WithNothingToConnectToTheConnectItemIsSkipped) {
    startTrayer();
    startPyxol();
    ASSERT_TRUE(waitForHostEvent("tray-icon", 30s)) << _output.toStdString();
    skipTour();
    // No server: "Подключить" is disabled, so the keyboard's second stop is "Выход".
    ASSERT_NO_FATAL_FAILURE(openMenu("disabled-connect-menu"));
    keys({"Down", "Down", "Return"});
    EXPECT_EQ(exitCodeWithin(60s), 0) << _output.toStdString();
}

// ---- A link handed over by a second copy -----------------------------------------------------

class LinkHandOver : public test::DesktopTest {
protected:
    void SetUp() override {
        if (!inPublicHostNamespace())
            return;
        startDesktop();
    }
};

TEST_F(LinkHandOver, OpensTheImportDialogOfTheRunningCopy) {
    if (qEnvironmentVariableIsEmpty("PYXOL_PUBLIC_HOST_NAMESPACE"))
        return;  // the namespaced run above was the test
    PublicProvider provider;
    ASSERT_TRUE(provider.ready());
    provider.publish("list",
                     "vless://b831381d-6324-4d53-ad4f-8cda48b30811@198.51.100.7:443"
                     "?encryption=none&type=tcp&security=none#First\n"
                     "vless://b831381d-6324-4d53-ad4f-8cda48b30811@198.51.100.8:443"
                     "?encryption=none&type=tcp&security=none#Second\n",
                     R"([["profile-title", "Handed Over VPN"]])");

    startPyxol();
    skipTour();
    // Minimised first, so that coming to the front shows. Without a window manager nothing
    // iconifies the window (the program's own state says it) nor moves the focus away: that is
    // done here, as on a desktop.
    for (int attempt = 0; attempt < 5 && home("window") != "minimized"; ++attempt) {
        click(minimizeButton());
        waitForHome("window", "minimized", 3s);
    }
    ASSERT_EQ(home("window"), "minimized") << _output.toStdString();
    focusElsewhere();

    const QString link =
        "pyxol://import?url=" +
        QString::fromLatin1(QUrl::toPercentEncoding("https://sub.test/headered/list"));
    QProcess second;
    second.setProcessEnvironment(environment());
    second.start(test::buildDir() + "/pyxol", {link});
    ASSERT_TRUE(second.waitForFinished(30000));
    EXPECT_EQ(second.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(second.exitCode(), 0) << second.readAllStandardError().constData();
    EXPECT_TRUE(waitForHostEvent("link-stored " + QByteArray::number(link.toUtf8().size()), 10s))
        << _output.toStdString();

    // The first copy comes to the front with the import dialog open on the link.
    auto buttons = waitForDialog("importDialog", 30s);
    ASSERT_TRUE(buttons.count("importMain")) << _output.toStdString();
    EXPECT_TRUE(waitForHome("window", "shown", 10s)) << _output.toStdString();
    picture("2-import-dialog");

    // "Добавить" checks the subscription and adds it; when the check leaves something to
    // consent to, a second press does.
    click(buttons["importMain"]);
    auto lastReport = [&] {
        return _output.mid(_output.lastIndexOf("pyxol-dialog: importDialog"));
    };
    ASSERT_TRUE(waitUntil(
        [&] {
            return _output.contains("importDialog finished=") || lastReport().contains(" ready=1");
        },
        60s))
        << _output.toStdString();
    if (!_output.contains("importDialog finished=")) {
        picture("3-checked");
        const auto m =
            QRegularExpression("importMain=(\\d+),(\\d+)").match(QString::fromUtf8(lastReport()));
        ASSERT_TRUE(m.hasMatch()) << _output.toStdString();
        click(QPoint(m.captured(1).toInt(), m.captured(2).toInt()));
    }
    ASSERT_TRUE(waitUntil([&] { return _output.contains("importDialog finished="); }, 30s))
        << _output.toStdString();
    EXPECT_TRUE(_output.contains("importDialog finished=1")) << _output.toStdString();
    test::spinFor(1s);
    picture("4-imported");

    // A link handed over while the window is in front already opens the dialog too ("Отмена"
    // closes it).
    forgetDialog("importDialog");
    _output.replace("importDialog finished=", "importDialog seen=");
    // The same link handled again within 2 seconds counts as a duplicate and is dropped; on a
    // quick machine the import above can end sooner than that.
    test::spinFor(2s);
    QProcess third;
    third.setProcessEnvironment(environment());
    third.start(test::buildDir() + "/pyxol", {link});
    ASSERT_TRUE(third.waitForFinished(30000));
    EXPECT_EQ(third.exitCode(), 0) << third.readAllStandardError().constData();
    buttons = waitForDialog("importDialog", 30s);
    ASSERT_TRUE(buttons.count("importCancel")) << _output.toStdString();
    click(buttons["importCancel"]);
    EXPECT_TRUE(waitUntil([&] { return _output.contains("importDialog finished=0"); }, 10s))
        << _output.toStdString();

    // Both servers are in the vault, under the provider's subscription.
    stopPyxol();
    EXPECT_EQ(_pyxol.exitCode(), 0);
    const test::CliRun listed = cli({"servers", "--json"});
    ASSERT_EQ(listed.exitCode, 0) << listed.raw.toStdString();
    ASSERT_TRUE(listed.output.is_array()) << listed.raw.toStdString();
    EXPECT_EQ(listed.output.size(), 2u) << listed.raw.toStdString();
    EXPECT_TRUE(listed.raw.contains("First") && listed.raw.contains("Second"))
        << listed.raw.toStdString();
}

// ---- Appearance ------------------------------------------------------------------------------

class Appearance : public test::DesktopTest {
protected:
    void SetUp() override {
        if (!inPublicHostNamespace())
            return;
        startDesktop();
    }

    // The stored preference `key`, read from the vault once the program has ended.
    std::optional<nlohmann::json> storedSetting(const std::string& key) {
        auto keys = std::make_shared<FileVaultKeyStore>(keyFile());
        std::unique_ptr<EncryptedSecretStore> store;
        auto opening = [&]() -> QCoro::Task<bool> {
            const QString vault = dataDir() + "/vault";
            store = co_await EncryptedSecretStore::open(vault, keys);
            co_return true;
        };
        bool opened = false;
        if (!test::runWithin(opening(), 30s, &opened) || !store)
            return std::nullopt;
        std::optional<nlohmann::json> value;
        {
            ProfileRepository profiles(*store);
            value = profiles.getSetting(key);
        }
        store->dispose();
        return value;
    }

    // Types `text` into the field `name`, replacing what it holds.
    void typeInto(const QString& name, const QString& text) {
        ASSERT_TRUE(waitForControl(name)) << name.toStdString() << "\n" << _output.toStdString();
        click(*control(name));
        keys({"ctrl+a", "BackSpace"});
        xdotool({"type", "--delay", "30", text});
    }
    // Picks `hex` for the editor's colour row `role` through the colour picker.
    void pickColor(const char* role, const QString& hex) {
        const QString row = QString("color-") + role;
        ASSERT_TRUE(clickControl(row, [&] { return control("hexField").has_value(); }))
            << _output.toStdString();
        typeInto("hexField", hex);
        ASSERT_TRUE(clickControl("applyColor", [&] { return !control("hexField"); }))
            << _output.toStdString();
    }
    // Answers the open file dialog with `path`.
    void answerFileDialog(const QString& path, const QString& pictureName) {
        typeInto("fileNameEdit", path);
        test::spinFor(300ms);
        picture(pictureName);
        keys({"Return"});
        ASSERT_TRUE(waitUntil([&] { return !control("fileNameEdit"); }, 10s))
            << _output.toStdString();
    }
};

nlohmann::json offeredTheme(const char* id, const char* name, Argb primary, Argb background) {
    ThemeColors colors = AppThemeDefinition::presets()[0].colors();
    colors.set(ThemeRole::primary, primary);
    colors.set(ThemeRole::background, background);
    return nlohmann::json(
        AppThemeDefinition(QString::fromLatin1(id), QString::fromLatin1(name), colors).toJson());
}

TEST_F(Appearance, OfferTourPickEditExportAndImport) {
    if (qEnvironmentVariableIsEmpty("PYXOL_PUBLIC_HOST_NAMESPACE"))
        return;  // the namespaced run above was the test
    PublicProvider provider;
    ASSERT_TRUE(provider.ready());
    const nlohmann::json offered = {
        offeredTheme("harbor-night", "Harbor Night", 0xFF4FD1C5u, 0xFF08161Cu),
        offeredTheme("harbor-ember", "Harbor Ember", 0xFFFF8A3Du, 0xFF1A0F0Au)};
    const QByteArray headers =
        QJsonDocument(
            QJsonArray{
                QJsonArray{"profile-title", "Harbor VPN"},
                QJsonArray{"pyxol-theme",
                           "base64:" + QString::fromLatin1(
                                           QByteArray::fromStdString(offered.dump()).toBase64())}})
            .toJson(QJsonDocument::Compact);
    provider.publish("themed",
                     "vless://b831381d-6324-4d53-ad4f-8cda48b30811@198.51.100.9:443"
                     "?encryption=none&type=tcp&security=none#Harbor\n",
                     headers);
    const test::CliRun subscribed = cli({"subscribe", "https://sub.test/headered/themed"});
    ASSERT_EQ(subscribed.exitCode, 0) << subscribed.raw.toStdString();

    // A first start: the subscription's two themes are offered once, before the tour.
    startPyxol();
    ASSERT_TRUE(waitForControl("offerCard1", 30s)) << _output.toStdString();
    test::spinFor(300ms);
    picture("01-offer-prompt");
    ASSERT_TRUE(clickControl("offerCard1", [&] { return control("applyOffer").has_value(); }))
        << _output.toStdString();
    ASSERT_TRUE(clickControl("applyOffer", [&] { return !control("offerCard1"); }))
        << _output.toStdString();

    // The tour follows: every step, then "Готово".
    ASSERT_TRUE(waitUntil([&] { return control("tourNext").has_value(); }, 20s))
        << _output.toStdString();
    for (int step = 1; step <= 8 && control("tourNext"); ++step) {
        test::spinFor(400ms);
        picture(QString("02-tour-step-%1").arg(step));
        const QString before =
            QString::fromUtf8(_output.mid(_output.lastIndexOf("pyxol-controls:")));
        click(*control("tourNext"));
        waitUntil(
            [&] {
                return QString::fromUtf8(_output.mid(_output.lastIndexOf("pyxol-controls:"))) !=
                       before;
            },
            3s);
    }
    ASSERT_FALSE(control("tourNext")) << _output.toStdString();

    // The appearance page; a built-in theme picked from it.
    ASSERT_TRUE(clickControl("desktop-appearance", [&] {
        return control("createTheme").has_value();
    })) << _output.toStdString();
    test::spinFor(400ms);
    picture("03-appearance-page");
    ASSERT_TRUE(waitForControl("theme-pyxol-light"));
    click(*control("theme-pyxol-light"));
    test::spinFor(1500ms);
    picture("04-light-picked");

    // A theme of one's own: named, one colour too close to the text (the editor says so and
    // will not save), then a readable one.
    ASSERT_TRUE(clickControl("createTheme", [&] { return control("themeName").has_value(); }))
        << _output.toStdString();
    typeInto("themeName", "Walkthrough");
    pickColor("background", "#1E2230");
    ASSERT_TRUE(waitUntil([&] { return control("saveTheme", true) && !control("saveTheme"); }, 5s))
        << "the editor saves a theme whose text cannot be read\n"
        << _output.toStdString();
    test::spinFor(300ms);
    picture("05-editor-low-contrast");
    pickColor("background", "#FFF4E0");
    ASSERT_TRUE(waitForControl("saveTheme", 5s)) << _output.toStdString();
    picture("06-editor-readable");

    // Exported to a file: the file holds the draft as theme JSON.
    const QString exported = _data.path() + "/walkthrough-theme.json";
    ASSERT_TRUE(clickControl("exportJson", [&] { return control("fileNameEdit").has_value(); }))
        << _output.toStdString();
    answerFileDialog(exported, "07-export-dialog");
    ASSERT_TRUE(waitUntil([&] { return QFile::exists(exported); }, 10s));
    const auto exportedTheme = AppThemeDefinition::tryDecode(test::readFile(exported));
    ASSERT_TRUE(exportedTheme.ok()) << test::readFile(exported);
    EXPECT_EQ(exportedTheme.theme->name(), "Walkthrough");
    EXPECT_EQ(exportedTheme.theme->colors().value(ThemeRole::background),
              std::optional<Argb>(0xFFFFF4E0u));

    // "Сохранить и применить": back on the appearance page, with the theme in use.
    ASSERT_TRUE(clickControl("saveTheme", [&] { return control("createTheme").has_value(); }))
        << _output.toStdString();
    test::spinFor(1500ms);
    picture("08-own-theme-applied");

    // Imported from a file into a new draft, then saved as a second theme of one's own.
    QJsonObject shared =
        QJsonDocument::fromJson(QByteArray::fromStdString(test::readFile(exported))).object();
    shared["id"] = "shared-by-a-friend";
    shared["name"] = "From a Friend";
    const QString imported = _data.path() + "/from-a-friend.json";
    {
        QFile file(imported);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(QJsonDocument(shared).toJson());
    }
    ASSERT_TRUE(clickControl("createTheme", [&] { return control("importJson").has_value(); }))
        << _output.toStdString();
    ASSERT_TRUE(clickControl("importJson", [&] { return control("fileNameEdit").has_value(); }))
        << _output.toStdString();
    answerFileDialog(imported, "09-import-dialog");
    test::spinFor(500ms);
    picture("10-imported-into-editor");
    ASSERT_TRUE(clickControl("saveTheme", [&] { return control("createTheme").has_value(); }))
        << _output.toStdString();
    test::spinFor(1500ms);
    picture("11-imported-theme-applied");

    stopPyxol();
    EXPECT_EQ(_pyxol.exitCode(), 0);
    const auto stored = storedSetting("appearance");
    ASSERT_TRUE(stored && stored->is_object()) << (stored ? stored->dump() : "none");
    EXPECT_EQ(stored->value(nlohmann::json::json_pointer("/active/name"), std::string()),
              "From a Friend")
        << stored->dump();
    std::set<std::string> mine;
    for (const auto& theme : stored->value("custom", nlohmann::json::array()))
        mine.insert(theme.value("name", std::string()));
    EXPECT_EQ(mine, (std::set<std::string>{"Walkthrough", "From a Friend"})) << stored->dump();
    // Both offers were dealt with in the one prompt.
    EXPECT_EQ(stored->value("seen", nlohmann::json::array()).size(), offered.size())
        << stored->dump();
    EXPECT_EQ(storedSetting("tourVersion"), std::optional<nlohmann::json>(1));

    // The next start asks nothing: no offer prompt, no tour; the chosen theme is back.
    startPyxol();
    test::spinFor(5s);
    EXPECT_FALSE(control("offerCard0")) << _output.toStdString();
    EXPECT_FALSE(control("tourNext")) << _output.toStdString();
    picture("12-after-restart");
}

}  // namespace
}  // namespace pyxol

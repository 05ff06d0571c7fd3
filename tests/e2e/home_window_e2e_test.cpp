// The real pyxol program on a virtual X screen of its own, driven by mouse with xdotool: servers
// imported beforehand with pyxol-cli into the run's data folder, a server row chosen and measured
// by mouse, the connect button carrying real traffic through 127.0.0.1:10808 to a v2ray server on
// loopback, and the window's close button with each close behaviour.

#include <optional>

#include <gtest/gtest.h>

#include "tests/app/platform/local_http_server.h"
#include "tests/support/desktop_rig.h"
#include "tests/support/loopback_vless.h"

namespace pyxol {
namespace {

using namespace std::chrono_literals;
using test::waitUntil;

class HomeWindow : public test::DesktopTest {
protected:
    void SetUp() override { startDesktop({"v2ray"}); }

    // Imports share links with pyxol-cli and selects the first; the servers' ids in list order.
    std::vector<std::string> importServers(const std::vector<std::string>& links) {
        QByteArray input;
        for (const std::string& link : links)
            input += QByteArray::fromStdString(link) + "\n";
        const test::CliRun imported = cli({"import", "-"}, input);
        EXPECT_EQ(imported.exitCode, 0) << imported.raw.toStdString();
        const test::CliRun listed = cli({"servers", "--json"});
        EXPECT_EQ(listed.exitCode, 0) << listed.raw.toStdString();
        std::vector<std::string> ids;
        EXPECT_TRUE(listed.output.is_array()) << listed.raw.toStdString();
        for (const auto& entry : listed.output) {
            if (entry.is_object() && entry.contains("id"))
                ids.push_back(entry["id"].get<std::string>());
        }
        EXPECT_EQ(ids.size(), links.size()) << listed.raw.toStdString();
        if (ids.empty())
            return ids;
        const test::CliRun selected = cli({"select", QString::fromStdString(ids[0])});
        EXPECT_EQ(selected.exitCode, 0) << selected.raw.toStdString();
        return ids;
    }
    // Where the program reports the row of server `id` (none while it is not in view).
    std::optional<QPoint> rowOf(const std::string& id) const {
        for (const QString& entry : home("rows").split(';', Qt::SkipEmptyParts)) {
            const auto m = QRegularExpression("^(.+)@(\\d+),(\\d+)$").match(entry);
            if (m.hasMatch() && m.captured(1).toStdString() == id)
                return QPoint(m.captured(2).toInt(), m.captured(3).toInt());
        }
        return std::nullopt;
    }
    // Clicks the row of server `id` until the program shows it selected.
    void selectRowByMouse(const std::string& id) {
        const QString wanted = QString::fromStdString(id);
        ASSERT_TRUE(waitUntil([&] { return rowOf(id).has_value(); }, 20s)) << _output.toStdString();
        for (int attempt = 0; attempt < 5 && home("selected") != wanted; ++attempt) {
            click(*rowOf(id));
            waitUntil([&] { return home("selected") == wanted; }, 3s);
        }
        ASSERT_EQ(home("selected"), wanted) << _output.toStdString();
    }
};

TEST_F(HomeWindow, SelectMeasureAndConnectByMouseCarryTrafficAndDisconnect) {
    test::LoopbackVlessServer server;
    test::LocalHttpServer files;
    files.answers["/hello"] = {200, "hello through the window", {}};
    // A second server on the same loopback port under another user id and name.
    std::string second = server.link(0, "0e5c3f0a-2b7d-4d0e-9a51-7c3b2f1d9e42");
    second.replace(second.find("#Loopback"), std::string::npos, "#Second");
    const std::vector<std::string> ids = importServers({server.link(), second});
    ASSERT_EQ(ids.size(), 2u);
    startPyxol();
    ASSERT_TRUE(waitForHome("status", "disconnected"));
    skipTour();
    ASSERT_TRUE(waitForHome("selected", QString::fromStdString(ids[0]), 20s))
        << _output.toStdString();

    // The second row by mouse: the selection follows, and "Измерить задержку сервера" measures
    // that server (the loopback port answers).
    selectRowByMouse(ids[1]);
    ASSERT_TRUE(waitUntil([&] { return home("measure") != "-"; }, 20s)) << _output.toStdString();
    const qsizetype mark = _output.size();
    click(home("measure"));
    // The chosen server is measured (the button waits meanwhile) and gets a measured result.
    const QByteArray measuring =
        "selected=" + QByteArray::fromStdString(ids[1]) + " measure=- latency=measuring";
    ASSERT_TRUE(waitUntil([&] { return _output.mid(mark).contains(measuring); }, 30s))
        << _output.toStdString();
    ASSERT_TRUE(waitForHome("latency", "measured", 30s)) << _output.toStdString();
    EXPECT_EQ(home("selected"), QString::fromStdString(ids[1]));
    // Back to the first row; it is the one connected below.
    selectRowByMouse(ids[0]);
    // The proxy mode is chosen by mouse first (TUN needs administrator rights).
    if (home("mode") != "proxy") {
        clickUntil("proxy", "mode", home("mode"));
        ASSERT_TRUE(waitForHome("mode", "proxy", 20s)) << _output.toStdString();
    }
    clickUntil("connect", "status", "disconnected");
    ASSERT_TRUE(waitForHome("status", "connected")) << _output.toStdString();
    EXPECT_EQ(test::fetchThroughSocks(files.url("/hello")), QByteArray("hello through the window"));

    click(home("connect"));
    ASSERT_TRUE(waitForHome("status", "disconnected")) << _output.toStdString();
    EXPECT_TRUE(waitUntil([] { return !test::loopbackPortAnswers(10808); }, 20s));

    // Connected again, "Выключить VPN и закрыть" in the close dialog stops the tunnel and ends
    // the program.
    click(home("connect"));
    ASSERT_TRUE(waitForHome("status", "connected")) << _output.toStdString();
    auto buttons = closeAndWaitForDialog();
    ASSERT_TRUE(buttons.count("exitButton")) << _output.toStdString();
    click(buttons["exitButton"]);
    ASSERT_TRUE(waitUntil([&] { return _pyxol.state() == QProcess::NotRunning; }, 60s));
    EXPECT_EQ(_pyxol.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(_pyxol.exitCode(), 0);
    EXPECT_FALSE(test::loopbackPortAnswers(10808));
}

TEST_F(HomeWindow, CloseAsksUntilAChoiceIsRememberedThenMinimisesWithoutAsking) {
    startPyxol();
    ASSERT_TRUE(waitUntil([&] { return windowShown(); }, 30s));
    // "ask" (nothing stored): "Отмена" keeps the window.
    auto buttons = closeAndWaitForDialog();
    ASSERT_TRUE(buttons.count("cancelButton")) << _output.toStdString();
    click(buttons["cancelButton"]);
    test::spinFor(500ms);
    EXPECT_TRUE(windowShown());
    EXPECT_EQ(_pyxol.state(), QProcess::Running);

    // Remembered "Свернуть": no tray host here, so the window minimises; the program runs on.
    buttons = closeAndWaitForDialog();
    ASSERT_TRUE(buttons.count("rememberChoice") && buttons.count("minimizeButton"))
        << _output.toStdString();
    click(buttons["rememberChoice"]);
    click(buttons["minimizeButton"]);
    // Without a window manager nothing iconifies the window; the program's own state says it.
    ASSERT_TRUE(waitForHome("window", "minimized", 20s)) << _output.toStdString();
    EXPECT_EQ(_pyxol.state(), QProcess::Running);

    // A termination signal ends the program even though its window asks before closing.
    _pyxol.terminate();
    ASSERT_TRUE(_pyxol.waitForFinished(15000)) << _output.toStdString();
    EXPECT_EQ(_pyxol.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(_pyxol.exitCode(), 0);

    // The next run remembers: closing minimises at once.
    startPyxol();
    ASSERT_TRUE(waitUntil([&] { return windowShown(); }, 30s));
    test::spinFor(1s);
    forgetDialog("closeDialog");
    click(closeButton());
    ASSERT_TRUE(waitForHome("window", "minimized", 20s)) << _output.toStdString();
    EXPECT_FALSE(_output.contains("pyxol-dialog: closeDialog"));
    EXPECT_EQ(_pyxol.state(), QProcess::Running);
}

}  // namespace
}  // namespace pyxol

// The real pyxol program on a virtual X screen of its own, driven by mouse with xdotool: servers
// imported beforehand with pyxol-cli into the run's data folder, the connect button carrying real
// traffic through 127.0.0.1:10808 to a v2ray server on loopback, and the window's close button
// with each close behaviour.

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
};

TEST_F(HomeWindow, ConnectByMouseCarriesTrafficAndDisconnects) {
    test::LoopbackVlessServer server;
    test::LocalHttpServer files;
    files.answers["/hello"] = {200, "hello through the window", {}};
    importAndSelect(server.link());
    startPyxol();
    ASSERT_TRUE(waitForHome("status", "disconnected"));
    skipTour();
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

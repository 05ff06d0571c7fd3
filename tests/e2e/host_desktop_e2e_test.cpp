// The host program on a virtual X screen: the tray icon with and without a tray host, the
// window's size, drag and close button, and a link handed over to a minimised window.

#include "tests/support/desktop_rig.h"

namespace {

using namespace std::chrono_literals;

// The real pyxol program on a virtual X screen of its own (no window manager).
class Desktop : public pyxol::test::DesktopTest {
protected:
    void SetUp() override { startDesktop({"trayer"}); }
    void startPyxol() { DesktopTest::startPyxol({}, "pyxol-host: started\n"); }
    bool waitFor(const QByteArray& event, std::chrono::milliseconds limit = 60s) {
        return waitForHostEvent(event, limit);
    }
};

TEST_F(Desktop, TheIconAppearsWhenATrayHostArrivesLater) {
    startPyxol();
    pyxol::test::spinFor(1500ms);
    EXPECT_FALSE(_output.contains("tray-icon"));
    startTrayer();
    EXPECT_TRUE(waitFor("tray-icon", 20s)) << _output.toStdString();
    _trayer.kill();
    _trayer.waitForFinished();
    EXPECT_TRUE(waitFor("tray-gone", 20s)) << _output.toStdString();
}

TEST_F(Desktop, TheWindowFitsTheScreenAndItsFrameDragsAndCloses) {
    startPyxol();
    const QRect window = windowGeometry();
    // 1280 x 820 at (10, 10), clamped to the 1366 x 768 screen minus 20.
    EXPECT_EQ(window, QRect(10, 10, 1280, 748));

    // A press on empty space drags only from 5 pixels on. Which spots are empty depends on the
    // page shown, and a window just shown may miss its first press: try a few.
    const QPoint spots[] = {{window.x() + 40, window.bottom() - 40},
                            {window.x() + 600, window.y() + 20},
                            {window.x() + 40, window.bottom() - 40}};
    bool dragged = false;
    for (const QPoint& spot : spots) {
        const QString x = QString::number(spot.x());
        const QString y = QString::number(spot.y());
        xdotool({"mousemove", x, y, "mousedown", "1"});
        xdotool({"mousemove", QString::number(spot.x() + 4), y});
        pyxol::test::spinFor(500ms);
        EXPECT_FALSE(_output.contains("window-method windowDrag"));
        xdotool({"mousemove", QString::number(spot.x() + 5), y});
        dragged = waitFor("window-method windowDrag", 3s);
        xdotool({"mouseup", "1"});
        if (dragged)
            break;
    }
    EXPECT_TRUE(dragged) << _output.toStdString();

    // Once the application is attached to the tray, the close button is its decision: with
    // nothing stored it asks, and the program runs on. The close button sits 8 pixels from the
    // top and right edges.
    ASSERT_TRUE(
        pyxol::test::waitUntil([&] { return _output.contains("pyxol-home: status="); }, 30s));
    pyxol::test::spinFor(1s);
    const int buttonY = window.y() + 8 + 18;
    const int closeX = window.right() - 8 - 24;
    xdotool({"mousemove", QString::number(closeX), QString::number(buttonY), "click", "1"});
    EXPECT_TRUE(waitFor("window-method windowClose", 10s)) << _output.toStdString();
    EXPECT_TRUE(
        pyxol::test::waitUntil([&] { return _output.contains("pyxol-dialog: closeDialog"); }, 10s))
        << _output.toStdString();
    EXPECT_EQ(exitCodeWithin(2s), -1) << _output.toStdString();
}

TEST_F(Desktop, AMinimisedWindowComesBackWithAHandedOverLink) {
    startPyxol();
    const QRect window = windowGeometry();
    const int buttonY = window.y() + 8 + 18;
    const int minimizeX = window.right() - 8 - 48 - 24;
    // A window just shown may miss the very first click; the request is what we look for
    // (without a window manager nothing iconifies the window).
    for (int attempt = 0; attempt < 5 && !_output.contains("windowMinimize"); ++attempt) {
        xdotool({"mousemove", QString::number(minimizeX), QString::number(buttonY), "click", "1"});
        waitFor("window-method windowMinimize", 2s);
    }
    EXPECT_TRUE(waitFor("window-method windowMinimize", 10s)) << _output.toStdString();

    QProcess second;
    second.setProcessEnvironment(environment());
    second.start(pyxol::test::buildDir() + "/pyxol", {"pyxol://import?url=x"});
    ASSERT_TRUE(second.waitForFinished(30000));
    EXPECT_EQ(second.exitCode(), 0);
    EXPECT_TRUE(waitFor("link-stored 20", 10s)) << _output.toStdString();
    EXPECT_EQ(windowGeometry(), window);
}

}  // namespace

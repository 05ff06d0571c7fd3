#include <QDir>
#include <QFile>
#include <QProcess>
#include <QRect>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QTemporaryDir>

#include "tests/support/test_support.h"

namespace {

using namespace std::chrono_literals;

// A virtual X screen of our own (no window manager), with the real pyxol program on it.
class Desktop : public ::testing::Test {
protected:
    void SetUp() override {
        if (QStandardPaths::findExecutable("Xvfb").isEmpty() ||
            QStandardPaths::findExecutable("xdotool").isEmpty() ||
            QStandardPaths::findExecutable("trayer").isEmpty())
            GTEST_SKIP() << "needs Xvfb, xdotool and trayer (scripts/setup installs them)";
        for (int n = 90 + (QCoreApplication::applicationPid() % 50); n < 400; ++n) {
            if (QFile::exists(QString("/tmp/.X%1-lock").arg(n)) ||
                QFile::exists(QString("/tmp/.X11-unix/X%1").arg(n)))
                continue;
            _display = QString(":%1").arg(n);
            _xvfb.start("Xvfb", {_display, "-screen", "0", "1366x768x24", "-nolisten", "tcp"});
            _xvfb.waitForStarted();
            if (pyxol::test::waitUntil(
                    [&] { return QFile::exists(QString("/tmp/.X11-unix/X%1").arg(n)); }, 10s))
                break;
            _xvfb.kill();
            _xvfb.waitForFinished();
        }
        ASSERT_EQ(_xvfb.state(), QProcess::Running);
    }
    void TearDown() override {
        // The X server removes its lock and socket when it is asked to end.
        for (QProcess* p : {&_pyxol, &_trayer, &_xvfb}) {
            if (p->state() != QProcess::NotRunning) {
                p->terminate();
                if (!p->waitForFinished(5000)) {
                    p->kill();
                    p->waitForFinished(5000);
                }
            }
        }
    }

    QProcessEnvironment environment() const {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("DISPLAY", _display);
        env.insert("QT_QPA_PLATFORM", "xcb");
        env.insert("XDG_RUNTIME_DIR", _runtime.path());
        env.insert("XDG_DATA_HOME", _data.path());
        env.insert("PYXOL_REPORT_HOST_EVENTS", "1");
        env.insert("PYXOL_REPORT_PAGES", "1");
        return env;
    }

    void startPyxol() {
        _pyxol.setProcessEnvironment(environment());
        QObject::connect(&_pyxol, &QProcess::readyReadStandardOutput,
                         [this] { _output += _pyxol.readAllStandardOutput(); });
        _pyxol.start(pyxol::test::buildDir() + "/pyxol", QStringList{});
        ASSERT_TRUE(waitFor("started")) << _output.toStdString();
    }
    void startTrayer() {
        _trayer.setProcessEnvironment(environment());
        _trayer.start("trayer", {"--edge", "bottom", "--align", "right", "--widthtype", "request",
                                 "--height", "24", "--SetDockType", "true"});
        ASSERT_TRUE(_trayer.waitForStarted());
    }
    bool waitFor(const QByteArray& event, std::chrono::milliseconds limit = 60s) {
        return pyxol::test::waitUntil(
            [&] { return _output.contains("pyxol-host: " + event + "\n"); }, limit);
    }
    // Runs xdotool on our screen; its standard output.
    QString xdotool(const QStringList& arguments) {
        QProcess p;
        p.setProcessEnvironment(environment());
        p.start("xdotool", arguments);
        p.waitForFinished(10000);
        return QString::fromUtf8(p.readAllStandardOutput()).trimmed();
    }
    // The main window's geometry once it is shown: x, y, width, height.
    QRect windowGeometry() {
        QString id;
        pyxol::test::waitUntil(
            [&] {
                id = xdotool({"search", "--onlyvisible", "--name", "^pyxol$"}).section('\n', 0, 0);
                return !id.isEmpty();
            },
            30s);
        const QString shell = xdotool({"getwindowgeometry", "--shell", id});
        auto value = [&](const char* key) {
            const auto m = QRegularExpression(QString("%1=(\\d+)").arg(key)).match(shell);
            return m.hasMatch() ? m.captured(1).toInt() : -1;
        };
        return QRect(value("X"), value("Y"), value("WIDTH"), value("HEIGHT"));
    }
    int exitCodeWithin(std::chrono::milliseconds limit) {
        if (!pyxol::test::waitUntil([&] { return _pyxol.state() == QProcess::NotRunning; }, limit))
            return -1;
        return _pyxol.exitCode();
    }

    QString _display;
    QTemporaryDir _runtime;
    QTemporaryDir _data;
    QProcess _xvfb;
    QProcess _trayer;
    QProcess _pyxol;
    QByteArray _output;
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

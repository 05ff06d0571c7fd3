// The real pyxol program on a virtual X screen of its own, driven by mouse with xdotool: servers
// imported beforehand with pyxol-cli into the run's data folder, the connect button carrying real
// traffic through 127.0.0.1:10808 to a v2ray server on loopback, and the window's close button
// with each close behaviour.

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QRect>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include "tests/app/platform/local_http_server.h"
#include "tests/support/cli_support.h"
#include "tests/support/loopback_vless.h"
#include "tests/support/test_support.h"

namespace pyxol {
namespace {

using namespace std::chrono_literals;
using test::waitUntil;

class HomeWindow : public ::testing::Test {
protected:
    void SetUp() override {
        if (QStandardPaths::findExecutable("Xvfb").isEmpty() ||
            QStandardPaths::findExecutable("xdotool").isEmpty() ||
            QStandardPaths::findExecutable("v2ray").isEmpty())
            GTEST_SKIP() << "needs Xvfb, xdotool and v2ray (scripts/setup installs them)";
        for (int n = 400 + (QCoreApplication::applicationPid() % 50); n < 700; ++n) {
            if (QFile::exists(QString("/tmp/.X%1-lock").arg(n)) ||
                QFile::exists(QString("/tmp/.X11-unix/X%1").arg(n)))
                continue;
            _display = QString(":%1").arg(n);
            _xvfb.start("Xvfb", {_display, "-screen", "0", "1366x768x24", "-nolisten", "tcp"});
            _xvfb.waitForStarted();
            if (waitUntil([&] { return QFile::exists(QString("/tmp/.X11-unix/X%1").arg(n)); }, 10s))
                break;
            _xvfb.kill();
            _xvfb.waitForFinished();
        }
        ASSERT_EQ(_xvfb.state(), QProcess::Running);
        // The vault key is a 0600 key file beside the data, for the program and pyxol-cli alike.
        QDir().mkpath(dataDir());
        QFile::setPermissions(_data.path(), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        QFile::setPermissions(dataDir(), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        QFile key(keyFile());
        ASSERT_TRUE(key.open(QIODevice::WriteOnly));
        key.close();
        QFile::setPermissions(keyFile(), QFile::ReadOwner | QFile::WriteOwner);
    }
    void TearDown() override {
        stopPyxol();
        if (_xvfb.state() != QProcess::NotRunning) {
            _xvfb.terminate();
            if (!_xvfb.waitForFinished(5000)) {
                _xvfb.kill();
                _xvfb.waitForFinished(5000);
            }
        }
    }

    QString dataDir() const { return _data.path() + "/pyxol"; }
    QString keyFile() const { return _data.path() + "/vault-key"; }

    QProcessEnvironment environment() const {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("DISPLAY", _display);
        env.insert("QT_QPA_PLATFORM", "xcb");
        env.insert("XDG_RUNTIME_DIR", _runtime.path());
        env.insert("XDG_DATA_HOME", _data.path());
        env.insert("PYXOL_VAULT_KEY_FILE", keyFile());
        env.insert("PYXOL_REPORT_PAGES", "1");
        env.insert("PYXOL_REPORT_HOST_EVENTS", "1");
        env.insert("ASAN_OPTIONS", "detect_leaks=0:" + env.value("ASAN_OPTIONS"));
        return env;
    }

    // pyxol-cli with this run's data folder and key.
    test::CliRun cli(QStringList arguments, const QByteArray& input = {}) {
        QProcess process;
        process.setProcessEnvironment(environment());
        arguments << "--data-dir" << dataDir();
        process.start(test::buildDir() + "/pyxol-cli", arguments);
        process.write(input);
        process.closeWriteChannel();
        EXPECT_TRUE(process.waitForFinished(60000));
        test::CliRun run;
        run.exitCode = process.exitCode();
        run.raw = process.readAllStandardOutput();
        run.output = nlohmann::json::parse(run.raw.toStdString(), nullptr, false);
        run.raw += process.readAllStandardError();
        return run;
    }

    void startPyxol() {
        _output.clear();
        _pyxol.setProcessEnvironment(environment());
        _pyxol.setProcessChannelMode(QProcess::SeparateChannels);
        QObject::disconnect(&_pyxol, nullptr, nullptr, nullptr);
        QObject::connect(&_pyxol, &QProcess::readyReadStandardOutput,
                         [this] { _output += _pyxol.readAllStandardOutput(); });
        _pyxol.start(test::buildDir() + "/pyxol", QStringList{});
        ASSERT_TRUE(waitUntil([&] { return _output.contains("pyxol-home: status="); }, 60s))
            << _output.toStdString();
    }
    void stopPyxol() {
        if (_pyxol.state() == QProcess::NotRunning)
            return;
        _pyxol.terminate();
        if (!_pyxol.waitForFinished(40000)) {
            _pyxol.kill();
            _pyxol.waitForFinished(5000);
        }
    }

    // The last value of `key` on a "pyxol-home:" line.
    QString home(const char* key) const {
        const auto matches = QRegularExpression(QString("pyxol-home: .*\\b%1=(\\S+)").arg(key))
                                 .globalMatch(QString::fromUtf8(_output));
        QString last;
        for (auto it = matches; it.hasNext();)
            last = it.next().captured(1);
        return last;
    }
    bool waitForHome(const char* key, const QString& value, std::chrono::milliseconds limit = 60s) {
        return waitUntil([&] { return home(key) == value; }, limit);
    }
    // The named buttons of the dialog `name` once it shows.
    std::map<QString, QPoint> waitForDialog(const QString& name,
                                            std::chrono::milliseconds limit = 20s) {
        std::map<QString, QPoint> buttons;
        waitUntil(
            [&] {
                const auto m = QRegularExpression("pyxol-dialog: " + name + "( [^\\n]*)\\n")
                                   .match(QString::fromUtf8(_output));
                if (!m.hasMatch())
                    return false;
                for (const QString& part : m.captured(1).split(' ', Qt::SkipEmptyParts)) {
                    const auto b = QRegularExpression("^(\\w+)=(\\d+),(\\d+)$").match(part);
                    if (b.hasMatch())
                        buttons[b.captured(1)] = {b.captured(2).toInt(), b.captured(3).toInt()};
                }
                return true;
            },
            limit);
        return buttons;
    }
    // Presses the frame's close button until the close dialog shows; its buttons.
    std::map<QString, QPoint> closeAndWaitForDialog() {
        _output.replace("pyxol-dialog: closeDialog", "pyxol-dialog: seen");
        std::map<QString, QPoint> buttons;
        for (int attempt = 0; attempt < 3 && buttons.empty(); ++attempt) {
            clickCloseButton();
            buttons = waitForDialog("closeDialog", 5s);
        }
        return buttons;
    }
    void click(const QString& point) {
        const QStringList xy = point.split(',');
        ASSERT_EQ(xy.size(), 2) << point.toStdString();
        click(QPoint(xy[0].toInt(), xy[1].toInt()));
    }
    void click(QPoint point) {
        xdotool({"mousemove", QString::number(point.x()), QString::number(point.y())});
        test::spinFor(150ms);
        xdotool({"click", "1"});
    }
    QString xdotool(const QStringList& arguments) {
        QProcess p;
        p.setProcessEnvironment(environment());
        p.start("xdotool", arguments);
        p.waitForFinished(10000);
        return QString::fromUtf8(p.readAllStandardOutput()).trimmed();
    }
    bool windowShown() {
        return !xdotool({"search", "--onlyvisible", "--name", "^pyxol$"}).isEmpty();
    }
    // The window frame's close button: 48 × 36, 8 from the top and the right edge.
    // A first start shows the guided tour over the home page: "Пропустить" ends it.
    void skipTour() {
        waitUntil([&] { return home("tourSkip") != "-" && !home("tourSkip").isEmpty(); }, 10s);
        for (int attempt = 0; attempt < 5 && home("tourSkip") != "-"; ++attempt) {
            click(home("tourSkip"));
            waitUntil([&] { return home("tourSkip") == "-"; }, 3s);
        }
        ASSERT_EQ(home("tourSkip"), "-") << _output.toStdString();
    }
    // Clicks the control `name` until `key` leaves `value` (a window just shown may miss the
    // very first click).
    void clickUntil(const char* name, const char* key, const QString& value) {
        for (int attempt = 0; attempt < 5 && home(key) == value; ++attempt) {
            click(home(name));
            waitUntil([&] { return home(key) != value; }, 3s);
        }
    }
    void clickCloseButton() {
        const QString id = xdotool({"search", "--onlyvisible", "--name", "^pyxol$"});
        ASSERT_FALSE(id.isEmpty());
        const QString shell = xdotool({"getwindowgeometry", "--shell", id.section('\n', 0, 0)});
        auto value = [&](const char* key) {
            return QRegularExpression(QString("%1=(\\d+)").arg(key))
                .match(shell)
                .captured(1)
                .toInt();
        };
        click(QPoint(value("X") + value("WIDTH") - 8 - 24, value("Y") + 8 + 18));
    }

    // Imports the loopback server with pyxol-cli and selects it.
    void importServer(const test::LoopbackVlessServer& server) {
        const test::CliRun imported =
            cli({"import", "-"}, QByteArray::fromStdString(server.link()) + "\n");
        ASSERT_EQ(imported.exitCode, 0) << imported.raw.toStdString();
        const test::CliRun listed = cli({"servers", "--json"});
        ASSERT_EQ(listed.exitCode, 0) << listed.raw.toStdString();
        std::string id;
        ASSERT_TRUE(listed.output.is_array()) << listed.raw.toStdString();
        for (const auto& entry : listed.output) {
            if (entry.is_object() && entry.contains("id"))
                id = entry["id"].get<std::string>();
        }
        ASSERT_FALSE(id.empty()) << listed.raw.toStdString();
        const test::CliRun selected = cli({"select", QString::fromStdString(id)});
        ASSERT_EQ(selected.exitCode, 0) << selected.raw.toStdString();
    }

    QString _display;
    QTemporaryDir _runtime;
    QTemporaryDir _data;
    QProcess _xvfb;
    QProcess _pyxol;
    QByteArray _output;
};

TEST_F(HomeWindow, ConnectByMouseCarriesTrafficAndDisconnects) {
    test::LoopbackVlessServer server;
    test::LocalHttpServer files;
    files.answers["/hello"] = {200, "hello through the window", {}};
    importServer(server);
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
    _output.replace("pyxol-dialog: closeDialog", "pyxol-dialog: seen");
    clickCloseButton();
    ASSERT_TRUE(waitForHome("window", "minimized", 20s)) << _output.toStdString();
    EXPECT_FALSE(_output.contains("pyxol-dialog: closeDialog"));
    EXPECT_EQ(_pyxol.state(), QProcess::Running);
}

}  // namespace
}  // namespace pyxol

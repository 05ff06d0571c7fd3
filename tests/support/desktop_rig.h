#pragma once

// The real pyxol program on a virtual X screen of its own (Xvfb, no window manager), with trayer
// as tray host where a test asks for one, driven by mouse and keyboard through xdotool. The
// program reports its home screen, dialogs and host events on standard output
// (PYXOL_REPORT_PAGES, PYXOL_REPORT_HOST_EVENTS); tests click where those lines say and save
// pictures of the screen into the build folder. Header-only: only the desktop end-to-end tests
// include it.

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QPoint>
#include <QProcess>
#include <QRect>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QTemporaryDir>

#include <functional>
#include <map>
#include <optional>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/support/cli_support.h"
#include "tests/support/test_support.h"

namespace pyxol::test {

// The programs of `names` that are not on the search path.
inline QStringList missingPrograms(const QStringList& names) {
    QStringList missing;
    for (const QString& name : names) {
        if (QStandardPaths::findExecutable(name).isEmpty())
            missing << name;
    }
    return missing;
}

// A test with an X screen of 1366 × 768 of its own, a fresh data folder (the vault key is a 0600
// key file beside it, for the program and pyxol-cli alike) and a runtime folder for the
// program's hand-over socket. Programs it starts end with the test.
class DesktopTest : public ::testing::Test {
protected:
    // Skips the test when one of `programs` (beyond Xvfb and xdotool) is missing.
    void startDesktop(const QStringList& programs = {}) {
        using namespace std::chrono_literals;
        const QStringList missing = missingPrograms(QStringList{"Xvfb", "xdotool"} + programs);
        if (!missing.isEmpty())
            GTEST_SKIP() << "needs " << missing.join(", ").toStdString()
                         << " (scripts/setup installs them)";
        // The X server picks a free display itself and writes its number once it listens.
        _xvfb.setProcessChannelMode(QProcess::SeparateChannels);
        _xvfb.start("Xvfb", {"-displayfd", "1", "-screen", "0", "1366x768x24", "-nolisten", "tcp"});
        ASSERT_TRUE(_xvfb.waitForStarted(10000));
        QByteArray number;
        waitUntil(
            [&] {
                number += _xvfb.readAllStandardOutput();
                return number.contains('\n') || _xvfb.state() == QProcess::NotRunning;
            },
            20s);
        ASSERT_TRUE(number.contains('\n')) << _xvfb.readAllStandardError().constData();
        _display = ":" + QString::fromLatin1(number.trimmed());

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
        // The X server removes its lock and socket when it is asked to end.
        for (QProcess* p : {&_trayer, &_xvfb}) {
            if (p->state() != QProcess::NotRunning) {
                p->terminate();
                if (!p->waitForFinished(5000)) {
                    p->kill();
                    p->waitForFinished(5000);
                }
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
    CliRun cli(QStringList arguments, const QByteArray& input = {}) {
        QProcess process;
        process.setProcessEnvironment(environment());
        arguments << "--data-dir" << dataDir();
        process.start(buildDir() + "/pyxol-cli", arguments);
        process.write(input);
        process.closeWriteChannel();
        EXPECT_TRUE(process.waitForFinished(60000));
        CliRun run;
        run.exitCode = process.exitCode();
        run.raw = process.readAllStandardOutput();
        run.output = nlohmann::json::parse(run.raw.toStdString(), nullptr, false);
        run.raw += process.readAllStandardError();
        return run;
    }

    // Imports the share link `link` with pyxol-cli and selects the server it made.
    void importAndSelect(const std::string& link) {
        const CliRun imported = cli({"import", "-"}, QByteArray::fromStdString(link) + "\n");
        ASSERT_EQ(imported.exitCode, 0) << imported.raw.toStdString();
        const CliRun listed = cli({"servers", "--json"});
        ASSERT_EQ(listed.exitCode, 0) << listed.raw.toStdString();
        std::string id;
        ASSERT_TRUE(listed.output.is_array()) << listed.raw.toStdString();
        for (const auto& entry : listed.output) {
            if (entry.is_object() && entry.contains("id"))
                id = entry["id"].get<std::string>();
        }
        ASSERT_FALSE(id.empty()) << listed.raw.toStdString();
        const CliRun selected = cli({"select", QString::fromStdString(id)});
        ASSERT_EQ(selected.exitCode, 0) << selected.raw.toStdString();
    }

    // Starts the program and waits for `ready` on its standard output (by default: the home
    // screen's first report).
    void startPyxol(const QStringList& arguments = {},
                    const QByteArray& ready = "pyxol-home: status=") {
        using namespace std::chrono_literals;
        _output.clear();
        _pyxol.setProcessEnvironment(environment());
        _pyxol.setProcessChannelMode(QProcess::SeparateChannels);
        QObject::disconnect(&_pyxol, nullptr, nullptr, nullptr);
        QObject::connect(&_pyxol, &QProcess::readyReadStandardOutput,
                         [this] { _output += _pyxol.readAllStandardOutput(); });
        _pyxol.start(buildDir() + "/pyxol", arguments);
        ASSERT_TRUE(waitUntil([&] { return _output.contains(ready); }, 60s))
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
    // The exit code once the program has ended within `limit`, else -1.
    int exitCodeWithin(std::chrono::milliseconds limit) {
        if (!waitUntil([&] { return _pyxol.state() == QProcess::NotRunning; }, limit))
            return -1;
        return _pyxol.exitCode();
    }

    // Starts trayer as the screen's tray host, at the bottom right.
    void startTrayer() {
        _trayer.setProcessEnvironment(environment());
        _trayer.start("trayer", {"--edge", "bottom", "--align", "right", "--widthtype", "request",
                                 "--height", "24", "--SetDockType", "true"});
        ASSERT_TRUE(_trayer.waitForStarted());
    }

    // Whether the host printed "pyxol-host: `event`" within `limit`.
    bool waitForHostEvent(const QByteArray& event, std::chrono::milliseconds limit) {
        return waitUntil([&] { return _output.contains("pyxol-host: " + event + "\n"); }, limit);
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
    bool waitForHome(const char* key, const QString& value,
                     std::chrono::milliseconds limit = std::chrono::seconds(60)) {
        return waitUntil([&] { return home(key) == value; }, limit);
    }
    // The named buttons of the dialog `name` once it shows.
    std::map<QString, QPoint> waitForDialog(
        const QString& name, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
        std::map<QString, QPoint> buttons;
        waitUntil(
            [&] {
                const auto m = QRegularExpression("pyxol-dialog: " + name + "( [^\\n]*)?\\n")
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
    // Forgets the dialog `name` has shown, so that waitForDialog waits for its next showing.
    void forgetDialog(const QString& name) {
        _output.replace("pyxol-dialog: " + name.toUtf8(), "pyxol-dialog: seen");
    }

    // Where the named control `name` is, from the program's last "pyxol-controls:" line: its
    // centre on the screen, or none when it is not shown (or disabled, unless `disabledToo`).
    std::optional<QPoint> control(const QString& name, bool disabledToo = false) const {
        const int at = _output.lastIndexOf("pyxol-controls:");
        if (at < 0)
            return std::nullopt;
        const int end = _output.indexOf('\n', at);
        const QString line = QString::fromUtf8(_output.mid(at, end < 0 ? -1 : end - at));
        const auto m =
            QRegularExpression(
                QString(" (!?)%1=(\\d+),(\\d+)(?= |$)").arg(QRegularExpression::escape(name)))
                .match(line);
        if (!m.hasMatch() || (!disabledToo && !m.captured(1).isEmpty()))
            return std::nullopt;
        return QPoint(m.captured(2).toInt(), m.captured(3).toInt());
    }
    bool waitForControl(const QString& name,
                        std::chrono::milliseconds limit = std::chrono::seconds(20)) {
        return waitUntil([&] { return control(name).has_value(); }, limit);
    }
    // Clicks the control `name` once it shows, until `done()` (a window just shown may miss the
    // very first click); whether it came to that.
    bool clickControl(const QString& name, const std::function<bool()>& done,
                      std::chrono::milliseconds limit = std::chrono::seconds(20)) {
        using namespace std::chrono_literals;
        if (!waitForControl(name, limit))
            return false;
        for (int attempt = 0; attempt < 4; ++attempt) {
            if (const auto at = control(name))
                click(*at);
            if (waitUntil(done, attempt == 3 ? limit : 3s))
                return true;
        }
        return false;
    }

    // Runs xdotool on this screen; its standard output.
    QString xdotool(const QStringList& arguments) {
        QProcess p;
        p.setProcessEnvironment(environment());
        p.start("xdotool", arguments);
        p.waitForFinished(10000);
        return QString::fromUtf8(p.readAllStandardOutput()).trimmed();
    }
    void click(QPoint point, int button = 1) {
        using namespace std::chrono_literals;
        xdotool({"mousemove", QString::number(point.x()), QString::number(point.y())});
        spinFor(150ms);
        xdotool({"click", QString::number(button)});
    }
    // A point written "x,y" as the program reports it.
    void click(const QString& point) {
        const QStringList xy = point.split(',');
        ASSERT_EQ(xy.size(), 2) << point.toStdString();
        click(QPoint(xy[0].toInt(), xy[1].toInt()));
    }
    // Keys as xdotool names them ("Down", "Return", "ctrl+v"), one after another.
    void keys(const QStringList& names) { xdotool(QStringList{"key", "--delay", "120"} + names); }
    // Clicks the home control `name` until `key` leaves `value` (a window just shown may miss
    // the very first click).
    void clickUntil(const char* name, const char* key, const QString& value) {
        using namespace std::chrono_literals;
        for (int attempt = 0; attempt < 5 && home(key) == value; ++attempt) {
            click(home(name));
            waitUntil([&] { return home(key) != value; }, 3s);
        }
    }

    // Takes the keyboard focus away from the program, as when the user turns to another one (or,
    // on a desktop, a window manager after minimising): the screen's root window gets it.
    void focusElsewhere() {
        const QString root = xdotool({"search", "--maxdepth", "0", "--name", ""});
        xdotool({"windowfocus", root.section('\n', 0, 0)});
    }
    bool windowShown() {
        for (const QRect& r : programWindows()) {
            if (r.width() >= 200)
                return true;
        }
        return false;
    }
    // The shown windows of the program (the main window, and the tray icon's, menus and
    // tooltips while they show: all carry its name), with their places on the screen.
    std::vector<QRect> programWindows() {
        std::vector<QRect> found;
        // (Searching by name misses the tray icon's and the menu's windows: every window is
        // listed and its name compared.)
        const QString ids = xdotool({"search", "--onlyvisible", "--name", ""});
        for (const QString& id : ids.split('\n', Qt::SkipEmptyParts)) {
            if (xdotool({"getwindowname", id}) != "pyxol")
                continue;
            const QString shell = xdotool({"getwindowgeometry", "--shell", id});
            auto value = [&](const char* key) {
                const auto m = QRegularExpression(QString("%1=(-?\\d+)").arg(key)).match(shell);
                return m.hasMatch() ? m.captured(1).toInt() : -1;
            };
            found.emplace_back(value("X"), value("Y"), value("WIDTH"), value("HEIGHT"));
        }
        return found;
    }
    // The main window's geometry once it is shown (the largest of the program's windows); an
    // empty rectangle when it is not.
    QRect windowGeometry() {
        using namespace std::chrono_literals;
        QRect largest;
        waitUntil(
            [&] {
                for (const QRect& r : programWindows()) {
                    if (r.width() * r.height() > largest.width() * largest.height())
                        largest = r;
                }
                return largest.width() >= 200;
            },
            30s);
        return largest.width() >= 200 ? largest : QRect();
    }
    // The tray icon's place in the tray host: the program's small square window there, else
    // the middle of trayer's panel (which is as wide as its one icon).
    QRect trayIconGeometry() {
        using namespace std::chrono_literals;
        QRect icon;
        waitUntil(
            [&] {
                for (const QRect& r : programWindows()) {
                    if (r.width() > 0 && r.width() <= 64 && r.height() <= 64)
                        icon = r;
                }
                return icon.isValid();
            },
            5s);
        if (icon.isValid())
            return icon;
        const QString ids = xdotool({"search", "--onlyvisible", "--class", "trayer"});
        for (const QString& id : ids.split('\n', Qt::SkipEmptyParts)) {
            const QString shell = xdotool({"getwindowgeometry", "--shell", id});
            auto value = [&](const char* key) {
                const auto m = QRegularExpression(QString("%1=(-?\\d+)").arg(key)).match(shell);
                return m.hasMatch() ? m.captured(1).toInt() : -1;
            };
            const QRect panel(value("X"), value("Y"), value("WIDTH"), value("HEIGHT"));
            if (panel.width() > 0 && panel.height() > 0 && panel.height() <= 64)
                icon = panel;
        }
        return icon;
    }
    // The frame's window buttons, 48 × 36 each, 8 pixels from the top and right edges: close
    // rightmost, minimise left of it.
    QPoint closeButton() {
        const QRect w = windowGeometry();
        return {w.right() - 8 - 24, w.y() + 8 + 18};
    }
    QPoint minimizeButton() {
        const QRect w = windowGeometry();
        return {w.right() - 8 - 48 - 24, w.y() + 8 + 18};
    }
    // Presses the frame's close button until the close dialog shows; its buttons.
    std::map<QString, QPoint> closeAndWaitForDialog() {
        using namespace std::chrono_literals;
        forgetDialog("closeDialog");
        std::map<QString, QPoint> buttons;
        for (int attempt = 0; attempt < 3 && buttons.empty(); ++attempt) {
            click(closeButton());
            buttons = waitForDialog("closeDialog", 5s);
        }
        return buttons;
    }
    // A first start shows the guided tour over the home page: "Пропустить" ends it.
    void skipTour() {
        using namespace std::chrono_literals;
        waitUntil([&] { return home("tourSkip") != "-" && !home("tourSkip").isEmpty(); }, 10s);
        for (int attempt = 0; attempt < 5 && home("tourSkip") != "-"; ++attempt) {
            click(home("tourSkip"));
            waitUntil([&] { return home("tourSkip") == "-"; }, 3s);
        }
        ASSERT_EQ(home("tourSkip"), "-") << _output.toStdString();
    }

    // Saves what the screen shows as <build>/e2e-pictures/<Suite.Test>/<name>.png; its path, or
    // empty when no picture could be taken.
    QString picture(const QString& name) {
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        const QString folder = buildDir() + "/e2e-pictures/" +
                               QString::fromUtf8(info->test_suite_name()) + "." +
                               QString::fromUtf8(info->name());
        QDir().mkpath(folder);
        const QString path = folder + "/" + name + ".png";
        QProcess grab;
        grab.setProcessEnvironment(environment());
        grab.start(buildDir() + "/tools/pyxol-screen-grab", {path});
        if (!grab.waitForFinished(20000) || grab.exitCode() != 0) {
            ADD_FAILURE() << "no picture " << name.toStdString() << ": "
                          << grab.readAllStandardError().constData();
            return {};
        }
        return path;
    }

    QString _display;
    QTemporaryDir _runtime;
    QTemporaryDir _data;
    QProcess _xvfb;
    QProcess _trayer;
    QProcess _pyxol;
    QByteArray _output;
};

}  // namespace pyxol::test

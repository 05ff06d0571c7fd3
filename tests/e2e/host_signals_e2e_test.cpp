// The pyxol program ends the way quitting ends it when the session sends it SIGTERM or SIGHUP
// (a logout), instead of dying where it stands.

#include <signal.h>

#include <QProcess>
#include <QTemporaryDir>

#include "tests/support/test_support.h"

namespace {

TEST(HostSignals, TerminationSignalsRunTheOrderlyQuit) {
    for (int signal : {SIGHUP, SIGTERM}) {
        SCOPED_TRACE(signal);
        QTemporaryDir home;
        QProcess pyxol;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("XDG_DATA_HOME", home.path());
        env.insert("QT_QPA_PLATFORM", "offscreen");
        env.insert("PYXOL_REPORT_PAGES", "1");
        pyxol.setProcessEnvironment(env);
        QByteArray output;
        QObject::connect(&pyxol, &QProcess::readyReadStandardOutput,
                         [&] { output += pyxol.readAllStandardOutput(); });
        pyxol.start(pyxol::test::buildDir() + "/pyxol", QStringList{});
        ASSERT_TRUE(pyxol::test::waitUntil([&] { return output.contains("pyxol-page: "); },
                                           std::chrono::seconds(30)));
        ::kill(static_cast<pid_t>(pyxol.processId()), signal);
        ASSERT_TRUE(pyxol::test::waitUntil([&] { return pyxol.state() == QProcess::NotRunning; },
                                           std::chrono::seconds(20)));
        // Ended through its own quit, not by the signal (its exit code is the host's own
        // outcome, 1 when the application could not open its resources here).
        EXPECT_EQ(pyxol.exitStatus(), QProcess::NormalExit);
    }
}

}  // namespace

// The hand-off of an update package to the update helper through pkexec and the ready-file
// handshake, with a fake pkexec that records its arguments and runs fake helpers, and the real
// helper script checking a real package.

#include "host/posix/update_installer.h"

#include <signal.h>
#include <unistd.h>

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include "tests/support/test_support.h"

namespace pyxol::host::posix {
namespace {

using namespace std::chrono_literals;
using Result = UpdateHandOff::Result;

// One complete update in a temporary folder of its own. Members are initialised in declaration
// order, so base must stay first and folder before package: the later paths are built from them.
struct Update {
    QTemporaryDir base;
    QString folder = base.filePath("pyxol-update-abc");
    QString package = folder + "/update.deb";
    std::string sha;
    QString record = base.filePath("arguments");
    QString pidFile = base.filePath("helper.pid");
    QString pkexec = base.filePath("pkexec");

    explicit Update(const QByteArray& bytes = QByteArray(4096, 'd')) {
        QDir().mkpath(folder);
        // Owner-only access is part of what makes the package acceptable; a folder open to others
        // is refused in a test below.
        QFile::setPermissions(
            folder, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
        QFile f(package);
        f.open(QIODevice::WriteOnly);
        f.write(bytes);
        // Closed here so that the buffered bytes are on disk before anything measures or hashes
        // the file.
        f.close();
        // Taken from the bytes in memory, so a test can overwrite sha or the file to make the two
        // disagree.
        sha = QCryptographicHash::hash(bytes, QCryptographicHash::Sha256).toHex().toStdString();
        // Records its arguments and becomes the helper, keeping its process id.
        test::writeExecutable(pkexec, "printf '%s\\n' \"$@\" > '" + record.toUtf8() +
                                          "'\necho $$ > '" + pidFile.toUtf8() + "'\nexec \"$@\"\n");
    }
    // Creates a fake helper. The common start walks through the arguments and keeps the one after
    // --ready-file in $ready, so a body only has to write its answer there. The counter gives each
    // script its own file name.
    QString helper(const QByteArray& body) {
        const QString path = base.filePath("helper-" + QString::number(++helpers));
        test::writeExecutable(path,
                              "while [ $# -gt 0 ]; do [ \"$1\" = --ready-file ] && ready=$2; "
                              "shift; done\n" +
                                  body);
        return path;
    }
    // An empty pkexecPath selects the recording fake. The wait pid 4242 is only passed along; the
    // fake helpers do not look at it.
    UpdateHandOff run(const QString& helperPath, std::chrono::milliseconds limit = 20s,
                      const QString& pkexecPath = {}) {
        UpdateHelperOptions o;
        o.pkexec = (pkexecPath.isEmpty() ? pkexec : pkexecPath).toStdString();
        o.helper = helperPath.toStdString();
        o.appExe = "/usr/bin/pyxol";
        o.waitPid = 4242;
        o.limit = limit;
        return handOffUpdatePackage(package.toStdString(), sha, o);
    }
    // The fake pkexec writes its own pid and then replaces itself with exec, which keeps the pid,
    // so this number is the helper's. The trailing line end does not disturb the conversion.
    qint64 helperPid() const {
        return QString::fromStdString(test::readFile(pidFile)).toLongLong();
    }
    int helpers = 0;
};

TEST(UpdateHandOff, PassesThePackageAndWaitsForTheReadyAnswer) {
    Update u;
    qputenv("DISPLAY", ":7");
    qputenv("WAYLAND_DISPLAY", "wayland 1; rm");  // not a display name: left out
    // The first write is not valid JSON and must count as no answer yet. The real answer replaces
    // it 0.3 seconds later, with whitespace around it that has to be tolerated.
    const QString accepting = u.helper(
        "printf 'partial' > \"$ready\"; sleep 0.3\nprintf ' {\"ready\":true}\\n ' > \"$ready\"\n");
    const UpdateHandOff done = u.run(accepting);
    qunsetenv("DISPLAY");
    qunsetenv("WAYLAND_DISPLAY");
    EXPECT_EQ(done.result, Result::ready) << done.error;
    const QStringList args = QString::fromStdString(test::readFile(u.record)).split('\n');
    // Fifteen arguments, plus the empty piece after the last line end. A Wayland display that had
    // been let through would make the list longer.
    ASSERT_EQ(args.size(), 16) << args.join(' ').toStdString();
    // The ready file's name is chosen during the hand-off, so args[10] stands in for itself here
    // and its form is checked separately below.
    const QStringList expected = {accepting,
                                  "--package",
                                  u.package,
                                  "--expected-bytes",
                                  "4096",
                                  "--sha256",
                                  QString::fromStdString(u.sha),
                                  "--wait-pid",
                                  "4242",
                                  "--ready-file",
                                  args[10],
                                  "--app-exe",
                                  "/usr/bin/pyxol",
                                  "--display",
                                  ":7",
                                  ""};
    EXPECT_EQ(args, expected);
    // The ready file must lie directly in the package's own folder. The folder path is escaped
    // because it may hold characters with a meaning in a pattern.
    EXPECT_TRUE(
        QRegularExpression("^" + QRegularExpression::escape(u.folder) + "/ready-[0-9]+\\.json$")
            .match(args[10])
            .hasMatch())
        << args[10].toStdString();
}

TEST(UpdateHandOff, RefusalsSilenceAndErrorsEndWithTheHelperStopped) {
    struct Case {
        const char* name;
        QByteArray helper;
        std::chrono::milliseconds limit;
        Result result;
        std::string error;
        bool declinedPrompt = false;
    };
    // The bodies use exec so that sleep takes over the recorded pid, and stopping that pid leaves
    // no child behind. Text on the error stream becomes the reported error, without its line end;
    // the silent helper gets a short limit to keep the test quick.
    const Case cases[] = {
        {"helper refuses the package", "printf '{\"ready\":false}' > \"$ready\"; exec sleep 30\n",
         20s, Result::failed, helperValidationFailed},
        {"helper reports an error", "echo 'dpkg-deb: not a package' >&2; exec sleep 30\n", 20s,
         Result::failed, "dpkg-deb: not a package"},
        {"helper never answers", "exec sleep 30\n", 600ms, Result::failed, helperNotConfirmed},
        {"helper ends without answering", "exit 1\n", 20s, Result::failed, helperNotConfirmed},
        {"authorisation dismissed", "", 20s, Result::declined, "", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Update u;
        QString pkexec;
        // This pkexec ends with 126 and never runs the helper, so no pid file is written and the
        // check for a stopped helper is left out.
        if (c.declinedPrompt) {
            pkexec = u.base.filePath("pkexec-dismissed");
            test::writeExecutable(pkexec, "exit 126\n");
        }
        const auto started = std::chrono::steady_clock::now();
        const UpdateHandOff done = u.run(u.helper(c.helper), c.limit, pkexec);
        EXPECT_EQ(done.result, c.result);
        EXPECT_EQ(done.error, c.error);
        // Fifteen seconds is less than both the 20 second limit and the 30 second sleep, so a
        // refusal has to end the wait by itself and not by running into either.
        EXPECT_LT(std::chrono::steady_clock::now() - started, 15s);
        if (!c.declinedPrompt) {
            // Checked without polling: the helper must already be gone when the hand-off returns.
            EXPECT_TRUE(test::processGone(u.helperPid()));
        }
    }
}

TEST(UpdateHandOff, StartsNothingForAPackageThatIsNotTheVerifiedDownload) {
    Update u;
    // This helper would agree to anything, so a package that slipped past the checks would show up
    // as ready.
    const QString helper = u.helper("printf '{\"ready\":true}' > \"$ready\"\n");
    const QString link = u.folder + "/link";
    QFile::link(u.package, link);
    const QString open = u.base.filePath("pyxol-update-open");
    // Made without narrowing the permissions, unlike the folder in Update.
    QDir().mkpath(open);
    QFile::copy(u.package, open + "/update.deb");
    QFile::copy(u.package, u.base.filePath("update.deb"));
    struct Case {
        const char* name;
        QString path;
        std::string sha;
    };
    // Each entry departs from the acceptable package in its checksum or its path; the copies and
    // the link lead to the same bytes, so the matching checksum alone must not be enough.
    const Case refused[] = {
        {"wrong checksum", u.package, std::string(64, '0')},
        {"relative path", "pyxol-update-abc/update.deb", u.sha},
        {"another name", link, u.sha},
        {"folder open to others", open + "/update.deb", u.sha},
        {"outside an update folder", u.base.filePath("update.deb"), u.sha},
    };
    UpdateHelperOptions o;
    o.pkexec = u.pkexec.toStdString();
    o.helper = helper.toStdString();
    for (const auto& c : refused) {
        const UpdateHandOff done = handOffUpdatePackage(c.path.toStdString(), c.sha, o);
        EXPECT_EQ(done.result, Result::failed) << c.name;
        EXPECT_EQ(done.error, packageMissingOrChanged) << c.name;
    }
    // A link named like the package is refused too.
    QFile::remove(u.package);
    // The original is removed first because QFile::link does not replace an existing file. The
    // target has the right bytes, so reading through the link would give the expected checksum.
    QFile::link(u.base.filePath("update.deb"), u.package);
    EXPECT_EQ(handOffUpdatePackage(u.package.toStdString(), u.sha, o).error,
              packageMissingOrChanged);
    // The fake pkexec writes this record as its first step, so its absence shows that it was not
    // started for any of the refused packages.
    EXPECT_FALSE(QFile::exists(u.record));
}

// The installed helper itself: it answers for a real package and refuses an altered one.
TEST(UpdateHandOff, HelperScriptChecksTheCopyItWillInstall) {
    QTemporaryDir tree;
    QDir().mkpath(tree.filePath("pkg/DEBIAN"));
    QFile control(tree.filePath("pkg/DEBIAN/control"));
    ASSERT_TRUE(control.open(QIODevice::WriteOnly));
    control.write(
        "Package: pyxol-helper-test\nVersion: 1.0\nArchitecture: all\nMaintainer: t "
        "<t@example.invalid>\nDescription: test\n");
    // Flushes the control file, which dpkg-deb is about to read.
    control.close();
    QProcess build;
    // The option records root as the owner of the packaged files, so the build does not need to
    // run as root.
    build.start("dpkg-deb",
                {"--build", "--root-owner-group", tree.filePath("pkg"), tree.filePath("p.deb")});
    ASSERT_TRUE(build.waitForFinished(30000));
    ASSERT_EQ(build.exitCode(), 0) << build.readAllStandardError().constData();
    QFile deb(tree.filePath("p.deb"));
    ASSERT_TRUE(deb.open(QIODevice::ReadOnly));
    const QByteArray bytes = deb.readAll();
    const QString script = test::sourceDir() + "/packaging/pyxol-update-helper";

    // The helper's private copies go to this test's folder.
    const QByteArray tmpdir = qgetenv("TMPDIR");
    qputenv("TMPDIR", tree.path().toUtf8());
    // A process the helper waits for; it is stopped before the helper would go on.
    QProcess waiting;
    waiting.start("sleep", {"60"});
    ASSERT_TRUE(waiting.waitForStarted());
    // Hands the package to the real script through the fake pkexec, so no prompt appears and no
    // rights are gained. The pid to wait for is the sleeper's, which holds the helper at that
    // point after it has answered.
    auto run = [&](Update& u) {
        UpdateHelperOptions o;
        o.pkexec = u.pkexec.toStdString();
        o.helper = script.toStdString();
        o.appExe = "/bin/true";
        o.waitPid = waiting.processId();
        return handOffUpdatePackage(u.package.toStdString(), u.sha, o);
    };
    {
        Update u(bytes);
        const UpdateHandOff done = run(u);
        EXPECT_EQ(done.result, Result::ready) << done.error;
        // Still waiting for the program to end: stop it there.
        const qint64 helper = u.helperPid();
        // Being alive after the ready answer shows that the helper is waiting. It must be killed
        // while the sleeper still runs, or it would carry on with the update.
        EXPECT_FALSE(test::processGone(helper));
        ::kill(pid_t(helper), SIGKILL);
    }
    {
        // A package that no longer matches the checksum the application verified (run
        // directly: the host's own check would stop it first).
        Update u(bytes);
        // Has the length of a SHA-256 value in hex, so it is refused for not matching and not for
        // its form.
        u.sha = std::string(64, 'a');
        QProcess helper;
        helper.start(
            script,
            {"--package", u.package, "--expected-bytes", QString::number(bytes.size()), "--sha256",
             QString::fromStdString(u.sha), "--wait-pid", QString::number(waiting.processId()),
             "--ready-file", u.folder + "/ready-1.json", "--app-exe", "/bin/true"});
        ASSERT_TRUE(helper.waitForFinished(30000));
        // The refusal is reported twice, by the exit code and in the ready file; the host relies
        // on the file while the helper is running.
        EXPECT_EQ(helper.exitCode(), 1);
        EXPECT_EQ(QString::fromStdString(test::readFile(u.folder + "/ready-1.json")).trimmed(),
                  "{\"ready\":false}");
    }
    // Only now, with no helper left waiting: the end of this process is the signal to go on.
    waiting.kill();
    waiting.waitForFinished();
    qputenv("TMPDIR", tmpdir);
}

}  // namespace
}  // namespace pyxol::host::posix

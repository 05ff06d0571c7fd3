/*
 * Runs the built program as separate processes and checks start-up from the outside, by exit codes
 * and by the event lines it prints. A test gives several processes one runtime folder, so that
 * they can find each other, while each wrapper object has a data folder of its own. A test that
 * sends a link first waits for "instance-ready" from the first process, and only then starts the
 * sender. Events are collected in a growing buffer as the test's event loop runs, so a wait is
 * also met by a line that came earlier.
 */
#include <sys/wait.h>
#include <unistd.h>

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>

#include <memory>

#include "tests/support/test_support.h"

namespace {

using namespace std::chrono_literals;

// The real pyxol program, offscreen, with its own data and runtime folders, reporting what the
// host does on standard output.
class Host {
public:
    // The environment and the output reader are set up before the start, because QProcess hands
    // the environment over when it starts the program. An empty `program` means the one in the
    // build folder.
    Host(const QString& runtimeDir, QStringList arguments, QString program = {}) {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("XDG_RUNTIME_DIR", runtimeDir);
        env.insert("XDG_DATA_HOME", _data.path());
        // A platform already chosen in the environment wins, so the tests can also be run on a
        // real display.
        if (!env.contains("QT_QPA_PLATFORM"))
            env.insert("QT_QPA_PLATFORM", "offscreen");
        env.insert("PYXOL_REPORT_HOST_EVENTS", "1");
        _process.setProcessEnvironment(env);
        QObject::connect(&_process, &QProcess::readyReadStandardOutput,
                         [this] { _output += _process.readAllStandardOutput(); });
        if (program.isEmpty())
            program = pyxol::test::buildDir() + "/pyxol";
        _process.start(program, arguments);
    }
    ~Host() {
        // A test may end while its program still runs, which some cases expect. It is killed and
        // waited for here, before the members, and with them its data folder, are destroyed.
        if (_process.state() != QProcess::NotRunning) {
            _process.kill();
            _process.waitForFinished(5000);
        }
    }

    // The newline is part of the search, so a number must match to its end: "link-stored 5" is not
    // found in "link-stored 50".
    bool waitFor(const QByteArray& event, std::chrono::milliseconds limit = 60s) {
        return pyxol::test::waitUntil(
            [&] { return _output.contains("pyxol-host: " + event + "\n"); }, limit);
    }
    // The exit code, or -1 when the program is still running after `limit`.
    int exitCodeWithin(std::chrono::milliseconds limit) {
        if (!pyxol::test::waitUntil([&] { return _process.state() == QProcess::NotRunning; },
                                    limit))
            return -1;
        // A crash gives -2, which differs both from the -1 for "still running" and from any code a
        // normal exit can return.
        return _process.exitStatus() == QProcess::NormalExit ? _process.exitCode() : -2;
    }
    QByteArray output() const { return _output; }
    qint64 pid() const { return _process.processId(); }

private:
    // Declared before the process, so it is destroyed after it and the folder outlasts the program
    // that uses it.
    QTemporaryDir _data;
    QProcess _process;
    QByteArray _output;
};

// Pads the 47 characters of the base link with 'a' up to `size`; 32768 gets 32721 of them. The
// last argument cuts the text when `size` is below 47, so the length is exact either way.
QString linkOfSize(int size) {
    QString link = "pyxol://import?url=https%3A%2F%2Fexample.com%2F";
    return link.leftJustified(size, 'a', true);
}

TEST(HostStartup, ALoneLinkIsHandedToTheRunningCopyOfTheSameProgram) {
    QTemporaryDir runtime;
    Host first(runtime.path(), {});
    ASSERT_TRUE(first.waitFor("instance-ready")) << first.output().toStdString();

    struct Case {
        QStringList arguments;
        int exitCode;            // -1: keeps running (started as a copy of its own)
        QByteArray storedEvent;  // what the running copy reports, empty for nothing
    };
    // The number in an event is the length of the link: the first one has 50 characters. 32768 is
    // the longest accepted length, and one character more makes the sender exit with 1. A further
    // argument beside the link means a start of its own.
    const Case cases[] = {
        {{"pyxol://import?url=https%3A%2F%2Fexample.com%2Fsub"}, 0, "link-stored 50"},
        {{"PYXOL://import?url=x"}, 0, "link-stored 20"},
        {{linkOfSize(32768)}, 0, "link-stored 32768"},
        {{linkOfSize(32769)}, 1, {}},
        {{"pyxol://import?url=x", "--second"}, -1, {}},
    };
    for (const auto& c : cases) {
        const QByteArray before = first.output();
        Host second(runtime.path(), c.arguments);
        // For -1 the full 8 seconds pass, since the program has to be seen still running. The 30
        // seconds are only an upper limit for a sender that ends by itself.
        EXPECT_EQ(second.exitCodeWithin(c.exitCode == -1 ? 8s : 30s), c.exitCode)
            << c.arguments.front().left(40).toStdString() << second.output().toStdString();
        if (!c.storedEvent.isEmpty()) {
            EXPECT_TRUE(first.waitFor(c.storedEvent, 10s)) << first.output().toStdString();
        } else {
            // Something that must not happen cannot be waited for, so a late report gets 300 ms to
            // arrive. The count is compared with the one from before this case, because earlier
            // links are still in the output.
            pyxol::test::spinFor(300ms);
            EXPECT_EQ(first.output().count("link-stored"), before.count("link-stored"));
        }
    }
}

TEST(HostStartup, AnInvalidLinkIsRefusedByTheRunningCopyAndTheSenderFails) {
    QTemporaryDir runtime;
    Host first(runtime.path(), {});
    ASSERT_TRUE(first.waitFor("instance-ready")) << first.output().toStdString();
    // A valid link of 20 characters, sent at about the same time as the broken one. It shows that
    // the running copy goes on accepting links, and it is the source of the one "link-stored 20"
    // expected below.
    Host second(runtime.path(), {QString::fromLatin1("pyxol://import?data=")});
    // QProcess passes arguments through QString; a raw invalid sequence needs a shell.
    QProcess shell;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("XDG_RUNTIME_DIR", runtime.path());
    env.insert("QT_QPA_PLATFORM", "offscreen");
    shell.setProcessEnvironment(env);
    // The shell's printf turns the octal escapes into the bytes FF and FE, which cannot occur in
    // UTF-8. The program path follows the script and so becomes $0.
    shell.start("sh", {"-c", "exec \"$0\" \"$(printf 'pyxol://import?data=\\377\\376')\"",
                       pyxol::test::buildDir() + "/pyxol"});
    ASSERT_TRUE(shell.waitForFinished(30000));
    EXPECT_EQ(shell.exitCode(), 1);
    EXPECT_TRUE(shell.readAllStandardError().contains("pyxol:"));
    EXPECT_EQ(second.exitCodeWithin(30s), 0);
    EXPECT_TRUE(first.waitFor("link-stored 20", 10s));
    // One event in total: the valid link was stored and the broken one left no trace.
    EXPECT_EQ(first.output().count("link-stored"), 1);
}

TEST(HostStartup, AnotherInstallationIsNeverHandedTheLink) {
    QTemporaryDir runtime;
    QTemporaryDir elsewhere;
    // The same program from another folder: a different executable file.
    const QString copy = elsewhere.path() + "/pyxol";
    ASSERT_TRUE(QFile::copy(pyxol::test::buildDir() + "/pyxol", copy));
    QFile::setPermissions(copy, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    const QDir build(pyxol::test::buildDir());
    // The copy gets links to the build's shared libraries in its own folder, so it finds the same
    // files beside it as the original does.
    for (const QString& library : build.entryList({"lib*.so*"}, QDir::Files))
        QFile::link(build.filePath(library), elsewhere.path() + "/" + library);

    Host first(runtime.path(), {});
    ASSERT_TRUE(first.waitFor("instance-ready")) << first.output().toStdString();
    Host other(runtime.path(), {"pyxol://import?url=x"}, copy);
    EXPECT_TRUE(other.waitFor("started")) << other.output().toStdString();
    EXPECT_EQ(other.exitCodeWithin(2s), -1);  // started as a copy of its own
    EXPECT_EQ(first.output().count("link-stored"), 0);
}

TEST(HostStartup, ARestartWaitsForTheOldCopyOrRefuses) {
    QTemporaryDir runtime;
    // Refusals end the program at once with 1.
    for (const QString& argument :
         {QString("--pyxol-restart-pid="), QString("--pyxol-restart-pid=12a"),
          QString("--pyxol-restart-pid=0"), QString("--pyxol-restart-pid=99999999999")}) {
        // The refused values are an empty one, one with a letter, zero, and one beyond the
        // 2147483647 that a 32-bit process id can hold.
        Host refused(runtime.path(), {argument});
        EXPECT_EQ(refused.exitCodeWithin(30s), 1) << argument.toStdString();
    }
    // Our own process id: the shell's id becomes pyxol's through exec.
    QProcess self;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("QT_QPA_PLATFORM", "offscreen");
    env.insert("XDG_RUNTIME_DIR", runtime.path());
    self.setProcessEnvironment(env);
    self.start("sh",
               {"-c", "exec \"$0\" --pyxol-restart-pid=$$", pyxol::test::buildDir() + "/pyxol"});
    ASSERT_TRUE(self.waitForFinished(30000));
    EXPECT_EQ(self.exitCode(), 1);

    // A process that no longer exists: start-up goes on at once.
    const pid_t ended = ::fork();
    if (ended == 0)
        ::_exit(0);
    ::waitpid(ended, nullptr, 0);
    {
        Host gone(runtime.path(), {QString("--pyxol-restart-pid=%1").arg(ended)});
        EXPECT_TRUE(gone.waitFor("started")) << gone.output().toStdString();
    }

    // A live one: the new copy starts only once it has ended.
    QProcess old;
    old.start("sleep", {"3"});
    ASSERT_TRUE(old.waitForStarted());
    Host waiting(runtime.path(), {QString("--pyxol-restart-pid=%1").arg(old.processId()), "x"});
    // Half of the old process's 3 seconds: late enough for a start that did not wait to show,
    // early enough that the old process is still alive in the check below.
    pyxol::test::spinFor(1500ms);
    EXPECT_FALSE(waiting.output().contains("started"));
    EXPECT_TRUE(old.state() != QProcess::NotRunning);
    EXPECT_TRUE(waiting.waitFor("started", 60s)) << waiting.output().toStdString();
    EXPECT_EQ(old.state(), QProcess::NotRunning);
}

}  // namespace
